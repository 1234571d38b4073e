// --info's report of the corpus' bootable and hybrid images, opened the way
// the program opens them, against what xorriso -report_el_torito and
// -report_system_area say of the same files (the numbers below are theirs);
// and what the layout detection found and the Rock Ridge extensions
// declared, in images stored in every way the corpus has.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "support/CollectProblems.h"
#include "views/Info.h"

namespace {

using namespace isotree;

// Two parameterized suites run over the images under ISOTREE_CORPUS_DIR. CorpusInfo opens an image
// with TDisc, hands its volume to CollectInfo and looks up fields of the resulting tree by name,
// while CorpusLayout calls RunInfo and checks nothing but the printed text. Each suite has its own
// table of expected values, and the image's file name becomes the test's name. The tests share no
// state, so each opens its image anew.
struct BootLine {
  std::string Platform;
  uint64_t SectorCount;
  uint64_t LoadRba;
};

// The fields stand in the order the table below writes them, so {0x00, 0xEF, 256, 4} is status 0,
// type 0xEF, first sector 256 and 4 sectors. They are 64 bits wide to match what Number() returns.
struct MbrLine {
  uint64_t Status, Type, First, Sectors;
};

// Boot and Mbr are compared by position, so they must follow the order of the report. An empty Mbr
// means the report has no mbr field at all, and a GptEntries of 0 means its gpt list is empty.
struct CorpusCase {
  std::string File;
  uint64_t Catalog;
  std::vector<BootLine> Boot;
  std::vector<MbrLine> Mbr;
  size_t GptEntries;
};

// GoogleTest finds this by argument-dependent lookup and names the parameter with it in failure
// messages. Without it the struct would print as raw bytes.
void PrintTo(const CorpusCase& Case, std::ostream* Out) {
  *Out << Case.File;
}

// The field must exist, as the result of Find is used directly, and it must hold an unsigned
// number: std::get throws for a field that holds another type, such as a signed offset.
uint64_t Number(const TField& F, std::string_view Name) {
  return std::get<uint64_t>(F.Find(Name)->Value);
}

class CorpusInfo : public testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusInfo, AsXorrisoReportsIt) {
  const auto& Case = GetParam();
  isotest::CollectProblems OpenProblems;
  // Problems met while opening go to OpenProblems, which is not checked. The list checked below is
  // the report's own, and CollectInfo never sees this collector.
  auto Disc = TDisc::Open(std::string(ISOTREE_CORPUS_DIR) + "/" + Case.File, {}, OpenProblems);
  const auto Report = CollectInfo(Disc->Volume(), {});
  // The expected value comes from the volume and not from the table, so this checks just that the
  // report passes the layout on. CorpusLayout checks the wording itself.
  EXPECT_EQ(std::get<std::string>(Report.Find("layout")->Value), Disc->Volume().Layout());
  EXPECT_TRUE(Report.Find("problems")->Children.empty()) << InfoText(Report);

  const auto* Catalog = Report.Find("boot_catalog");
  ASSERT_TRUE(Catalog);
  EXPECT_EQ(Number(*Catalog, "sector"), Case.Catalog);
  const auto& Entries = Catalog->Find("entries")->Children;
  // A different count must end the test here, because the loop indexes Case.Boot by the number of
  // entries in the report.
  ASSERT_EQ(Entries.size(), Case.Boot.size());
  for (size_t i = 0; i < Entries.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(Entries[i].Find("platform_name")->Value),
              Case.Boot[i].Platform);
    EXPECT_EQ(Number(Entries[i], "sector_count"), Case.Boot[i].SectorCount);
    EXPECT_EQ(Number(Entries[i], "load_rba"), Case.Boot[i].LoadRba);
  }

  const auto* Area = Report.Find("system_area");
  const auto* Mbr = Area->Find("mbr");
  // Both sides are bools: the mbr field must be there exactly when the case lists partitions. With
  // an empty list a null Mbr passes and the block below is skipped.
  ASSERT_EQ(Mbr != nullptr, !Case.Mbr.empty());
  if (Mbr) {
    const auto& Parts = Mbr->Find("partitions")->Children;
    ASSERT_EQ(Parts.size(), Case.Mbr.size());
    for (size_t i = 0; i < Parts.size(); ++i) {
      EXPECT_EQ(Number(Parts[i], "status"), Case.Mbr[i].Status);
      EXPECT_EQ(Number(Parts[i], "type"), Case.Mbr[i].Type);
      EXPECT_EQ(Number(Parts[i], "first_lba"), Case.Mbr[i].First);
      EXPECT_EQ(Number(Parts[i], "sectors"), Case.Mbr[i].Sectors);
    }
  }
  const auto& Gpts = Area->Find("gpt")->Children;
  if (Case.GptEntries == 0) {
    EXPECT_TRUE(Gpts.empty());
  } else {
    // GptEntries counts partitions and not tables, so a 2 asks for one table with two partitions,
    // and both of its checksums must hold.
    ASSERT_EQ(Gpts.size(), 1u);
    EXPECT_TRUE(std::get<bool>(Gpts[0].Find("header_crc_ok")->Value));
    EXPECT_TRUE(std::get<bool>(Gpts[0].Find("entries_crc_ok")->Value));
    EXPECT_EQ(Gpts[0].Find("partitions")->Children.size(), Case.GptEntries);
  }
}

// MBR partitions count 512-byte sectors and the catalog 2048-byte ones. In the last image the 0xEF
// partition starts at 256, which is 256 / 4 = 64, the load address of the efi entry. It also lies
// inside the first partition, which covers 0 to 2047.
INSTANTIATE_TEST_SUITE_P(
    Images, CorpusInfo,
    testing::Values(
        CorpusCase{"coreos-installer-embed-areas-2021-09.iso",
                   44,
                   {{"x86", 4, 47}, {"efi", 0, 50}},
                   {},
                   0},
        CorpusCase{"coreos-installer-embed-areas-2023-07.s390x.iso", 34, {{"x86", 772, 35}}, {}, 0},
        CorpusCase{"coreos-installer-embed-areas-2023-07.x86_64.iso",
                   44,
                   {{"x86", 4, 45}, {"efi", 4, 64}},
                   {{0x80, 0x00, 0, 2048}, {0x00, 0xEF, 256, 4}},
                   2}),
    [](const auto& Info) {
      // GoogleTest takes only letters, digits and underscores in these names, so a file ending in
      // 2021-09.iso ends in 2021_09_iso. The cast is needed because isalnum is undefined for a
      // negative char.
      std::string Name;
      for (char c : Info.param.File)
        Name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return Name;
    });

// The head of the text report, and the extensions the Rock Ridge section
// names, as isoinfo -d and the images' own bytes tell them.
struct LayoutCase {
  std::string File;
  std::string Head;  // the report's first lines, up to the descriptors
  // In the order of the report. Empty means that no identifier line may follow, though the
  // rock_ridge section must still be there.
  std::vector<std::string> Extensions;
};

void PrintTo(const LayoutCase& Case, std::ostream* Out) {
  *Out << Case.File;
}

class CorpusLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(CorpusLayout, HeadAndExtensions) {
  const auto& Case = GetParam();
  const auto Text =
      RunInfo(std::string(ISOTREE_CORPUS_DIR) + "/" + Case.File, false, "", {}).Output;
  // Only as many characters as Head holds are compared, so a case whose Head stops after the
  // layout line leaves sizes and offsets unchecked.
  EXPECT_EQ(Text.substr(0, Case.Head.size()), Case.Head);
  // Built in the exact form the loop below cuts out, indent and newline included, so that one
  // comparison covers names, count and order.
  std::string Listed;
  for (const auto& Id : Case.Extensions)
    Listed += "    - identifier: " + Id + "\n";
  // The newline in front ties the match to an unindented key at the start of a line, and the list
  // is then searched for from there on.
  const auto At = Text.find("\nrock_ridge:\n");
  ASSERT_NE(At, std::string::npos) << Text;
  const auto List = Text.find("  extensions:", At);
  ASSERT_NE(List, std::string::npos);
  std::string Got;
  // The match begins at the newline before the line, so the text is taken from Line + 1. Its
  // length is counted from Line, one more than the line has, which brings in the closing newline
  // that Listed has too.
  for (auto Line = Text.find("\n    - identifier: ", List); Line != std::string::npos;
       Line = Text.find("\n    - identifier: ", Line + 1))
    Got += Text.substr(Line + 1, Text.find('\n', Line + 1) - Line);
  EXPECT_EQ(Got, Listed);
}

// DescriptorAt is where sector 16 has its data in the stored bytes: 16 * 2048 = 32768 when plain,
// 16 * 2352 + 16 = 37648 in raw mode 1, and 16 * 2336 + 8 = 37384 in the nrg image. Tracks goes in
// unchanged, so it must end with its own newline.
std::string Head(const std::string& Container, const std::string& Compression,
                 const std::string& Layout, uint64_t VolumeBytes, int64_t DescriptorAt,
                 uint64_t SectorBytes, const std::string& Tracks = "") {
  return "container: " + Container + "\ncompression: " + Compression + "\n" + Tracks +
         "layout: " + Layout + "\nstart_sector: 0\nvolume_bytes: " + std::to_string(VolumeBytes) +
         "\ndescriptor_file_offset: " + std::to_string(DescriptorAt) +
         "\nstored_sector_bytes: " + std::to_string(SectorBytes) + "\n";
}

// The Video CD's data track and its four MPEG tracks, all mode 2 in
// 2336-byte sectors; the first is the one read.
std::string VideoCdTracks() {
  // Each First is the sum of the sectors before it, such as 676 + 75 = 751. The first track's 676
  // sectors of 2048 bytes are the 1384448 volume bytes expected below.
  struct {
    uint32_t First, Sectors;
  } const kTracks[] = {{0, 676}, {676, 75}, {751, 75}, {826, 75}, {901, 225}};
  std::string Text = "tracks:\n";
  for (size_t i = 0; i < std::size(kTracks); ++i) {
    Text += "  - number: " + std::to_string(i + 1) +
            "\n    session: 1\n    mode: mode 2 (XA)\n    first_sector: " +
            std::to_string(kTracks[i].First) +
            "\n    sectors: " + std::to_string(kTracks[i].Sectors) +
            "\n    stored_sector_bytes: 2336\n    read: " + (i == 0 ? "yes" : "no") + "\n";
  }
  return Text;
}

INSTANTIATE_TEST_SUITE_P(
    Images, CorpusLayout,
    testing::Values(
        // The ER entry in a continuation area, not in the root's record.
        LayoutCase{"libarchive-test_read_format_iso_rockridge_ce.iso",
                   Head("none", "none", "2048", 374784, 32768, 2048),
                   {"RRIP_1991A"}},
        // Offsets in the decoded bytes.
        LayoutCase{"kdomanski-iso9660-test_rockridge.iso.gz",
                   "container: none\ncompression: gzip\nlayout: 2048\n",
                   {"RRIP_1991A"}},
        LayoutCase{"libcdio-isofs-m1.bin",
                   Head("none", "none", "raw 2352 mode 1", 618496, 37648, 2352),
                   {"RRIP_1991A"}},
        LayoutCase{"libcdio-videocd.nrg",
                   Head("nrg", "none", "nrg track 1 mode 2 (XA)/2336", 1384448, 37384, 2336,
                        VideoCdTracks()),
                   {}},
        LayoutCase{"util-linux-iso.img", "container: none\ncompression: none\nlayout: 2048\n", {}}),
    [](const auto& Info) {
      std::string Name;
      for (char c : Info.param.File)
        Name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return Name;
    });

}  // namespace
