// How the program behaves toward the user's system and terminal, on images
// xorriso makes at test time: unseekable inputs read as standard input is,
// the umask held for recorded modes, no temporary file left by an
// interrupted extraction, a deep tree extracted under a small limit of open
// files, and messages that show a name once escaped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using isotest::ProgramResult;
using isotest::TempDir;

ProgramResult Shell(const std::string& Dir, const std::string& Script) {
  return isotest::RunProgram("/bin/sh", Dir, "", {"-c", Script});
}

bool Have(const char* Tool) {
  return Shell("/", std::string("command -v ") + Tool + " >/dev/null").ExitCode == 0;
}

// "tree/" with a 0777 folder and file, a name with a backslash, and a
// larger file; disc.iso made of it with Rock Ridge.
void MakeImage(const TempDir& Dir) {
  const std::string Script =
      "set -e; mkdir -p tree/open; printf data > tree/open/f; printf x > 'tree/back\\slash';"
      "head -c 300000 /dev/urandom > tree/big; chmod 0777 tree/open tree/open/f;"
      "xorriso -as mkisofs -quiet -R -o disc.iso tree";
  const auto R = Shell(Dir.Path(), Script);
  ASSERT_EQ(R.ExitCode, 0) << R.Stderr;
}

const std::string Isotree = ISOTREE_EXE;

class Manners : public testing::Test {
 protected:
  void SetUp() override {
    if (!Have("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    MakeImage(Dir);
  }
  TempDir Dir;
};

// A named pipe and pzstd's output list as the plain file does.
TEST_F(Manners, PipesAndPzstdReadLikeTheFile) {
  const auto Plain = Shell(Dir.Path(), "'" + Isotree + "' --long disc.iso");
  ASSERT_EQ(Plain.ExitCode, 0) << Plain.Stderr;
  struct TInput {
    const char* Tool;
    const char* Make;
  };
  for (const TInput& I : {TInput{"mkfifo", "mkfifo p; cat disc.iso > p & "},
                          TInput{"pzstd", "pzstd -q disc.iso -o p && "}}) {
    if (!Have(I.Tool)) continue;
    Shell(Dir.Path(), "rm -f p");
    const auto R = Shell(Dir.Path(), std::string(I.Make) + "'" + Isotree + "' --long p");
    EXPECT_EQ(R.ExitCode, 0) << I.Tool << ": " << R.Stderr;
    EXPECT_EQ(R.Stdout, Plain.Stdout) << I.Tool;
  }
}

// As tar does: a user's umask holds for the modes an image records; root
// keeps them as recorded.
TEST_F(Manners, UmaskHoldsForUsersNotForRoot) {
  struct TRun {
    const char* Name;
    std::string Prefix;
    unsigned Folder;
    unsigned File;
  };
  std::vector<TRun> Runs;
  if (::geteuid() == 0) {
    Runs.push_back({"root", "", 0777, 0777});
    // Inside a user namespace that maps root alone (the 32-bit suite's
    // emulator runs so), no other user can be taken on.
    const std::string AsUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (Have("setpriv") && Shell(Dir.Path(), AsUser + "true").ExitCode == 0) {
      fs::permissions(Dir.Path(), fs::perms::all);
      Runs.push_back({"user", AsUser, 0700, 0700});
    }
  } else {
    Runs.push_back({"user", "", 0700, 0700});
  }
  for (const TRun& Run : Runs) {
    const std::string Out = std::string("out-") + Run.Name;
    const auto R = Shell(
        Dir.Path(), "umask 077; " + Run.Prefix + "'" + Isotree + "' -x " + Out + " disc.iso /open");
    ASSERT_EQ(R.ExitCode, 0) << Run.Name << ": " << R.Stderr;
    struct stat Info {};
    ASSERT_EQ(::stat(Dir.File(Out + "/open").c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, Run.Folder) << Run.Name;
    ASSERT_EQ(::stat(Dir.File(Out + "/open/f").c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, Run.File) << Run.Name;
  }
}

// A run killed while a file is being written leaves no temporary file; a
// later run into the folder removes those a run killed without warning
// (SIGKILL) left, and nothing that is not provably such.
TEST_F(Manners, NoTemporaryFilesLeftBehind) {
  if (!Have("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
  // A large file read through bzip2, slow to decode, stays a temporary
  // file long enough to be seen; the shell looks without starting programs.
  const auto Made = Shell(Dir.Path(),
                          "set -e; head -c 12000000 /dev/urandom > tree/big;"
                          "xorriso -as mkisofs -quiet -R -o slow.iso tree;"
                          "bzip2 -1 slow.iso");
  ASSERT_EQ(Made.ExitCode, 0) << Made.Stderr;
  const auto R = Shell(
      Dir.Path(), "'" + Isotree +
                      "' -x out slow.iso.bz2 & pid=$!; seen=no;"
                      "while [ $seen = no ] && kill -0 $pid 2>/dev/null; do"
                      "  for f in out/.isotree-*.part; do [ -e \"$f\" ] && seen=yes; done;"
                      "done; kill -TERM $pid; wait $pid; echo status $? seen $seen; ls -a out");
  if (R.Stdout.find("seen no") != std::string::npos)
    GTEST_SKIP() << "the run ended before a temporary file was seen";
  EXPECT_NE(R.Stdout.find("status 143"), std::string::npos) << R.Stdout << R.Stderr;
  EXPECT_EQ(R.Stdout.find(".part"), std::string::npos) << R.Stdout;

  // A process number no process has now, one that is running, and names
  // that only look alike.
  const auto Dead = Shell(Dir.Path(), "sh -c 'echo $$'");
  const std::string Pid = Dead.Stdout.substr(0, Dead.Stdout.find('\n'));
  fs::create_directories(Dir.File("again"));
  for (const std::string& Name :
       {".isotree-" + Pid + "-3.part", std::string(".isotree-1-3.part"),
        std::string(".isotree-x-3.part"), ".isotree-" + Pid + "-3.partial"})
    std::ofstream(Dir.File("again/" + Name)) << "left";
  const auto Again = Shell(Dir.Path(), "'" + Isotree + "' -x again disc.iso /open");
  EXPECT_EQ(Again.ExitCode, 0) << Again.Stderr;
  EXPECT_FALSE(fs::exists(Dir.File("again/.isotree-" + Pid + "-3.part")));
  EXPECT_TRUE(fs::exists(Dir.File("again/.isotree-1-3.part"))) << "pid 1 is running";
  EXPECT_TRUE(fs::exists(Dir.File("again/.isotree-x-3.part")));
  EXPECT_TRUE(fs::exists(Dir.File("again/.isotree-" + Pid + "-3.partial")));
}

// 300 levels with a file in each, under a limit of 64 open files.
TEST_F(Manners, DeepTreeUnderASmallLimitOfOpenFiles) {
  const auto Made =
      Shell(Dir.Path(),
            "set -e; d=deep; i=0; while [ $i -lt 300 ]; do d=$d/d; i=$((i+1)); done;"
            "mkdir -p $d; d=deep; i=0; while [ $i -lt 300 ]; do d=$d/d; printf $i > $d/f;"
            "i=$((i+1)); done; xorriso -as mkisofs -quiet -R -o deep.iso deep");
  ASSERT_EQ(Made.ExitCode, 0) << Made.Stderr;
  const auto R = Shell(Dir.Path(), "ulimit -n 64; '" + Isotree + "' -x out deep.iso");
  EXPECT_EQ(R.ExitCode, 0) << R.Stderr;
  std::string Deepest = "out";
  for (int i = 0; i < 300; ++i)
    Deepest += "/d";
  std::ifstream In(Dir.File(Deepest + "/f"));
  std::string Text;
  In >> Text;
  EXPECT_EQ(Text, "299");
}

// Messages show a name escaped once, and say what the entry is.
TEST_F(Manners, MessagesShowNamesOnceEscaped) {
  ASSERT_EQ(Shell(Dir.Path(), "'" + Isotree + "' -x out disc.iso").ExitCode, 0);
  const auto Twice = Shell(Dir.Path(), "'" + Isotree + "' -x out disc.iso '/back\\slash'");
  EXPECT_EQ(Twice.ExitCode, 3);
  EXPECT_NE(Twice.Stderr.find("/back\\\\slash: not extracted"), std::string::npos) << Twice.Stderr;
  EXPECT_EQ(Twice.Stderr.find("\\\\\\\\"), std::string::npos) << Twice.Stderr;
  const auto Folder = Shell(Dir.Path(), "'" + Isotree + "' --cat disc.iso /open");
  EXPECT_EQ(Folder.ExitCode, 3);
  EXPECT_EQ(Folder.Stderr, "isotree: /open: not a file, but a directory\n");
}

}  // namespace
#endif
