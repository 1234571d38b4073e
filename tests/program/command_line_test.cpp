// The program's command line: no argument reads demo.iso in the current
// folder, one argument names the image, --help and --version answer and end,
// and anything else is refused with the usage.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using isotest::RunProgram;
using isotest::TempDir;

// The plain run on the demo image, demo.iso in the current folder.
std::string DefaultRunOnDemo() {
  TempDir Dir;
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("demo.iso"));
  const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.ExitCode, 0);
  return R.Stdout;
}

// The default run's output with the image named as Name in its log lines.
std::string WithImageName(std::string Output, const std::string& Name) {
  const std::string Default = "\"demo.iso\"";
  const auto At = Output.find(Default);
  EXPECT_NE(At, std::string::npos);
  if (At != std::string::npos) Output.replace(At, Default.size(), "\"" + Name + "\"");
  return Output;
}

struct AnswerCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* StdoutStart;  // empty: nothing on standard output
  const char* StderrStart;  // empty: nothing on standard error
};

void PrintTo(const AnswerCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class Answer : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, EndsAtOnceWithItsTextAndExitCode) {
  const AnswerCase& C = GetParam();
  TempDir Dir;
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("demo.iso"));
  // No input: a run that went on to list would wait for Enter and read the end
  // of input instead, so the output below is the only proof it stopped.
  const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "", C.Args);
  EXPECT_EQ(R.Signal, 0);
  EXPECT_EQ(R.ExitCode, C.ExitCode);
  EXPECT_EQ(R.Stdout.substr(0, std::string(C.StdoutStart).size()), C.StdoutStart);
  EXPECT_EQ(R.Stderr.substr(0, std::string(C.StderrStart).size()), C.StderrStart);
  if (*C.StdoutStart == '\0') {
    EXPECT_EQ(R.Stdout, "");
  }
  if (*C.StderrStart == '\0') {
    EXPECT_EQ(R.Stderr, "");
  }
  EXPECT_EQ(R.Stdout.find("OpenImage"), std::string::npos) << "the image was read";
  if (C.ExitCode == 2) {
    EXPECT_NE(R.Stderr.find("usage: isotree [IMAGE]\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Answer,
    testing::Values(
        AnswerCase{"Help", {"--help"}, 0, "usage: isotree [IMAGE]\n", ""},
        AnswerCase{"HelpBeforeAnImage", {"--help", "demo.iso"}, 0, "usage: isotree [IMAGE]\n", ""},
        AnswerCase{"Version", {"--version"}, 0, "isotree " ISOTREE_VERSION "\n", ""},
        AnswerCase{"UnknownShortOption", {"-x"}, 2, "", "isotree: unknown option '-x'\n"},
        AnswerCase{"UnknownLongOption", {"--list"}, 2, "", "isotree: unknown option '--list'\n"},
        AnswerCase{"OptionAfterTheImage", {"demo.iso", "-v"}, 2, "", "isotree: unknown option"},
        AnswerCase{"TwoImages", {"demo.iso", "demo.iso"}, 2, "", "isotree: unexpected argument"}),
    [](const testing::TestParamInfo<AnswerCase>& Info) { return std::string(Info.param.Name); });

TEST(CommandLine, ImageArgumentIsReadAndNamedAsGiven) {
  const std::string Expected = DefaultRunOnDemo();
  TempDir Dir;
  fs::create_directories(Dir.File("some folder"));
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("some folder/my image.iso"));
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("-dash.iso"));
  struct {
    std::vector<std::string> Args;
    std::string Shown;
  } const Cases[] = {
      {{"some folder/my image.iso"}, "some folder/my image.iso"},
      {{"./some folder/../some folder/my image.iso"}, "./some folder/../some folder/my image.iso"},
      {{Dir.File("some folder/my image.iso")}, Dir.File("some folder/my image.iso")},
      {{"--", "-dash.iso"}, "-dash.iso"},
      // An explicit demo.iso is the same as none.
      {{"demo.iso"}, "demo.iso"},
  };
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("demo.iso"));
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Shown);
    const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n", C.Args);
    EXPECT_EQ(R.Stdout, WithImageName(Expected, C.Shown));
    EXPECT_EQ(R.Stderr, "");
    EXPECT_EQ(R.ExitCode, 0);
  }
}

TEST(CommandLine, MissingImageArgumentIsReportedLikeAMissingDemoImage) {
  TempDir Dir;
  const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n", {"no such.iso"});
  EXPECT_EQ(R.Stdout,
            "OpenImage : file \"no such.iso\" not found\r\n"
            "The Volume is: \r\n"
            "Root\r\n");
  EXPECT_EQ(R.ExitCode, 0);
}

// '?' and '*' are search patterns only in the name's last part: in the names
// of the folders above it they are plain characters, and the image lists as
// it does in a plain folder.
TEST(CommandLine, WildcardsInFolderAndImageNamesAreOrdinaryCharacters) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows allows no '*' or '?' in the name of a file or folder";
#endif
  const std::string Expected = DefaultRunOnDemo();
  TempDir Dir;
  for (const char* Folder : {"wild?dir", "star*dir", "both?*dir/in*side?"}) {
    SCOPED_TRACE(Folder);
    fs::create_directories(Dir.File(Folder));
    fs::copy_file(ISOTREE_DEMO_ISO, Dir.File(std::string(Folder) + "/demo.iso"));
    // demo.iso in a current folder whose path holds the characters.
    const auto InFolder = RunProgram(ISOTREE_EXE, Dir.File(Folder), "\n");
    EXPECT_EQ(InFolder.Stdout, Expected);
    // The same image named through those folders.
    const std::string Named = std::string(Folder) + "/demo.iso";
    const auto ByName = RunProgram(ISOTREE_EXE, Dir.Path(), "\n", {Named});
    EXPECT_EQ(ByName.Stdout, WithImageName(Expected, Named));
  }
  // In the image's own name they are plain characters too where the system
  // allows them in a name.
  for (const char* Name : {"wild?.iso", "star*.iso", "*"}) {
    SCOPED_TRACE(Name);
    fs::copy_file(ISOTREE_DEMO_ISO, Dir.File(Name));
    const auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n", {Name});
    EXPECT_EQ(R.Stdout, WithImageName(Expected, Name));
  }
}

}  // namespace
