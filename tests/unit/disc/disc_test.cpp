// Opening an image through TDisc: the stored layout worked out, every file
// system found in the order Auto prefers, the one asked for chosen, and what
// is reported when there is none.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "platform/Errors.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"
#include "support/UdfBuilder.h"

namespace {

using isotest::Bytes;
using isotest::EntryCollector;
using isotree::TDisc;
using isotree::TDiscOptions;
using isotree::TNameChoice;
using isotree::TNamespace;

// The image is moved into a source that the disc owns, while Problems stays the caller's and must
// outlive the disc.
std::unique_ptr<TDisc> OpenBytes(Bytes Image, TNameChoice Names, EntryCollector& Problems) {
  TDiscOptions Options;
  Options.Names = Names;
  return TDisc::Open(std::make_unique<isotree::TMemorySource>(std::move(Image)), Options, Problems);
}

isotest::ImageRecipe Recipe(bool Joliet) {
  isotest::ImageRecipe R;
  R.root = {isotest::Node::file("A.TXT;1", 10).withJoliet(u"a long name.txt")};
  // With the primary descriptor alone the node keeps its Joliet name, but no Joliet tree is there
  // to show it, so one file system is found instead of two.
  if (!Joliet) R.descriptors = {isotest::Descriptor::primary()};
  return R;
}

struct ChoiceCase {
  const char* Name;
  bool Joliet;
  TNameChoice Names;
  // Empty when nothing may be chosen: a file system asked for and not found is not replaced by
  // another that is there.
  std::optional<TNamespace> Chosen;
};

void PrintTo(const ChoiceCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const ChoiceCase kChoices[] = {
    {"AutoPrefersJoliet", true, TNameChoice::Auto, TNamespace::Joliet},
    {"IsoAskedFor", true, TNameChoice::Iso, TNamespace::Primary},
    {"JolietAskedFor", true, TNameChoice::Joliet, TNamespace::Joliet},
    {"UdfAskedForNone", true, TNameChoice::Udf, std::nullopt},
    {"AutoWithoutJoliet", false, TNameChoice::Auto, TNamespace::Primary},
    {"JolietAskedForNone", false, TNameChoice::Joliet, std::nullopt},
};

class DiscChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(DiscChoiceTest, ChosenFileSystem) {
  const ChoiceCase& C = GetParam();
  EntryCollector Problems;
  auto Disc = OpenBytes(isotest::frameImage(isotest::buildImage(Recipe(C.Joliet)).bytes,
                                            isotest::Layout::RawMode1, true),
                        C.Names, Problems);
  EXPECT_EQ(Disc->Volume().Layout(), "raw 2352 mode 1 @307200");
  // The choice does not filter what is found: UdfAskedForNone still lists two file systems,
  // although none of them is chosen.
  EXPECT_EQ(Disc->FileSystems().size(), C.Joliet ? 2u : 1u);
  auto* Chosen = Disc->Chosen();
  ASSERT_EQ(Chosen != nullptr, C.Chosen.has_value());
  // Cases that expect no choice end here, so the check for an empty problem list applies only
  // where a file system was chosen.
  if (!Chosen) return;
  EXPECT_EQ(Chosen->Volume().Namespace, *C.Chosen);
  EntryCollector Walked;
  Chosen->Walk(Walked);
  // The path tells which tree was walked: the long name exists only in Joliet, and the primary
  // name comes without its ;1 version.
  EXPECT_TRUE(Walked.find(*C.Chosen == TNamespace::Joliet ? "/a long name.txt" : "/A.TXT"))
      << testing::PrintToString(Walked.paths());
  EXPECT_TRUE(Problems.problems.empty()) << Problems.problemText();
}

INSTANTIATE_TEST_SUITE_P(Choices, DiscChoiceTest, testing::ValuesIn(kChoices),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(DiscOpen, BytesWithNoFileSystemAreReported) {
  EntryCollector Problems;
  // The data reaches past sector 16 (byte 32768), where volume descriptors begin, so a probe there
  // meets wrong bytes, not the end of the image. Opening still returns a disc, with the failure
  // told through Problems.
  auto Disc = OpenBytes(Bytes(100000, 0x5A), TNameChoice::Auto, Problems);
  EXPECT_TRUE(Disc->FileSystems().empty());
  EXPECT_EQ(Disc->Chosen(), nullptr);
  EXPECT_TRUE(Problems.hasProblem("disc.layout.unknown"));
  EXPECT_TRUE(Problems.hasProblem("disc.filesystem.none"));
}

// Read by its anchor alone, a UDF volume whose recognition sequence is gone
// was found in the layout guessed: no line may say that nothing was.
TEST(DiscOpen, UdfWithoutRecognitionSequenceHasNoLayoutWarning) {
  Bytes Image = isotest::buildUdf({{"/a.txt", isotest::UdfNode::Kind::File, "abc"}}).Bytes;
  // The recognition sequence starts at sector 16 and takes three descriptors of one sector each,
  // so bytes 32768 to 38911 are cleared and the rest of the volume is left as built.
  constexpr size_t kSequenceStart = 16 * 2048;
  constexpr size_t kSequenceBytes = 3 * 2048;
  // Without this check the fill could write past the end of a smaller image.
  ASSERT_GT(Image.size(), kSequenceStart + kSequenceBytes);
  std::fill_n(Image.begin() + kSequenceStart, kSequenceBytes, uint8_t{0});
  EntryCollector Problems;
  auto Disc = OpenBytes(std::move(Image), TNameChoice::Auto, Problems);
  ASSERT_NE(Disc->Chosen(), nullptr) << Problems.problemText();
  EXPECT_EQ(Disc->Chosen()->Volume().Namespace, TNamespace::Udf);
  EXPECT_FALSE(Problems.hasProblem("disc.layout.unknown")) << Problems.problemText();
}

TEST(DiscOpen, FromAFileByName) {
  isotest::TempDir Dir;
  const std::string Path = Dir.File("image.iso");
  isotest::writeFile(Path, isotest::buildImage(Recipe(true)).bytes);
  EntryCollector Problems;
  // Default options behave as Auto here: the entry is looked up by its Joliet name.
  auto Disc = TDisc::Open(Path, TDiscOptions{}, Problems);
  ASSERT_NE(Disc->Chosen(), nullptr);
  EntryCollector Walked;
  Disc->Chosen()->Walk(Walked);
  const auto* File = Walked.find("/a long name.txt");
  ASSERT_TRUE(File);
  auto Data = Disc->Chosen()->OpenData(File->view(), Problems);
  EXPECT_EQ(Data->Size(), 10);
  // A file that cannot be opened throws, unlike an image without a file system, which gives a disc
  // with nothing chosen.
  EXPECT_THROW(TDisc::Open(Dir.File("missing.iso"), TDiscOptions{}, Problems),
               isotree::EIsoTreeError);
}

}  // namespace
