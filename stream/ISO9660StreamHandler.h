#pragma once
// Numbered sectors over an image file or other byte source, whatever its layout: raw
// 2352-byte sectors, or user data alone with 2048 or 2336 bytes per sector,
// starting at byte 0 or 307200.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "stream/CDBufferedStream.h"

namespace isotree {

enum TImageFormat : uint8_t { ifAuto = 0, ifRaw = 1, ifSectorData = 2 };
enum TISOBookFormat : uint8_t { ybfAuto = 0, ybfMode1 = 1, ybfMode2 = 2 };

constexpr uint32_t kMode1DataSize = 2048;
constexpr uint32_t kMode2DataSize = 2336;
constexpr uint32_t kRawSectorSize = 2352;
constexpr uint32_t kRawHeaderSize = 16;
constexpr int64_t kAlternateImageOffset = 150 * 2048;

class TImageStreamHandler {
 public:
  // Opens an existing image and detects its layout; on a missing file the
  // handler has no stream and stays inert. Construction and opening are two
  // steps so that a derived handler's replacements of DetectImageFormat and
  // SeekSector take effect while it opens, as they do afterwards.
  template <typename Handler = TImageStreamHandler>
  static std::unique_ptr<Handler> Create(const std::string& FileName) {
    std::unique_ptr<Handler> H(new Handler());
    H->OpenExisting(FileName);
    return H;
  }
  // Opens an image on any byte source, memory for instance, and detects its
  // layout as for a file.
  template <typename Handler = TImageStreamHandler>
  static std::unique_ptr<Handler> Create(std::unique_ptr<TByteSource> Source) {
    std::unique_ptr<Handler> H(new Handler());
    H->OpenSource(std::move(Source));
    return H;
  }
  // Creates a new, empty image file with the given layout; raises "Could not
  // open file." when the file exists.
  template <typename Handler = TImageStreamHandler>
  static std::unique_ptr<Handler> Create(const std::string& FileName, TISOBookFormat BookFormat,
                                         TImageFormat ImageFormat) {
    std::unique_ptr<Handler> H(new Handler());
    H->CreateNew(FileName, BookFormat, ImageFormat);
    return H;
  }

  virtual ~TImageStreamHandler();
  TImageStreamHandler(const TImageStreamHandler&) = delete;
  TImageStreamHandler& operator=(const TImageStreamHandler&) = delete;

  virtual void DetectImageFormat();
  // Byte offset of a sector's start in the file; 0 with a message when the
  // layout is unknown.
  virtual int64_t CalcSectorOffset(int32_t Sector);
  virtual int32_t CalcUserDataOffset();
  virtual uint32_t GetSectorDataSize();
  virtual void SeekSector(int32_t Sector, bool Force);
  // Delivers the user data of the sector at CurrentSector and steps to the
  // next one. A sector that lies past the end of the file delivers zeros.
  // With a buffer smaller than a sector's user data nothing is delivered and
  // nothing moves: the result is false.
  virtual bool ReadSector_Data(std::span<uint8_t> Destination);
  // Reads 2352 bytes from wherever the stream stands, without moving on.
  virtual bool ReadSector_Raw(std::span<uint8_t> Destination);
  // The user data of up to Count sectors from First on, back to back, with
  // one read into Buffer (or in place), when a layout of 2048-byte sectors
  // with nothing between them keeps them so and this handler is not a
  // derived one that may read sectors its own way. Only whole sectors that
  // lay inside the file when it was last asked are delivered; empty when
  // none can be. The stream and CurrentSector do not move.
  std::span<const uint8_t> ReadSectorRun(int32_t First, uint32_t Count, TRunBuffer& Buffer);

  // True when the sector's user data starts inside the file (it may end past it).
  bool SectorInFile(int32_t Sector);

  // Size of the open image file (or other source) as it is now; 0 when none is open.
  int64_t ImageFileSize();

  TCDBufferedStream* FileStream() const { return Stream.get(); }

  TISOBookFormat ISOBookFormat = ybfAuto;
  TImageFormat ImageFormat = ifAuto;
  int64_t ImageOffset = 0;
  int32_t CurrentSector = 0;
  std::string LastErrorString;

 protected:
  TImageStreamHandler() = default;
  // The bodies of the two constructors; overridable as they are.
  virtual void OpenExisting(const std::string& FileName);
  virtual void CreateNew(const std::string& FileName, TISOBookFormat BookFormat,
                         TImageFormat ImageFormat);
  virtual void OpenSource(std::unique_ptr<TByteSource> Source);

 private:
  bool ProbeAt(int64_t Offset, size_t Length, size_t IdentifierAt, uint8_t* ModeByte);

  std::unique_ptr<TCDBufferedStream> Stream;
  // Set when CurrentSector was taken on but the stream could not be moved there.
  bool StreamOffSector = false;
};

}  // namespace isotree
