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
  // "{image}" and "{source}" stand for the image and the source folder;
  // without them both follow the arguments.
  std::vector<std::string> Args;
  // The source folder packed by mkzftree first, as genisoimage -z wants it.
  bool Packed = false;
};

void PrintTo(const PeerCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// Every option that moves things: deep trees relocated (twice, past 14
// levels), the relocation folder hidden, long Joliet names, zisofs files
// whose Rock Ridge size is not their stored one.
const PeerCase kPeers[] = {
    {"GenisoimageJoliet", "/usr/bin/genisoimage", {"-quiet", "-J", "-o"}},
    {"GenisoimageRockRidgeJoliet", "/usr/bin/genisoimage", {"-quiet", "-R", "-J", "-o"}},
    {"GenisoimageUdfBridge", "/usr/bin/genisoimage", {"-quiet", "-R", "-J", "-udf", "-o"}},
    {"GenisoimageHiddenRelocation",
     "/usr/bin/genisoimage",
     {"-quiet", "-R", "-J", "-hide-rr-moved", "-o"}},
    {"GenisoimageJolietLong", "/usr/bin/genisoimage", {"-quiet", "-R", "-J", "-joliet-long", "-o"}},
    {"GenisoimageZisofs", "/usr/bin/genisoimage", {"-quiet", "-R", "-J", "-z", "-o"}, true},
    {"XorrisoRockRidgeJoliet", "/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-R", "-J", "-o"}},
    {"XorrisoJolietLong",
     "/usr/bin/xorriso",
     {"-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long", "-o"}},
    {"XorrisoZisofs",
     "/usr/bin/xorriso",
     {"-outdev", "{image}", "-joliet", "on", "-map", "{source}", "/", "-set_filter_r", "--zisofs",
      "/", "--", "-commit"}},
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
  // Compressible, for the zisofs images.
  Write(Root / "letters.txt", 200000);
  // Deep enough to be relocated twice, with files on the way.
  fs::path Deep = Root;
  for (int Level = 1; Level <= 20; ++Level) {
    Deep /= "level" + std::to_string(Level);
    Write(Deep / ("file" + std::to_string(Level) + ".txt"), static_cast<size_t>(Level));
  }
  Write(Root / "sub" / "secret.exe", 5);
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
  const char* Packer = "/usr/bin/mkzftree";
  for (const char* Tool : {C.Program, C.Packed ? Packer : C.Program}) {
    if (fs::exists(Tool)) continue;
    if (std::getenv("ISOTREE_REQUIRE_INTEROP")) FAIL() << Tool << " is not installed";
    GTEST_SKIP() << Tool << " is not installed";
  }
  isotest::TempDir Dir;
  fs::path Source = fs::path(Dir.Path()) / "tree";
  MakeTree(Source);
  MakeLink(Source);
  if (C.Packed) {
    const fs::path Packed = fs::path(Dir.Path()) / "packed";
    const auto Pack =
        isotest::RunProgram(Packer, Dir.Path(), "", {Source.string(), Packed.string()});
    ASSERT_EQ(Pack.ExitCode, 0) << Pack.Stderr;
    Source = Packed;
  }
  std::vector<std::string> Args;
  bool Placed = false;
  for (const std::string& Arg : C.Args) {
    Placed = Placed || Arg == "{image}";
    Args.push_back(Arg == "{image}"    ? Dir.File("image.iso")
                   : Arg == "{source}" ? Source.string()
                                       : Arg);
  }
  if (!Placed) {
    Args.push_back(Dir.File("image.iso"));
    Args.push_back(Source.string());
  }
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
