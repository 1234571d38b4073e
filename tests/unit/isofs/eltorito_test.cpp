// The El Torito catalog from hand-made bytes: a full catalog with sections
// and extension entries, a table of hostile ones, and how many bytes each
// kind of boot image takes when copied out.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "isofs/ElTorito.h"
#include "support/CollectProblems.h"
#include "support/IsoBuilder.h"
#include "support/PlainVolume.h"

namespace {

using isotest::Bytes;
using isotest::CollectProblems;
using namespace isotree;

// The logical block at which the test catalogs start. ParseBootCatalog gets it beside the bytes,
// so that problems carry absolute blocks, and the volume test places its catalog at exactly this
// block.
constexpr uint32_t kCatalogSector = 20;

// Writes a catalog entry by entry, 32 bytes at a time.
struct CatalogWriter {
  // One 2048-byte sector, which is 64 slots of 32 bytes. Slots that are not written stay zero, and
  // several cases below count on that zero tail.
  Bytes Out = Bytes(2048, 0);
  // Byte offset of the next free slot. Cases that need the catalog to end right behind its last
  // entry resize Out to this value.
  size_t At = 0;

  // The checksum is written last because it covers the rest of the slot: its own field is still
  // zero while the sixteen little-endian words are summed, and the negated sum then brings the
  // total to zero modulo 65536. A missing key or an odd header id is summed as it stands, so such
  // a case keeps a matching checksum and is reported for its own defect alone.
  CatalogWriter& Validation(uint8_t Platform, bool GoodChecksum = true, bool Key = true,
                            uint8_t HeaderId = 1) {
    isotest::put8(Out, At, HeaderId);
    isotest::put8(Out, At + 1, Platform);
    isotest::putBytes(Out, At + 4, isotest::toBytes("TEST MAKER"));
    if (Key) {
      isotest::put8(Out, At + 30, 0x55);
      isotest::put8(Out, At + 31, 0xAA);
    }
    uint16_t Sum = 0;
    for (size_t i = 0; i < 32; i += 2)
      Sum = static_cast<uint16_t>(Sum + (Out[At + i] | (Out[At + i + 1] << 8)));
    // A sum of 0x1234 gives 0xEDCC here. Without GoodChecksum the field is one higher, and the
    // slot's words add up to 1 instead of 0.
    isotest::putLE16(Out, At + 28, static_cast<uint16_t>(-Sum + (GoodChecksum ? 0 : 1)));
    At += 32;
    return *this;
  }
  // The low four bits of Media choose the emulation, while 0x20 announces extension entries behind
  // this one. Count is in 512-byte sectors but Rba in 2048-byte blocks.
  CatalogWriter& Entry(uint8_t Indicator, uint8_t Media, uint16_t Count, uint32_t Rba,
                       uint16_t Segment = 0, uint8_t SystemType = 0) {
    isotest::put8(Out, At, Indicator);
    isotest::put8(Out, At + 1, Media);
    isotest::putLE16(Out, At + 2, Segment);
    isotest::put8(Out, At + 4, SystemType);
    isotest::putLE16(Out, At + 6, Count);
    isotest::putLE32(Out, At + 8, Rba);
    At += 32;
    return *this;
  }
  // Indicator 0x90 promises another header after this section and 0x91 marks the last one. Count
  // is stored as given, whatever number of entries really follows, which is how the hostile cases
  // make a header lie.
  CatalogWriter& Header(uint8_t Indicator, uint8_t Platform, uint16_t Count,
                        std::string_view Id = "") {
    isotest::put8(Out, At, Indicator);
    isotest::put8(Out, At + 1, Platform);
    isotest::putLE16(Out, At + 2, Count);
    isotest::putBytes(Out, At + 4, isotest::toBytes(Id));
    At += 32;
    return *this;
  }
  // More sets the same 0x20 bit that announces extensions in an entry's media byte; the last
  // extension of a chain carries 0.
  CatalogWriter& Extension(bool More) {
    isotest::put8(Out, At, 0x44);
    isotest::put8(Out, At + 1, More ? 0x20 : 0);
    At += 32;
    return *this;
  }
  // Uses up the rest of the sector and moves At to its end, so this has to be the last call of a
  // chain.
  CatalogWriter& Fill(uint8_t Value) {
    isotest::fill(Out, At, Out.size() - At, Value);
    At = Out.size();
    return *this;
  }
};

// The slots run 0 validation, 1 initial entry, 2 header, 3 entry, 4 and 5 its extensions, 6 entry,
// 7 header, 8 entry. The offsets expected below are these numbers times 32, so adding a slot
// shifts them.
TEST(ElToritoCatalog, EverySectionEntryAndExtensionIsRead) {
  const auto Bytes = CatalogWriter()
                         .Validation(kPlatformX86)
                         .Entry(0x88, 0x02, 1, 30, 0x07C0, 0)
                         .Header(0x90, kPlatformX86, 2, "BIOS MENU")
                         .Entry(0x88, 0x20 | 0x04, 4, 40, 0, 0x83)
                         .Extension(true)
                         .Extension(false)
                         .Entry(0x00, 0x00, 8, 41)
                         .Header(0x91, kPlatformEfi, 1)
                         .Entry(0x88, 0x00, 0, 42)
                         .Out;
  CollectProblems Problems;
  const auto Catalog = ParseBootCatalog(Bytes, kCatalogSector, 100, Problems);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(Problems.All.empty()) << Problems.All.front().Code;
  ASSERT_TRUE(Catalog.Valid);
  EXPECT_TRUE(Catalog.ChecksumOk);
  EXPECT_TRUE(Catalog.KeyOk);
  EXPECT_EQ(Catalog.Id, "TEST MAKER");
  ASSERT_EQ(Catalog.Sections.size(), 2u);
  EXPECT_EQ(Catalog.Sections[0].Id, "BIOS MENU");
  EXPECT_EQ(Catalog.Sections[0].EntryCount, 2);
  EXPECT_EQ(Catalog.Sections[1].Platform, kPlatformEfi);
  EXPECT_EQ(Catalog.Sections[1].CatalogOffset, 7u * 32);
  ASSERT_EQ(Catalog.Entries.size(), 4u);

  const auto& Initial = Catalog.Entries[0];
  // The initial entry belongs to no section header and is marked -1; the other entries hold an
  // index into Sections.
  EXPECT_EQ(Initial.Section, -1);
  EXPECT_EQ(Initial.Emulation(), TEmulation::Floppy144);
  EXPECT_EQ(Initial.LoadSegment, 0x07C0);
  EXPECT_EQ(Initial.LoadRba, 30u);

  const auto& HardDisk = Catalog.Entries[1];
  EXPECT_EQ(HardDisk.Section, 0);
  // The media byte was 0x24: the extension bit has to be masked off before the remaining 4 is read
  // as a hard disk.
  EXPECT_EQ(HardDisk.Emulation(), TEmulation::HardDisk);
  EXPECT_EQ(HardDisk.SystemType, 0x83);
  EXPECT_EQ(HardDisk.Extensions, 2u);
  EXPECT_EQ(Catalog.Entries[2].CatalogOffset, 6u * 32) << "the extension entries are stepped over";
  EXPECT_FALSE(Catalog.Entries[2].Bootable());
  // An entry slot written here has no platform of its own, so this value can only come from the
  // section header in slot 7.
  EXPECT_EQ(Catalog.Entries[3].Platform, kPlatformEfi);
  EXPECT_EQ(Catalog.Entries[3].Section, 1);
}

// One broken catalog and what parsing it must still give. Valid stays true for a wrong checksum or
// a missing key, and turns false when the validation entry itself is absent or cut short.
struct HostileCase {
  std::string Name;
  Bytes Catalog;
  uint64_t VolumeBlocks = 100;
  bool Valid = true;
  size_t Entries = 0;
  // Compared as a whole, so the order of the codes counts and an extra problem fails the case.
  std::vector<std::string> Codes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failures
// instead of dumping the object's bytes.
void PrintTo(const HostileCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

// Each case expects the entries read before the defect to survive. For
// SectionCountRunsPastCatalog, 64 slots less validation, initial entry and header leave 61 zero
// slots, so 62 entries are listed although the header claims 65535. In SectionCountRunsIntoNoise
// the 0xFF bytes stop a section of five after two entries. EntryPastImage points at block 500 of
// 100, and the entry is reported yet still listed.
std::vector<HostileCase> HostileCases() {
  return {
      {"BadChecksum",
       CatalogWriter().Validation(0, false).Entry(0x88, 0, 4, 30).Out,
       100,
       true,
       1,
       {"eltorito.validation.checksum"}},
      {"MissingKey",
       CatalogWriter().Validation(0, true, false).Entry(0x88, 0, 4, 30).Out,
       100,
       true,
       1,
       {"eltorito.validation.key"}},
      {"NoValidationEntry",
       CatalogWriter().Validation(0, true, false, 0).Entry(0x88, 0, 4, 30).Out,
       100,
       false,
       0,
       {"eltorito.validation.missing"}},
      {"ShorterThanAnEntry", Bytes(20, 0), 100, false, 0, {"eltorito.catalog.short"}},
      {"NoInitialEntry",
       [] {
         // Leaves the validation entry and 8 bytes, too few for the initial entry's 32.
         auto Out = CatalogWriter().Validation(0).Out;
         Out.resize(40);
         return Out;
       }(),
       100,
       true,
       0,
       {"eltorito.catalog.short"}},
      // Zero entries are well-formed, not bootable ones: the count is honoured
      // until the catalog's sector ends.
      {"SectionCountRunsPastCatalog",
       CatalogWriter().Validation(0).Entry(0x88, 0, 4, 30).Header(0x91, 0, 65535).Out,
       100,
       true,
       1 + 61,
       {"eltorito.section.overrun"}},
      {"SectionCountRunsIntoNoise",
       CatalogWriter()
           .Validation(0)
           .Entry(0x88, 0, 4, 30)
           .Header(0x91, 0, 5)
           .Entry(0x88, 0, 4, 31)
           .Entry(0x88, 0, 4, 32)
           .Fill(0xFF)
           .Out,
       100,
       true,
       3,
       {"eltorito.section.short"}},
      {"EntryPastImage",
       CatalogWriter()
           .Validation(0)
           .Entry(0x88, 0, 4, 30)
           .Header(0x91, 0xEF, 1)
           .Entry(0x88, 0, 4, 500)
           .Out,
       100,
       true,
       2,
       {"eltorito.entry.past_end"}},
      {"ExtensionRunsPastCatalog",
       [] {
         // Trimming to At ends the catalog at byte 128, where the announced extension would begin,
         // hence an overrun. The next case keeps the zero tail, so there a slot is present but is
         // no extension.
         CatalogWriter W;
         W.Validation(0).Entry(0x88, 0, 4, 30).Header(0x91, 0, 1).Entry(0x88, 0x20, 4, 31);
         W.Out.resize(W.At);
         return W.Out;
       }(),
       100,
       true,
       2,
       {"eltorito.extension.overrun"}},
      {"ExtensionAnnouncedButMissing",
       CatalogWriter()
           .Validation(0)
           .Entry(0x88, 0, 4, 30)
           .Header(0x91, 0, 1)
           .Entry(0x88, 0x20, 4, 31)
           .Out,
       100,
       true,
       2,
       {"eltorito.extension.missing"}},
      {"NoFinalHeader",
       [] {
         // The header is 0x90 and so promises a further one, but the trimmed catalog ends after
         // its single entry. With the zero tail left on, the parser would meet a blank slot
         // instead of the end.
         CatalogWriter W;
         W.Validation(0).Entry(0x88, 0, 4, 30).Header(0x90, 0, 1).Entry(0x88, 0, 4, 31);
         W.Out.resize(W.At);
         return W.Out;
       }(),
       100,
       true,
       2,
       {"eltorito.section.unterminated"}},
      {"UnknownEmulationAndIndicator",
       CatalogWriter().Validation(0).Entry(0x12, 0x07, 4, 30).Out,
       100,
       true,
       1,
       {"eltorito.entry.indicator", "eltorito.entry.emulation"}},
      {"NoiseAfterInitialEntry",
       CatalogWriter().Validation(0).Entry(0x88, 0, 4, 30).Fill(0x5A).Out,
       100,
       true,
       1,
       {"eltorito.section.header"}},
  };
}

class HostileCatalog : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileCatalog, IsReportedAndWhatIsWellFormedIsListed) {
  const auto& Case = GetParam();
  CollectProblems Problems;
  const auto Catalog = ParseBootCatalog(Case.Catalog, kCatalogSector, Case.VolumeBlocks, Problems);
  EXPECT_EQ(Catalog.Valid, Case.Valid);
  EXPECT_EQ(Catalog.Entries.size(), Case.Entries);
  EXPECT_EQ(Problems.Codes(), Case.Codes);
  // Blocks must count from the start of the volume; one counted from the start of the catalog
  // would come out below 20.
  for (const auto& P : Problems.All)
    EXPECT_GE(P.Block, kCatalogSector) << P.Code;
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostileCatalog, testing::ValuesIn(HostileCases()),
                         [](const auto& Info) { return Info.param.Name; });

// Catalogs read from a volume: bounded by the volume's end and by the cap.
TEST(ElToritoCatalog, ReadFromAVolumeStopsAtItsEnd) {
  // Twenty zero sectors put the catalog at block 20, and as it is appended last, the volume ends
  // with it after 21 blocks. The section claims 60000 entries, but one sector has room for 61
  // after its header, which makes 62 with the initial entry.
  Bytes Image(isotest::sectorOffset(kCatalogSector), 0);
  const auto Catalog =
      CatalogWriter().Validation(0).Entry(0x88, 0, 4, 3).Header(0x91, 0, 60000).Out;
  Image.insert(Image.end(), Catalog.begin(), Catalog.end());
  isotest::PlainVolume Volume(std::make_unique<TMemorySource>(Image));
  CollectProblems Problems;
  const auto Read = ReadBootCatalog(Volume, kCatalogSector, Problems);
  EXPECT_EQ(Read.Entries.size(), 62u);
  EXPECT_EQ(Read.Entries[0].FileOffset, 3 * 2048);
  EXPECT_TRUE(Problems.Has("eltorito.section.overrun"));

  // A catalog block far beyond the 21 blocks gives no bytes at all, and is reported like a catalog
  // shorter than one entry.
  CollectProblems Beyond;
  EXPECT_FALSE(ReadBootCatalog(Volume, 5000, Beyond).Valid);
  EXPECT_EQ(Beyond.Codes(), std::vector<std::string>{"eltorito.catalog.short"});
}

// One boot entry, the first sector of its image, and the length expected when it is copied out.
// From names the source the length was taken from, and Cut says that the volume's end shortened
// it.
struct SpanCase {
  std::string Name;
  uint8_t Platform = kPlatformX86;
  uint8_t Media = 0;
  // In 512-byte sectors, so 4 stands for 2048 bytes.
  uint16_t Count = 0;
  uint32_t Rba = 100;
  Bytes FirstSector;  // written at the image's block
  uint64_t Size = 0;
  std::string_view From;
  bool Cut = false;
};

void PrintTo(const SpanCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

// Just the fields that give a FAT volume's length: the sector size, the 16-bit sector count, and
// the 32-bit count that applies when the 16-bit one is zero. 200 sectors of 512 bytes make 102400.
Bytes FatBootSector(uint16_t BytesPerSector, uint16_t Sectors16, uint32_t Sectors32) {
  Bytes B(512, 0);
  isotest::putLE16(B, 11, BytesPerSector);
  isotest::putLE16(B, 19, Sectors16);
  isotest::putLE32(B, 32, Sectors32);
  B[510] = 0x55;
  B[511] = 0xAA;
  return B;
}

// A partition table with its first slot used. The disk's length is where that partition ends, so
// First 1 and Sectors 99 give 100 sectors, or 51200 bytes.
Bytes MbrSector(uint32_t First, uint32_t Sectors) {
  Bytes B(512, 0);
  B[446 + 4] = 0x06;
  isotest::putLE32(B, 446 + 8, First);
  isotest::putLE32(B, 446 + 12, Sectors);
  B[510] = 0x55;
  B[511] = 0xAA;
  return B;
}

// Large enough for a 1.44 MB floppy at block 100 but not for a 2.88 MB one: 900 blocks remain,
// 1843200 bytes against 2949120.
constexpr uint32_t kSpanVolumeBlocks = 1000;

// The FAT length is consulted only for EFI entries with a count of 0 or 1, so the same boot sector
// is also given with EFI and 8 sectors, and with x86 and 1 sector, where the count wins.
// EfiFatLargerThanVolume claims 2^30 sectors of 512 bytes, more than 32 bits can hold, and is cut
// to the 10 blocks left.
std::vector<SpanCase> SpanCases() {
  return {
      {"NoEmulationBySectorCount", kPlatformX86, 0, 4, 100, {}, 2048, "sector_count"},
      {"Floppy12", kPlatformX86, 1, 1, 100, {}, 1228800, "floppy"},
      {"Floppy144", kPlatformX86, 2, 1, 100, {}, 1474560, "floppy"},
      {"Floppy288CutAtVolumeEnd",
       kPlatformX86,
       3,
       1,
       100,
       {},
       (kSpanVolumeBlocks - 100) * 2048ull,
       "floppy",
       true},
      {"HardDiskByItsMbr", kPlatformX86, 4, 1, 100, MbrSector(1, 99), 100 * 512, "mbr"},
      {"HardDiskWithoutMbr", kPlatformX86, 4, 3, 100, {}, 3 * 512, "sector_count"},
      {"EfiOneSectorByFat16", kPlatformEfi, 0, 1, 100, FatBootSector(512, 200, 0), 200 * 512,
       "fat"},
      {"EfiZeroSectorsByFat32", kPlatformEfi, 0, 0, 100, FatBootSector(2048, 0, 300), 300 * 2048,
       "fat"},
      {"EfiFatLargerThanVolume", kPlatformEfi, 0, 0, 990, FatBootSector(512, 0, 1u << 30),
       10 * 2048, "fat", true},
      {"EfiZeroSectorsNoFat", kPlatformEfi, 0, 0, 100, {}, 0, "none"},
      {"EfiWithSectorCountIgnoresFat", kPlatformEfi, 0, 8, 100, FatBootSector(512, 200, 0), 4096,
       "sector_count"},
      {"X86OneSectorIgnoresFat", kPlatformX86, 0, 1, 100, FatBootSector(512, 200, 0), 512,
       "sector_count"},
      {"PastTheVolume", kPlatformX86, 0, 4, 5000, {}, 0, "none"},
  };
}

class BootImageSize : public testing::TestWithParam<SpanCase> {};

TEST_P(BootImageSize, FollowsTheEmulationAndStaysInTheVolume) {
  const auto& Case = GetParam();
  Bytes Image(isotest::sectorOffset(kSpanVolumeBlocks), 0);
  // PastTheVolume starts at block 5000 of 1000 and must keep FirstSector empty, as there is no
  // room in Image to write one.
  if (!Case.FirstSector.empty())
    isotest::putBytes(Image, isotest::sectorOffset(Case.Rba), Case.FirstSector);
  isotest::PlainVolume Volume(std::make_unique<TMemorySource>(Image));
  TBootEntry Entry;
  Entry.Platform = Case.Platform;
  Entry.Media = Case.Media;
  Entry.SectorCount = Case.Count;
  Entry.LoadRba = Case.Rba;
  CollectProblems Problems;
  const auto Span = BootImageSpan(Volume, Entry, Problems);
  EXPECT_EQ(Span.Bytes, Case.Size);
  EXPECT_EQ(Span.SizeFrom, Case.From);
  EXPECT_EQ(Span.Cut, Case.Cut);
  // The flag and the reported problem must agree in both directions. An image that starts past the
  // volume has size 0 and counts as not cut.
  EXPECT_EQ(Problems.Has("eltorito.image.cut"), Case.Cut);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootImageSize, testing::ValuesIn(SpanCases()),
                         [](const auto& Info) { return Info.param.Name; });

}  // namespace
