// The program's modes on images that xorriso and genisoimage make at test
// time from a generated tree: what --extract writes equals the tree byte for
// byte, with sizes and dates, from the plain image and from the same image
// re-framed as raw sectors behind a header; --cat gives a file's bytes;
// --long and --json list every entry; the exit codes; the command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using isotest::ProgramResult;
using isotest::RunProgram;
using isotest::TempDir;

// The program runs in Dir, so the tests can name images and output folders relative to it.
// Standard output and standard error come back apart, which lets a test require that one is empty
// while the other holds the message.
ProgramResult Isotree(const std::string& Dir, const std::vector<std::string>& Args) {
  // No input: a mode that waited for Enter would read the end of input, and
  // the output would show it.
  return RunProgram(ISOTREE_EXE, Dir, "", Args);
}

// Binary mode keeps the bytes as they are on disk. A file that is missing reads as an empty
// string, just as an empty file does, so callers that must tell the two apart have to look at the
// folder as well. The callers are in the part not built on Windows, hence the attribute.
[[maybe_unused]] std::string ReadAll(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Data;
  Data << In.rdbuf();
  return Data.str();
}

// One refused command line. StderrStart is compared as a prefix, so a case can pin the whole
// opening of a message or, with "isotree: " alone, leave its wording open.
struct CommandLineCase {
  const char* Name;
  std::vector<std::string> Args;
  int ExitCode;
  const char* StderrStart;
};
// googletest finds this by argument-dependent lookup and prints the case by name in failure
// messages; without it the struct would show as raw bytes.
void PrintTo(const CommandLineCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class ModeCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(ModeCommandLine, IsRefusedWithTheUsage) {
  const CommandLineCase& C = GetParam();
  TempDir Dir;
  // The image named in the arguments really exists, so a refusal comes from the command line and
  // not from a file that cannot be opened.
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("demo.iso"));
  const auto R = Isotree(Dir.Path(), C.Args);
  EXPECT_EQ(R.ExitCode, C.ExitCode);
  EXPECT_EQ(R.Stdout, "");
  // Taking substr from 0 is valid even when the message is shorter than the prefix; the comparison
  // then fails and shows what was written.
  EXPECT_EQ(R.Stderr.substr(0, std::string(C.StderrStart).size()), C.StderrStart);
  EXPECT_NE(R.Stderr.find("usage: isotree [IMAGE]\n"), std::string::npos);
}

// The names become parts of test names, so they must be unique and hold letters, digits or
// underscores. An exit code of 2 stands for a command line that is refused, unlike the 3 the tests
// below expect when a path or a file could not be served.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeCommandLine,
    testing::Values(
        CommandLineCase{"TwoModes", {"--long", "--json", "demo.iso"}, 2, "isotree: choose one of"},
        CommandLineCase{
            "CatWithoutPath", {"--cat", "demo.iso"}, 2, "isotree: --cat takes one PATH"},
        CommandLineCase{"CatWithTwoPaths",
                        {"--cat", "demo.iso", "/a", "/b"},
                        2,
                        "isotree: --cat takes one PATH"},
        CommandLineCase{"ForceWithoutExtract",
                        {"--long", "--force", "demo.iso"},
                        2,
                        "isotree: --force goes with --extract"},
        CommandLineCase{"UnknownNames", {"--long", "--names=hfs", "demo.iso"}, 2, "isotree: "},
        CommandLineCase{"NoMode", {"--names=joliet", "demo.iso"}, 2, "isotree: choose one of"},
        CommandLineCase{"ExtractWithoutImage", {"-x", "out"}, 2, "isotree: "},
        CommandLineCase{
            "DotDotInPath", {"--long", "demo.iso", "/a/../b"}, 2, "isotree: a PATH may not hold"},
        CommandLineCase{"UnknownOptionBesideAMode", {"--long", "-q", "demo.iso"}, 2, "isotree: "},
        CommandLineCase{"ExtractBootWithoutInfo",
                        {"--long", "--extract-boot", "out", "demo.iso"},
                        2,
                        "isotree: --extract-boot goes with --info"},
        CommandLineCase{
            "InfoWithPath", {"--info", "demo.iso", "/docs"}, 2, "isotree: --info takes no PATH"},
        CommandLineCase{"MountWithoutFolder",
                        {"--mount", "demo.iso"},
                        2,
                        "isotree: --mount takes IMAGE and DIR"},
        CommandLineCase{"MountWithTwoFolders",
                        {"--mount", "demo.iso", "a", "b"},
                        2,
                        "isotree: --mount takes IMAGE and DIR"},
        CommandLineCase{"ForegroundWithoutMount",
                        {"--long", "-f", "demo.iso"},
                        2,
                        "isotree: -f and --cache go with --mount"},
        CommandLineCase{
            "CacheOutOfRange", {"--mount", "--cache=0", "demo.iso", "m"}, 2, "isotree: "}),
    [](const testing::TestParamInfo<CommandLineCase>& Info) {
      return std::string(Info.param.Name);
    });

TEST(ModeHelp, ShowsEachModeWithAnExample) {
  TempDir Dir;
  // The second command line names an image that does not exist in the new folder: --help wins over
  // the mode before it, and the image is not needed.
  for (const auto& Args : {std::vector<std::string>{"--help"},
                           std::vector<std::string>{"--long", "x.iso", "--help"}}) {
    const auto R = Isotree(Dir.Path(), Args);
    EXPECT_EQ(R.ExitCode, 0);
    // Searching backwards from position 0 can match at index 0 alone, so this asks whether the
    // output starts with the usage line.
    EXPECT_EQ(R.Stdout.rfind("usage: isotree [IMAGE]\n", 0), 0u);
    for (const char* Example :
         {"e.g. isotree --long ", "e.g. isotree --json ", "e.g. isotree --cat ", "e.g. isotree -x ",
          "e.g. isotree --audit ", "e.g. isotree --info ", "e.g. isotree --mount "})
      EXPECT_NE(R.Stdout.find(Example), std::string::npos) << Example;
  }
}

#ifndef _WIN32

const char* const kXorriso = "/usr/bin/xorriso";
const char* const kGenisoimage = "/usr/bin/genisoimage";

// Bytes that differ from sector to sector and file to file.
std::string Pattern(size_t Size, unsigned Seed) {
  // A linear congruential generator on 32 bits, where overflow simply wraps. The low bits of such
  // a generator repeat quickly: the lowest byte has a period of 256, which would make all
  // 2048-byte sectors of a file alike and hide a sector read from the wrong place. Bits 16 to 23
  // repeat after 2^24 bytes, far beyond the largest file here.
  std::string Data(Size, '\0');
  uint32_t State = Seed * 2654435761u + 1;
  for (char& c : Data) {
    State = State * 1103515245u + 12345u;
    c = static_cast<char>(State >> 16);
  }
  return Data;
}

// Sets access and modification time to a whole second, the precision Describe compares. A failed
// ASSERT leaves this function but not its caller, so the test goes on after reporting it.
void SetTime(const fs::path& Path, int64_t Seconds) {
  const timespec Times[2] = {{static_cast<time_t>(Seconds), 0}, {static_cast<time_t>(Seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

// A tree with empty files and folders, sizes around sector boundaries, a
// file of several hundred kilobytes, names with blanks, dots and letters
// beyond ASCII, and a different date on everything (folders last, after
// what they hold).
void MakeTree(const fs::path& Root) {
  // The position in this list is the seed of a file's bytes, counted from 1: "one" is second and
  // has seed 2, deep.dat is sixth and has seed 6. Tests below repeat these seeds, so new files
  // belong at the end. With 2048-byte sectors, 2047 and 2048 bytes fill one sector and 2049 need
  // two; 300001 bytes are 146 full sectors and 993 bytes more.
  struct {
    const char* Path;
    size_t Size;
  } const Files[] = {
      {"empty.txt", 0},
      {"one", 1},
      {"sector.bin", 2048},
      {"sector+1.bin", 2049},
      {"a/almost.bin", 2047},
      {"a/b/c/deep.dat", 300001},
      {"a/b/notes two.txt", 77},
      {"Mixed Case/Ünïcödé €.txt", 1234},
      {"a/b/c/d/e/f/g/h/i/j/past-eight.txt", 9},
  };
  // Creating the deepest folder also creates its parents, so these three cover all folders the
  // files need. The chain a to j is ten levels deep, beyond the eight that ISO 9660 allows without
  // extensions.
  for (const char* Folder : {"a/b/c/d/e/f/g/h/i/j", "empty folder", "Mixed Case"})
    fs::create_directories(Root / fs::u8path(Folder));
  unsigned Seed = 1;
  for (const auto& F : Files) {
    std::ofstream Out(Root / fs::u8path(F.Path), std::ios::binary);
    Out << Pattern(F.Size, Seed++);
  }
  // The first file gets 1600086461, the next 86461 seconds more, a day and 61 seconds. The order
  // of the walk is unspecified, so which file gets which date can vary; tests therefore compare
  // with Describe of the tree and not with fixed dates.
  int64_t When = 1600000000;
  std::vector<fs::path> Folders;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    if (It->is_directory()) {
      Folders.push_back(It->path());
    } else {
      SetTime(It->path(), When += 86461);
    }
  }
  // Sorting through reverse iterators gives descending order, which puts a folder before its
  // parent: "a/b/c" comes before "a/b". The root is not part of the walk, so its date is neither
  // set here nor compared later.
  std::sort(Folders.rbegin(), Folders.rend());
  for (const auto& Folder : Folders)
    SetTime(Folder, When += 3607);
}

// Each path (relative, '/'-separated) in a tree with its kind, size, time
// and a hash of its bytes.
std::map<std::string, std::string> Describe(const fs::path& Root) {
  std::map<std::string, std::string> Result;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    // lstat describes the entry itself, so a symbolic link would not pass for its target. A
    // folder's size is left out below because it depends on the file system.
    struct stat Info {};
    EXPECT_EQ(::lstat(It->path().c_str(), &Info), 0);
    std::string What = It->is_directory() ? "folder" : "file " + std::to_string(Info.st_size);
    // Making an entry in a folder changes the folder's date, so comparing folder dates also checks
    // that the program sets them after filling the folders.
    What += " at " + std::to_string(Info.st_mtime);
    // std::hash need not give the same value in another run of the program, which does no harm
    // here: both sides of a comparison are hashed in this process.
    if (It->is_regular_file())
      What += " hash " + std::to_string(std::hash<std::string>{}(ReadAll(It->path())));
    // The map orders entries by the bytes of their paths, and the tests below rely on that order
    // when they compare lists.
    Result[It->path().lexically_relative(Root).generic_string()] = What;
  }
  return Result;
}

struct Writer {
  const char* Name;
  const char* Program;
  std::vector<std::string> Options;
};
void PrintTo(const Writer& W, std::ostream* Out) {
  *Out << W.Name;
}

// Every test gets a new folder with its own tree and image, so it may write there without
// affecting another test.
class ModesOnWrittenImages : public testing::TestWithParam<Writer> {
 protected:
  void SetUp() override {
    if (!fs::exists(GetParam().Program)) GTEST_SKIP() << GetParam().Program << " is not installed";
    MakeTree(Dir.File("tree"));
    std::vector<std::string> Args = GetParam().Options;
    // The options go first because xorriso reads what follows "-as mkisofs" in the manner of
    // mkisofs. The contents of the folder named last become the root of the image, so paths in the
    // image match paths relative to the tree.
    Args.insert(Args.end(), {"-o", Dir.File("image.iso"), Dir.File("tree")});
    const auto R = RunProgram(GetParam().Program, Dir.Path(), "", Args);
    ASSERT_EQ(R.ExitCode, 0) << R.Stderr;
  }
  TempDir Dir;
};

TEST_P(ModesOnWrittenImages, ExtractionEqualsTheTreeInEveryLayout) {
  const auto Expected = Describe(Dir.File("tree"));
  const std::string Plain = ReadAll(Dir.File("image.iso"));
  const std::vector<uint8_t> Bytes(Plain.begin(), Plain.end());
  struct {
    const char* Name;
    isotest::Layout Layout;
    bool Header;
  } const Layouts[] = {{"2048", isotest::Layout::User2048, false},
                       {"2048 behind a header", isotest::Layout::User2048, true},
                       {"raw 2352 behind a header", isotest::Layout::RawMode1, true}};
  for (const auto& L : Layouts) {
    SCOPED_TRACE(L.Name);
    const std::string Image = Dir.File(std::string("framed ") + L.Name);
    isotest::writeFile(Image, isotest::frameImage(Bytes, L.Layout, L.Header));
    // Each layout is extracted into a folder of its own; files from an earlier round would be kept
    // and the run would fail.
    const std::string Out = Dir.File(std::string("out ") + L.Name);
    const auto R = Isotree(Dir.Path(), {"-x", Out, Image});
    EXPECT_EQ(R.ExitCode, 0) << R.Stderr;
    EXPECT_EQ(R.Stdout, "");
    EXPECT_EQ(Describe(Out), Expected);
    const auto Cat = Isotree(Dir.Path(), {"--cat", Image, "/a/b/c/deep.dat"});
    EXPECT_EQ(Cat.ExitCode, 0) << Cat.Stderr;
    // EXPECT_TRUE in place of EXPECT_EQ keeps a failure from printing two strings of 300001 bytes.
    // The seed is 6 because deep.dat is sixth in MakeTree's list.
    EXPECT_TRUE(Cat.Stdout == Pattern(300001, 6)) << "the bytes of deep.dat";
  }
}

TEST_P(ModesOnWrittenImages, ListingsHoldEveryEntryOnce) {
  const auto Tree = Describe(Dir.File("tree"));
  const auto Long = Isotree(Dir.Path(), {"--long", "image.iso"});
  EXPECT_EQ(Long.ExitCode, 0) << Long.Stderr;
  const auto Json = Isotree(Dir.Path(), {"--json", "image.iso"});
  EXPECT_EQ(Json.ExitCode, 0) << Json.Stderr;
  std::vector<std::string> LongPaths;
  std::istringstream LongLines(Long.Stdout);
  // The path starts after two blanks and a slash: a line ending in "  /a/b" gives "a/b", and the
  // root's line gives the empty string.
  for (std::string Line; std::getline(LongLines, Line);)
    LongPaths.push_back(Line.substr(Line.find("  /") + 3));
  // The empty string stands for the root. It sorts before all other paths and the map is already
  // in order, so only the listing needs sorting. An entry listed twice makes the vectors differ in
  // length.
  std::vector<std::string> Expected = {""};
  for (const auto& [Path, What] : Tree)
    Expected.push_back(Path);
  std::sort(LongPaths.begin(), LongPaths.end());
  EXPECT_EQ(LongPaths, Expected);
  const auto Lines = std::count(Json.Stdout.begin(), Json.Stdout.end(), '\n');
  // The JSON output has one line beyond those of the entries: 9 files, 12 folders and the root
  // make 22, so 23 lines are expected.
  EXPECT_EQ(static_cast<size_t>(Lines), Expected.size() + 1);
  EXPECT_NE(Json.Stdout.find("{\"path\":\"/Mixed Case/\xc3\x9cn\xc3\xaf"
                             "c\xc3\xb6"
                             "d\xc3\xa9 \xe2\x82\xac.txt\","
                             "\"type\":\"file\",\"size\":1234,"),
            std::string::npos);
}

TEST_P(ModesOnWrittenImages, PathsLimitTheWork) {
  const auto R = Isotree(Dir.Path(), {"-x", "out", "image.iso", "/a/b/c", "/one"});
  EXPECT_EQ(R.ExitCode, 0) << R.Stderr;
  std::vector<std::string> Written;
  for (const auto& [Path, What] : Describe(Dir.File("out")))
    Written.push_back(Path);
  // The parents "a" and "a/b" are created on the way to the chosen folder, but their other files,
  // such as a/almost.bin, are not. "a/b/c/d/..." comes before "a/b/c/deep.dat" because '/' sorts
  // before 'e'.
  const std::vector<std::string> Expected = {"a",
                                             "a/b",
                                             "a/b/c",
                                             "a/b/c/d",
                                             "a/b/c/d/e",
                                             "a/b/c/d/e/f",
                                             "a/b/c/d/e/f/g",
                                             "a/b/c/d/e/f/g/h",
                                             "a/b/c/d/e/f/g/h/i",
                                             "a/b/c/d/e/f/g/h/i/j",
                                             "a/b/c/d/e/f/g/h/i/j/past-eight.txt",
                                             "a/b/c/deep.dat",
                                             "one"};
  EXPECT_EQ(Written, Expected);
  const auto Missing = Isotree(Dir.Path(), {"--long", "image.iso", "/a", "/nowhere"});
  // A path that is not found changes the exit code but does not stop the work: the entries of /a
  // are still listed.
  EXPECT_EQ(Missing.ExitCode, 3);
  EXPECT_EQ(Missing.Stderr, "isotree: /nowhere: not in the image\n");
  const auto Tree = Describe(Dir.File("tree"));
  // Nothing else at the top of the tree starts with a small "a", so the first letter is enough to
  // pick out "a" and what it holds, 14 entries in all.
  const auto BelowA = std::count_if(Tree.begin(), Tree.end(),
                                    [](const auto& Item) { return Item.first[0] == 'a'; });
  EXPECT_EQ(std::count(Missing.Stdout.begin(), Missing.Stdout.end(), '\n'), BelowA);
  const auto NotAFile = Isotree(Dir.Path(), {"--cat", "image.iso", "/a"});
  EXPECT_EQ(NotAFile.ExitCode, 3);
  EXPECT_EQ(NotAFile.Stdout, "");
}

TEST_P(ModesOnWrittenImages, WhatIsThereIsKeptUnlessForced) {
  // The folder exists beforehand as well as the file, so this also shows that extraction goes on
  // into an existing folder and refuses just the file in its way.
  fs::create_directories(Dir.File("out/a"));
  isotest::WriteFile(Dir.File("out/a/almost.bin"), "mine");
  const auto Kept = Isotree(Dir.Path(), {"-x", "out", "image.iso"});
  EXPECT_EQ(Kept.ExitCode, 3);
  EXPECT_NE(Kept.Stderr.find("/a/almost.bin: not extracted"), std::string::npos) << Kept.Stderr;
  EXPECT_EQ(ReadAll(Dir.File("out/a/almost.bin")), "mine");
  EXPECT_EQ(Kept.Stderr.find('\r'), std::string::npos) << "progress shows on a terminal only";
  EXPECT_EQ(ReadAll(Dir.File("out/one")), Pattern(1, 2)) << "the rest was written";
  const auto Forced = Isotree(Dir.Path(), {"--extract=out", "--force", "image.iso"});
  EXPECT_EQ(Forced.ExitCode, 0) << Forced.Stderr;
  // The second run meets the files of the first one too, so --force has to replace them all; the
  // folder "a" made by the test must end up with its recorded date as well.
  EXPECT_EQ(Describe(Dir.File("out")), Describe(Dir.File("tree")));
}

// -R and -J write Rock Ridge and Joliet names side by side. For genisoimage, -D leaves folders
// below the eighth level in place, where it would otherwise move them to a relocation folder that
// the tree does not have, and -input-charset makes it read the names as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Writers, ModesOnWrittenImages,
    testing::Values(
        Writer{"xorriso", kXorriso, {"-as", "mkisofs", "-quiet", "-R", "-J", "-V", "MODES"}},
        Writer{"genisoimage",
               kGenisoimage,
               {"-quiet", "-R", "-D", "-J", "-input-charset", "utf-8", "-V", "MODES"}}),
    [](const testing::TestParamInfo<Writer>& Info) { return std::string(Info.param.Name); });

#endif

}  // namespace

// The report goes through the command table as the listing modes do: text by
// default, one JSON object with --json, neither waiting for Enter.
TEST(InfoMode, DescribesTheDemoImageAsTextAndAsJson) {
  TempDir Dir;
  fs::copy_file(ISOTREE_DEMO_ISO, Dir.File("demo.iso"));
  const auto Text = Isotree(Dir.Path(), {"--info", "demo.iso"});
  EXPECT_EQ(Text.ExitCode, 0) << Text.Stderr;
  EXPECT_NE(Text.Stdout.find("layout"), std::string::npos);
  EXPECT_NE(Text.Stdout.find("primary"), std::string::npos);
  const auto Json = Isotree(Dir.Path(), {"--info", "--json", "demo.iso"});
  EXPECT_EQ(Json.ExitCode, 0) << Json.Stderr;
  // ASSERT ends the test here on empty output, since front() and back() of an empty string are
  // undefined.
  ASSERT_FALSE(Json.Stdout.empty());
  EXPECT_EQ(Json.Stdout.front(), '{');
  EXPECT_EQ(Json.Stdout.back(), '\n');
  EXPECT_NE(Json.Stdout.find("\"layout\""), std::string::npos);
}
