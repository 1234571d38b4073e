// The audit over crafted images: each hides or alters one thing in one tree
// and must be found with the right kind and graded as a reader would be
// misled by it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "views/Audit.h"

namespace {

using isotest::BuiltImage;
using isotest::Bytes;
using isotest::Hierarchy;
using isotest::Node;
using isotree::TAuditGrade;
using isotree::TAuditReport;

// Builds small ISO images holding a primary and a Joliet tree, patches the finished bytes and
// checks what the audit makes of them. Each row of a table pairs a recipe with an alteration, a
// grade and a kind of finding, and one parameterised test builds, alters, opens, audits and
// compares. The helpers patch a record in one tree only, so a case that wants both trees to agree
// must patch both. Two further tests check how a report is written as text and as JSON.
constexpr std::uint32_t kSmall = 100;
constexpr std::uint32_t kLarge = 5000;  // three blocks

isotest::ImageRecipe BaseRecipe() {
  isotest::ImageRecipe R;
  R.root = {
      Node::dir("DIR",
                {Node::file("INNER.TXT;1", kSmall).withJoliet(u"inner.txt"), Node::dir("SUB")}),
      Node::file("BIG.BIN;1", kLarge).withJoliet(u"big.bin"),
      Node::file("EMPTY.TXT;1", 0).withJoliet(u"empty.txt"),
      Node::file("A.TXT;1", kSmall).withJoliet(u"a.txt"),
      // Last in the root, so that cutting its record off hides it alone.
      Node::file("LAST.TXT;1", kSmall).withJoliet(u"last.txt"),
  };
  R.patternContent = true;
  return R;
}

// Path is spelled with the primary identifiers, version suffix included, even when H asks for the
// Joliet record.
std::uint32_t ExtentOf(const BuiltImage& Image, std::string_view Path, Hierarchy H) {
  return isotest::getLE32(Image.bytes, Image.recordOffset(Path, H) + isotest::dr::kExtent);
}

// ISO 9660 stores this number in both byte orders, so both copies are written; otherwise the
// record would contradict itself.
void SetExtent(BuiltImage& Image, std::string_view Path, Hierarchy H, std::uint32_t Block) {
  isotest::putBoth32(Image.bytes, Image.recordOffset(Path, H) + isotest::dr::kExtent, Block);
}

void SetLength(BuiltImage& Image, std::string_view Path, Hierarchy H, std::uint32_t Length) {
  isotest::putBoth32(Image.bytes, Image.recordOffset(Path, H) + isotest::dr::kDataLength, Length);
}

// A zero length byte ends a directory sector's records: the record and any
// after it in that sector are gone from that tree alone.
void CutRecord(BuiltImage& Image, std::string_view Path, Hierarchy H) {
  isotest::put8(Image.bytes, Image.recordOffset(Path, H) + isotest::dr::kLength, 0);
}

struct AuditCase {
  // Also becomes the test's name, so it must be unique and hold only letters and digits.
  const char* Name;
  std::function<isotest::ImageRecipe()> Recipe;
  std::function<void(BuiltImage&)> Alter;
  TAuditGrade Grade;
  const char* Kind;  // a finding of this kind must be there; "" for none at all
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of AuditCase.
void PrintTo(const AuditCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const AuditCase kCases[] = {
    {"Consistent", BaseRecipe, [](BuiltImage&) {}, TAuditGrade::Consistent, ""},
    {"OnlyInPrimary", BaseRecipe,
     [](BuiltImage& I) { CutRecord(I, "/LAST.TXT;1", Hierarchy::Joliet); }, TAuditGrade::Suspicious,
     "entry.missing"},
    {"OnlyInJoliet", BaseRecipe,
     [](BuiltImage& I) { CutRecord(I, "/LAST.TXT;1", Hierarchy::Primary); },
     TAuditGrade::Suspicious, "entry.missing"},
    {"EmptyFileOnlyInPrimary",
     [] {
       auto R = BaseRecipe();
       // With no bytes to hide, its absence is graded Mastering, where the 100-byte LAST.TXT gives
       // Suspicious.
       R.root.push_back(Node::file("NOTHING.TXT;1", 0));
       return R;
     },
     [](BuiltImage& I) { CutRecord(I, "/NOTHING.TXT;1", Hierarchy::Joliet); },
     TAuditGrade::Mastering, "entry.missing"},
    {"SameNameOtherExtent", BaseRecipe,
     [](BuiltImage& I) {
       // The length stays 100 in both trees, so only the place of the data differs.
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, ExtentOf(I, "/BIG.BIN;1", Hierarchy::Joliet));
     },
     TAuditGrade::Suspicious, "entry.data"},
    {"SameNameOtherSize", BaseRecipe,
     [](BuiltImage& I) { SetLength(I, "/A.TXT;1", Hierarchy::Joliet, kSmall / 2); },
     TAuditGrade::Suspicious, "entry.data"},
    {"TwoFilesOneExtentTwoSizes", BaseRecipe,
     [](BuiltImage& I) {
       // Both trees are moved together, so they still agree about A.TXT. What is left to find is
       // 100 bytes starting on the same block as a file of 5000.
       const auto Big = ExtentOf(I, "/BIG.BIN;1", Hierarchy::Primary);
       SetExtent(I, "/A.TXT;1", Hierarchy::Primary, Big);
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, Big);
     },
     TAuditGrade::Suspicious, "extent.overlap"},
    {"TwoNamesOneFile", BaseRecipe,
     [](BuiltImage& I) {
       // LAST.TXT and A.TXT are both 100 bytes long, so start and length match exactly: a shared
       // extent, not an overlap.
       const auto Last = ExtentOf(I, "/LAST.TXT;1", Hierarchy::Primary);
       SetExtent(I, "/A.TXT;1", Hierarchy::Primary, Last);
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, Last);
     },
     TAuditGrade::Mastering, "extent.shared"},
    {"ExtentInsideAnother", BaseRecipe,
     [](BuiltImage& I) {
       // BIG.BIN fills blocks Big to Big + 2, so A.TXT lands in its middle block and the two
       // starts differ.
       const auto Big = ExtentOf(I, "/BIG.BIN;1", Hierarchy::Primary);
       SetExtent(I, "/A.TXT;1", Hierarchy::Primary, Big + 1);
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, Big + 1);
     },
     TAuditGrade::Suspicious, "extent.overlap"},
    {"ExtentOnDescriptors", BaseRecipe,
     [](BuiltImage& I) {
       // Block 16 is where the volume descriptors of an ISO 9660 image begin.
       SetExtent(I, "/A.TXT;1", Hierarchy::Primary, 16);
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, 16);
     },
     TAuditGrade::Suspicious, "extent.overlap-structure"},
    {"ExtentOnDirectory", BaseRecipe,
     [](BuiltImage& I) {
       const auto Dir = I.directory("/DIR").primary.lba;
       SetExtent(I, "/A.TXT;1", Hierarchy::Primary, Dir);
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, Dir);
     },
     TAuditGrade::Suspicious, "extent.overlap-structure"},
    {"ExtentPastVolumeEnd", BaseRecipe,
     [](BuiltImage& I) {
       // The image's size in sectors is the first block past its end, so End + 10 lies wholly
       // outside.
       const auto End = static_cast<std::uint32_t>(I.bytes.size() / isotest::kSectorSize);
       SetExtent(I, "/A.TXT;1", Hierarchy::Primary, End + 10);
       SetExtent(I, "/A.TXT;1", Hierarchy::Joliet, End + 10);
     },
     TAuditGrade::Suspicious, "extent.past-volume"},
    {"ImageCutShort", BaseRecipe,
     [](BuiltImage& I) { I.bytes.resize(I.bytes.size() - 2 * isotest::kSectorSize); },
     TAuditGrade::Suspicious, "extent.past-file"},
    {"DirectoryLoop", BaseRecipe,
     [](BuiltImage& I) {
       // SUB takes over the root's extent and length, so a walk that goes down into it meets the
       // root's records again.
       const auto Root = I.directory("/").primary;
       SetExtent(I, "/DIR/SUB", Hierarchy::Primary, Root.lba);
       SetLength(I, "/DIR/SUB", Hierarchy::Primary, Root.length);
     },
     TAuditGrade::Suspicious, "walk.iso.dir.loop"},
    {"JolietNameCut",
     [] {
       // The mismatch is in the recipe, so nothing is altered afterwards. SHORT.TXT and short.txt
       // differ only in case, which the Consistent case shows to be no finding.
       isotest::ImageRecipe R;
       R.root = {Node::file("LONGNAME.TXT;1", kSmall)
                     .withJoliet(u"a name longer than sixty-four characters is cut by the too"),
                 Node::file("SHORT.TXT;1", kSmall).withJoliet(u"short.txt")};
       return R;
     },
     [](BuiltImage&) {}, TAuditGrade::Mastering, "entry.name"},
    {"DirectoryHiddenWithItsFile", BaseRecipe,
     [](BuiltImage& I) { CutRecord(I, "/DIR", Hierarchy::Joliet); }, TAuditGrade::Suspicious,
     "entry.missing"},
};

class AuditTest : public testing::TestWithParam<AuditCase> {};

// The disc is destroyed on return, so the report is read by the callers after its disc is gone.
TAuditReport Audit(const Bytes& Image, isotest::EntryCollector& Problems) {
  auto Disc = isotree::TDisc::Open(std::make_unique<isotree::TMemorySource>(Image),
                                   isotree::TDiscOptions{}, Problems);
  return isotree::AuditDisc(*Disc);
}

TEST_P(AuditTest, FindsAndGrades) {
  const AuditCase& C = GetParam();
  BuiltImage Image = isotest::buildImage(C.Recipe());
  C.Alter(Image);
  isotest::EntryCollector Problems;
  const TAuditReport Report = Audit(Image.bytes, Problems);
  std::ostringstream Text;
  isotree::WriteAuditText(Report, Text);
  // The audit must have seen both trees before a comparison means anything, so a wrong count ends
  // the test here.
  ASSERT_EQ(Report.Trees.size(), 2u) << Text.str();
  EXPECT_EQ(Report.Grade(), C.Grade) << Text.str();
  // Other findings may stand beside the expected one, but the grade checked above is that of the
  // whole report.
  const bool Found = std::any_of(Report.Findings.begin(), Report.Findings.end(),
                                 [&](const auto& F) { return F.Kind == C.Kind; });
  // An empty kind demands a report with no findings at all, not merely a good grade.
  if (std::string_view(C.Kind).empty()) {
    EXPECT_TRUE(Report.Findings.empty()) << Text.str();
  } else {
    EXPECT_TRUE(Found) << Text.str();
  }
}

// The names come from the table, so a failing case can be picked out by a test filter.
INSTANTIATE_TEST_SUITE_P(Images, AuditTest, testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The report as one JSON object: the grade, the trees and each finding's
// fields, with text that needs escaping kept intact.
// A name that steers a terminal (a title, a cleared screen, an 8-bit CSI)
// and a text holding a NUL come out of the text report as escapes.
TEST(AuditText, NamesAndTextsFromTheImageAreEscaped) {
  // Filled by hand without a disc, so only the writer is under test.
  isotree::TAuditReport Report;
  isotree::TAuditFinding F;
  F.Grade = isotree::TAuditGrade::Suspicious;
  F.Kind = "entry.missing";
  // The last two bytes, C2 9B, are the UTF-8 form of the control character U+009B.
  F.Path = "/\x1b]2;pwned\x07\x1b[2J x\xc2\x9b";
  F.Other = "rockridge";
  // The length of 46 is given because the text would otherwise end at the NUL, after 17
  // characters.
  F.Text = std::string("alternate name \"a\0b\" is not one path component", 46);
  Report.Findings.push_back(F);
  std::ostringstream Out;
  isotree::WriteAuditText(Report, Out);
  const std::string Text = Out.str();
  EXPECT_TRUE(std::none_of(Text.begin(), Text.end(), [](char C) {
    // Where char is signed, a byte such as 0xC2 would be negative and count as below 0x20.
    const auto B = static_cast<unsigned char>(C);
    return (B < 0x20 && C != '\n') || B == 0x7F;
  })) << Text;
  // The check above lets bytes from 0x80 up through, so this one shows that C2 9B was escaped too.
  EXPECT_NE(Text.find("/\\x1b]2;pwned\\x07\\x1b[2J x\\xc2\\x9b"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\"a\\x00b\""), std::string::npos) << Text;
}

TEST(AuditJson, OneObjectWithFindings) {
  BuiltImage Image = isotest::buildImage(BaseRecipe());
  CutRecord(Image, "/LAST.TXT;1", Hierarchy::Joliet);
  isotest::EntryCollector Problems;
  TAuditReport Report = Audit(Image.bytes, Problems);
  // Holds a quote, a backslash and a newline, the characters that would break a JSON string if
  // written raw.
  Report.Findings.push_back({TAuditGrade::Mastering, "test.quote", "a\"b\\c\n", "", 0, "t"});
  std::ostringstream Out;
  isotree::WriteAuditJson(Report, Out);
  const std::string Json = Out.str();
  // Searching backwards from position 0 can match only at the start. The grade stays that of the
  // missing entry, though a Mastering finding was added.
  EXPECT_EQ(Json.rfind("{\"grade\":2,", 0), 0u) << Json;
  // The path names the tree that has the entry and drops the version suffix.
  EXPECT_NE(Json.find("\"kind\":\"entry.missing\",\"path\":\"primary:/LAST.TXT\""),
            std::string::npos)
      << Json;
  EXPECT_NE(Json.find(R"("path":"a\"b\\c\u000a")"), std::string::npos) << Json;
  // One raw newline in the whole output means the one inside the path was escaped.
  EXPECT_EQ(std::count(Json.begin(), Json.end(), '\n'), 1) << Json;
}

}  // namespace
