// Partition tables of the system area from hand-made bytes: MBR, GPT at
// both sector sizes with their CRCs, and the Apple partition map, each with
// the damage a reader must survive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partitions/Partitions.h"
#include "support/CollectProblems.h"
#include "support/IsoBuilder.h"

namespace {

using isotest::Bytes;
using isotest::CollectProblems;
using namespace isotree;

// Writes small disk images in memory byte by byte, lets the partition readers parse them through a
// TMemorySource, and compares the parsed tables and the exact sequence of problem codes. GptImage
// and ApmImage turn a few parameters into a whole image, so a case states only what differs from
// an intact one. The MBR test fills its sectors in place and keeps one collector over two reads,
// while the GPT and Apple map cases each start with a fresh collector.
constexpr size_t kImageBytes = 64 * 1024;

// The low half goes first: 1 << 60 leaves seven zero bytes and then 0x10 at At + 7.
void PutLE64(Bytes& B, size_t At, uint64_t V) {
  isotest::putLE32(B, At, static_cast<uint32_t>(V));
  isotest::putLE32(B, At + 4, static_cast<uint32_t>(V >> 32));
}

// Text must hold 32 hex digits once the dashes are dropped; with fewer, Raw.at throws instead of
// writing a partial GUID.
void PutGuid(Bytes& B, size_t At, std::string_view Text) {
  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", the first three fields stored
  // little-endian.
  std::string Hex;
  for (char c : Text)
    if (c != '-') Hex += c;
  std::vector<uint8_t> Raw;
  for (size_t i = 0; i < Hex.size(); i += 2)
    Raw.push_back(static_cast<uint8_t>(std::stoul(Hex.substr(i, 2), nullptr, 16)));
  // Order[i] is the text byte that lands at disk byte i, so C12A7328-F81F-11D2 is stored as 28 73
  // 2A C1 1F F8 D2 11 and the last eight bytes keep their text order.
  const std::vector<size_t> Order = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; ++i)
    B.at(At + i) = Raw.at(Order[i]);
}

constexpr std::string_view kEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr std::string_view kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr std::string_view kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// The defaults give an intact table: 128 entries of 128 bytes fill 32 sectors of 512 from LBA 2,
// up to LBA 33. Each case overrides only the fields it needs.
struct GptRecipe {
  uint32_t SectorBytes = 512;
  uint32_t EntryCount = 128;
  uint32_t EntryBytes = 128;
  uint64_t EntriesLba = 2;
  uint32_t HeaderBytes = 92;
  bool BreakHeaderCrc = false;
  bool BreakEntriesCrc = false;
};

// A protective MBR and a GPT with three partitions.
Bytes GptImage(const GptRecipe& R) {
  Bytes Image(kImageBytes, 0);
  Image[446 + 4] = 0xEE;
  isotest::putLE32(Image, 446 + 8, 1);
  // The protective entry counts 512-byte sectors even when the GPT uses 2048: 65536 / 512 - 1 =
  // 127.
  isotest::putLE32(Image, 446 + 12, kImageBytes / 512 - 1);
  Image[510] = 0x55;
  Image[511] = 0xAA;

  const size_t Array = R.EntriesLba * R.SectorBytes;
  auto Entry = [&](uint32_t Index, std::string_view Type, uint64_t First, uint64_t Last,
                   std::u16string_view Name) {
    // Slots are EntryBytes apart, but the fields keep their offsets inside a slot, so 512-byte
    // entries only leave more zeros behind each name.
    const size_t At = Array + size_t{Index} * R.EntryBytes;
    PutGuid(Image, At, Type);
    PutGuid(Image, At + 16, "01234567-89AB-CDEF-0123-456789ABCDEF");
    PutLE64(Image, At + 32, First);
    PutLE64(Image, At + 40, Last);
    PutLE64(Image, At + 48, 1ull << 60);
    for (size_t i = 0; i < Name.size(); ++i)
      isotest::putLE16(Image, At + 56 + 2 * i, Name[i]);
  };
  // Slot 2 stays zero, so a reader must skip it and still report index 3 for the last entry. At
  // 2048 bytes per sector the image has only 32 sectors, so these ranges lie past its end, and the
  // test expects no problem for that.
  Entry(0, kBasicData, 64, 99, u"ISO9660");
  Entry(1, kEfi, 100, 119, u"EFI \U0001F600");
  Entry(3, kLinux, 120, 127, u"root");
  // 64-bit: a count near 2^32 would wrap a 32-bit size_t and pass the check below.
  const uint64_t ArrayBytes = uint64_t{R.EntryCount} * R.EntryBytes;

  const size_t H = R.SectorBytes;
  isotest::putBytes(Image, H, isotest::toBytes("EFI PART"));
  isotest::putLE32(Image, H + 8, 0x00010000);
  isotest::putLE32(Image, H + 12, R.HeaderBytes);
  PutLE64(Image, H + 24, 1);
  PutLE64(Image, H + 32, kImageBytes / R.SectorBytes - 1);
  PutLE64(Image, H + 40, 34);
  PutLE64(Image, H + 48, kImageBytes / R.SectorBytes - 34);
  PutGuid(Image, H + 56, "11111111-2222-3333-4444-555555555555");
  PutLE64(Image, H + 72, R.EntriesLba);
  isotest::putLE32(Image, H + 80, R.EntryCount);
  isotest::putLE32(Image, H + 84, R.EntryBytes);
  // An array that runs past the image has no bytes to sum, so its CRC field stays zero. This comes
  // before the header CRC, which covers this field.
  if (uint64_t{Array} + ArrayBytes <= Image.size())
    isotest::putLE32(Image, H + 88,
                     Crc32(std::span(Image).subspan(Array, static_cast<size_t>(ArrayBytes))) ^
                         (R.BreakEntriesCrc ? 1 : 0));
  // The header CRC is taken while its own field is still zero, as GPT requires, so it must be the
  // last write to the header. A header size of 600 in a 512-byte sector gets no CRC at all.
  if (R.HeaderBytes <= R.SectorBytes)
    isotest::putLE32(
        Image, H + 16,
        Crc32(std::span(Image).subspan(H, R.HeaderBytes)) ^ (R.BreakHeaderCrc ? 1 : 0));
  return Image;
}

TEST(Crc32, KnownValue) {
  EXPECT_EQ(Crc32(isotest::toBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(Mbr, PrimaryEntriesAndTheProtectiveType) {
  Bytes Image(1024, 0);
  auto Entry = [&](size_t Index, uint8_t Status, uint8_t Type, uint32_t First, uint32_t Count) {
    // Four 16-byte slots from 446 end at 510, just before the signature.
    const size_t At = 446 + 16 * Index;
    Image[At] = Status;
    Image[At + 4] = Type;
    isotest::putLE32(Image, At + 8, First);
    isotest::putLE32(Image, At + 12, Count);
  };
  // Slot 1 stays empty. Slot 3 has a status that is neither 0x80 nor 0x00, which must raise a
  // problem without dropping the entry.
  Entry(0, 0x80, 0x17, 0, 1000);
  Entry(2, 0x00, 0xEF, 1000, 20);
  Entry(3, 0x7F, 0xEE, 1, 0xFFFFFFFF);
  isotest::putLE32(Image, 440, 0xDEADBEEF);
  TMemorySource Source(Image);
  CollectProblems Problems;
  EXPECT_FALSE(ReadMbr(Source, Problems)) << "no 55 AA, no table";

  Image[510] = 0x55;
  Image[511] = 0xAA;
  // With a second source, the result does not depend on whether a source copies its bytes.
  TMemorySource Signed(Image);
  const auto Mbr = ReadMbr(Signed, Problems);
  ASSERT_TRUE(Mbr);
  EXPECT_EQ(Mbr->DiskSignature, 0xDEADBEEFu);
  EXPECT_TRUE(Mbr->Protective);
  ASSERT_EQ(Mbr->Entries.size(), 3u);
  EXPECT_EQ(Mbr->Entries[0].Status, 0x80);
  // The second listed entry comes from slot 2: Index is the slot in the table, not the place in
  // the list.
  EXPECT_EQ(Mbr->Entries[1].Index, 2);
  EXPECT_EQ(Mbr->Entries[1].FirstLba, 1000u);
  EXPECT_EQ(Mbr->Entries[2].Sectors, 0xFFFFFFFFu);
  // Both reads share the collector, so this single code also shows that the unsigned sector
  // reported nothing.
  EXPECT_EQ(Problems.Codes(), std::vector<std::string>{"mbr.entry.status"});
  EXPECT_EQ(MbrTypeName(0xEF), "efi_system");
}

// HeaderCrcOk and EntriesCrcOk are what the reader should find, not what the recipe asks for.
// Codes must match in order.
struct GptCase {
  std::string Name;
  GptRecipe Recipe;
  bool HeaderCrcOk = true;
  bool EntriesCrcOk = true;
  size_t Entries = 3;
  std::vector<std::string> Codes;
};

// gtest finds this by argument-dependent lookup and prints the name instead of raw bytes.
void PrintTo(const GptCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class Gpt : public testing::TestWithParam<GptCase> {};

// The sector size is not passed to ReadSystemArea, so the reader has to find it from the image.
TEST_P(Gpt, HeaderEntriesAndCrcs) {
  const auto& Case = GetParam();
  const auto Image = GptImage(Case.Recipe);
  TMemorySource Source(Image);
  CollectProblems Problems;
  const auto Area = ReadSystemArea(Source, Problems);
  ASSERT_TRUE(Area.Mbr);
  EXPECT_TRUE(Area.Mbr->Protective);
  ASSERT_EQ(Area.Gpts.size(), 1u);
  const auto& G = Area.Gpts[0];
  EXPECT_EQ(G.SectorBytes, Case.Recipe.SectorBytes);
  EXPECT_EQ(G.HeaderCrcOk, Case.HeaderCrcOk);
  EXPECT_EQ(G.EntriesCrcOk, Case.EntriesCrcOk);
  EXPECT_EQ(GuidText(G.DiskGuid), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(Problems.Codes(), Case.Codes);
  ASSERT_EQ(G.Entries.size(), Case.Entries);
  if (Case.Entries == 3) {
    EXPECT_EQ(G.Entries[0].Name, "ISO9660");
    EXPECT_EQ(GptTypeName(G.Entries[0].Type), "microsoft_basic_data");
    EXPECT_EQ(G.Entries[1].Name, "EFI \xF0\x9F\x98\x80");
    EXPECT_EQ(GptTypeName(G.Entries[1].Type), "efi_system");
    EXPECT_EQ(G.Entries[1].FirstLba, 100u);
    EXPECT_EQ(G.Entries[1].LastLba, 119u);
    EXPECT_EQ(G.Entries[2].Index, 3u);
    EXPECT_EQ(GptTypeName(G.Entries[2].Type), "linux_filesystem");
    EXPECT_EQ(G.Entries[2].Attributes, 1ull << 60);
  }
}

// A wrong CRC is reported but the entries are still listed; only the 100-byte entry size yields
// none. In ArrayPastTheImage the array starts at byte 65024, so slots 0 to 3 fit in the last 512
// bytes while the eight declared need 1024.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gpt,
    testing::Values(
        GptCase{"At512", {}, true, true, 3, {}},
        GptCase{"At2048", {.SectorBytes = 2048}, true, true, 3, {}},
        GptCase{"BadHeaderCrc", {.BreakHeaderCrc = true}, false, true, 3, {"gpt.header.crc"}},
        GptCase{"BadEntriesCrc", {.BreakEntriesCrc = true}, true, false, 3, {"gpt.entries.crc"}},
        GptCase{"LargeEntries", {.EntryCount = 16, .EntryBytes = 512}, true, true, 3, {}},
        GptCase{
            "HeaderLargerThanSector", {.HeaderBytes = 600}, false, true, 3, {"gpt.header.size"}},
        GptCase{
            "EntrySizeNoReaderTakes", {.EntryBytes = 100}, true, false, 0, {"gpt.entries.size"}},
        GptCase{"EntryCountPastTheImage",
                {.EntryCount = 0xFFFFFFFF},
                true,
                false,
                3,
                {"gpt.entries.too_many", "gpt.entries.past_end"}},
        GptCase{"ArrayPastTheImage",
                {.EntryCount = 8, .EntriesLba = kImageBytes / 512 - 1},
                true,
                false,
                3,
                {"gpt.entries.past_end"}}),
    [](const auto& Info) { return Info.param.Name; });

// Count is what each entry claims the map holds; Written is how many entries exist. Entries start
// one stride in, because block 0 holds the driver record.
Bytes ApmImage(uint16_t BlockBytes, uint32_t Stride, uint32_t Count, uint32_t Written) {
  Bytes Image(kImageBytes, 0);
  isotest::putBE16(Image, 0, 0x4552);
  isotest::putBE16(Image, 2, BlockBytes);
  isotest::putBE32(Image, 4, 1000);
  for (uint32_t i = 1; i <= Written; ++i) {
    const size_t At = size_t{i} * Stride;
    isotest::putBE16(Image, At, 0x504D);
    isotest::putBE32(Image, At + 4, Count);
    isotest::putBE32(Image, At + 8, 10 * i);
    isotest::putBE32(Image, At + 12, 5);
    isotest::putBytes(Image, At + 16, isotest::toBytes("Name" + std::to_string(i)));
    isotest::putBytes(Image, At + 48,
                      isotest::toBytes(i == 1 ? "Apple_partition_map" : "Apple_HFS"));
  }
  return Image;
}

TEST(Apm, EntriesAtTheDriversBlockSizeOrAt512) {
  struct Case {
    std::string Name;
    uint16_t BlockBytes;
    uint32_t Stride, Count, Written;
    size_t Entries;
    std::vector<std::string> Codes;
  };
  // EntryStride follows where the entries really lie, while BlockBytes repeats the driver record,
  // so the two may differ. A map that claims 9 entries but has 4 gives one missing code, not five.
  const std::vector<Case> Cases = {
      {"Stride2048", 2048, 2048, 3, 3, 3, {}},
      {"Stride512UnderBlock2048", 2048, 512, 3, 3, 3, {}},
      {"Stride512", 512, 512, 4, 4, 4, {}},
      {"MapShorterThanItsCount", 512, 512, 9, 4, 4, {"apm.entry.missing"}},
      {"CountOverTheCap", 512, 512, 100000, 5, 5, {"apm.map.too_many", "apm.entry.missing"}},
  };
  for (const auto& C : Cases) {
    const auto Image = ApmImage(C.BlockBytes, C.Stride, C.Count, C.Written);
    TMemorySource Source(Image);
    CollectProblems Problems;
    const auto Apm = ReadApm(Source, Problems);
    ASSERT_TRUE(Apm) << C.Name;
    EXPECT_EQ(Apm->EntryStride, C.Stride) << C.Name;
    EXPECT_EQ(Apm->BlockBytes, C.BlockBytes) << C.Name;
    ASSERT_EQ(Apm->Entries.size(), C.Entries) << C.Name;
    EXPECT_EQ(Apm->Entries[1].Name, "Name2") << C.Name;
    EXPECT_EQ(Apm->Entries[1].Type, "Apple_HFS") << C.Name;
    EXPECT_EQ(Apm->Entries[1].StartBlock, 20u) << C.Name;
    EXPECT_EQ(Problems.Codes(), C.Codes) << C.Name;
  }
  // A driver signature with no map entry behind it is not an Apple partition map.
  Bytes DriverOnly(kImageBytes, 0);
  isotest::putBE16(DriverOnly, 0, 0x4552);
  TMemorySource Source(DriverOnly);
  CollectProblems Problems;
  EXPECT_FALSE(ReadApm(Source, Problems));
}

}  // namespace
