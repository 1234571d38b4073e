// The console program's whole output for images made by the builder and saved
// as demo.iso in a folder of their own. Output goes to a pipe, so every byte
// the program writes is compared.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotest::Descriptor;
using isotest::ImageRecipe;
using isotest::Node;
using isotest::RunProgram;
using isotest::TempDir;

// Box-drawing corner in code page 936; written as these two bytes everywhere.
const std::string kCorner = "\xA9\xB8";

std::string RootFileLine(const std::string& Name) {
  return kCorner + Name + "\r\n";
}

std::string DirLine(int Blanks, const std::string& Name) {
  return std::string(static_cast<size_t>(Blanks), ' ') + kCorner + " <DIR> " + Name + "\r\n";
}

std::string FileLine(int Blanks, const std::string& Name) {
  return std::string(static_cast<size_t>(Blanks), ' ') + kCorner + " " + Name + "\r\n";
}

std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In) << Path;
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

isotest::ProgramResult RunOn(const ImageRecipe& Recipe) {
  TempDir Dir;
  const auto Image = isotest::buildImage(Recipe);
  isotest::writeFile(Dir.File("demo.iso"), Image.bytes);
  return RunProgram(ISOTREE_EXE, Dir.Path(), "\n");
}

// What the program prints from the "Root" line on.
std::string FromRootLine(const std::string& Stdout) {
  const auto At = Stdout.find("\r\nRoot\r\n");
  if (At == std::string::npos) return "<no Root line in: " + Stdout + ">";
  return Stdout.substr(At + 2);
}

TEST(Listing, WorkedExampleIsReproducedByteForByte) {
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary("DEMO"), Descriptor::joliet(u"DEMO")};
  Recipe.root = {Node::file("README.TXT;1", 10),
                 Node::dir("DOCS", {Node::file("GUIDE.TXT;1", 20)})};
  // The saved output names the Joliet root's sector.
  ASSERT_EQ(isotest::buildImage(Recipe).directory("/").joliet.lba, 21u);

  const auto R = RunOn(Recipe);
  EXPECT_EQ(R.Stdout,
            ReadWholeFile(std::string(ISOTREE_TEST_DATA_DIR) + "/expected/worked_example.out"));
  EXPECT_EQ(R.Stderr, "");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Signal, 0);
}

struct ListingCase {
  const char* Name;
  std::vector<Node> Root;
  std::string Expected;  // from the "Root" line on
};

void PrintTo(const ListingCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class ListingShape : public testing::TestWithParam<ListingCase> {};

TEST_P(ListingShape, IndentationAndOrderFollowTheNestingLevel) {
  ImageRecipe Recipe;
  Recipe.root = GetParam().Root;
  const auto R = RunOn(Recipe);
  EXPECT_EQ(FromRootLine(R.Stdout), GetParam().Expected);
  EXPECT_EQ(R.ExitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ListingShape,
    testing::Values(
        ListingCase{
            "RootOnlyFiles",
            {Node::file("A;1", 1), Node::file("B.TXT;1", 2), Node::file("C;1", 3)},
            "Root\r\n" + RootFileLine("A;1") + RootFileLine("B.TXT;1") + RootFileLine("C;1")},
        ListingCase{
            "ThreeLevels",
            {Node::file("TOP;1", 1),
             Node::dir("L1", {Node::file("F1;1", 1),
                              Node::dir("L2", {Node::file("F2;1", 1),
                                               Node::dir("L3", {Node::file("F3;1", 1),
                                                                Node::file("G3;1", 1)})})})},
            "Root\r\n" + RootFileLine("TOP;1") + DirLine(2, "L1") + FileLine(4, "F1;1") +
                DirLine(4, "L2") + FileLine(8, "F2;1") + DirLine(6, "L3") + FileLine(12, "F3;1") +
                FileLine(12, "G3;1")},
        // Files of a directory come before its subdirectories whatever the
        // record order, and a subdirectory's whole subtree comes before its
        // next sibling.
        ListingCase{"DepthFirstInRecordOrder",
                    {Node::dir("A", {Node::dir("A1", {Node::file("X;1", 1)}), Node::dir("A2"),
                                     Node::file("AF;1", 1)}),
                     Node::file("R;1", 1), Node::dir("B", {Node::file("BF;1", 1)})},
                    "Root\r\n" + RootFileLine("R;1") + DirLine(2, "A") + FileLine(4, "AF;1") +
                        DirLine(4, "A1") + FileLine(8, "X;1") + DirLine(4, "A2") + DirLine(2, "B") +
                        FileLine(4, "BF;1")},
        ListingCase{"EmptySubdirectory",
                    {Node::dir("EMPTY"), Node::dir("FULL", {Node::file("F;1", 1)})},
                    "Root\r\n" + DirLine(2, "EMPTY") + DirLine(2, "FULL") + FileLine(4, "F;1")},
        ListingCase{"NoEntriesAtAll", {}, "Root\r\n"}),
    [](const testing::TestParamInfo<ListingCase>& Info) { return std::string(Info.param.Name); });

// Output to a pipe is gathered into blocks; lines must not be lost, doubled
// or cut where one block ends and the next begins.
TEST(Listing, ListingLongerThanOneOutputBlockIsComplete) {
  ImageRecipe Recipe;
  Recipe.fileData = isotest::FileData::Shared;
  std::string Expected = "Root\r\n";
  std::vector<Node> Files;
  for (int i = 0; i < 4000; ++i) {
    const std::string Name = "ROOT" + std::to_string(10000 + i) + ".TXT;1";
    Recipe.root.push_back(Node::file(Name, 1));
    Expected += RootFileLine(Name);
  }
  std::string Below = DirLine(2, "SUB");
  for (int i = 0; i < 4000; ++i) {
    const std::string Name = "SUB" + std::to_string(10000 + i) + ".TXT;1";
    Files.push_back(Node::file(Name, 1));
    Below += FileLine(4, Name);
  }
  Recipe.root.push_back(Node::dir("SUB", Files));
  const auto R = RunOn(Recipe);
  ASSERT_GT(Expected.size() + Below.size(), 2u * 64 * 1024);
  EXPECT_TRUE(FromRootLine(R.Stdout) == Expected + Below) << "listing differs";
  EXPECT_EQ(R.ExitCode, 0);
}

TEST(Listing, ControlBytesInNamesReachAPipeUnchanged) {
  std::string Controls;
  for (int b = 0x01; b <= 0x1F; ++b)
    Controls += static_cast<char>(b);
  Controls += '\x7F';
  const std::string FileName = "F" + Controls + ";1";
  const std::string DirName = "\x1B[31mRED\x1B[0m";
  const std::string Volume = "\x1B]0;title\x07";

  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary(Volume)};
  Recipe.root = {Node::file(FileName, 1), Node::dir(DirName, {Node::file("\x7F\x08;1", 1)})};
  const auto R = RunOn(Recipe);

  // The primary volume identifier keeps its padding blanks.
  const std::string VolumeLine =
      "The Volume is: " + Volume + std::string(32 - Volume.size(), ' ') + "\r\n";
  EXPECT_NE(R.Stdout.find(VolumeLine), std::string::npos) << R.Stdout;
  EXPECT_EQ(FromRootLine(R.Stdout),
            "Root\r\n" + RootFileLine(FileName) + DirLine(2, DirName) + FileLine(4, "\x7F\x08;1"));
  EXPECT_EQ(R.ExitCode, 0);
}

// The program lists every level of a chain nested deeper than the walk goes:
// levels 1 to 1001, the deepest line indented by 2002 blanks.
TEST(DeepNesting, ProgramListsEveryLevel) {
  Node Inner = Node::dir("D", {Node::file("DEEP;1", 1)});
  for (int i = 1; i < 1100; ++i) {
    std::vector<Node> Children;
    Children.push_back(std::move(Inner));
    Inner = Node::dir("D", std::move(Children));
  }
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary()};
  Recipe.root.push_back(std::move(Inner));
  const auto R = RunOn(Recipe);
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Stderr, "");
  std::string Expected = "Root\r\n";
  for (int Level = 1; Level <= 1001; ++Level)
    Expected += std::string(2 * static_cast<size_t>(Level), ' ') + "\xA9\xB8 <DIR> D\r\n";
  const auto At = R.Stdout.find("\r\nRoot\r\n");
  ASSERT_NE(At, std::string::npos);
  EXPECT_TRUE(R.Stdout.substr(At + 2) == Expected) << "listing of the deep tree differs";
}

#ifdef _WIN32
// The test above means something on Windows only if the program's main thread
// gets the stack a Windows program gets by default, 1 MiB, and not the larger
// one the cross linker would give it.
TEST(DeepNesting, ProgramAsksForTheSystemDefaultStack) {
  const std::string Exe = ReadWholeFile(ISOTREE_EXE);
  const auto Number = [&Exe](size_t At, size_t Size) {
    uint64_t Value = 0;
    for (size_t i = Size; i-- > 0;)
      Value = Value << 8 | static_cast<uint8_t>(Exe.at(At + i));
    return Value;
  };
  const size_t Header = Number(0x3C, 4);
  ASSERT_EQ(Exe.substr(Header, 4), std::string("PE\0\0", 4));
  // The optional header follows the 20-byte file header; the reserve sits at
  // the same offset in it for 32- and 64-bit programs, 4 and 8 bytes wide.
  const size_t Optional = Header + 4 + 20;
  const uint64_t Magic = Number(Optional, 2);
  ASSERT_TRUE(Magic == 0x10B || Magic == 0x20B) << Magic;
  EXPECT_EQ(Number(Optional + 72, Magic == 0x20B ? 8 : 4), 1024u * 1024);
}
#endif

}  // namespace
