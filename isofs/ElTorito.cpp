/*
 * Decodes an El Torito boot catalog from raw bytes and works out how much of the volume each boot
 * image covers. ReadBootCatalog fetches the bytes and passes them to ParseBootCatalog, whose
 * single-use parser walks 32-byte slots in order: validation entry, initial entry, then section
 * headers with their entries and extensions. Damage goes to the problem sink and what was read so
 * far is kept, so a returned catalog may be partial. File offsets are filled in after parsing,
 * because the parser has only the bytes and a block count. CatalogFields turns the result into
 * named fields and calls BootImageSpan for each entry, which reads from the volume.
 */
#include "isofs/ElTorito.h"

#include <algorithm>
#include <array>

#include "support/ByteView.h"

namespace isotree {

namespace {

using TBytes = std::span<const uint8_t>;

constexpr uint32_t kBlockBytes = 2048;
constexpr uint8_t kValidationHeaderId = 0x01;
constexpr uint8_t kBootable = 0x88;
constexpr uint8_t kNotBootable = 0x00;
constexpr uint8_t kMoreHeaders = 0x90;
constexpr uint8_t kLastHeader = 0x91;
constexpr uint8_t kExtension = 0x44;
// Set in an entry's media byte, and in an extension entry's second byte:
// extension entries follow.
constexpr uint8_t kContinues = 0x20;
constexpr uint64_t kFloppy12Bytes = uint64_t{1200} * 1024;
constexpr uint64_t kFloppy144Bytes = uint64_t{1440} * 1024;
constexpr uint64_t kFloppy288Bytes = uint64_t{2880} * 1024;
// Four entries of 16 bytes from byte 446 end at 510, just where the 55 AA signature that MbrEnd
// checks begins.
constexpr size_t kMbrTable = 446;
constexpr size_t kMbrEntryBytes = 16;
constexpr size_t kMbrEntries = 4;

// Offset counts from the start of Sector, not of the catalog, so callers split a catalog offset
// with BlockOf and a remainder.
void Report(TEntrySink& Problems, std::string_view Code, uint32_t Sector, uint32_t Offset,
            std::string Text, TSeverity Level = TSeverity::Warning) {
  Problems.Problem(TDiagnostic{Level, Code, Sector, Offset, std::move(Text)});
}

// Only trailing padding goes; spaces and zero bytes inside the text stay. A field that is all
// padding gives an empty string.
std::string IdText(TBytes Bytes) {
  std::string Text = Latin1ToUtf8(Bytes);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\0'))
    Text.pop_back();
  return Text;
}

// The catalog entry at Offset, whose bytes fit: callers check.
TBootEntry DecodeEntry(TBytes Entry, uint32_t Offset, int32_t Section, uint8_t Platform) {
  TBootEntry Result;
  Result.CatalogOffset = Offset;
  Result.Section = Section;
  Result.Platform = Platform;
  Result.Indicator = Entry[0];
  Result.Media = Entry[1];
  Result.LoadSegment = GetLE16(Entry, 2);
  Result.SystemType = Entry[4];
  Result.SectorCount = GetLE16(Entry, 6);
  Result.LoadRba = GetLE32(Entry, 8);
  // Only section entries carry selection criteria: a type at byte 12 and the 19 bytes from 13 to
  // 31. The initial entry keeps the empty defaults.
  if (Section >= 0) {
    Result.CriteriaType = Entry[12];
    const auto Criteria = Entry.subspan(13, kCatalogEntryBytes - 13);
    Result.Criteria.assign(Criteria.begin(), Criteria.end());
  }
  return Result;
}

// Good for one Parse call, since results pile up in Catalog. It holds a view of the bytes and a
// reference to the sink, so both must outlive it.
class TCatalogParser {
 public:
  TCatalogParser(TBytes Bytes, uint32_t Sector, uint64_t VolumeBlocks, TEntrySink& Problems)
      : Bytes(Bytes), Sector(Sector), VolumeBlocks(VolumeBlocks), Problems(Problems) {}

  // Valid stays false when the validation entry is absent or does not fit. If only the initial
  // entry is cut off, Valid is already true and Entries is empty, so a valid catalog does not
  // imply an entry.
  TBootCatalog Parse() {
    Catalog.Sector = Sector;
    if (!Fits(0)) {
      Report(Problems, "eltorito.catalog.short", Sector, 0, "the boot catalog lies past the end");
      return Catalog;
    }
    if (!Validation()) return Catalog;
    if (!Fits(kCatalogEntryBytes)) {
      Report(Problems, "eltorito.catalog.short", Sector, kCatalogEntryBytes,
             "the catalog ends before its initial entry");
      return Catalog;
    }
    // The initial entry takes its platform from the validation entry and must be added before
    // SkipExtensions runs, which looks at the last entry in the list.
    Add(DecodeEntry(Entry(kCatalogEntryBytes), kCatalogEntryBytes, -1, Catalog.Platform));
    uint32_t Offset = 2 * kCatalogEntryBytes;
    Offset = SkipExtensions(Offset);
    Sections(Offset);
    return Catalog;
  }

 private:
  TBytes Bytes;
  uint32_t Sector;
  uint64_t VolumeBlocks;
  TEntrySink& Problems;
  TBootCatalog Catalog;

  // Must hold before Entry is called with the same offset; a slot that is only partly there does
  // not count.
  bool Fits(uint64_t Offset) const { return RangeFits(Offset, kCatalogEntryBytes, Bytes.size()); }
  TBytes Entry(uint32_t Offset) const { return SubSpan(Bytes, Offset, kCatalogEntryBytes); }
  // With the catalog at sector 20, offset 2080 is reported as sector 21, byte 32.
  uint32_t BlockOf(uint32_t Offset) const { return Sector + Offset / kBlockBytes; }

  bool Validation() {
    const auto V = Entry(0);
    Catalog.HeaderId = V[0];
    Catalog.Platform = V[1];
    Catalog.Id = IdText(V.subspan(4, 24));
    Catalog.Checksum = GetLE16(V, 28);
    Catalog.KeyOk = V[30] == 0x55 && V[31] == 0xAA;
    // Adds the sixteen little-endian words modulo 65536, the stored checksum among them. If the
    // others sum to 0x1234, the stored word must be 0xEDCC to bring the total to zero.
    uint16_t Sum = 0;
    for (size_t i = 0; i < kCatalogEntryBytes; i += 2)
      Sum = static_cast<uint16_t>(Sum + GetLE16(V, i));
    Catalog.ChecksumOk = Sum == 0;
    // Either mark is enough to go on; one bad mark is only a warning. The checksum has no say
    // here, because a sector of zeros sums to zero as well.
    if (Catalog.HeaderId != kValidationHeaderId && !Catalog.KeyOk) {
      Report(Problems, "eltorito.validation.missing", Sector, 0,
             "no validation entry (header id 1 and key 55 AA) at the catalog's start",
             TSeverity::Error);
      return false;
    }
    Catalog.Valid = true;
    if (Catalog.HeaderId != kValidationHeaderId)
      Report(Problems, "eltorito.validation.header", Sector, 0,
             "the validation entry's header id is " + std::to_string(Catalog.HeaderId) + ", not 1");
    if (!Catalog.KeyOk)
      Report(Problems, "eltorito.validation.key", Sector, 30,
             "the validation entry does not end in the key 55 AA");
    if (!Catalog.ChecksumOk)
      Report(Problems, "eltorito.validation.checksum", Sector, 28,
             "the validation entry's checksum does not sum to zero");
    return true;
  }

  // Reports what is odd about an entry but keeps it all the same, so indexes and counts match the
  // catalog. The checks come before the move, which empties Decoded's criteria.
  void Add(TBootEntry Decoded) {
    if (Decoded.Indicator != kBootable && Decoded.Indicator != kNotBootable)
      Report(Problems, "eltorito.entry.indicator", BlockOf(Decoded.CatalogOffset),
             Decoded.CatalogOffset % kBlockBytes,
             "boot indicator " + std::to_string(Decoded.Indicator) + " is neither 0x88 nor 0");
    // The low nibble can hold 5 to 15, which no enumerator names: media 0x25 gives emulation 5.
    if (Decoded.Emulation() > TEmulation::HardDisk)
      Report(Problems, "eltorito.entry.emulation", BlockOf(Decoded.CatalogOffset),
             Decoded.CatalogOffset % kBlockBytes + 1,
             "unknown emulation type " + std::to_string(Decoded.Media & 0x0F));
    // Blocks count from 0, so a block equal to VolumeBlocks is the first one outside. The 8 added
    // to the offset points at the block field within the entry.
    if (Decoded.LoadRba >= VolumeBlocks)
      Report(Problems, "eltorito.entry.past_end", BlockOf(Decoded.CatalogOffset),
             Decoded.CatalogOffset % kBlockBytes + 8,
             "the boot image's block " + std::to_string(Decoded.LoadRba) +
                 " lies past the end of the volume (" + std::to_string(VolumeBlocks) + " blocks)");
    Catalog.Entries.push_back(std::move(Decoded));
  }

  // Extension entries after the entry that ends just before Offset, when
  // its media byte says they follow. Returns the offset after them.
  uint32_t SkipExtensions(uint32_t Offset) {
    // Needs at least one entry. The reference stays good because nothing is added to Entries in
    // this loop.
    auto& Last = Catalog.Entries.back();
    // The flag counts for section entries only; for the initial entry, with Section -1, Offset
    // comes back unchanged.
    bool More = (Last.Media & kContinues) != 0 && Last.Section >= 0;
    while (More) {
      if (!Fits(Offset)) {
        Report(Problems, "eltorito.extension.overrun", BlockOf(Offset), Offset % kBlockBytes,
               "extension entries run past the end of the catalog");
        return Offset;
      }
      const auto E = Entry(Offset);
      if (E[0] != kExtension) {
        Report(Problems, "eltorito.extension.missing", BlockOf(Offset), Offset % kBlockBytes,
               "an entry announces extension entries, but none follows");
        // Offset still points at the slot that did not match, so the caller examines it as the
        // next entry or header.
        return Offset;
      }
      ++Last.Extensions;
      // Each extension decides whether another follows. With extensions at 128 and 160 whose
      // second bytes are 0x20 and 0x00, the count becomes 2 and the result is 192.
      More = (E[1] & kContinues) != 0;
      Offset += kCatalogEntryBytes;
    }
    return Offset;
  }

  void Sections(uint32_t Offset) {
    // Each pass takes one header and its entries, so the loop ends at the
    // catalog's end at the latest.
    while (Fits(Offset)) {
      const auto H = Entry(Offset);
      if (H[0] != kMoreHeaders && H[0] != kLastHeader) {
        // A zero entry ends the catalog; anything else there is noise.
        if (std::any_of(H.begin(), H.end(), [](uint8_t b) { return b != 0; }))
          Report(Problems, "eltorito.section.header", BlockOf(Offset), Offset % kBlockBytes,
                 "the catalog continues with an entry that is no section header; read no "
                 "further",
                 TSeverity::Info);
        return;
      }
      TBootSection Header;
      Header.CatalogOffset = Offset;
      Header.Indicator = H[0];
      Header.Platform = H[1];
      Header.EntryCount = GetLE16(H, 2);
      Header.Id = IdText(H.subspan(4, 28));
      // Taken before the push, so it is the index this header gets and the one its entries store
      // as Section.
      const auto Index = static_cast<int32_t>(Catalog.Sections.size());
      Catalog.Sections.push_back(Header);
      Offset += kCatalogEntryBytes;
      // EntryCount can be as high as 65535 whatever the catalog's size; the fit check inside is
      // what bounds the loop.
      for (uint32_t i = 0; i < Header.EntryCount; ++i) {
        if (!Fits(Offset)) {
          Report(Problems, "eltorito.section.overrun", BlockOf(Header.CatalogOffset),
                 Header.CatalogOffset % kBlockBytes + 2,
                 "the section header counts " + std::to_string(Header.EntryCount) +
                     " entries, but the catalog ends after " + std::to_string(i));
          return;
        }
        const auto E = Entry(Offset);
        // Checked before Add, so of the entries passed to Add only the initial one can have an odd
        // indicator. A zeroed slot passes, as 0 means not bootable, and is listed when the header
        // counts it.
        if (E[0] != kBootable && E[0] != kNotBootable) {
          Report(Problems, "eltorito.section.short", BlockOf(Offset), Offset % kBlockBytes,
                 "the section header counts " + std::to_string(Header.EntryCount) +
                     " entries, but entry " + std::to_string(i) + " is no boot entry");
          // Leaves Offset on this slot. If the current header is not the last, the outer loop
          // tries the slot as a header, so a section that counts too many entries does not hide
          // the next one.
          break;
        }
        Add(DecodeEntry(E, Offset, Index, Header.Platform));
        Offset = SkipExtensions(Offset + kCatalogEntryBytes);
      }
      // Tested after the entries, because the last header has entries of its own. Slots beyond
      // them are not looked at.
      if (Header.Indicator == kLastHeader) return;
    }
    // Reached when no whole slot is left and no last header was met, also for a catalog of just 64
    // bytes that has no sections at all.
    Report(Problems, "eltorito.section.unterminated", BlockOf(Offset), Offset % kBlockBytes,
           "the catalog ends without a final section header (0x91)", TSeverity::Info);
  }
};

// The end of the last partition of a hard-disk image's own MBR, in bytes.
std::optional<uint64_t> MbrEnd(TBytes Sector) {
  if (Sector.size() < kVirtualSectorBytes || Sector[510] != 0x55 || Sector[511] != 0xAA)
    return std::nullopt;
  uint64_t End = 0;
  for (size_t i = 0; i < kMbrEntries; ++i) {
    const auto Entry = SubSpan(Sector, kMbrTable + i * kMbrEntryBytes, kMbrEntryBytes);
    // Type 0 marks an unused slot, whose start and length mean nothing.
    if (Entry[4] == 0) continue;
    // The table need not be in disk order, so the furthest end wins. Widening to 64 bits first
    // keeps start plus count from wrapping: start 63 and count 1000 give 1063 * 512 = 544256
    // bytes.
    End = std::max(End, (uint64_t{GetLE32(Entry, 8)} + GetLE32(Entry, 12)) * kVirtualSectorBytes);
  }
  // With no used partition the caller falls back to the entry's sector count.
  if (End == 0) return std::nullopt;
  return End;
}

// The size a FAT file system's boot sector records.
std::optional<uint64_t> FatSize(TBytes Sector) {
  if (Sector.size() < kVirtualSectorBytes) return std::nullopt;
  const uint16_t BytesPerSector = GetLE16(Sector, 11);
  // A power of two has no bit in common with the number one below it. This range test is all that
  // tells a FAT boot sector from other data here.
  if (BytesPerSector < 512 || BytesPerSector > 4096 || (BytesPerSector & (BytesPerSector - 1)))
    return std::nullopt;
  // The 16-bit total is zero when the 32-bit one at byte 32 is used instead. A total of 2880
  // sectors of 512 bytes gives 1474560.
  uint64_t Sectors = GetLE16(Sector, 19);
  if (Sectors == 0) Sectors = GetLE32(Sector, 32);
  if (Sectors == 0) return std::nullopt;
  return Sectors * BytesPerSector;
}

}  // namespace

TBootCatalog ParseBootCatalog(std::span<const uint8_t> Bytes, uint32_t Sector,
                              uint64_t VolumeBlocks, TEntrySink& Problems) {
  return TCatalogParser(Bytes, Sector, VolumeBlocks, Problems).Parse();
}

TBootCatalog ReadBootCatalog(TVolumeBytes& Volume, uint32_t Sector, TEntrySink& Problems) {
  const uint64_t Size = static_cast<uint64_t>(std::max<int64_t>(Volume.Size(), 0));
  // Rounds down, so a partial block at the end of the volume counts as outside for the entries'
  // block checks.
  const uint64_t Blocks = Size / kBlockBytes;
  const uint64_t Start = uint64_t{Sector} * kBlockBytes;
  std::vector<uint8_t> Bytes;
  // A start past the end leaves Bytes empty, which the parser reports as a short catalog.
  if (Start < Size) {
    Bytes.resize(static_cast<size_t>(
        std::min<uint64_t>(Size - Start, uint64_t{kMaxCatalogSectors} * kBlockBytes)));
    // Shrinks to what was really read. Zeros left after a short read would pass for the empty slot
    // that ends a catalog.
    Bytes.resize(Volume.ReadAt(static_cast<int64_t>(Start), Bytes));
  }
  auto Catalog = ParseBootCatalog(Bytes, Sector, Blocks, Problems);
  // Entries that point outside the volume keep the file offset -1.
  for (auto& Entry : Catalog.Entries)
    if (Entry.LoadRba < Blocks)
      Entry.FileOffset = Volume.FileOffset(uint64_t{Entry.LoadRba} * kBlockBytes);
  return Catalog;
}

std::string_view PlatformName(uint8_t Platform) {
  switch (Platform) {
    case kPlatformX86:
      return "x86";
    case kPlatformPowerPc:
      return "powerpc";
    case kPlatformMac:
      return "mac";
    case kPlatformEfi:
      return "efi";
    default:
      return "unknown";
  }
}

std::string_view EmulationName(TEmulation Emulation) {
  switch (Emulation) {
    case TEmulation::None:
      return "none";
    case TEmulation::Floppy12:
      return "floppy_1.2m";
    case TEmulation::Floppy144:
      return "floppy_1.44m";
    case TEmulation::Floppy288:
      return "floppy_2.88m";
    case TEmulation::HardDisk:
      return "hard_disk";
  }
  // Catches nibble values without an enumerator, which the cast in Emulation lets through.
  return "unknown";
}

TBootImageSpan BootImageSpan(TVolumeBytes& Volume, const TBootEntry& Entry, TEntrySink& Problems) {
  TBootImageSpan Span;
  const uint64_t Size = static_cast<uint64_t>(std::max<int64_t>(Volume.Size(), 0));
  Span.Offset = uint64_t{Entry.LoadRba} * kBlockBytes;
  Span.SizeFrom = "none";
  // Nothing is reported and Cut stays false: an image that starts outside has no bytes to cut, and
  // parsing has already warned of its block.
  if (Span.Offset >= Size) return Span;
  std::array<uint8_t, kVirtualSectorBytes> First{};
  // A partly read first sector counts as none, so the MBR and FAT sizes are not tried and the
  // sector count stands.
  const bool HaveFirst = Volume.ReadAt(static_cast<int64_t>(Span.Offset), First) == First.size();
  const uint64_t Counted = uint64_t{Entry.SectorCount} * kVirtualSectorBytes;
  switch (Entry.Emulation()) {
    case TEmulation::Floppy12:
      Span.Bytes = kFloppy12Bytes;
      Span.SizeFrom = "floppy";
      break;
    case TEmulation::Floppy144:
      Span.Bytes = kFloppy144Bytes;
      Span.SizeFrom = "floppy";
      break;
    case TEmulation::Floppy288:
      Span.Bytes = kFloppy288Bytes;
      Span.SizeFrom = "floppy";
      break;
    case TEmulation::HardDisk:
      if (auto End = HaveFirst ? MbrEnd(First) : std::nullopt) {
        Span.Bytes = *End;
        Span.SizeFrom = "mbr";
      } else {
        Span.Bytes = Counted;
        Span.SizeFrom = "sector_count";
      }
      break;
    case TEmulation::None:
    default:
      Span.Bytes = Counted;
      Span.SizeFrom = "sector_count";
      // The 16-bit count reaches no further than 65535 * 512 = 33553920 bytes. If the boot sector
      // gives no size either, the counted one set above remains.
      if (Entry.Platform == kPlatformEfi && Entry.SectorCount <= 1) {
        if (auto Fat = HaveFirst ? FatSize(First) : std::nullopt) {
          Span.Bytes = *Fat;
          Span.SizeFrom = "fat";
        }
      }
      break;
  }
  // Offset is below Size here, so the subtraction cannot wrap, whereas adding a large size to
  // Offset might.
  if (Span.Bytes > Size - Span.Offset) {
    Span.Bytes = Size - Span.Offset;
    Span.Cut = true;
    Report(Problems, "eltorito.image.cut", Entry.LoadRba, 0,
           "the boot image runs past the end of the volume; only what is there is taken");
  }
  // A sector count of 0 ends up here, so that an empty span does not name a source for its size.
  if (Span.Bytes == 0) Span.SizeFrom = "none";
  return Span;
}

// Measures each image afresh, so a cut image is reported to Problems on every call.
TField CatalogFields(const TBootCatalog& Catalog, TVolumeBytes& Volume, TEntrySink& Problems) {
  TField Out;
  Out.Name = "boot_catalog";
  Out.Shape = TField::TShape::Group;
  Out.Number("sector", Catalog.Sector);
  Out.Flag("valid", Catalog.Valid);
  // Without a validation entry nothing after it was parsed, so the group holds just these two
  // fields.
  if (!Catalog.Valid) return Out;
  auto& V = Out.Group("validation_entry");
  V.Number("header_id", Catalog.HeaderId);
  V.Number("platform", Catalog.Platform);
  V.Text("platform_name", PlatformName(Catalog.Platform));
  V.Text("id", Catalog.Id);
  V.Number("checksum", Catalog.Checksum);
  V.Flag("checksum_ok", Catalog.ChecksumOk);
  V.Flag("key_ok", Catalog.KeyOk);
  auto& Sections = Out.List("sections");
  for (const auto& S : Catalog.Sections) {
    auto& H = Sections.Element();
    H.Number("catalog_offset", S.CatalogOffset);
    H.Number("header_indicator", S.Indicator);
    H.Flag("last", S.Indicator == 0x91);
    H.Number("platform", S.Platform);
    H.Text("platform_name", PlatformName(S.Platform));
    H.Number("entry_count", S.EntryCount);
    H.Text("id", S.Id);
  }
  auto& Entries = Out.List("entries");
  for (const auto& E : Catalog.Entries) {
    auto& F = Entries.Element();
    F.Text("role", E.Section < 0 ? "initial" : "section");
    // The initial entry's -1 would turn into a huge number in the unsigned cast.
    if (E.Section >= 0) F.Number("section", static_cast<uint64_t>(E.Section));
    F.Number("catalog_offset", E.CatalogOffset);
    F.Number("boot_indicator", E.Indicator);
    F.Flag("bootable", E.Bootable());
    F.Number("platform", E.Platform);
    F.Text("platform_name", PlatformName(E.Platform));
    F.Number("media", E.Media);
    F.Text("emulation", EmulationName(E.Emulation()));
    F.Number("load_segment", E.LoadSegment);
    F.Number("system_type", E.SystemType);
    F.Number("sector_count", E.SectorCount);
    F.Number("load_rba", E.LoadRba);
    // Signed, because -1 stands for an image outside the volume.
    F.Signed("file_offset", E.FileOffset);
    if (E.Section >= 0) {
      F.Number("selection_criteria_type", E.CriteriaType);
      // Drops trailing zeros but keeps inner ones: 01 00 02 followed by zeros shows three bytes,
      // and all zeros show an empty text.
      size_t End = E.Criteria.size();
      while (End > 0 && E.Criteria[End - 1] == 0)
        --End;
      F.Text("selection_criteria", HexBytes(std::span(E.Criteria).first(End)));
      F.Number("extension_entries", E.Extensions);
    }
    const auto Span = BootImageSpan(Volume, E, Problems);
    F.Number("image_bytes", Span.Bytes);
    F.Text("image_size_from", Span.SizeFrom);
    F.Flag("image_cut", Span.Cut);
  }
  return Out;
}

}  // namespace isotree
