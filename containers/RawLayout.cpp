/*
 * Works out how an image file stores its sectors, then presents their user data as one continuous
 * run of volume bytes. DetectRawLayout tries each row of a fixed table against sector 16, and the
 * first row that fits decides the shape a TRawVolume keeps for life. Each read divides a volume
 * offset by 2048 to find the stored sector, fetches stored sectors in place or through a scratch
 * buffer, and copies out just their user part. Whole sectors are checked on the way past, and
 * trouble is recorded as notes without stopping the read. The volume's size is derived from the
 * source's, so it is measured again while the source is still learning its own.
 */
#include "containers/RawLayout.h"

#include <algorithm>
#include <array>

#include "containers/SectorCheck.h"
#include "iso9660/ISO9660ClassTypes.h"
#include "stream/ISO9660StreamHandler.h"
#include "support/ByteView.h"

namespace isotree {

namespace {

// The CD-ROM XA subheader (file, channel, submode, coding; twice) sits in
// front of the user data of every mode 2 sector.
constexpr uint32_t kXaSubheaderSize = 8;
constexpr uint32_t kRawModeByte = 15;
constexpr uint8_t kSubmodeForm2 = 0x20;
// Zero doubles as "do not look", so no row can demand mode 0.
constexpr uint8_t kAnyMode = 0;
// Stored sectors fetched per read where the file cannot be read in place:
// 64 KiB of user data, about 73 KiB of raw sectors.
constexpr uint32_t kBatchSectors = 32;

struct TLayoutRow {
  TRawLayout Layout;
  uint8_t Mode;  // the raw header's mode byte it needs, or kAnyMode
};

constexpr uint32_t kRawData = kRawHeaderSize;
constexpr uint32_t kRawXaData = kRawHeaderSize + kXaSubheaderSize;
constexpr int64_t kGap = kAlternateImageOffset;

// The first match wins, so order carries meaning. A row that demands a mode stands before the
// plain "raw 2352" row with the same offsets, which catches sectors whose mode byte is neither 1
// nor 2. The first row is also the fallback that Open uses.
constexpr std::array<TLayoutRow, 14> kRows = {{
    {{0, kMode1DataSize, 0, "2048"}, kAnyMode},
    {{0, kMode2DataSize, 0, "2336"}, kAnyMode},
    {{0, kMode2DataSize, kXaSubheaderSize, "2336 XA form 1"}, kAnyMode},
    {{0, kRawSectorSize, kRawData, "raw 2352 mode 1"}, 1},
    {{0, kRawSectorSize, kRawData, "raw 2352 mode 2"}, 2},
    {{0, kRawSectorSize, kRawXaData, "raw 2352 XA form 1"}, 2},
    {{0, kRawSectorSize, kRawData, "raw 2352"}, kAnyMode},
    {{kGap, kMode1DataSize, 0, "2048 @307200"}, kAnyMode},
    {{kGap, kMode2DataSize, 0, "2336 @307200"}, kAnyMode},
    {{kGap, kMode2DataSize, kXaSubheaderSize, "2336 XA form 1 @307200"}, kAnyMode},
    {{kGap, kRawSectorSize, kRawData, "raw 2352 mode 1 @307200"}, 1},
    {{kGap, kRawSectorSize, kRawData, "raw 2352 mode 2 @307200"}, 2},
    {{kGap, kRawSectorSize, kRawXaData, "raw 2352 XA form 1 @307200"}, 2},
    {{kGap, kRawSectorSize, kRawData, "raw 2352 @307200"}, kAnyMode},
}};

// Standard identifiers of the volume structure descriptors that may stand
// in sector 16: ISO 9660's, and those of the UDF recognition sequence, so
// that a UDF-only image is found in every layout too.
constexpr std::array<std::array<uint8_t, 5>, 7> kIdentifiers = {{
    kStandardIdentifier,
    {'B', 'E', 'A', '0', '1'},
    {'N', 'S', 'R', '0', '2'},
    {'N', 'S', 'R', '0', '3'},
    {'T', 'E', 'A', '0', '1'},
    {'B', 'O', 'O', 'T', '2'},
    {'C', 'D', 'W', '0', '2'},
}};

std::array<TRawLayout, kRows.size()> MakeLayouts() {
  std::array<TRawLayout, kRows.size()> Out{};
  for (size_t i = 0; i < kRows.size(); ++i)
    Out[i] = kRows[i].Layout;
  return Out;
}

// KnownRawLayouts hands out a span over this array, so it has to live as long as the program.
const std::array<TRawLayout, kRows.size()> kLayouts = MakeLayouts();

// Sector 16 of a raw 2352 layout after the gap begins at 307200 + 16 * 2352 = 344832. The result
// is the start of the stored sector, so callers add DataOffset to reach user data.
int64_t SectorStart(const TRawLayout& Layout, uint64_t Sector) {
  return Layout.Base + static_cast<int64_t>(Sector * Layout.SectorSize);
}

}  // namespace

std::span<const TRawLayout> KnownRawLayouts() {
  return kLayouts;
}

std::optional<TRawLayout> DetectRawLayout(TByteSource& Source) {
  const int64_t FileSize = Source.Size();
  // Sector 16 comes right after the system area, so a file no longer than that area cannot hold a
  // descriptor in any layout.
  if (FileSize <= static_cast<int64_t>(kSystemAreaSize)) return std::nullopt;
  for (const TLayoutRow& Row : kRows) {
    const TRawLayout& L = Row.Layout;
    const int64_t Sector = SectorStart(L, kFirstDescriptorSector);
    // Room for the deepest user data offset plus six bytes: the descriptor's type byte and its
    // five-byte identifier.
    std::array<uint8_t, kRawXaData + 6> Probe{};
    const size_t Want = L.DataOffset + 6;
    // A short read rules out this row alone; another row may need fewer bytes or look elsewhere.
    if (Source.ReadAt(Sector, std::span<uint8_t>(Probe).first(Want)) != Want) continue;
    // Rows that demand a mode have their user data behind the raw header, so the mode byte is
    // among the bytes just read.
    if (Row.Mode != kAnyMode && Probe[kRawModeByte] != Row.Mode) continue;
    const auto Id = std::span<const uint8_t>(Probe).subspan(L.DataOffset + 1, 5);
    const bool Known = std::any_of(kIdentifiers.begin(), kIdentifiers.end(), [&](const auto& K) {
      return std::equal(K.begin(), K.end(), Id.begin());
    });
    if (Known) return L;
  }
  return std::nullopt;
}

TRawVolume::TRawVolume(TByteSource& Borrowed, const TRawLayout& Layout)
    : Source(Borrowed), Shape(Layout) {
  Measure(Source.Size());
}

// A size of zero is also measured again, so a volume that was empty when last measured can still
// grow.
int64_t TRawVolume::Size() {
  // A stream learns its end as it is read: what it says now is the bound.
  if (!Source.SizeKnown() || VolumeSize == 0) Measure(Source.Size());
  return VolumeSize;
}

int64_t TRawVolume::ExactSize() {
  Measure(Source.ExactSize());
  return VolumeSize;
}

// A trailing partial sector counts for the user bytes it really has. With 2352-byte sectors and
// data at 16, 5000 stored bytes are two whole sectors and 296 left over, giving 2 * 2048 + 280 =
// 4376. The cap at 2048 keeps check bytes behind the user data from being counted, and a file that
// ends before Base gives zero.
void TRawVolume::Measure(int64_t SourceBytes) {
  VolumeSize = 0;
  const int64_t Stored = SourceBytes - Shape.Base;
  if (Stored > 0) {
    const auto Bytes = static_cast<uint64_t>(Stored);
    const uint64_t Whole = Bytes / Shape.SectorSize;
    const uint64_t Rest = Bytes % Shape.SectorSize;
    const uint64_t Partial =
        Rest > Shape.DataOffset ? std::min<uint64_t>(Rest - Shape.DataOffset, kUserDataSize) : 0;
    VolumeSize = static_cast<int64_t>(Whole * kUserDataSize + Partial);
  }
}

// The reference is bound to the heap object before ownership moves into Owned, and moving the
// pointer leaves that object where it is.
TRawVolume::TRawVolume(std::unique_ptr<TByteSource> Source, const TRawLayout& Layout)
    : TRawVolume(*Source, Layout) {
  Owned = std::move(Source);
}

// Detection has to come before the move, while Source still points at the file.
std::unique_ptr<TRawVolume> TRawVolume::Open(std::unique_ptr<TByteSource> Source) {
  const auto Found = DetectRawLayout(*Source);
  auto Volume = std::make_unique<TRawVolume>(std::move(Source), Found.value_or(kLayouts[0]));
  Volume->WasDetected = Found.has_value();
  return Volume;
}

std::optional<std::span<const uint8_t>> TRawVolume::View() const {
  if (Shape.SectorSize != kUserDataSize || Shape.DataOffset != 0) return std::nullopt;
  const auto Whole = Source.View();
  // Base may equal the size, which gives an empty view; anything beyond would make the subspan
  // invalid.
  if (!Whole || Shape.Base < 0 || static_cast<uint64_t>(Shape.Base) > Whole->size()) {
    return std::nullopt;
  }
  return Whole->subspan(static_cast<size_t>(Shape.Base));
}

// With 2352-byte sectors and data at 24, volume offset 5000 is byte 904 of sector 2, so it lies at
// 2 * 2352 + 24 + 904 = 5632 when Base is 0. Offsets at or past the last measured size give -1.
int64_t TRawVolume::FileOffset(uint64_t VolumeOffset) const {
  if (VolumeOffset >= static_cast<uint64_t>(VolumeSize)) return -1;
  return SectorStart(Shape, VolumeOffset / kUserDataSize) + Shape.DataOffset +
         static_cast<int64_t>(VolumeOffset % kUserDataSize);
}

size_t TRawVolume::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  // The clamp below relies on VolumeSize, so a source still learning its size is asked again
  // first.
  if (!Source.SizeKnown()) Measure(Source.Size());
  if (Offset < 0 || Offset >= VolumeSize) return 0;
  const auto Wanted = static_cast<size_t>(
      std::min<uint64_t>(Destination.size(), static_cast<uint64_t>(VolumeSize - Offset)));
  auto Out = Destination.first(Wanted);
  // Sectors of user data alone need no picking apart, so the whole range goes through as one read.
  if (Shape.SectorSize == kUserDataSize && Shape.DataOffset == 0) {
    return Source.ReadAt(Shape.Base + Offset, Out);
  }
  const auto InPlace = Source.View();
  auto Position = static_cast<uint64_t>(Offset);
  size_t Done = 0;
  while (Done < Out.size()) {
    const uint64_t Sector = Position / kUserDataSize;
    const auto Within = static_cast<uint32_t>(Position % kUserDataSize);
    // How many stored sectors this pass covers.
    const uint64_t Left = Out.size() - Done;
    // Rounds up to whole sectors: 100 bytes wanted from byte 2000 of a sector touch two, since
    // (2000 + 100 + 2047) / 2048 is 2.
    const uint64_t Covered = (Within + Left + kUserDataSize - 1) / kUserDataSize;
    const auto Batch = static_cast<uint32_t>(std::min<uint64_t>(Covered, kBatchSectors));
    std::span<const uint8_t> Stored;
    const int64_t From = SectorStart(Shape, Sector);
    if (InPlace) {
      const auto Whole = *InPlace;
      if (static_cast<uint64_t>(From) >= Whole.size()) break;
      const size_t Take = std::min<size_t>(Whole.size() - static_cast<size_t>(From),
                                           size_t{Batch} * Shape.SectorSize);
      Stored = Whole.subspan(static_cast<size_t>(From), Take);
    } else {
      // Sized for a full batch even when fewer sectors are wanted, so later passes and calls need
      // not grow it again.
      Scratch.resize(size_t{kBatchSectors} * Shape.SectorSize);
      const size_t Got =
          Source.ReadAt(From, std::span<uint8_t>(Scratch).first(size_t{Batch} * Shape.SectorSize));
      Stored = std::span<const uint8_t>(Scratch).first(Got);
    }
    bool Short = false;
    // Only the batch's first sector may be entered part way.
    uint32_t Skip = Within;
    for (uint32_t i = 0; i < Batch && Done < Out.size(); ++i, Skip = 0) {
      // The code covers a complete sector, so one cut off by the end of the file is delivered
      // unchecked. The check sees the whole stored sector even when the caller wants a few bytes
      // of it.
      if (RangeFits(size_t{i} * Shape.SectorSize, Shape.SectorSize, Stored.size()))
        CheckSector(Stored.subspan(size_t{i} * Shape.SectorSize, Shape.SectorSize), Sector + i);
      const size_t UserStart = size_t{i} * Shape.SectorSize + Shape.DataOffset + Skip;
      const size_t UserWant = std::min<size_t>(kUserDataSize - Skip, Out.size() - Done);
      // The file ends before this sector's user data begins or before the byte asked for, so
      // nothing more can be delivered.
      if (UserStart >= Stored.size()) {
        Short = true;
        break;
      }
      const size_t Have = std::min(UserWant, Stored.size() - UserStart);
      const auto Piece = SubSpan(Stored, UserStart, Have);
      std::copy(Piece.begin(), Piece.end(), Out.begin() + static_cast<std::ptrdiff_t>(Done));
      Done += Have;
      Position += Have;
      // Going on after a partial piece would place the next sector's bytes at the wrong volume
      // offset, so the read ends with what it has.
      if (Have < UserWant) {
        Short = true;
        break;
      }
    }
    if (Short) break;
  }
  return Done;
}

// Needs a complete stored sector, since the submode is indexed directly. Layouts with user data at
// offset 0 have no header or subheader to check by and return at once.
void TRawVolume::CheckSector(std::span<const uint8_t> Stored, uint64_t Sector) {
  if (Shape.DataOffset == 0) return;
  const bool Xa = Shape.DataOffset == kRawXaData || Shape.SectorSize == kMode2DataSize;
  const TEdc Check =
      Shape.SectorSize == kMode2DataSize ? CheckMode2Sector(Stored) : CheckRawSector(Stored, Xa);
  const auto At = static_cast<uint64_t>(SectorStart(Shape, Sector));
  if (Check == TEdc::Fails)
    Note({"sector.edc", At,
          "sector " + std::to_string(Sector) +
              " does not match its error detection code: its bytes are damaged",
          TSeverity::Error, TPlace::FileByte});
  // The submode is the third byte of the subheader, which sits just before the user data: 24 - 8 +
  // 2 = 18 in a raw XA sector, 8 - 8 + 2 = 2 in a 2336-byte one. Other layouts get a number here
  // too, but the Xa test keeps it from being used.
  const size_t Submode = Shape.DataOffset - kXaSubheaderSize + 2;
  // Noted once per volume, or a video track would give a note for each sector; ReadAt still copies
  // the sector's 2048 bytes.
  if (Xa && !Form2Noted && (Stored[Submode] & kSubmodeForm2)) {
    Form2Noted = true;
    Note({"xa.form2", At,
          "sector " + std::to_string(Sector) +
              " (and any like it) is a mode 2 form 2 sector (video or audio), whose 2324 bytes do "
              "not fit the 2048 of a data sector",
          TSeverity::Error, TPlace::FileByte});
  }
}

}  // namespace isotree
