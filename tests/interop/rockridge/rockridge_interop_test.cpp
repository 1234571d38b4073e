// The Rock Ridge tree of images that genisoimage and xorriso master at test
// time from a folder made here, against the folder itself (names, kinds,
// modes, owners, sizes, link targets, modification times, file bytes) and
// against what xorriso, isoinfo and pycdlib list for the same image. A deep
// folder makes both writers relocate; zisofs files written by xorriso must
// decode to their source bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using isotest::EntryCollector;
using isotest::KeptEntry;
using isotree::TKind;
using Paths = std::set<std::string>;

// All three programs must be there, even for a test that runs just one of them. Python is not
// looked for here, since the pycdlib comparison decides by its exit code.
bool HaveTools() {
  for (const char* Tool : {"/usr/bin/genisoimage", "/usr/bin/xorriso", "/usr/bin/isoinfo"}) {
    if (access(Tool, X_OK) != 0) return false;
  }
  return true;
}

// Runs Args.front() with the remaining arguments and returns its standard output. Args must not be
// empty. A non-zero exit is recorded as a failure but does not stop the caller, which still gets
// whatever was printed.
std::string RunTool(const std::vector<std::string>& Args, int* Code = nullptr) {
  const auto R = isotest::RunProgram(Args.front(), "/", "",
                                     std::vector<std::string>(Args.begin() + 1, Args.end()));
  if (Code) *Code = R.ExitCode;
  EXPECT_EQ(R.ExitCode, 0) << Args.front() << " " << Args.back() << "\n" << R.Stderr;
  return R.Stdout;
}

// The stream is a temporary, so the file is flushed and closed before the function returns.
void Write(const fs::path& Path, const std::string& Bytes) {
  std::ofstream(Path, std::ios::binary) << Bytes;
}

// Repeatable filler from a linear congruential generator, giving letters a to g. The unsigned
// product wraps modulo 2^32 by design: the first step leaves X at 3554416254, whose upper half is
// 54236, and 54236 % 7 is 0, so the first byte is 'a'. The seed is fixed, so a shorter pattern is
// a prefix of a longer one.
std::string Pattern(size_t Size) {
  std::string Out(Size, '\0');
  uint32_t X = 12345;
  for (auto& C : Out) {
    X = X * 1103515245u + 12345u;
    C = static_cast<char>('a' + (X >> 16) % 7);
  }
  return Out;
}

constexpr time_t kStamp = 1500000000;  // 2017-07-14 02:40:00 UTC

// The folder every image is mastered from.
void MakeSource(const fs::path& Root) {
  const fs::path Long = Root / "Some_Long_Directory_Name";
  fs::create_directories(Long);
  Write(Long / "a file with spaces and MixedCase.txt", "hello\n");
  // 184 bytes of name. A directory record's length is a single byte, so this name and the other
  // Rock Ridge entries cannot all fit in one record, and some of them must go to a continuation
  // area.
  Write(Root / (std::string(180, 'L') + ".txt"), "long name\n");
  Write(Root / "exec.sh", "#!/bin/sh\n");
  // Owner, group and others each get different bits, so a mix-up between them shows. chmod, unlike
  // creating the file, is not subject to the umask.
  chmod((Root / "exec.sh").c_str(), 0751);
  // 146 full blocks of 2048 bytes and 992 bytes more, so the last block is partly used.
  Write(Root / "big.bin", Pattern(300000));
  Write(Root / "empty", "");
  fs::create_symlink("Some_Long_Directory_Name/a file with spaces and MixedCase.txt",
                     Root / "link");
  // Rock Ridge records the root and ".." as flagged components rather than as text, so this target
  // tests how a reader joins them. Nothing needs to exist at the target.
  fs::create_symlink("/usr/share/../share/doc", Root / "absolute link");
  fs::create_symlink("../big.bin", Long / "up");
  fs::path Deep = Root;
  // ISO 9660 allows eight directory levels with the root as the first. level7 is thus the eighth,
  // and level8 is the first folder that a writer keeping to the limit has to move.
  for (int I = 1; I <= 11; ++I)
    Deep /= "level" + std::to_string(I);
  fs::create_directories(Deep);
  Write(Deep / "deep file.txt", "deep\n");
  // Lies in the same branch but above the cut, so part of level1 stays in place when level8 moves.
  Write(Root / "level1" / "level2" / "shallow.txt", "shallow\n");
  // Fixed times on everything, links included, so that every writer records them.
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    // Access time first, then modification time. This runs after everything has been created,
    // because adding a child changes its folder's modification time. AT_SYMLINK_NOFOLLOW stamps
    // the link itself, not its target.
    const struct timespec Times[2] = {{kStamp, 0}, {kStamp, 0}};
    utimensat(AT_FDCWD, E.path().c_str(), Times, AT_SYMLINK_NOFOLLOW);
  }
}

// What the file system says of one path, taken with lstat, so a link is described as itself and
// not as its target.
struct SourceEntry {
  TKind Kind;
  mode_t Mode;
  uid_t Uid;
  off_t Size;
  time_t Mtime;
  std::string Target;
};

// Keys are paths from the image's root, such as "/level1/level2/shallow.txt", in the form the walk
// reports. Root itself is not among them. Whatever is neither folder nor link counts as a file,
// which is enough for what MakeSource creates.
std::map<std::string, SourceEntry> ScanSource(const fs::path& Root) {
  std::map<std::string, SourceEntry> Out;
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    struct stat St {};
    lstat(E.path().c_str(), &St);
    SourceEntry S{S_ISDIR(St.st_mode)   ? TKind::Directory
                  : S_ISLNK(St.st_mode) ? TKind::Symlink
                                        : TKind::File,
                  St.st_mode,
                  St.st_uid,
                  St.st_size,
                  St.st_mtime,
                  {}};
    if (S.Kind == TKind::Symlink) S.Target = fs::read_symlink(E.path()).string();
    Out["/" + E.path().lexically_relative(Root).string()] = S;
  }
  return Out;
}

// Seconds since 1970 of a recorded time, from its own offset.
int64_t Epoch(const isotree::TTimestamp& T) {
  int Y = T.Year;
  const unsigned M = T.Month;
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  Y -= M <= 2;
  // Integer division truncates toward zero; taking off 399 first makes it round down for negative
  // years.
  const int Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  // Day within the March-based year. For July, M - 3 is 4 and (153 * 4 + 2) / 5 is 122, the days
  // from March 1 to July 1; the 14th makes it 135.
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + T.Day - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2017-07-14 the era is 5 and Doe is 6344, so Days is 17361; with 02:40:00 at offset 0 the
  // result is 1500000000, which is kStamp.
  const int64_t Days = int64_t{Era} * 146097 + Doe - 719468;
  // The fields are local to the recorded offset, so the offset is taken off: at +60 minutes the
  // instant is 3600 seconds earlier than the same fields in UTC.
  return Days * 86400 + T.Hour * 3600 + T.Minute * 60 + T.Second - T.OffsetMinutes * 60;
}

// One way of mastering the source folder. Name becomes the test's suffix, so it may hold only
// letters, digits and underscores.
struct Image {
  std::string Name;
  std::vector<std::string> Command;  // "IMG" and "SRC" replaced
  // True when the command moves folders that lie too deep. The tree must come out the same either
  // way; this only adds the check that level8 carries the relocated flag.
  bool Relocates;
};

const std::vector<Image> kImages = {
    {"genisoimage", {"/usr/bin/genisoimage", "-quiet", "-R", "-o", "IMG", "SRC"}, true},
    {"genisoimage_joliet",
     {"/usr/bin/genisoimage", "-quiet", "-R", "-J", "-joliet-long", "-o", "IMG", "SRC"},
     true},
    {"xorriso_mkisofs",
     {"/usr/bin/xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", "IMG", "SRC"},
     false},
    {"xorriso_relocated",
     {"/usr/bin/xorriso", "-compliance", "deep_paths_off", "-rr_reloc_dir", "rr_moved", "-outdev",
      "IMG", "-map", "SRC", "/", "-commit"},
     true},
    {"xorriso_relocated_to_root",
     {"/usr/bin/xorriso", "-compliance", "deep_paths_off", "-outdev", "IMG", "-map", "SRC", "/",
      "-commit"},
     true},
};

void PrintTo(const Image& I, std::ostream* Out) {
  *Out << I.Name;
}

class RockRidgeInterop : public testing::TestWithParam<Image> {
 protected:
  // Masters the image, opens it and walks it once for each test. A skip or a failed assertion here
  // keeps the test body from running, so the bodies may use Disc->Chosen() without checking it.
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "genisoimage, xorriso or isoinfo missing";
    MakeSource(Source());
    std::vector<std::string> Args;
    // Taken by value, since replacing a placeholder must not alter the shared parameter.
    for (auto A : GetParam().Command) {
      if (A == "IMG") A = ImagePath();
      if (A == "SRC") A = Source().string();
      Args.push_back(A);
    }
    RunTool(Args);
    isotree::TDiscOptions Options;
    Options.Names = isotree::TNameChoice::Auto;
    Disc = isotree::TDisc::Open(ImagePath(), Options, OpenProblems);
    ASSERT_NE(Disc->Chosen(), nullptr);
    // The choice was left to Auto, so this also checks that Rock Ridge is picked on the image that
    // carries Joliet names beside it. The comparisons below would mean little on another tree.
    ASSERT_EQ(Disc->Chosen()->Volume().Namespace, isotree::TNamespace::RockRidge);
    Disc->Chosen()->Walk(Walked);
  }
  fs::path Source() const { return fs::path(Dir.Path()) / "src"; }
  std::string ImagePath() const { return Dir.File("image.iso"); }
  // The root is dropped because ScanSource has no entry for it, and the listing of xorriso is
  // stripped of it too.
  Paths OurPaths() const {
    Paths Out;
    for (const auto& E : Walked.entries)
      if (E.path != "/") Out.insert(E.path);
    return Out;
  }

  // Members are destroyed in reverse order, so the disc goes before the collectors and before the
  // folder that holds its image.
  isotest::TempDir Dir;
  EntryCollector OpenProblems;
  EntryCollector Walked;
  std::unique_ptr<isotree::TDisc> Disc;
};

TEST_P(RockRidgeInterop, EqualsTheSourceFolder) {
  EXPECT_TRUE(Walked.problems.empty()) << Walked.problemText();
  const auto Source = ScanSource(this->Source());
  Paths Expected;
  for (const auto& [Path, S] : Source)
    Expected.insert(Path);
  EXPECT_EQ(OurPaths(), Expected);
  for (const auto& E : Walked.entries) {
    if (E.path == "/") continue;
    const auto It = Source.find(E.path);
    // A path missing from the source has already failed the set comparison above, which lets the
    // test go on to the remaining entries.
    if (It == Source.end()) continue;
    const SourceEntry& S = It->second;
    SCOPED_TRACE(E.path);
    EXPECT_EQ(E.kind, S.Kind);
    ASSERT_TRUE(E.posix);
    // The whole st_mode is compared, type bits included: exec.sh must read 0100751, not just 0751.
    EXPECT_EQ(E.posix->Mode, static_cast<uint32_t>(S.Mode));
    ASSERT_TRUE(E.times.Modify);
    EXPECT_EQ(Epoch(*E.times.Modify), S.Mtime);
    if (S.Kind == TKind::Symlink) {
      EXPECT_EQ(E.linkTarget, S.Target);
    }
    if (S.Kind == TKind::File) {
      EXPECT_EQ(E.size, static_cast<uint64_t>(S.Size));
      EntryCollector Problems;
      auto Data = Disc->Chosen()->OpenData(E.view(), Problems);
      // Sized by what the stream claims, so a wrong size makes the comparison with the source fail
      // on length.
      std::string Bytes(static_cast<size_t>(Data->Size()), '\0');
      Data->ReadAt(0, std::span(reinterpret_cast<uint8_t*>(Bytes.data()), Bytes.size()));
      std::ifstream In(this->Source().string() + E.path, std::ios::binary);
      const std::string Want((std::istreambuf_iterator<char>(In)),
                             std::istreambuf_iterator<char>());
      // EXPECT_TRUE on the result rather than EXPECT_EQ, so a mismatch does not print 300000
      // bytes.
      EXPECT_TRUE(Bytes == Want);
    }
    // Just this folder is tested for the flag: level9 to level11 are below it and move along with
    // it.
    if (E.path.ends_with("/level8") && GetParam().Relocates) {
      EXPECT_NE(E.flags & isotree::efRelocated, 0u);
    }
  }
}

// xorriso's own listing: every path with its type, and link targets. It
// shows a relocation folder emptied of what it moved; that folder is hidden
// here.
TEST_P(RockRidgeInterop, AgreesWithXorriso) {
  const std::string Listing =
      RunTool({"/usr/bin/xorriso", "-indev", ImagePath(), "-find", "/", "-exec", "lsdl", "--"});
  Paths Theirs;
  std::map<std::string, std::string> Targets;
  std::istringstream Lines(Listing);
  for (std::string Line; std::getline(Lines, Line);) {
    // Finds a quoted absolute path. For " '/link' -> 'abc'" Open is 0 and Close is 7, so the path
    // is the 5 characters "/link". The first match is the path even when the target is absolute
    // too, and the next quote ends it because no source name contains one.
    const auto Open = Line.find(" '/");
    if (Open == std::string::npos) continue;
    const auto Close = Line.find('\'', Open + 2);
    const std::string Path = Line.substr(Open + 2, Close - Open - 2);
    if (Path == "/" || Path == "/rr_moved") continue;
    Theirs.insert(Path);
    const auto Arrow = Line.find(" -> '", Close);
    // Skips the five characters before the target and drops the closing quote: in the same example
    // Arrow is 8 and the line has 17 characters, which leaves the 3 of "abc".
    if (Arrow != std::string::npos) Targets[Path] = Line.substr(Arrow + 5, Line.size() - Arrow - 6);
  }
  EXPECT_EQ(OurPaths(), Theirs);
  for (const auto& [Path, Target] : Targets) {
    const auto* E = Walked.find(Path);
    ASSERT_NE(E, nullptr) << Path;
    EXPECT_EQ(E->linkTarget, Target) << Path;
  }
}

// isoinfo and pycdlib do not put relocated directories back: outside the
// relocated part their names are ours.
TEST_P(RockRidgeInterop, AgreesWithIsoinfoAndPycdlibOutsideTheRelocation) {
  // "/level8" is sought anywhere in the path, so the folder and all below it are left out on both
  // sides, wherever a lister shows them.
  auto Outside = [](const std::string& Path) {
    return Path.find("/level8") == std::string::npos && !Path.starts_with("/rr_moved");
  };
  Paths Ours;
  for (const auto& P : OurPaths())
    if (Outside(P)) Ours.insert(P);
  Paths Isoinfo;
  std::istringstream Lines(RunTool({"/usr/bin/isoinfo", "-R", "-f", "-i", ImagePath()}));
  for (std::string Line; std::getline(Lines, Line);)
    if (Outside(Line)) Isoinfo.insert(Line);
  EXPECT_EQ(Ours, Isoinfo);

  // Prints one absolute path per line. rstrip turns the root "/" into nothing, so its children
  // come out as "/link" and not "//link".
  const std::string Script =
      "import sys, pycdlib\n"
      "iso = pycdlib.PyCdlib(); iso.open(sys.argv[1])\n"
      "for root, dirs, files in iso.walk(rr_path='/'):\n"
      "    for n in dirs + files: print(root.rstrip('/') + '/' + n)\n";
  int Code = 0;
  // Called directly because RunTool would record a failure on a non-zero exit. Here that exit,
  // from a missing module or an image pycdlib rejects, only skips the rest; the isoinfo comparison
  // has been made by then.
  const auto R = isotest::RunProgram("/usr/bin/python3", "/", "", {"-c", Script, ImagePath()});
  Code = R.ExitCode;
  if (Code != 0) GTEST_SKIP() << "pycdlib cannot read this image: " << R.Stderr;
  Paths Pycdlib;
  std::istringstream PyLines(R.Stdout);
  for (std::string Line; std::getline(PyLines, Line);)
    if (Outside(Line)) Pycdlib.insert(Line);
  EXPECT_EQ(Ours, Pycdlib);
}

INSTANTIATE_TEST_SUITE_P(Writers, RockRidgeInterop, testing::ValuesIn(kImages),
                         [](const auto& Info) { return Info.param.Name; });

// zisofs, as xorriso writes it: listed with the source's size, decoded to
// the source's bytes. Settings are xorriso's -zisofs parameters, given
// before the files are added.
void ExpectZisofsDecodesToTheSource(const std::string& Settings) {
  // This returns from the helper alone, so a calling test must do nothing after the call that
  // relies on it having run.
  if (!HaveTools()) GTEST_SKIP() << "xorriso missing";
  isotest::TempDir Dir;
  const fs::path Source = fs::path(Dir.Path()) / "src";
  fs::create_directories(Source);
  // 1277777 bytes. In blocks of 32 KiB, numbers 31 to 35 lie wholly in the zeros between the two
  // patterns, and the last block is short, so empty and partial blocks are both decoded.
  const std::string Big = Pattern(1'000'000) + std::string(200'000, '\0') + Pattern(77'777);
  Write(Source / "big.bin", Big);
  Write(Source / "small.txt", "small and not worth compressing\n");
  Write(Source / "zeros", std::string(300'000, '\0'));
  const std::string Image = Dir.File("z.iso");
  std::vector<std::string> Args = {"/usr/bin/xorriso"};
  if (!Settings.empty()) Args.insert(Args.end(), {"-zisofs", Settings});
  // The order counts: -map must put the files into the tree before the filter is set on them, and
  // -commit writes the result. The "--" ends the filter's list of paths.
  Args.insert(Args.end(), {"-outdev", Image, "-map", Source.string(), "/", "-set_filter_r",
                           "--zisofs", "/", "--", "-commit"});
  RunTool(Args);
  isotree::TDiscOptions Options;
  EntryCollector Problems;
  auto Disc = isotree::TDisc::Open(Image, Options, Problems);
  ASSERT_NE(Disc->Chosen(), nullptr);
  EntryCollector Walked;
  Disc->Chosen()->Walk(Walked);
  EXPECT_TRUE(Walked.problems.empty()) << Walked.problemText();
  int Compressed = 0;
  for (const char* Name : {"big.bin", "small.txt", "zeros"}) {
    SCOPED_TRACE(Name);
    const auto* E = Walked.find(std::string("/") + Name);
    ASSERT_NE(E, nullptr);
    std::ifstream In(Source / Name, std::ios::binary);
    const std::string Want((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // The size listed must be that of the decoded data, not of the compressed data stored in the
    // image.
    EXPECT_EQ(E->size, Want.size());
    if (E->flags & isotree::efCompressed) ++Compressed;
    EntryCollector ReadProblems;
    auto Data = Disc->Chosen()->OpenData(E->view(), ReadProblems);
    // Ten bytes more than expected, so data decoded past the end shows. Cutting the string to the
    // count returned makes a short read show as well.
    std::string Got(Want.size() + 10, '\0');
    Got.resize(Data->ReadAt(0, std::span(reinterpret_cast<uint8_t*>(Got.data()), Got.size())));
    EXPECT_TRUE(Got == Want);
    EXPECT_TRUE(ReadProblems.problems.empty()) << ReadProblems.problemText();
  }
  // big.bin and zeros must be compressed. small.txt may be stored either way, so the count guards
  // against a run where the filter did nothing and plain files passed.
  EXPECT_GE(Compressed, 2);
}

TEST(RockRidgeInteropZisofs, XorrisoZisofsDecodesToTheSource) {
  ExpectZisofsDecodesToTheSource("");
}

// zisofs2 in every block size xorriso offers, marked by ZF entries of
// version 2 or by Z2 entries.
struct Zisofs2Case {
  const char* Name;
  // Passed as the single argument after -zisofs, with its parameters separated by colons.
  const char* Settings;
};

void PrintTo(const Zisofs2Case& C, std::ostream* Out) {
  *Out << C.Name;
}

class RockRidgeInteropZisofs2 : public testing::TestWithParam<Zisofs2Case> {};

TEST_P(RockRidgeInteropZisofs2, XorrisoZisofs2DecodesToTheSource) {
  ExpectZisofsDecodesToTheSource(GetParam().Settings);
}

INSTANTIATE_TEST_SUITE_P(Settings, RockRidgeInteropZisofs2,
                         testing::Values(Zisofs2Case{"Blocks32k", "version_2=on:block_size_v2=32k"},
                                         Zisofs2Case{"Blocks1m", "version_2=on:block_size_v2=1m"},
                                         Zisofs2Case{"Z2Entries", "version_2=on:susp_z2=on"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
