// UDF among the other file systems of a disc: found beside ISO 9660, chosen
// by Auto, and the corpus' UDF images read to the trees 7-Zip lists for them.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "support/UdfBuilder.h"
#include "unit/udf/UdfTestSupport.h"

namespace {

using isotree::TDisc;
using isotree::TDiscOptions;
using isotree::TNameChoice;
using isotree::TNamespace;

// Binary mode keeps the bytes free of newline translation. A file that can't be opened gives an
// empty vector, not an error.
std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  const std::string Text = Out.str();
  return {Text.begin(), Text.end()};
}

std::unique_ptr<TDisc> OpenBytes(std::vector<uint8_t> Image, TNameChoice Names,
                                 udftest::Collect& Problems) {
  TDiscOptions Options;
  Options.Names = Names;
  return TDisc::Open(std::make_unique<isotree::TMemorySource>(std::move(Image)), Options, Problems);
}

TEST(Disc, AutoPrefersUdfOnABridgeImage) {
  const auto Image = ReadFile(std::string(ISOTREE_CORPUS_DIR) + "/isolyzer-iso9660_udf.iso");
  udftest::Collect Problems;
  auto Disc = OpenBytes(Image, TNameChoice::Auto, Problems);
  ASSERT_GE(Disc->FileSystems().size(), 2u);
  ASSERT_NE(Disc->Chosen(), nullptr);
  EXPECT_EQ(Disc->Chosen()->Volume().Namespace, TNamespace::Udf);
  EXPECT_EQ(Disc->Chosen()->Volume().Format, "udf");
  // The same bytes are opened again with another choice, which shows that Auto picked UDF although
  // the primary ISO 9660 tree was available too.
  auto Iso = OpenBytes(Image, TNameChoice::Iso, Problems);
  ASSERT_NE(Iso->Chosen(), nullptr);
  EXPECT_EQ(Iso->Chosen()->Volume().Namespace, TNamespace::Primary);
}

TEST(Disc, UdfOnlyImageHasOneTreeAndItsBytes) {
  auto Built = isotest::buildUdf({{"/a/b.txt", isotest::UdfNode::Kind::File, "bytes"}});
  udftest::Collect Seen;
  auto Disc = OpenBytes(Built.Bytes, TNameChoice::Udf, Seen);
  ASSERT_NE(Disc->Chosen(), nullptr);
  // Has to be set before Walk, because Collect skips reading the data while this pointer is null.
  // The disc keeps ownership.
  Seen.FileSystem = Disc->Chosen();
  Disc->Chosen()->Walk(Seen);
  ASSERT_NE(Seen.Find("/a/b.txt"), nullptr);
  EXPECT_EQ(Seen.Find("/a/b.txt")->Data, "bytes");
  // The builder gives the position in blocks of 2048 bytes, while the extent counts bytes: block
  // 300 would be offset 614400. Widening to 64 bits before multiplying keeps large positions from
  // overflowing.
  EXPECT_EQ(Seen.Find("/a/b.txt")->Extents.at(0).FileOffset,
            int64_t{Built.Data.at("/a/b.txt")} * 2048);
}

// The corpus' UDF images as 7-Zip lists them (name, size), with a byte
// count of what it extracts; the interop tests run 7-Zip itself.
struct CorpusCase {
  const char* Image;
  std::vector<std::pair<std::string, uint64_t>> Files;
  std::string Label;
};
// GoogleTest finds this overload by argument lookup and prints the image name for a parameter in
// place of its raw contents.
void PrintTo(const CorpusCase& C, std::ostream* Out) {
  *Out << C.Image;
}

class Corpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(Corpus, ListsWhat7ZipLists) {
  auto W = udftest::WalkImage(ReadFile(std::string(ISOTREE_CORPUS_DIR) + "/" + GetParam().Image));
  ASSERT_NE(W->FileSystem, nullptr);
  // Any reported problem fails the case, whatever its severity.
  EXPECT_TRUE(W->Seen.Codes.empty()) << testing::PrintToString(W->Seen.Codes);
  EXPECT_EQ(W->FileSystem->Volume().Label, GetParam().Label);
  std::vector<std::pair<std::string, uint64_t>> Files;
  // Directories are left out, so an empty expected list means an image without files, not one
  // without entries. The files are compared in the order of the walk, and each must also deliver
  // as many bytes as its size promises.
  for (const auto& S : W->Seen.Entries) {
    if (S.Kind != isotree::TKind::File) continue;
    Files.emplace_back(S.Path, S.Size);
    EXPECT_EQ(S.Data.size(), S.Size) << S.Path;
  }
  EXPECT_EQ(Files, GetParam().Files);
}

INSTANTIATE_TEST_SUITE_P(Udf, Corpus,
                         testing::Values(CorpusCase{"isolyzer-udf.iso", {}, "LinuxUDF"},
                                         CorpusCase{"isolyzer-iso9660_udf.iso",
                                                    {{"/nimbie.jpg", 69424}, {"/readme.txt", 37}},
                                                    "UDF Bridge"},
                                         CorpusCase{"isolyzer-is9660_udf_imgburn.iso",
                                                    {{"/nimbie.jpg", 69424}, {"/readme.txt", 37}},
                                                    "TEST_IMGBURN"},
                                         CorpusCase{"libcdio-test-udf1.iso",
                                                    {{"/COPYING", 35147}, {"/README", 3843}},
                                                    "CDROM"}),
                         [](const testing::TestParamInfo<CorpusCase>& I) {
                           // Parameterized test names may hold only letters, digits and
                           // underscores, so "isolyzer-udf.iso" becomes "isolyzer_udf_iso". Two
                           // images whose names differ only in punctuation would collide. The cast
                           // is needed because isalnum is undefined for negative char values.
                           std::string Name = I.param.Image;
                           for (auto& C : Name)
                             if (!isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
