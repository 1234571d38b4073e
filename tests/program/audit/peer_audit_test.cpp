// The audit of images that genisoimage and xorriso master from one source
// tree: what they write is consistent, or differs only as mastering does
// (mapped and cut names, the relocation folder), never suspicious.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "support/EntryCollector.h"
#include "support/RunProgram.h"
#include "views/Audit.h"

namespace {

namespace fs = std::filesystem;

struct PeerCase {
  const char* Name;
  const char* Program;
  std::vector<std::string> Args;  // the image and source folder follow
};

void PrintTo(const PeerCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const PeerCase kPeers[] = {
    {"GenisoimageJoliet", "/usr/bin/genisoimage", {"-quiet", "-J", "-o"}},
    {"GenisoimageRockRidgeJoliet", "/usr/bin/genisoimage", {"-quiet", "-R", "-J", "-o"}},
    {"GenisoimageUdfBridge", "/usr/bin/genisoimage", {"-quiet", "-R", "-J", "-udf", "-o"}},
    {"XorrisoRockRidgeJoliet", "/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-R", "-J", "-o"}},
};

void Write(const fs::path& Path, size_t Size) {
  fs::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary);
  for (size_t i = 0; i < Size; ++i)
    Out.put(static_cast<char>('a' + i % 26));
}

// Long, mixed-case and deep names, empty files and a file of several blocks.
void MakeTree(const fs::path& Root) {
  Write(Root / "readme.txt", 1200);
  Write(Root / "A file with a long name that Joliet has to cut somewhere after sixty-four.txt",
        3000);
  Write(Root / "empty", 0);
  Write(Root / "also empty.dat", 0);
  Write(Root / "Some_Long_Directory_Name" / "MixedCase.Txt", 10);
  Write(Root / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h" / "i" / "deep.txt", 20);
  Write(Root / "big.bin", 70000);
}

// A link only the Rock Ridge tree shows as one.
void MakeLink(const fs::path& Root) {
  std::error_code Error;
  fs::create_symlink("readme.txt", Root / "link", Error);
}

class PeerAuditTest : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerAuditTest, NotSuspicious) {
  const PeerCase& C = GetParam();
#ifdef _WIN32
  GTEST_SKIP() << "the tools that master these images run on the build machine, not under Windows";
#endif
  if (!fs::exists(C.Program)) GTEST_SKIP() << C.Program << " is not installed";
  isotest::TempDir Dir;
  const fs::path Source = fs::path(Dir.Path()) / "tree";
  MakeTree(Source);
  MakeLink(Source);
  std::vector<std::string> Args = C.Args;
  Args.push_back(Dir.File("image.iso"));
  Args.push_back(Source.string());
  const auto Run = isotest::RunProgram(C.Program, Dir.Path(), "", Args);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Stderr;

  isotest::EntryCollector Problems;
  auto Disc = isotree::TDisc::Open(Dir.File("image.iso"), isotree::TDiscOptions{}, Problems);
  const isotree::TAuditReport Report = isotree::AuditDisc(*Disc);
  std::ostringstream Text;
  isotree::WriteAuditText(Report, Text);
  EXPECT_GE(Report.Trees.size(), 2u) << Text.str();
  EXPECT_LE(Report.Grade(), isotree::TAuditGrade::Mastering) << Text.str();
  // Root, four files, a folder with a file, big.bin and the deep folders as
  // far as a tree without Rock Ridge keeps them.
  for (const auto& T : Report.Trees)
    EXPECT_GE(T.Entries, 15u) << T.Name << "\n" << Text.str();
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerAuditTest, testing::ValuesIn(kPeers),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
