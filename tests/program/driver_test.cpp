// The console program run as a user runs it, in a folder of its own.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include "support/RunProgram.h"
#include "support/SystemFixtures.h"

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
  ASSERT_TRUE(std::filesystem::create_directory(Dir.File("demo.iso")));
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
  // It exists and is no folder, yet opening it fails, for root too.
  TempDir Dir;
  isotest::UnopenableEntry Entry(Dir.File("demo.iso"));
  auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_EQ(R.Signal, 0);
  EXPECT_EQ(R.Stdout, "");
  EXPECT_NE(R.Stderr.find("isotree: EInOutError: Opening \"demo.iso\" failed"), std::string::npos)
      << R.Stderr;
}

// The program run in Dir, where demo.iso is the repository's demo image.
isotest::ProgramSetup OnDemoImage(const TempDir& Dir) {
  EXPECT_TRUE(std::filesystem::copy_file(ISOTREE_DEMO_ISO, Dir.File("demo.iso")));
  isotest::ProgramSetup Recipe;
  Recipe.Path = ISOTREE_EXE;
  Recipe.WorkingDirectory = Dir.Path();
  return Recipe;
}

// Regression: lines held back for a pipe were lost when a read error ended the run.
TEST(Driver, LinesBeforeAFailingReadAreWrittenBeforeTheReport) {
  TempDir Dir;
  isotest::ProgramSetup Recipe = OnDemoImage(Dir);
  Recipe.Stdin = "\n";
  isotest::ReadFaultBeyond64KiB Fault(Dir.File("demo.iso"));
  if (!Fault.Effective()) GTEST_SKIP() << "this system does not make locked reads fail (wine)";
  Recipe.Environment = Fault.Environment();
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
  isotest::ProgramSetup Recipe = OnDemoImage(Dir);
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
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps named pipes apart from folders (\\\\.\\pipe\\): no file "
                  "of that name can be one";
#else
  TempDir Dir;
  ASSERT_EQ(mkfifo(Dir.File("demo.iso").c_str(), 0644), 0);
  auto R = RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Stdout.find("OpenImage : user data sector size is 0 bytes\r\n"), std::string::npos)
      << R.Stdout;
#endif
}

}  // namespace
