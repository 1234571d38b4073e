// Extraction into a real folder from a file system in memory: hostile names
// each try one way out of the folder, and the rules on what is there
// already, names met twice, failures halfway and what is set on the files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/OutputTree.h"
#include "support/RunProgram.h"
#include "unit/views/FakeFileSystem.h"
#include "views/Extract.h"
#include "views/Text.h"

namespace {

namespace fs = std::filesystem;
using isotest::FakeFileSystem;
using isotest::FakeNode;
using isotest::ProblemList;
using isotest::Stamp;
using isotest::TempDir;
using isotree::TKind;

// Everything under Root, sorted: folders end in '/', links in '@', files
// show their content after '='.
std::vector<std::string> Contents(const fs::path& Root) {
  std::vector<std::string> Result;
  // A missing folder gives the same empty list as an empty one, so a caller that must know that
  // the folder was made has to check its parent's listing, as NothingLandsOutsideTheFolder does.
  if (!fs::exists(Root)) return Result;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    std::string Name = It->path().lexically_relative(Root).generic_string();
    // Links are asked about first because is_directory() follows them: a link to a folder would
    // otherwise be listed as "name/". The iterator does not step into linked folders by default,
    // so what lies behind a link is not listed under Root.
    if (It->is_symlink()) {
      Name += "@" + fs::read_symlink(It->path()).string();
    } else if (It->is_directory()) {
      Name += "/";
    } else {
      std::ifstream In(It->path(), std::ios::binary);
      std::stringstream Data;
      Data << In.rdbuf();
      Name += "=" + Data.str();
    }
    Result.push_back(Name);
  }
  // The iterator promises no order, so expected lists must be written in plain byte order:
  // "COM10=ok" before "Console/", "d/f10" before "d/f2".
  std::sort(Result.begin(), Result.end());
  return Result;
}

// What a run leaves besides the files. When Extract throws there is no Outcome, and a test can
// look only at the folder.
struct Outcome {
  ProblemList Problems;
  isotree::TExtractCounts Counts;
};

// Runs one whole extraction: the walk hands each node to the extractor in the order of Nodes,
// Finish ends the run, and Counts is read after that. Dir need not exist beforehand. The default
// for Writers is taken from a fresh TExtractOptions, so tests that do not name a number run with
// the extractor's own setting.
Outcome Extract(std::vector<FakeNode> Nodes, const std::string& Dir, bool Replace = false,
                bool WindowsNames = false, unsigned Writers = isotree::TExtractOptions().Writers) {
  // The file system, the problem list and the output tree are all declared before the extractor
  // that works on them, so they are destroyed after it, also when the walk throws.
  FakeFileSystem Fs(std::move(Nodes));
  Outcome R;
  auto Tree = isotree::TOutputTree::Open(Dir);
  isotree::TExtractOptions Options;
  Options.Replace = Replace;
  Options.WindowsNames = WindowsNames;
  Options.Writers = Writers;
  isotree::TExtractor Extractor(Fs, *Tree, R.Problems, Options);
  Fs.Walk(Extractor);
  Extractor.Finish();
  R.Counts = Extractor.Counts();
  return R;
}

// Gives a node a name that differs from the last part of its path. The path stays harmless, so a
// case tests what the extractor makes of the name alone.
FakeNode Named(FakeNode Node, std::string Name) {
  Node.Name = std::move(Name);
  return Node;
}

// The target is kept as given, whether it is relative, absolute or leads out of the folder.
FakeNode Link(std::string Path, std::string Target) {
  FakeNode N;
  N.Path = std::move(Path);
  N.Kind = TKind::Symlink;
  N.Link = std::move(Target);
  return N;
}

// One attempt to get out of the folder and everything it may leave behind.
struct HostileCase {
  const char* Name;
  // Handed out in this order, which matters where a link has to be in place before the entry that
  // would go through it.
  std::vector<FakeNode> Nodes;
  // Turns on the Windows name rules on whatever system the test runs, so those cases are checked
  // on POSIX too.
  bool WindowsNames;
  std::vector<std::string> Written;  // under the output folder
  // In the order reported. The length is also the expected Skipped count, so an entry dropped
  // because its folder was refused must add neither a code nor a count.
  std::vector<std::string> Codes;
};
// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const HostileCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class HostileName : public testing::TestWithParam<HostileCase> {};

// The output folder sits in a folder with a sibling "outside"; whatever the
// names hold, nothing may appear anywhere but in "out".
TEST_P(HostileName, NothingLandsOutsideTheFolder) {
  const HostileCase& C = GetParam();
#ifdef _WIN32
  // Windows gets no links, and takes no backslash in a name whatever the rules asked for.
  const bool PosixOnly = std::any_of(C.Nodes.begin(), C.Nodes.end(), [](const FakeNode& N) {
    return N.Kind == TKind::Symlink || (N.Name && N.Name->find('\\') != std::string::npos);
  });
  // Backslash cases with WindowsNames set still run here, since they expect a refusal on every
  // system.
  if (PosixOnly && !C.WindowsNames) GTEST_SKIP() << "a case for POSIX systems";
#endif
  TempDir Top;
  // Only "outside" is made here; "out" has to come from the run itself, even if every entry is
  // refused.
  fs::create_directories(Top.File("outside"));
  const Outcome R = Extract(C.Nodes, Top.File("out"), false, C.WindowsNames);
  EXPECT_EQ(Contents(Top.File("outside")), std::vector<std::string>{});
  // The two extra entries are the folders "out" and "outside" themselves. If all is refused, "out"
  // lists 0 entries and the top lists 2; a file dropped next to them would make it 3.
  EXPECT_EQ(Contents(Top.Path()).size(), Contents(Top.File("out")).size() + 2)
      << "only out/ and outside/ at the top";
  EXPECT_EQ(Contents(Top.File("out")), C.Written);
  EXPECT_EQ(R.Problems.Codes, C.Codes);
  EXPECT_EQ(R.Counts.Skipped, C.Codes.size());
}

// One code serves for every refused name, whichever rule refused it.
const char* kRefused = "extract.name.refused";

// The same backslash name appears twice: an ordinary file name under POSIX rules, refused under
// Windows rules. NulCutsTheName passes the length 11 because a plain literal would end at the NUL
// and leave the harmless "ok". Where a folder is refused, as in DotDotFolderWithChild and
// LinkThenFolderOfItsName, its child is dropped without a code of its own. CommonNamesOnWindows
// guards the other side: names that merely resemble devices must pass. Case names become test
// names, so they hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Extract, HostileName,
    testing::Values(
        HostileCase{"DotDot", {Named(FakeNode::File("/x", "evil"), "..")}, false, {}, {kRefused}},
        HostileCase{"Dot", {Named(FakeNode::Dir("/x"), ".")}, false, {}, {kRefused}},
        HostileCase{"Empty", {Named(FakeNode::File("/x", "evil"), "")}, false, {}, {kRefused}},
        HostileCase{"SlashesUp",
                    {Named(FakeNode::File("/x", "evil"), "../../outside/x")},
                    false,
                    {},
                    {kRefused}},
        HostileCase{
            "AbsoluteName", {Named(FakeNode::File("/x", "evil"), "/tmp/x")}, false, {}, {kRefused}},
        HostileCase{"DotDotFolderWithChild",
                    {Named(FakeNode::Dir("/x"), ".."), FakeNode::File("/x/y", "evil")},
                    false,
                    {},
                    {kRefused}},
        HostileCase{"NulCutsTheName",
                    {Named(FakeNode::File("/x", "evil"), std::string("ok\0/../../x", 11))},
                    false,
                    {},
                    {kRefused}},
        HostileCase{"TerminalEscape",
                    {Named(FakeNode::File("/x", "evil"), "\x1b]0;owned\x07")},
                    false,
                    {},
                    {kRefused}},
        HostileCase{"BackslashesAreOneNameOnPosix",
                    {Named(FakeNode::File("/x", "data"), "..\\..\\x")},
                    false,
                    {"..\\..\\x=data"},
                    {}},
        HostileCase{"BackslashesOnWindows",
                    {Named(FakeNode::File("/x", "evil"), "..\\..\\x")},
                    true,
                    {},
                    {kRefused}},
        HostileCase{
            "DriveLetter", {Named(FakeNode::File("/x", "evil"), "C:x")}, true, {}, {kRefused}},
        HostileCase{
            "DeviceName", {Named(FakeNode::File("/x", "evil"), "NUL")}, true, {}, {kRefused}},
        HostileCase{"DeviceNameWithExtension",
                    {Named(FakeNode::File("/x", "evil"), "com1.txt")},
                    true,
                    {},
                    {kRefused}},
        HostileCase{"DeviceNameWithBlank",
                    {Named(FakeNode::File("/x", "evil"), "Con .log")},
                    true,
                    {},
                    {kRefused}},
        HostileCase{
            "TrailingDot", {Named(FakeNode::File("/x", "evil"), "x.")}, true, {}, {kRefused}},
        HostileCase{"LinkThenFolderOfItsName",
                    {Link("/l", "../outside"), FakeNode::Dir("/l"), FakeNode::File("/l/x", "evil")},
                    false,
                    {"l@../outside"},
                    {"extract.folder.twice"}},
        HostileCase{"LinkThenFileOfItsName",
                    {Link("/l", "../outside/x"), FakeNode::File("/l", "evil")},
                    false,
                    {"l@../outside/x"},
                    {"extract.name.twice"}},
        HostileCase{"AbsoluteLinkIsWrittenNotFollowed",
                    {Link("/l", "/etc/passwd")},
                    false,
                    {"l@/etc/passwd"},
                    {}},
        HostileCase{"DeviceEntry",
                    {[] {
                      // An ordinary file in all but its kind, so the kind alone must get it left
                      // out.
                      FakeNode N = FakeNode::File("/dev", "");
                      N.Kind = TKind::Other;
                      return N;
                    }()},
                    false,
                    {},
                    {"extract.kind.other"}},
        HostileCase{"CommonNamesOnWindows",
                    {FakeNode::Dir("/Console"), FakeNode::File("/Console/nul_.txt", "ok"),
                     FakeNode::File("/COM10", "ok")},
                    true,
                    {"COM10=ok", "Console/", "Console/nul_.txt=ok"},
                    {}}),
    [](const testing::TestParamInfo<HostileCase>& Info) { return std::string(Info.param.Name); });

#ifndef _WIN32
TEST(Extract, AFolderLinkAlreadyThereIsNotFollowed) {
  TempDir Top;
  fs::create_directories(Top.File("outside"));
  fs::create_directories(Top.File("out"));
  // The target is resolved from the folder holding the link, so out/d leads to the sibling
  // "outside".
  fs::create_directory_symlink("../outside", Top.File("out/d"));
  const std::vector<FakeNode> Tree = {FakeNode::Dir("/d"), FakeNode::File("/d/f", "data")};
  const Outcome Kept = Extract(Tree, Top.File("out"));
  // One code for two entries: the folder is reported, and the file under it is dropped silently
  // instead of being written through the link.
  EXPECT_EQ(Kept.Problems.Codes, std::vector<std::string>{"extract.exists"});
  EXPECT_EQ(Contents(Top.File("outside")), std::vector<std::string>{});
  // --force replaces the link itself with a folder.
  const Outcome Replaced = Extract(Tree, Top.File("out"), true);
  // Replacing the link must leave its target alone, hence the second look into "outside".
  EXPECT_EQ(Replaced.Problems.Codes, std::vector<std::string>{});
  EXPECT_EQ(Contents(Top.File("outside")), std::vector<std::string>{});
  EXPECT_EQ(Contents(Top.File("out")), (std::vector<std::string>{"d/", "d/f=data"}));
}

#endif

TEST(Extract, WhatIsThereStaysUnlessForced) {
  TempDir Top;
  fs::create_directories(Top.File("out/d"));
  isotest::WriteFile(Top.File("out/d/f"), "old");
  isotest::WriteFile(Top.File("out/keep"), "mine");
  const std::vector<FakeNode> Tree = {FakeNode::Dir("/d"), FakeNode::File("/d/f", "new"),
                                      FakeNode::File("/d/g", "added")};
  // The real folder "d" is used as it stands and is no problem; only the file "d/f" is in the way,
  // and "d/g" is still added next to it.
  const Outcome Kept = Extract(Tree, Top.File("out"));
  EXPECT_EQ(Kept.Problems.Codes, std::vector<std::string>{"extract.exists"});
  EXPECT_EQ(Kept.Counts.Skipped, 1u);
  EXPECT_EQ(Contents(Top.File("out")),
            (std::vector<std::string>{"d/", "d/f=old", "d/g=added", "keep=mine"}));
  // Forcing replaces only what the tree names: "d/f" and the "d/g" of the first run are written
  // again, while "keep" is not in the tree and stays.
  const Outcome Forced = Extract(Tree, Top.File("out"), true);
  EXPECT_EQ(Forced.Problems.Codes, std::vector<std::string>{});
  EXPECT_EQ(Contents(Top.File("out")),
            (std::vector<std::string>{"d/", "d/f=new", "d/g=added", "keep=mine"}));
}

TEST(Extract, NamesMetTwiceAreReportedAndTheRestWritten) {
  TempDir Top;
  const Outcome R = Extract({FakeNode::File("/a", "first"), FakeNode::File("/a", "second"),
                             FakeNode::Dir("/d"), FakeNode::File("/d/x", "1"), FakeNode::Dir("/d"),
                             FakeNode::File("/d/y", "2"), FakeNode::File("/z", "last")},
                            Top.File("out"));
  // The first entry of a name wins. The second "/d" is reported once, and "/d/y", which follows
  // it, is neither written nor reported, although "/d" exists by then.
  EXPECT_EQ(R.Problems.Codes,
            (std::vector<std::string>{"extract.name.twice", "extract.folder.twice"}));
  EXPECT_EQ(Contents(Top.File("out")),
            (std::vector<std::string>{"a=first", "d/", "d/x=1", "z=last"}));
  // Written are "a", "d/x" and "z". Skipped are the second "/a" and the second "/d"; "/d/y" is not
  // counted.
  EXPECT_EQ(R.Counts.Files, 3u);
  EXPECT_EQ(R.Counts.Skipped, 2u);
}

TEST(Extract, AFailedReadLeavesNoFileBehind) {
  TempDir Top;
  // 3 MiB of content with the failure set at 2 MiB, so that it falls inside the data and not at
  // its start.
  FakeNode Broken = FakeNode::File("/d/broken", std::string(3 << 20, 'x'));
  Broken.FailAfter = 2 << 20;
  EXPECT_THROW(
      Extract({FakeNode::Dir("/d"), FakeNode::File("/d/a", "fine"), Broken}, Top.File("out")),
      std::runtime_error);
  // The half-read file is gone under any name, while "d/a", which came before it, is there in
  // full.
  EXPECT_EQ(Contents(Top.File("out")), (std::vector<std::string>{"d/", "d/a=fine"}));
}

TEST(Extract, AShortFileIsWrittenAndReported) {
  TempDir Top;
  FakeNode Short = FakeNode::File("/s", "part");
  // The entry claims 10000 bytes, but its content has 4.
  Short.Size = 10000;
  const Outcome R = Extract({Short}, Top.File("out"));
  // Two reports for one file, in this order: the reader's own, then the extractor's. The 4 bytes
  // that could be read are kept.
  EXPECT_EQ(R.Problems.Codes, (std::vector<std::string>{"fake.data.short", "extract.data.short"}));
  EXPECT_EQ(Contents(Top.File("out")), std::vector<std::string>{"s=part"});
}

#ifndef _WIN32
TEST(Extract, AnUnwritableFolderStopsTheRun) {
  // Permission bits do not hold root back, so the expected exception would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  TempDir Top;
  fs::create_directories(Top.File("out"));
  // The folder can be opened and listed, but nothing can be created in it. Unlike a bad name,
  // which costs one entry, this must end the run.
  fs::permissions(Top.File("out"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(Extract({FakeNode::File("/f", "x")}, Top.File("out")), isotree::EInOutError);
  // Gives the owner write access back, without which nothing inside could be removed.
  fs::permissions(Top.File("out"), fs::perms::owner_all);
}

// Both cases share one test body, so the number of writers must not show in codes, counts,
// contents or times.
struct WritersCase {
  const char* Name;
  unsigned Writers;
};
void PrintTo(const WritersCase& C, std::ostream* Out) {
  *Out << C.Name;
}
class ExtractWriters : public testing::TestWithParam<WritersCase> {};

// Small files go to writer threads: what they find must still be reported
// in the order of the entries, and a folder's time set only after the last
// file in it was named (naming a file changes its folder's time).
TEST_P(ExtractWriters, ReportsInTurnAndFolderTimesLast) {
  TempDir Top;
  FakeNode D = FakeNode::Dir("/d");
  // Each folder gets a different time, so a time set on the wrong folder would be noticed.
  D.Times.Modify = Stamp(2001, 2, 3, 4, 5, 6);
  FakeNode Sub = FakeNode::Dir("/d/sub");
  Sub.Times.Modify = Stamp(2002, 3, 4, 5, 6, 7);
  FakeNode E = FakeNode::Dir("/e");
  E.Times.Modify = Stamp(2003, 4, 5, 6, 7, 8);
  FakeNode Short = FakeNode::File("/d/short", "part");
  Short.Size = 10000;
  // The big file comes first and the many small ones follow, so both sizes meet in one folder.
  std::vector<FakeNode> Nodes = {D, FakeNode::File("/d/big", std::string(3 << 20, 'b'))};
  std::vector<std::string> Expected = {"d/", "d/big=" + std::string(3 << 20, 'b')};
  constexpr int kSmallFiles = 300;
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string Name = "f" + std::to_string(i);
    Nodes.push_back(FakeNode::File("/d/" + Name, "data " + Name));
    // Built alongside the nodes in the notation of Contents; the final sort puts both lists in the
    // same order.
    Expected.push_back("d/" + Name + "=data " + Name);
  }
  // The second "/d/f0" comes long after the first and directly after the short file, so its code
  // must be last. It is missing from Expected because "d/f0" has to keep its first content.
  Nodes.insert(Nodes.end(),
               {Short, FakeNode::File("/d/f0", "again"), Sub, FakeNode::File("/d/sub/g", "g"), E,
                FakeNode::File("/e/h", "h"), FakeNode::File("/z", "last")});
  Expected.insert(Expected.end(), {"d/short=part", "d/sub/", "d/sub/g=g", "e/", "e/h=h", "z=last"});
  std::sort(Expected.begin(), Expected.end());

  const Outcome R = Extract(Nodes, Top.File("out"), false, false, GetParam().Writers);
  EXPECT_EQ(R.Problems.Codes, (std::vector<std::string>{"fake.data.short", "extract.data.short",
                                                        "extract.name.twice"}));
  EXPECT_EQ(Contents(Top.File("out")), Expected);
  // The 5 besides the small files are "big", "short", "sub/g", "e/h" and "z". The short file
  // counts twice over: as a file, because it was written, and as skipped, together with the second
  // "/d/f0".
  EXPECT_EQ(R.Counts.Files, kSmallFiles + 5u);
  EXPECT_EQ(R.Counts.Skipped, 2u);
  // "/d" is the hardest of the three: after its own entry come over 300 files and a subfolder,
  // each of which changes its time when created.
  for (const FakeNode* Folder : {&D, &Sub, &E}) {
    struct stat Info {};
    ASSERT_EQ(::lstat(Top.File("out" + Folder->Path).c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mtime, isotree::ToUnixTime(*Folder->Times.Modify)->Seconds) << Folder->Path;
  }
}

// With 0 and with 2 writers the same results are expected.
INSTANTIATE_TEST_SUITE_P(Extract, ExtractWriters,
                         testing::Values(WritersCase{"InTurn", 0}, WritersCase{"TwoWriters", 2}),
                         [](const testing::TestParamInfo<WritersCase>& Info) {
                           return std::string(Info.param.Name);
                         });

TEST(Extract, TimesModesAndHolesAreSet) {
  TempDir Top;
  FakeNode Dir = FakeNode::Dir("/d");
  Dir.Times.Modify = Stamp(2001, 2, 3, 4, 5, 6, 120);
  // Octal as in st_mode: 040000 marks a directory, 0750 are its permissions.
  Dir.Posix = isotree::TPosix{040750, 0, 0, 2, {}, {}};
  FakeNode Script = FakeNode::File("/d/run.sh", "#!/bin/sh\n");
  Script.Times.Modify = Stamp(2024, 1, 2, 3, 4, 5, -60);
  // 0100000 marks a regular file, 04000 is set-user-ID and 0755 the permissions; only the last
  // part may reach the disk.
  Script.Posix = isotree::TPosix{0104755, 0, 0, 1, {}, {}};
  // 5 MiB of zeros between two other bytes. The zeros may become a hole, but the last byte is
  // data, so the file has to reach its full length.
  std::string Sparse(5 << 20, '\0');
  Sparse.back() = 'e';
  Sparse.front() = 's';
  FakeNode Holes = FakeNode::File("/d/holes", Sparse);
  FakeNode Plain = FakeNode::File("/plain", "p");
  const Outcome R =
      Extract({Dir, Script, Holes, Plain, FakeNode::File("/empty", ""), FakeNode::Dir("/nothing")},
              Top.File("out"));
  EXPECT_EQ(R.Problems.Codes, std::vector<std::string>{});
  struct stat Info {};
  ASSERT_EQ(::lstat(Top.File("out/d").c_str(), &Info), 0);
  // Two files were created in this folder after its entry was met, so its time holds only if it
  // was set after them.
  EXPECT_EQ(Info.st_mtime, isotree::ToUnixTime(*Dir.Times.Modify)->Seconds);
  // The mask 07777 keeps the set-ID and sticky bits in the comparison, so one that slipped through
  // would fail the test.
  EXPECT_EQ(Info.st_mode & 07777, 0750u);
  ASSERT_EQ(::lstat(Top.File("out/d/run.sh").c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mtime, isotree::ToUnixTime(*Script.Times.Modify)->Seconds);
  EXPECT_EQ(Info.st_mode & 07777, 0755u) << "set-user-ID is not carried over";
  ASSERT_EQ(::lstat(Top.File("out/d/holes").c_str(), &Info), 0);
  EXPECT_EQ(static_cast<size_t>(Info.st_size), Sparse.size());
  std::ifstream In(Top.File("out/d/holes"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string Back((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 5 MiB.
  EXPECT_TRUE(Back == Sparse);
  ASSERT_EQ(::lstat(Top.File("out/plain").c_str(), &Info), 0);
  // umask can be read only by setting it, so it is put back at once.
  const mode_t Mask = ::umask(0);
  ::umask(Mask);
  // An entry without POSIX data gets the usual mode for new files: with a mask of 022 that is
  // 0644.
  EXPECT_EQ(Info.st_mode & 0777, 0666u & ~Mask);
  // "d", "d/run.sh", "d/holes", "plain", "empty" and "nothing": an empty file and an empty folder
  // are created too.
  EXPECT_EQ(Contents(Top.File("out")).size(), 6u);
  EXPECT_EQ(R.Counts.Files, 4u);
  EXPECT_EQ(R.Counts.Folders, 2u);
  // The 11 are the 10 bytes of the script and the 1 of "plain". Holes count at full length, as if
  // they had been written.
  EXPECT_EQ(R.Counts.Bytes, Sparse.size() + 11);
}
#endif

}  // namespace

namespace {

// Names beyond ASCII arrive as they are, and a path far longer than the 260
// characters of Windows' old limit is written too.
TEST(Extract, LongPathsAndNamesBeyondAscii) {
  TempDir Top;
  std::vector<FakeNode> Nodes;
  std::string Path;
  std::string Relative;
  for (int Level = 0; Level < 8; ++Level) {
    // Each name has 48 characters, well within the usual limit of 255 for one name; only the whole
    // path is long. Eight levels with their slashes come to 392 characters.
    const std::string Name = "folder " + std::to_string(Level) + std::string(40, 'x');
    Path += "/" + Name;
    // Kept without a leading '/', because joining a path that starts at the root with operator/
    // would drop the output folder in front of it.
    Relative += (Level == 0 ? "" : "/") + Name;
    Nodes.push_back(FakeNode::Dir(Path));
  }
  // UTF-8 written as escapes, so the encoding of the source does not matter. The letters c and d
  // are escaped too: as hex digits they would otherwise be taken into the escape before them.
  const std::string Unicode =
      "\xc3\x9cn\xc3\xaf\x63\xc3\xb6\x64\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87.txt";
  Nodes.push_back(FakeNode::File(Path + "/" + Unicode, "deep"));
  // The same name at the top, so that trouble with the characters can be told from trouble with
  // the length.
  Nodes.push_back(FakeNode::File("/" + Unicode, "top"));
  const Outcome R = Extract(Nodes, Top.File("out"));
  EXPECT_EQ(R.Problems.Codes, std::vector<std::string>{});
  EXPECT_EQ(R.Counts.Files, 2u);
  // Makes sure that the path really is beyond the old limit; otherwise the test would prove
  // nothing about it.
  ASSERT_GT(Top.File("out").size() + Relative.size(), 260u);
  // u8path converts from UTF-8; on Windows a plain path made from these bytes would be read in the
  // system's code page.
  std::ifstream TopFile(fs::path(Top.File("out")) / fs::u8path(Unicode), std::ios::binary);
  std::stringstream TopData;
  TopData << TopFile.rdbuf();
  EXPECT_EQ(TopData.str(), "top");
#ifdef _WIN32
  // The \\?\ form takes no '/' for a separator.
  const fs::path Deep = fs::path(
      L"\\\\?\\" + (fs::absolute(Top.File("out")) / fs::u8path(Relative) / fs::u8path(Unicode))
                       .make_preferred()
                       .wstring());
#else
  const fs::path Deep = fs::path(Top.File("out")) / fs::u8path(Relative) / fs::u8path(Unicode);
#endif
  std::ifstream In(Deep, std::ios::binary);
  std::stringstream Data;
  Data << In.rdbuf();
  EXPECT_EQ(Data.str(), "deep");
}

}  // namespace
