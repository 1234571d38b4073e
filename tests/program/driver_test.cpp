// The console program run as a user runs it, in a folder of its own.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <string>

#include "support/RunProgram.h"

namespace {

using isotest::RunProgram;
using isotest::StdoutKind;
using isotest::TempDir;

const std::string kNoImageOutput =
    "OpenImage : file \"demo.iso\" not found\r\n"
    "The Volume is: \r\n"
    "Root\r\n";

TEST(Driver, WithoutImageReportsItMissingAndWaitsForEnter) {
  TempDir Dir;
  auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.Stdout, kNoImageOutput);
  EXPECT_EQ(R.Stderr, "");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Signal, 0);
}

TEST(Driver, TypedTextBeforeEnterAndEndOfInputBothEndNormally) {
  TempDir Dir;
  for (const char* Input : {"some typed text\n", "", "no newline at all"}) {
    auto R = RunProgram(ISOTREE_EXE, Dir.Path(), Input);
    EXPECT_EQ(R.Stdout, kNoImageOutput) << Input;
    EXPECT_EQ(R.ExitCode, 0) << Input;
  }
}

TEST(Driver, FolderNamedLikeTheImageIsNoImage) {
  TempDir Dir;
  ASSERT_EQ(mkdir(Dir.File("demo.iso").c_str(), 0755), 0);
  auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.Stdout, kNoImageOutput);
  EXPECT_EQ(R.ExitCode, 0);
}

TEST(Driver, FailedConsoleWriteEndsWithReportAndExitCodeOne) {
  TempDir Dir;
  for (StdoutKind Kind : {StdoutKind::BrokenPipe, StdoutKind::Closed}) {
    auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n", {}, Kind);
    SCOPED_TRACE(Kind == StdoutKind::Closed ? "stdout closed" : "broken pipe");
    EXPECT_EQ(R.Signal, 0) << "killed by a signal instead of reporting";
    EXPECT_EQ(R.ExitCode, 1);
    EXPECT_NE(R.Stderr.find("isotree: EInOutError: Writing to standard output failed"),
              std::string::npos)
        << R.Stderr;
    EXPECT_EQ(R.Stderr.find('\n'), R.Stderr.size() - 1) << "one line: " << R.Stderr;
  }
}

TEST(Driver, ImageThatCannotBeOpenedEndsWithReportAndExitCodeOne) {
  // A socket exists and is no folder, yet opening it fails, for root too.
  TempDir Dir;
  int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string Path = Dir.File("demo.iso");
  ASSERT_LT(Path.size(), sizeof Address.sun_path);
  std::copy(Path.begin(), Path.end(), Address.sun_path);
  ASSERT_EQ(bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  close(Socket);
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_EQ(R.Signal, 0);
  EXPECT_EQ(R.Stdout, "");
  EXPECT_NE(R.Stderr.find("isotree: EInOutError: Opening \"demo.iso\" failed"), std::string::npos)
      << R.Stderr;
}

// The program run in Dir, where demo.iso is the repository's demo image.
isotest::ProgramSpec OnDemoImage(const TempDir& Dir) {
  EXPECT_EQ(symlink(ISOTREE_DEMO_ISO, Dir.File("demo.iso").c_str()), 0);
  isotest::ProgramSpec Recipe;
  Recipe.Path = ISOTREE_EXE;
  Recipe.WorkingDirectory = Dir.Path();
  return Recipe;
}

// Regression: lines held back for a pipe were lost when a read error ended the run.
TEST(Driver, LinesBeforeAFailingReadAreWrittenBeforeTheReport) {
  TempDir Dir;
  isotest::ProgramSpec Recipe = OnDemoImage(Dir);
  Recipe.Stdin = "\n";
  // Under AddressSanitizer the preloaded library would otherwise be refused
  // for coming before the sanitizer's runtime.
  Recipe.Environment = {std::string("LD_PRELOAD=") + ISOTREE_FAILING_READS_LIB,
                        "ASAN_OPTIONS=verify_asan_link_order=0"};
  auto R = RunProgram(Recipe);
  EXPECT_EQ(R.ExitCode, 1);
  // Everything up to the walk of the root, whose sector lies in the bad area.
  EXPECT_NE(R.Stdout.find("OpenImage : Supplementary Volume Descriptor found\r\n"),
            std::string::npos)
      << R.Stdout;
  EXPECT_TRUE(R.Stdout.ends_with("ParseDirectory : directory sector 34\r\n")) << R.Stdout;
  EXPECT_NE(R.Stderr.find("isotree: EInOutError: Reading a file failed"), std::string::npos)
      << R.Stderr;
}

// Regression: with standard input closed, the image took its number and the
// final wait read the image instead of failing.
TEST(Driver, ClosedStandardInputIsAFailedReadEvenWithAnImage) {
  TempDir Dir;
  isotest::ProgramSpec Recipe = OnDemoImage(Dir);
  Recipe.CloseStdin = true;
  auto R = RunProgram(Recipe);
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Stdout.find("Root\r\n"), std::string::npos) << "the listing still comes first";
  EXPECT_NE(R.Stderr.find("isotree: EInOutError: Reading from standard input failed"),
            std::string::npos)
      << R.Stderr;
}

// Regression: opening a named pipe waited for a writer forever.
TEST(Driver, NamedPipeCalledLikeTheImageDoesNotHang) {
  TempDir Dir;
  ASSERT_EQ(mkfifo(Dir.File("demo.iso").c_str(), 0644), 0);
  auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Stdout.find("OpenImage : user data sector size is 0 bytes\r\n"), std::string::npos)
      << R.Stdout;
}

}  // namespace
