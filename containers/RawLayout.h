#pragma once
// The user data of an image file stored sector by sector, in one of the
// layouts a plain data-track dump comes in: 2048 bytes of user data per
// sector, 2336 (mode 2, formless or CD-ROM XA with its subheader), or whole
// raw 2352-byte sectors (mode 1, mode 2, XA form 1), starting at byte 0 or
// after a 150-sector lead-in gap of 307200 bytes.
//
// Stateless: every read names its offset, so one object serves any number of
// readers in turn. The layout is worked out from the bytes once, when the
// object is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "containers/Volume.h"
#include "stream/ByteSource.h"

namespace isotree {

struct TRawLayout {
  int64_t Base = 0;            // byte of the file where sector 0 begins
  uint32_t SectorSize = 2048;  // bytes per stored sector
  uint32_t DataOffset = 0;     // where the 2048 bytes of user data begin inside one
  std::string_view Name = "2048";
  bool operator==(const TRawLayout& Other) const {
    return Base == Other.Base && SectorSize == Other.SectorSize && DataOffset == Other.DataOffset;
  }
};

// Every layout recognised, in the order they are tried (the classic stream
// handler's order, each XA variant after the layout it refines).
std::span<const TRawLayout> KnownRawLayouts();

// The layout whose sector 16 carries a volume structure descriptor (ISO 9660
// "CD001" or one of the UDF recognition sequence's), or nothing.
std::optional<TRawLayout> DetectRawLayout(TByteSource& Source);

class TRawVolume final : public TVolumeBytes {
 public:
  // Borrows Source, which must outlive the volume.
  TRawVolume(TByteSource& Source, const TRawLayout& Layout);
  // Owns Source.
  TRawVolume(std::unique_ptr<TByteSource> Source, const TRawLayout& Layout);
  // Detects the layout; a file in none of them is read as 2048-byte sectors
  // from byte 0 and Detected() says so.
  static std::unique_ptr<TRawVolume> Open(std::unique_ptr<TByteSource> Source);

  // Reads the user data of the sectors the range covers. A sector only partly
  // in the file gives the user bytes that are there; the read ends there.
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override;
  // Bytes of user data in the file, a last partial sector included.
  // An upper bound while the source's size is not known.
  int64_t Size() override;
  bool SizeKnown() const override { return Source.SizeKnown(); }
  int64_t ExactSize() override;
  // In place where the file is in memory and its sectors hold user data
  // alone, back to back.
  std::optional<std::span<const uint8_t>> View() const override;
  int64_t FileOffset(uint64_t VolumeOffset) const override;
  std::string_view Layout() const override { return Shape.Name; }
  bool CheapToSeek() const override { return Source.CheapToSeek(); }
  void ConnectNotes(TNoteSink* Sink) override {
    NoteRoad.Connect(Sink);
    Source.ConnectNotes(Sink);
  }

  const TRawLayout& RawLayout() const { return Shape; }
  bool Detected() const { return WasDetected; }
  // Damaged sectors met so far, the error detection code of each raw sector
  // being checked as it is read.
  const std::vector<TNote>& Notes() const { return NoteRoad.List(); }

 private:
  // Problems of the stored sectors themselves, at bytes of the file.
  void Note(TNote Made) { NoteRoad.Add(std::move(Made)); }
  TNotes NoteRoad;
  std::unique_ptr<TByteSource> Owned;
  TByteSource& Source;
  TRawLayout Shape;
  int64_t VolumeSize = 0;
  bool WasDetected = true;
  void Measure(int64_t SourceBytes);
  // Stored sectors read in one go and then picked apart, where the source
  // cannot be read in place.
  std::vector<uint8_t> Scratch;
  void CheckSector(std::span<const uint8_t> Stored, uint64_t Sector);
  bool Form2Noted = false;
};

}  // namespace isotree
