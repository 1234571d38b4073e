// `isotree --audit` run as a program on crafted images: the exit code is the
// report's grade (0 consistent, 1 what mastering does, 2 suspicious), the
// report goes to standard output as text or one JSON object, and neither an
// image that cannot be read nor a command line that is not understood can
// pass for a grade.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotest::BuiltImage;
using isotest::Hierarchy;
using isotest::Node;

constexpr std::uint32_t kSmall = 100;

isotest::ImageRecipe Recipe() {
  isotest::ImageRecipe R;
  R.root = {
      Node::dir("DIR", {Node::file("INNER.TXT;1", kSmall).withJoliet(u"inner.txt")}),
      Node::file("A.TXT;1", kSmall).withJoliet(u"a.txt"),
      Node::file("LAST.TXT;1", kSmall).withJoliet(u"last.txt"),
  };
  R.patternContent = true;
  return R;
}

struct ProgramAuditCase {
  const char* Name;
  std::function<void(isotest::ImageRecipe&)> Change;
  std::function<void(BuiltImage&)> Alter;
  int ExitCode;
  const char* Verdict;  // a word the text report's grade line holds
  const char* Kind;     // a finding the JSON report must hold; "" for none
};

void PrintTo(const ProgramAuditCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const ProgramAuditCase kCases[] = {
    {"Consistent", [](isotest::ImageRecipe&) {}, [](BuiltImage&) {}, 0, "grade 0", ""},
    // The Joliet name a mastering tool cuts short: one file, two names.
    {"JolietNameCut",
     [](isotest::ImageRecipe& R) {
       R.root.push_back(Node::file("LONGNAME.TXT;1", kSmall)
                            .withJoliet(u"A file whose name was far too long for Joliet and so "
                                        u"was cu"));
     },
     [](BuiltImage&) {}, 1, "grade 1", "entry.name"},
    // The last record of the root cut from the Joliet tree: a file with data
    // that one reader shows and the other hides.
    {"FileHiddenFromJoliet", [](isotest::ImageRecipe&) {},
     [](BuiltImage& I) {
       isotest::put8(I.bytes, I.recordOffset("/LAST.TXT;1", Hierarchy::Joliet), 0);
     },
     2, "grade 2", "entry.missing"},
};

class ProgramAudit : public testing::TestWithParam<ProgramAuditCase> {};

TEST_P(ProgramAudit, ExitsWithTheGradeInTextAndJson) {
  const auto& C = GetParam();
  auto R = Recipe();
  C.Change(R);
  auto Image = isotest::buildImage(R);
  C.Alter(Image);
  isotest::TempDir Dir;
  isotest::WriteFile(Dir.File("image.iso"), std::string(Image.bytes.begin(), Image.bytes.end()));

  const auto Text = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", {"--audit", "image.iso"});
  EXPECT_EQ(Text.ExitCode, C.ExitCode) << Text.Stdout << Text.Stderr;
  EXPECT_NE(Text.Stdout.find(C.Verdict), std::string::npos) << Text.Stdout;

  // --json before or after the image: the same report, as one object.
  for (const auto& Args : {std::vector<std::string>{"--audit", "--json", "image.iso"},
                           std::vector<std::string>{"--audit", "image.iso", "--json"}}) {
    const auto Json = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", Args);
    EXPECT_EQ(Json.ExitCode, C.ExitCode) << Json.Stdout << Json.Stderr;
    EXPECT_EQ(Json.Stdout.rfind("{\"grade\":" + std::to_string(C.ExitCode) + ",", 0), 0u)
        << Json.Stdout;
    if (*C.Kind != '\0')
      EXPECT_NE(Json.Stdout.find(std::string("\"kind\":\"") + C.Kind + "\""), std::string::npos)
          << Json.Stdout;
    else
      EXPECT_EQ(Json.Stdout.find("\"kind\":"), std::string::npos) << Json.Stdout;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ProgramAudit, testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Exit code 2 is also what a command line that is not understood gives; the
// two are told apart by the report, which only a finished audit prints.
struct NoGradeCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* StderrHolds;
};

void PrintTo(const NoGradeCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const NoGradeCase kNoGrade[] = {
    {"Unreadable", {"--audit", "missing.iso"}, 3, "missing.iso"},
    {"UnreadableJson", {"--audit", "--json", "missing.iso"}, 3, "missing.iso"},
    {"WithAPath", {"--audit", "image.iso", "/A.TXT"}, 2, "usage: isotree [IMAGE]"},
    {"WithNames", {"--audit", "--names=joliet", "image.iso"}, 2, "usage: isotree [IMAGE]"},
    {"WithAnotherMode", {"--audit", "--long", "image.iso"}, 2, "usage: isotree [IMAGE]"},
};

class ProgramAuditWithoutGrade : public testing::TestWithParam<NoGradeCase> {};

TEST_P(ProgramAuditWithoutGrade, PrintsNoReport) {
  const auto& C = GetParam();
  isotest::TempDir Dir;
  const auto Image = isotest::buildImage(Recipe());
  isotest::WriteFile(Dir.File("image.iso"), std::string(Image.bytes.begin(), Image.bytes.end()));
  const auto Run = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", C.Args);
  EXPECT_EQ(Run.ExitCode, C.ExitCode) << Run.Stderr;
  EXPECT_EQ(Run.Stdout, "");
  EXPECT_NE(Run.Stderr.find(C.StderrHolds), std::string::npos) << Run.Stderr;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ProgramAuditWithoutGrade, testing::ValuesIn(kNoGrade),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
