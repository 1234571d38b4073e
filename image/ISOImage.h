#pragma once
// TISOImage: the one object through which a client reads an ISO 9660 image.
//
// OpenImage opens the file named FileName, or reads the byte source it is
// given (memory, for instance; FileName then only names it in the log),
// through a TImageStreamHandler, which works out the sector layout, then
// reads the volume descriptor set from sector 16 on and walks the directory
// hierarchy (Joliet when the image has a supplementary descriptor, primary
// otherwise) into Tree. Progress and problems go to the
// OnLog callback as "Tag : Message" lines. The image file is untrusted: the
// walk never reads outside its sector buffer, walks the records of every
// directory sector at most once per walk, stops at the end of the file and at
// a nesting limit, and logs one line for each thing it skips.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/CustomImage.h"
#include "iso9660/ISO9660BootClass.h"
#include "iso9660/ISO9660PrimaryVolClass.h"
#include "iso9660/ISO9660SupplementVolClass.h"
#include "stream/ByteSource.h"
#include "stream/ISO9660StreamHandler.h"
#include "tree/ISO9660ImageTree.h"

namespace isotree {

// Receives one finished log line; may be empty.
using TLogEvent = std::function<void(const std::string& Line)>;

// Deeper directory nesting than this is not followed. Real images stay far
// below it (ISO 9660 allows 8 levels; deep Joliet trees reach a few hundred).
constexpr int kMaxDirectoryDepth = 1000;

class TISOImage : public TCustomImage {
 public:
  TISOImage();
  ~TISOImage() override;
  TISOImage(const TISOImage&) = delete;
  TISOImage& operator=(const TISOImage&) = delete;

  void Log(const std::string& Tag, const std::string& Message);
  bool OpenImage();
  bool OpenImage(std::unique_ptr<TByteSource> Source);
  // Over a handler the caller opened already, having looked at its layout
  // first; FileName only names it in the log.
  bool OpenImage(std::unique_ptr<TImageStreamHandler> Handler);
  bool ParseDirectory(bool UsePrimary);
  bool ParseDirectoryRecord(TDirectoryEntry* Parent, const std::string& Identifier,
                            const TDirectoryRecord& Record);
  void CreateImage();

  TLogEvent OnLog;
  std::string FileName;
  std::string VolumeName;
  std::unique_ptr<TImageStreamHandler> StreamHandler;
  // Both filled by CreateImage, which the constructor calls: clearing them
  // before as well would clear 34 KB twice for every image object.
  std::array<uint8_t, kSystemAreaSize> ISOHeader;
  std::unique_ptr<TBootRecordVolumeDescriptor> BootRecordDescriptor;
  std::unique_ptr<TPrimaryVolumeDescriptor> PrimaryDescriptor;
  std::unique_ptr<TSupplementaryVolumeDescriptor> SupplementaryDescriptor;
  std::array<uint8_t, vd::Size> SetTerminator;
  std::unique_ptr<TImageTree> Tree;

  // Bytes of sector and window buffers the last walk held, at its peak: one
  // sector per directory under way and at most kWalkRunBuffers windows of up
  // to kWalkRunSectors sectors, whatever the records claim. None when the
  // bytes lie in memory already.
  static constexpr size_t kWalkRunBuffers = 4;
  static constexpr uint32_t kWalkRunSectors = 64;
  size_t LastWalkBufferBytes() const { return LastWalkBuffers; }

 private:
  // Reads the descriptor set and walks the tree once the handler is open.
  bool ReadVolume();
  struct WalkState;
  struct WalkScope;

  // Non-null only while ParseDirectory runs.
  WalkState* CurrentWalk = nullptr;
  size_t LastWalkBuffers = 0;
};

}  // namespace isotree
