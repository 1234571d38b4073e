// The descriptor decoder behind --info: every kind of volume descriptor,
// the Joliet level from its escape sequence, and sets that end badly.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "isofs/Descriptors.h"
#include "isofs/ElTorito.h"
#include "support/CollectProblems.h"
#include "support/IsoBuilder.h"
#include "support/PlainVolume.h"

namespace {

using isotest::Bytes;
using isotest::CollectProblems;
using isotest::Descriptor;
using namespace isotree;

// Builds volume descriptors in memory, decodes them and checks their kinds, their named fields and
// the problems reported. Sector makes a bare descriptor that the tests patch at byte offsets,
// while buildImage supplies a full image whose descriptors must agree with its contents. ReadSet
// takes an image through ReadDescriptorSet; one test calls DecodeDescriptor on a single sector,
// and another JolietLevel on escape bytes alone. TextOf and NumberOf look a field up by name and
// turn a missing one into a value that fails the comparison.
std::string TextOf(const TField& F, std::string_view Name) {
  const auto* Found = F.Find(Name);
  return Found ? std::get<std::string>(Found->Value) : "<missing>";
}

// All ones stands for a missing field, since 0 can be a decoded value. Asking for a field that
// holds text makes std::get throw.
uint64_t NumberOf(const TField& F, std::string_view Name) {
  const auto* Found = F.Find(Name);
  return Found ? std::get<uint64_t>(Found->Value) : ~uint64_t{0};
}

// Only the seven header bytes are set. The other 2041 stay zero, so a test has to fill in the
// fields it wants to see.
Bytes Sector(uint8_t Type, uint8_t Version) {
  Bytes S(2048, 0);
  S[0] = Type;
  isotest::putBytes(S, 1, isotest::toBytes("CD001"));
  S[6] = Version;
  return S;
}

TDescriptorSet ReadSet(const Bytes& Image, CollectProblems& Problems) {
  isotest::PlainVolume Volume(std::make_unique<TMemorySource>(Image));
  return ReadDescriptorSet(Volume, Problems);
}

TEST(VolumeDescriptors, EveryKindIsDecoded) {
  auto Boot = Sector(0, 1);
  isotest::putBytes(Boot, 7, isotest::toBytes(isotree::kBootSystemIdentifier));
  // The catalog's sector is stored at byte 71 in little-endian order alone, and comes back as
  // Set.BootCatalog.
  isotest::putLE32(Boot, 71, 33);
  auto Partition = Sector(3, 1);
  isotest::putBytes(Partition, 8, isotest::toBytes("SYSTEM"));
  isotest::putBytes(Partition, 40, isotest::toBytes("PART"));
  isotest::putBoth32(Partition, 72, 40);
  isotest::putBoth32(Partition, 80, 8);
  // Joliet and enhanced descriptors share type 2. Version 2 is what makes this one Enhanced.
  auto Enhanced = Sector(2, 2);
  isotest::putBytes(Enhanced, 40, isotest::toBytes("ENHANCED"));
  isotest::put8(Enhanced, 881, 2);
  isotest::putBoth16(Enhanced, 128, 2048);

  isotest::ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary("PRIMARY NAME"), Descriptor::raw(Boot),
                        Descriptor::joliet(u"Jöliet ☃", "%/C"), Descriptor::raw(Enhanced),
                        Descriptor::raw(Partition)};
  const auto Built = isotest::buildImage(Recipe);
  CollectProblems Problems;
  const auto Set = ReadSet(Built.bytes, Problems);
  // The message is put together only when the check fails, and then the list has a first element.
  EXPECT_TRUE(Problems.All.empty()) << Problems.All.front().Code;
  ASSERT_TRUE(Set.Terminated) << (Problems.All.empty() ? "" : Problems.All.back().Text);
  // The recipe lists five descriptors. The sixth is the terminator that ends the set.
  ASSERT_EQ(Set.Descriptors.size(), 6u);
  EXPECT_EQ(Set.BootCatalog, 33u);

  const auto& Primary = Set.Descriptors[0];
  EXPECT_EQ(Primary.Kind, TDescriptorKind::Primary);
  EXPECT_EQ(Primary.Sector, 16u);
  EXPECT_EQ(TextOf(Primary.Fields, "volume_id"), "PRIMARY NAME");
  EXPECT_EQ(NumberOf(Primary.Fields, "volume_space_size"), Built.bytes.size() / 2048);
  EXPECT_EQ(NumberOf(*Primary.Fields.Find("root_directory_record"), "extent"),
            Built.directory("/").primary.lba);

  EXPECT_EQ(Set.Descriptors[1].Kind, TDescriptorKind::BootRecord);
  EXPECT_EQ(TextOf(Set.Descriptors[1].Fields, "boot_system_id"), isotree::kBootSystemIdentifier);
  EXPECT_EQ(NumberOf(Set.Descriptors[1].Fields, "boot_catalog_sector"), 33u);

  const auto& Joliet = Set.Descriptors[2];
  EXPECT_EQ(Joliet.Kind, TDescriptorKind::Supplementary);
  EXPECT_EQ(Joliet.JolietLevel, 2);
  EXPECT_EQ(TextOf(Joliet.Fields, "volume_id"), "Jöliet ☃");
  // The bytes of "%/C" in hexadecimal, without the zeros that pad the field.
  EXPECT_EQ(TextOf(Joliet.Fields, "escape_sequences"), "252f43");

  EXPECT_EQ(Set.Descriptors[3].Kind, TDescriptorKind::Enhanced);
  EXPECT_EQ(TextOf(Set.Descriptors[3].Fields, "volume_id"), "ENHANCED");
  EXPECT_EQ(NumberOf(Set.Descriptors[3].Fields, "file_structure_version"), 2u);

  const auto& Part = Set.Descriptors[4];
  EXPECT_EQ(Part.Kind, TDescriptorKind::Partition);
  EXPECT_EQ(TextOf(Part.Fields, "volume_partition_id"), "PART");
  EXPECT_EQ(NumberOf(Part.Fields, "volume_partition_location"), 40u);
  EXPECT_EQ(NumberOf(Part.Fields, "volume_partition_size"), 8u);
  EXPECT_EQ(Set.Descriptors[5].Kind, TDescriptorKind::Terminator);
}

TEST(VolumeDescriptors, JolietLevelComesFromTheEscapeSequence) {
  struct Case {
    std::string Escapes;
    uint8_t Level;
  };
  // A letter other than @, C or E, or a sequence that breaks off, gives level 0. Zeros in front of
  // the sequence are passed over; that row gives its length of 6, because the literal would
  // otherwise end at the first NUL.
  for (const auto& [Escapes, Level] : std::vector<Case>{{"%/@", 1},
                                                        {"%/C", 2},
                                                        {"%/E", 3},
                                                        {"", 0},
                                                        {"%/F", 0},
                                                        {"%/", 0},
                                                        {std::string("\0\0\0%/E", 6), 3}}) {
    const auto Bytes = isotest::toBytes(Escapes);
    EXPECT_EQ(JolietLevel(Bytes), Level) << Escapes;
  }
}

TEST(VolumeDescriptors, DatesAndDisagreeingHalvesAreShown) {
  auto Primary = Sector(1, 1);
  isotest::putBytes(Primary, 813, isotest::toBytes("2024022913453012"));
  // The zone counts quarter hours: -20 times 15 is -300 minutes.
  Primary[813 + 16] = static_cast<uint8_t>(-20);  // UTC-5
  // Sixteen digits of zero mean that no date is set, which shows as empty text and not as a bad
  // date. The effective date, left as zero bytes, shows the same.
  isotest::putBytes(Primary, 830, isotest::toBytes("0000000000000000"));
  isotest::putBytes(Primary, 847, isotest::toBytes("20x4022913453012"));
  // The two halves of the volume size disagree, 100 against 101. The little-endian one is used and
  // the difference is reported.
  isotest::putLE32(Primary, 80, 100);
  isotest::putBE32(Primary, 84, 101);
  isotest::putBoth16(Primary, 128, 2048);
  CollectProblems Problems;
  const auto D = DecodeDescriptor(Primary, 16, Problems);
  EXPECT_EQ(TextOf(D.Fields, "creation_date"), "2024-02-29 13:45:30.12 -05:00");
  EXPECT_EQ(TextOf(D.Fields, "modification_date"), "");
  EXPECT_EQ(TextOf(D.Fields, "expiration_date").rfind("invalid:", 0), 0u);
  EXPECT_EQ(TextOf(D.Fields, "effective_date"), "");
  EXPECT_EQ(D.VolumeBlocks, 100u);
  ASSERT_TRUE(Problems.Has("iso.descriptor.byte_order"));
  // The offset counts from the start of the descriptor, not from that of sector 16.
  EXPECT_EQ(Problems.All.front().Offset, 80u);
}

TEST(VolumeDescriptors, SetsThatDoNotEndWellStop) {
  struct Case {
    std::string Name;
    Bytes Image;
    size_t Descriptors;
    std::string Code;
  };
  auto WithSectors = [](std::vector<Bytes> Sectors) {
    // The set starts at sector 16, so sixteen empty sectors go in front.
    Bytes Image(16 * 2048, 0);
    for (const auto& S : Sectors)
      Image.insert(Image.end(), S.begin(), S.end());
    return Image;
  };
  // A zero sector ends the set as unterminated, the end of the image as truncated. The endless set
  // stops at kMaxDescriptors, five before its sectors run out. Type 7 is kept in the list beside
  // the terminator of type 255, which makes two.
  const std::vector<Case> Cases = {
      {"ZeroSectorAfterPrimary", WithSectors({Sector(1, 1), Bytes(2048, 0)}), 1,
       "iso.descriptor.unterminated"},
      {"FileEndsAfterPrimary", WithSectors({Sector(1, 1)}), 1, "iso.descriptor.truncated"},
      {"EndlessSet", WithSectors(std::vector<Bytes>(kMaxDescriptors + 5, Sector(1, 1))),
       kMaxDescriptors, "iso.descriptor.too_many"},
      {"UnknownTypeIsListed", WithSectors({Sector(7, 1), Sector(255, 1)}), 2,
       "iso.descriptor.type"},
  };
  for (const auto& C : Cases) {
    CollectProblems Problems;
    const auto Set = ReadSet(C.Image, Problems);
    EXPECT_EQ(Set.Descriptors.size(), C.Descriptors) << C.Name;
    // Asks only whether the code is there, so other problems may be reported beside it.
    EXPECT_TRUE(Problems.Has(C.Code)) << C.Name;
  }
}

}  // namespace
