// The info view: how a field tree prints as text and as JSON, the report of
// a small bootable image, and boot images copied out to a folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "isofs/ElTorito.h"
#include "support/CollectProblems.h"
#include "support/IsoBuilder.h"
#include "support/PlainVolume.h"
#include "support/RunProgram.h"
#include "views/Info.h"

namespace {

using isotest::Bytes;
using namespace isotree;

// Tests the report in three steps: how a hand-built field tree is rendered, what CollectInfo finds
// in an image assembled in memory, and which files ExtractBootImages writes from that same image.
// Sample() feeds both renderers, so the JSON and text expectations describe one tree.
// BootableImage() places its structures by byte offset at the sectors kCatalog, kBios and kEfi,
// and the later tests compare against the same constants. The extraction test runs twice over one
// folder, and its second run needs the files of the first.
TField Sample() {
  TField Root;
  Root.Shape = TField::TShape::Group;
  // A quote, a backslash and a control byte. JSON escapes all three, while the text form keeps the
  // quote, doubles the backslash and writes the control byte as \x01.
  Root.Text("name", "a \"quoted\"\\ name\x01");
  Root.Number("size", 42);
  Root.Signed("offset", -1);
  Root.Flag("valid", true);
  auto& Group = Root.Group("inner");
  Group.Text("empty", "");
  auto& List = Group.List("items");
  auto& First = List.Element();
  First.Number("a", 1);
  First.Number("b", 2);
  List.Element().Text("c", "ü");
  // A list without elements is [] in JSON and none in the text, which tells it from the empty
  // string above, where nothing follows the colon.
  Root.List("nothing");
  return Root;
}

TEST(InfoRendering, JsonIsOneObjectWithEverythingEscaped) {
  EXPECT_EQ(InfoJson(Sample()),
            "{\"name\":\"a \\\"quoted\\\"\\\\ name\\u0001\",\"size\":42,\"offset\":-1,"
            "\"valid\":true,\"inner\":{\"empty\":\"\",\"items\":[{\"a\":1,\"b\":2},"
            "{\"c\":\"ü\"}]},\"nothing\":[]}\n");
}

// The dash of an element takes up the indent of its first field, so that b lines up under a. A
// flag reads yes here and true in JSON.
TEST(InfoRendering, TextIsAnIndentedOutline) {
  EXPECT_EQ(InfoText(Sample()),
            "name: a \"quoted\"\\\\ name\\x01\n"
            "size: 42\n"
            "offset: -1\n"
            "valid: yes\n"
            "inner:\n"
            "  empty:\n"
            "  items:\n"
            "    - a: 1\n"
            "      b: 2\n"
            "    - c: ü\n"
            "nothing: none\n");
}

// These sectors must stay below the 50 that the image is resized to and must not overlap. The x86
// image takes one sector, as 4 * 512 = 2048, and the FAT image takes 43 to 45, as 12 * 512 = 6144
// bytes.
constexpr uint32_t kCatalog = 40;
constexpr uint32_t kBios = 41;
constexpr uint32_t kEfi = 43;

// A primary volume with an El Torito boot record, a catalog of an x86 entry
// (4 virtual sectors) and an EFI entry (a FAT image of 3 blocks, counted as
// one sector), and an MBR in the system area.
Bytes BootableImage() {
  // A volume descriptor of type 0: the identifier at byte 1, the version at byte 6, the boot
  // system identifier from byte 7, and the catalog's sector as a little-endian number at byte 71.
  Bytes Boot(2048, 0);
  Boot[0] = 0;
  isotest::putBytes(Boot, 1, isotest::toBytes("CD001"));
  Boot[6] = 1;
  isotest::putBytes(Boot, 7, isotest::toBytes(isotree::kBootSystemIdentifier));
  isotest::putLE32(Boot, 71, kCatalog);
  isotest::ImageRecipe Recipe;
  Recipe.descriptors = {isotest::Descriptor::primary("BOOTME"), isotest::Descriptor::raw(Boot)};
  auto Image = isotest::buildImage(Recipe).bytes;
  // The sectors from kCatalog on must exist before they are written by index below.
  Image.resize(isotest::sectorOffset(50), 0);

  const size_t C = isotest::sectorOffset(kCatalog);
  // The catalog's validation entry. Its platform byte stays 0 from the resize, which is what makes
  // the first entry x86.
  Image[C] = 1;
  Image[C + 30] = 0x55;
  Image[C + 31] = 0xAA;
  // The entry's sixteen words must add up to 0 modulo 65536. The checksum word is still 0 while
  // summing, so the key bytes have to be set before this. Here 0x0001 + 0xAA55 = 0xAA56, and the
  // word stored is 0x55AA.
  uint16_t Sum = 0;
  for (size_t i = 0; i < 32; i += 2)
    Sum = static_cast<uint16_t>(Sum + (Image[C + i] | (Image[C + i + 1] << 8)));
  isotest::putLE16(Image, C + 28, static_cast<uint16_t>(-Sum));
  Image[C + 32] = 0x88;
  isotest::putLE16(Image, C + 32 + 6, 4);
  isotest::putLE32(Image, C + 32 + 8, kBios);
  // The last section header, for platform 0xEF, announcing the one entry that follows 32 bytes
  // later.
  Image[C + 64] = 0x91;
  Image[C + 65] = 0xEF;
  isotest::putLE16(Image, C + 66, 1);
  Image[C + 96] = 0x88;
  // The catalog counts a single 512-byte sector, so the 6144 bytes expected later can only come
  // from the FAT header.
  isotest::putLE16(Image, C + 96 + 6, 1);
  isotest::putLE32(Image, C + 96 + 8, kEfi);

  // 251 does not divide 512, so bytes at the same place in neighbouring virtual sectors differ and
  // a shifted copy would show.
  for (size_t i = 0; i < 2048; ++i)
    Image[isotest::sectorOffset(kBios) + i] = static_cast<uint8_t>(i % 251);
  const size_t F = isotest::sectorOffset(kEfi);
  // The FAT header fields that give the size: 512 bytes per sector at byte 11 and 12 sectors at
  // byte 19.
  isotest::putLE16(Image, F + 11, 512);
  isotest::putLE16(Image, F + 19, 12);
  Image[F + 510] = 0x55;
  Image[F + 511] = 0xAA;
  Image[F + 12 * 512 - 1] = 0x77;  // the FAT image's last byte

  // The first partition entry: type 0x96, from sector 0, with 50 * 4 = 200 sectors of 512 bytes,
  // the whole image.
  Image[446 + 4] = 0x96;
  isotest::putLE32(Image, 446 + 8, 0);
  isotest::putLE32(Image, 446 + 12, 50 * 4);
  Image[510] = 0x55;
  Image[511] = 0xAA;
  return Image;
}

TEST(InfoReport, NamesTheLayoutDescriptorsCatalogAndSystemArea) {
  const auto Image = BootableImage();
  isotest::PlainVolume Volume(std::make_unique<TMemorySource>(Image));
  TInfoOptions Options;
  // A section added by the caller can both write fields and raise a problem. The rr.test code is
  // looked for in the text further down.
  Options.Sections.push_back([](TVolumeBytes&, TField& Report, TEntrySink& Problems) {
    Report.Group("from_hook").List("items").Element().Text("id", "one");
    Problems.Problem(TDiagnostic{TSeverity::Info, "rr.test", 3, 4, "from a hook"});
  });
  const auto Report = CollectInfo(Volume, Options);
  EXPECT_EQ(std::get<std::string>(Report.Find("layout")->Value), "2048");
  // One more than the two descriptors the recipe names.
  ASSERT_EQ(Report.Find("volume_descriptors")->Children.size(), 3u);
  const auto* Catalog = Report.Find("boot_catalog");
  ASSERT_TRUE(Catalog);
  const auto& Entries = Catalog->Find("entries")->Children;
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(std::get<std::string>(Entries[1].Find("platform_name")->Value), "efi");
  EXPECT_EQ(std::get<uint64_t>(Entries[1].Find("image_bytes")->Value), 12u * 512);
  EXPECT_EQ(std::get<int64_t>(Entries[1].Find("file_offset")->Value),
            static_cast<int64_t>(isotest::sectorOffset(kEfi)));
  const auto* Mbr = Report.Find("system_area")->Find("mbr");
  ASSERT_TRUE(Mbr);
  // Only one of the four slots is filled, so empty slots must not be listed.
  EXPECT_EQ(Mbr->Find("partitions")->Children.size(), 1u);
  ASSERT_TRUE(Report.Find("from_hook"));
  // No system use entries in this image: the built-in section says so.
  const auto* Rr = Report.Find("rock_ridge");
  ASSERT_TRUE(Rr);
  EXPECT_FALSE(std::get<bool>(Rr->Find("present")->Value));
  EXPECT_TRUE(Rr->Find("extensions")->Children.empty());
  EXPECT_EQ(std::get<int64_t>(Report.Find("descriptor_file_offset")->Value), 16 * 2048);
  EXPECT_EQ(std::get<uint64_t>(Report.Find("stored_sector_bytes")->Value), 2048u);

  const auto Text = InfoText(Report);
  EXPECT_NE(Text.find("  - role: section\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("      image_size_from: fat\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("    code: rr.test\n"), std::string::npos) << Text;
  // The problems stay the last field even after a section added by the caller.
  EXPECT_EQ(Report.Children.back().Name, "problems");
}

// Binary mode and stream buffer iterators keep every byte, white space included. A file that
// cannot be opened reads as an empty string.
std::string Contents(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

TEST(ExtractBoot, EachImageToItsOwnFileAndNothingOverwritten) {
  const auto Image = BootableImage();
  isotest::PlainVolume Volume(std::make_unique<TMemorySource>(Image));
  isotest::TempDir Dir;
  const auto Folder = Dir.File("boot");
  isotest::CollectProblems Problems;
  const auto Done = ExtractBootImages(Volume, Folder, Problems);
  ASSERT_EQ(Done.size(), 2u);
  EXPECT_EQ(Done[0].Name, "boot-0-x86-none.img");
  EXPECT_EQ(Done[1].Name, "boot-1-efi-none.img");
  EXPECT_TRUE(Done[0].Written && Done[1].Written);
  EXPECT_TRUE(Problems.All.empty());
  const auto Bios = Contents(Folder + "/boot-0-x86-none.img");
  EXPECT_EQ(Bios,
            std::string(reinterpret_cast<const char*>(&Image[isotest::sectorOffset(kBios)]), 2048));
  const auto Efi = Contents(Folder + "/boot-1-efi-none.img");
  ASSERT_EQ(Efi.size(), 12u * 512);
  // The marker sits at byte 6143, so finding it last shows that the copy ran to the end of the
  // size the FAT header gives.
  EXPECT_EQ(static_cast<uint8_t>(Efi.back()), 0x77);

  // The second run still returns a result for each image, but with Written false and one problem
  // each, and the first file keeps its contents.
  isotest::CollectProblems Again;
  const auto Second = ExtractBootImages(Volume, Folder, Again);
  ASSERT_EQ(Second.size(), 2u);
  EXPECT_FALSE(Second[0].Written);
  EXPECT_EQ(Again.Codes(),
            (std::vector<std::string>{"eltorito.extract.skipped", "eltorito.extract.skipped"}));
  EXPECT_EQ(Contents(Folder + "/boot-0-x86-none.img"), Bios);
}

}  // namespace
