// UDF trees from other producers, compared entry for entry and byte for byte
// with what 7-Zip lists and extracts. Where 7-Zip cannot read a volume (a
// virtual or sparable partition), the producer's own settings are the check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stream/ByteSource.h"
#include "support/RunProgram.h"
#include "support/UdfBuilder.h"
#include "udf/UdfFileSystem.h"
#include "unit/udf/UdfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using isotree::TKind;
using isotree::udf::TMapKind;

const std::string kSevenZip = "/usr/bin/7zz";
const std::string kMkudffs = "/usr/sbin/mkudffs";
const std::string kGenisoimage = "/usr/bin/genisoimage";

// Missing tools skip the case, but not in CI, which installs them all.
#define REQUIRE_TOOL(Path)                                                             \
  if (!fs::exists(Path)) {                                                             \
    if (std::getenv("ISOTREE_REQUIRE_INTEROP")) FAIL() << Path << " is not installed"; \
    GTEST_SKIP() << Path << " is not installed";                                       \
  }

// Returns the file's bytes unchanged. A path that cannot be opened gives an empty string, just as
// an empty file does.
std::string Slurp(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// 7-Zip lists times in the zone it runs in, and names in the locale's coding.
isotest::ProgramResult RunTool(const std::string& Program, const std::vector<std::string>& Args) {
  // Set in the test process itself, replacing earlier values, and still in force after the call
  // returns.
  setenv("TZ", "UTC", 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  return isotest::RunProgram(Program, "/", "", Args);
}

// The facts of one listed path that are compared with ours. The defaults stand for lines the
// listing leaves out or empty.
struct PeerEntry {
  bool Folder = false;
  uint64_t Size = 0;
  std::string Modified;  // "YYYY-MM-DD hh:mm:ss" in UTC
};

// 7-Zip's technical listing of the UDF volume of Image, by path.
std::optional<std::map<std::string, PeerEntry>> SevenZipList(const std::string& Image) {
  // -tudf forces the UDF reader, which matters on bridge images that hold an ISO 9660 tree as
  // well. A non-zero exit gives nullopt, which callers can tell from the empty map of an empty
  // volume.
  auto Result = RunTool(kSevenZip, {"l", "-slt", "-tudf", Image});
  if (Result.ExitCode != 0) return std::nullopt;
  // The block before the dashes describes the image itself and has its own "Path = " line, so
  // parsing starts at the dashes. Without them find gives npos, and min turns that into an empty
  // text instead of an exception from substr.
  std::map<std::string, PeerEntry> Out;
  std::istringstream In(
      Result.Stdout.substr(std::min(Result.Stdout.find("----------"), Result.Stdout.size())));
  std::string Line, Path;
  PeerEntry Current;
  // Stores the entry gathered so far and clears the state for the next one. With no path yet, as
  // at the first call, nothing is stored.
  auto Flush = [&] {
    if (!Path.empty()) Out["/" + Path] = Current;
    Path.clear();
    Current = PeerEntry{};
  };
  while (std::getline(In, Line)) {
    // A path line opens a new entry, so it first closes the one before; the lines that follow fill
    // in Current.
    if (Line.rfind("Path = ", 0) == 0) {
      Flush();
      Path = Line.substr(7);
    } else if (Line == "Folder = +") {
      Current.Folder = true;
    } else if (Line.rfind("Size = ", 0) == 0 && Line.size() > 7) {
      Current.Size = std::stoull(Line.substr(7));
    } else if (Line.rfind("Modified = ", 0) == 0) {
      // Skips the 11 characters of the label and keeps the 19 up to the seconds, dropping any
      // fraction.
      Current.Modified = Line.substr(11, 19);
    }
  }
  // No further path line follows the last entry, so it has to be stored here.
  Flush();
  return Out;
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  // January and February count to the previous year, which puts a leap day at the end of the year.
  // 2000-03-01 then has era 5 and day 0 within it, and 5 * 146097 - 719468 is 11017 days.
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

// Renders a recorded time as 7-Zip prints it under TZ=UTC. It goes through seconds since 1970 so
// that the offset can carry over day and year: 2000-01-01 00:30 at +60 minutes becomes 1999-12-31
// 23:30:00.
std::string Utc(const isotree::TTimestamp& T) {
  int64_t Seconds = DaysFromCivil(T.Year, T.Month, T.Day) * 86400 + T.Hour * 3600 + T.Minute * 60 +
                    T.Second - int64_t{T.OffsetMinutes} * 60;
  int64_t Days = Seconds / 86400;
  int64_t Rest = Seconds % 86400;
  // Division truncates toward zero, so before 1970 the remainder is negative. For -1 second, Days
  // is 0 and Rest is -1; the correction gives day -1 and 86399, which is 1969-12-31 23:59:59.
  if (Rest < 0) {
    Rest += 86400;
    --Days;
  }
  // Civil from days.
  Days += 719468;
  const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Days - Era * 146097);
  // The subtractions undo the leap days, so that the division by 365 gives the year within the
  // era. For 2000-02-29 Doe is 146096, the era's last day: (146096 - 100 + 4 - 1) / 365 is 399,
  // where a plain division would give 400.
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  const unsigned D = Doy - (153 * Mp + 2) / 5 + 1;
  // Mp counts months from March, so 10 and 11 are January and February, and the line below gives
  // the year back to them. In the same example Mp is 11, D is 29, M is 2 and Y is 399 + 1600 + 1 =
  // 2000.
  const unsigned M = Mp < 10 ? Mp + 3 : Mp - 9;
  const int64_t Y = static_cast<int64_t>(Yoe) + Era * 400 + (M <= 2);
  char Text[64];
  std::snprintf(Text, sizeof Text, "%04lld-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<long long>(Y), M, D, static_cast<long long>(Rest / 3600),
                static_cast<long long>(Rest / 60 % 60), static_cast<long long>(Rest % 60));
  return Text;
}

// Keeps a reading alive together with what it reads from. Members are destroyed from the last up,
// so the file system goes before the source it was opened on.
struct OurRead {
  std::unique_ptr<isotree::TFileSource> Source;
  std::unique_ptr<isotree::TFileSystem> FileSystem;
  udftest::Collect Seen;
};

// Through a file, not memory: the reader's own windowed reads.
std::unique_ptr<OurRead> ReadOurs(const std::string& Image) {
  // Allocated before opening because OpenUdf is given references to its members; handing on the
  // pointer leaves their addresses unchanged.
  auto R = std::make_unique<OurRead>();
  R->Source = std::make_unique<isotree::TFileSource>(Image, isotree::TFileSource::TOpen::Existing);
  R->FileSystem = isotree::OpenUdf(*R->Source, R->Seen);
  R->Seen.FileSystem = R->FileSystem.get();
  // A volume that does not open leaves FileSystem null and the problem codes in Seen. Callers must
  // check the pointer before using it.
  if (R->FileSystem) R->FileSystem->Walk(R->Seen);
  return R;
}

// Our tree against 7-Zip's listing and extraction. The root is ours only.
void ExpectSameAsSevenZip(const std::string& Image, const isotest::TempDir& Scratch) {
  // Compares the listings first and extracts only when the paths agree. Scratch receives the
  // extracted files and must be a folder the test may write to.
  auto Peer = SevenZipList(Image);
  ASSERT_TRUE(Peer.has_value()) << "7-Zip cannot read " << Image;
  auto Ours = ReadOurs(Image);
  ASSERT_NE(Ours->FileSystem, nullptr);
  // The pointers lead into Ours->Seen.Entries, so Ours must stay alive and its entries unchanged
  // until the end.
  std::map<std::string, const udftest::Seen*> Mine;
  for (const auto& S : Ours->Seen.Entries)
    if (S.Path != "/") Mine[S.Path] = &S;
  std::vector<std::string> MinePaths, PeerPaths;
  for (const auto& [Path, S] : Mine)
    MinePaths.push_back(Path);
  for (const auto& [Path, P] : *Peer)
    PeerPaths.push_back(Path);
  // Both lists come from sorted maps, so equal sets of paths give equal vectors. This has to be
  // fatal: Peer->at below throws on a path that 7-Zip did not list.
  ASSERT_EQ(MinePaths, PeerPaths);
  const fs::path Out = fs::path(Scratch.Path()) / ("x-" + fs::path(Image).filename().string());
  // 7-Zip takes the output folder joined to -o, without a space. -y answers its questions, so it
  // cannot wait for input.
  auto Extracted = RunTool(kSevenZip, {"x", "-tudf", "-y", "-o" + Out.string(), Image});
  ASSERT_EQ(Extracted.ExitCode, 0) << Extracted.Stdout << Extracted.Stderr;
  for (const auto& [Path, S] : Mine) {
    const PeerEntry& P = Peer->at(Path);
    EXPECT_EQ(S->Kind == TKind::Directory, P.Folder) << Path;
    // A time that our reader does not report is passed over rather than counted as a difference.
    if (S->Times.Modify) {
      EXPECT_EQ(Utc(*S->Times.Modify), P.Modified) << Path;
    }
    if (S->Kind != TKind::File) continue;
    EXPECT_EQ(S->Size, P.Size) << Path;
    // The leading slash must go: joining a path with an absolute one discards the left side, so
    // the comparison would look outside the extraction folder.
    EXPECT_EQ(S->Data, Slurp(Out / Path.substr(1))) << Path;
  }
}

// genisoimage's UDF bridge over a tree with the sizes that matter.
TEST(Genisoimage, UdfBridgeAgreesWithSevenZip) {
  REQUIRE_TOOL(kGenisoimage);
  REQUIRE_TOOL(kSevenZip);
  isotest::TempDir Scratch;
  const fs::path Tree = fs::path(Scratch.Path()) / "tree";
  fs::create_directories(Tree / "sub/deeper");
  fs::create_directories(Tree / "empty dir");
  std::string Big(300000, '\0');
  // Repeats after 8192 bytes, yet blocks close to each other differ: four successive blocks of
  // 2048 bytes start with 0, 192, 128 and 64, so swapped neighbours show.
  for (size_t i = 0; i < Big.size(); ++i)
    Big[i] = static_cast<char>((i * 7919) >> 5);
  isotest::WriteFile((Tree / "big.bin").string(), Big);
  isotest::WriteFile((Tree / "zero").string(), "");
  // Exactly one block, between the file with no data at all and big.bin, whose last block is
  // partly filled.
  isotest::WriteFile((Tree / "block").string(), std::string(2048, 'b'));
  isotest::WriteFile((Tree / "sub/a long file name with spaces.txt").string(), "spaces\n");
  // The name is given as UTF-8 bytes, which is why genisoimage is told the input character set
  // below.
  isotest::WriteFile((Tree / "sub/deeper/caf\xC3\xA9.txt").string(), "latin-1 name\n");
  const std::string Image = Scratch.File("bridge.iso");
  auto Made = RunTool(kGenisoimage, {"-quiet", "-udf", "-input-charset", "utf-8", "-V", "BRIDGE",
                                     "-o", Image, Tree.string()});
  ASSERT_EQ(Made.ExitCode, 0) << Made.Stderr;
  ExpectSameAsSevenZip(Image, Scratch);
  auto Ours = ReadOurs(Image);
  // The comparison with 7-Zip does not look at problem codes, so the image is read again to
  // require that there are none.
  EXPECT_TRUE(Ours->Seen.Codes.empty()) << testing::PrintToString(Ours->Seen.Codes);
  EXPECT_NE(Ours->Seen.Find("/sub/deeper/caf\xC3\xA9.txt"), nullptr);
}

// One mkudffs run and what must be found in its volume. Name also serves as test suffix and image
// file name.
struct Medium {
  const char* Name;
  const char* Type;
  const char* Revision;
  uint32_t BlockSize;
  // Expected partition maps in their recorded order. It must not be empty, since the test reads
  // its last element.
  std::vector<TMapKind> Maps;
  // Whether the volume is also compared with 7-Zip. It is false for the 4096-byte case too,
  // although that one has a plain physical partition.
  bool SevenZipReads;
  std::vector<std::string> Extra = {};
  // Formatted in place in a file of this size rather than a new file: an
  // open disc's structures end long before the file does.
  uint32_t InFileMiB = 0;
};
void PrintTo(const Medium& M, std::ostream* Out) {
  *Out << M.Name;
}

class Mkudffs : public testing::TestWithParam<Medium> {};

TEST_P(Mkudffs, EmptyVolumeIsFoundWithItsSettings) {
  REQUIRE_TOOL(kMkudffs);
  const Medium& M = GetParam();
  isotest::TempDir Scratch;
  const std::string Image = Scratch.File(std::string(M.Name) + ".img");
  std::vector<std::string> Args{"--media-type=" + std::string(M.Type),
                                "--udfrev=" + std::string(M.Revision),
                                "--label=Scratch Vol",
                                "--uid=123",
                                "--gid=456",
                                "--mode=0750"};
  Args.insert(Args.end(), M.Extra.begin(), M.Extra.end());
  if (M.InFileMiB) {
    isotest::WriteFile(Image, "");
    // Makes a file of that many MiB without writing its contents; 8 gives 8388608 bytes. The count
    // is widened before the shift so that it cannot overflow 32 bits.
    fs::resize_file(Image, uintmax_t{M.InFileMiB} << 20);
    Args.push_back(Image);
  } else {
    // The last argument counts blocks, not bytes: 8192 of them make 16 MiB at 2048 bytes and 4 MiB
    // at 512.
    Args.insert(Args.end(), {"--new-file", Image, "8192"});
  }
  auto Made = RunTool(kMkudffs, Args);
  ASSERT_EQ(Made.ExitCode, 0) << Made.Stderr;
  auto Ours = ReadOurs(Image);
  ASSERT_NE(Ours->FileSystem, nullptr) << testing::PrintToString(Ours->Seen.Codes);
  // A virtual partition's table is looked for at the end of the recorded data, so space left
  // behind it in a larger file is expected to be reported. dvdr_150_vat_in_8mib needs that one
  // code, while dvd_201_in_20mib, with a physical map, needs none.
  const bool Padded = M.InFileMiB && (M.Maps.back() == TMapKind::Virtual);
  EXPECT_EQ(Ours->Seen.Codes,
            Padded ? std::vector<std::string>{"udf.vat.padded"} : std::vector<std::string>{})
      << testing::PrintToString(Ours->Seen.Codes);
  const auto Facts = isotree::udf::Facts(*Ours->FileSystem);
  EXPECT_EQ(Facts->Maps, M.Maps);
  EXPECT_EQ(Facts->BlockSize, M.BlockSize);
  EXPECT_EQ(Ours->FileSystem->Volume().Label, "Scratch Vol");
  ASSERT_FALSE(Ours->Seen.Entries.empty());
  // The walk must report the root first; the loop below relies on that when it starts at index 1.
  const auto& Root = Ours->Seen.Entries.front();
  EXPECT_EQ(Root.Path, "/");
  EXPECT_EQ(Root.Kind, TKind::Directory);
  ASSERT_TRUE(Root.Posix.has_value());
  // The directory type bits 040000 joined with the 0750 passed as --mode.
  EXPECT_EQ(Root.Posix->Mode, 040750u);
  EXPECT_EQ(Root.Posix->Uid, 123u);
  EXPECT_EQ(Root.Posix->Gid, 456u);
  // Only the hidden file that marks the unusable space of rewritable media.
  for (size_t i = 1; i < Ours->Seen.Entries.size(); ++i)
    EXPECT_NE(Ours->Seen.Entries[i].Flags & isotree::efHidden, 0u) << Ours->Seen.Entries[i].Path;
  // A missing 7-Zip does not skip this test, because the settings given to mkudffs have been
  // checked by now.
  if (M.SevenZipReads && fs::exists(kSevenZip)) ExpectSameAsSevenZip(Image, Scratch);
}

// Short forms for the table below. Where both kinds occur the virtual map is listed second, and
// the padding check depends on finding it last.
const TMapKind P = TMapKind::Physical, V = TMapKind::Virtual, S = TMapKind::Sparable;

INSTANTIATE_TEST_SUITE_P(
    Udf, Mkudffs,
    testing::Values(
        Medium{"hd_102", "hd", "1.02", 512, {P}, true},
        Medium{"hd_150", "hd", "1.50", 512, {P}, true},
        Medium{"hd_200", "hd", "2.00", 512, {P}, true},
        Medium{"hd_201", "hd", "2.01", 512, {P}, true},
        Medium{"dvd_102", "dvd", "1.02", 2048, {P}, true},
        Medium{"dvd_201", "dvd", "2.01", 2048, {P}, true},
        Medium{"hd_201_long_ad", "hd", "2.01", 512, {P}, true, {"--ad=long"}},
        Medium{"hd_201_short_ad_fe", "hd", "2.01", 512, {P}, true, {"--ad=short", "--noefe"}},
        Medium{"hd_201_4096", "hd", "2.01", 4096, {P}, false, {"--blocksize=4096"}},
        Medium{"dvdrw_201_sparing", "dvdrw", "2.01", 2048, {S}, false},
        Medium{"dvdr_201_vat_closed", "dvdr", "2.01", 2048, {P, V}, false, {"--closed"}},
        Medium{"dvdr_150_vat", "dvdr", "1.50", 2048, {P, V}, false},
        Medium{"dvdr_200_vat", "dvdr", "2.00", 2048, {P, V}, false},
        Medium{"dvdr_201_vat", "dvdr", "2.01", 2048, {P, V}, false},
        Medium{"dvdr_250_vat", "dvdr", "2.50", 2048, {P, V}, false},
        Medium{"dvdr_260_vat", "dvdr", "2.60", 2048, {P, V}, false},
        Medium{"cdrw_150_sparing", "cdrw", "1.50", 2048, {S}, false},
        Medium{"cdrw_200_sparing", "cdrw", "2.00", 2048, {S}, false},
        Medium{"cdrw_201_sparing", "cdrw", "2.01", 2048, {S}, false},
        Medium{"bdr_250", "bdr", "2.50", 2048, {P, V}, false},
        Medium{"bdr_260", "bdr", "2.60", 2048, {P, V}, false},
        Medium{"cdr_201_vat", "cdr", "2.01", 2048, {P, V}, false},
        Medium{"dvdr_150_vat_in_8mib", "dvdr", "1.50", 2048, {P, V}, false, {}, 8},
        Medium{"dvdr_201_vat_in_20mib", "dvdr", "2.01", 2048, {P, V}, false, {}, 20},
        Medium{"dvdr_260_vat_in_40mib", "dvdr", "2.60", 2048, {P, V}, false, {}, 40},
        Medium{"cdr_200_vat_in_8mib", "cdr", "2.00", 2048, {P, V}, false, {}, 8},
        Medium{"cdr_201_vat_in_40mib", "cdr", "2.01", 2048, {P, V}, false, {}, 40},
        Medium{"bdr_250_vat_in_20mib", "bdr", "2.50", 2048, {P, V}, false, {}, 20},
        Medium{"bdr_260_vat_in_8mib", "bdr", "2.60", 2048, {P, V}, false, {}, 8},
        Medium{"dvd_201_in_20mib", "dvd", "2.01", 2048, {P}, true, {}, 20},
        Medium{"cdrw_201_sparing_in_40mib", "cdrw", "2.01", 2048, {S}, false, {}, 40}),
    [](const testing::TestParamInfo<Medium>& I) { return I.param.Name; });

// The tests' own writer, populated, for what no installed producer writes
// (2.50 and later with files, the metadata partition); 7-Zip is its check.
// 7-Zip reads no allocation extent continuations and no 4096-byte blocks,
// so those forms are checked by the unit tests alone.
struct Written {
  const char* Name;
  isotest::UdfOptions Options;
};

// Builds the writer's settings for one case. Revision is written in hexadecimal digits, so 2.50 is
// 0x0250, and extended file entries are turned on from 2.00. No case below passes MaxAds, so its
// default of 1000 applies to them all.
isotest::UdfOptions Options(uint16_t Revision, bool Metadata, bool Embed, uint32_t BlockSize,
                            isotest::UdfAd Ad, uint32_t MaxAds = 1000) {
  isotest::UdfOptions O;
  O.Revision = Revision;
  O.Metadata = Metadata;
  O.Extended = Revision >= 0x0200;
  O.EmbedSmall = Embed;
  O.BlockSize = BlockSize;
  O.Ad = Ad;
  // Well under the largest file of the test, 56277 bytes, which takes seven extents of this size.
  O.MaxExtentBytes = 8192;
  O.MaxAdsInEntry = MaxAds;
  return O;
}

void PrintTo(const Written& W, std::ostream* Out) {
  *Out << W.Name;
}

class Writer : public testing::TestWithParam<Written> {};

TEST_P(Writer, PopulatedImageAgreesWithSevenZip) {
  REQUIRE_TOOL(kSevenZip);
  isotest::TempDir Scratch;
  std::vector<isotest::UdfNode> Tree;
  for (int i = 0; i < 40; ++i) {
    // Sizes grow from 0 for file0 through 37 for file1 to 56277 for file39, so empty, small and
    // many-block files are all present. Each file repeats one letter, which shows data taken from
    // a neighbour.
    std::string Data(static_cast<size_t>(i * i * 37), static_cast<char>('A' + i % 26));
    // Spreads the forty files over dir0 to dir3, ten in each. These folders appear only in the
    // file paths.
    Tree.push_back({"/dir" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".dat",
                    isotest::UdfNode::Kind::File, Data});
  }
  // The folder's name does not fit in 8-bit characters, and the file's starts with a character
  // above U+FFFF, which takes a surrogate pair in 16-bit units.
  Tree.push_back({"/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x93\x80 disc.txt",
                  isotest::UdfNode::Kind::File, "wide"});
  Tree.push_back({"/empty", isotest::UdfNode::Kind::Directory, ""});
  auto Image = isotest::buildUdf(Tree, GetParam().Options);
  const std::string Path = Scratch.File(std::string(GetParam().Name) + ".img");
  // The temporary stream closes at the end of this statement, so the image is complete on disk
  // before 7-Zip opens it.
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Image.Bytes.data()),
             static_cast<std::streamsize>(Image.Bytes.size()));
  ExpectSameAsSevenZip(Path, Scratch);
}

INSTANTIATE_TEST_SUITE_P(
    Udf, Writer,
    testing::Values(
        Written{"r250_metadata", Options(0x0250, true, false, 2048, isotest::UdfAd::Long)},
        Written{"r250_metadata_embedded", Options(0x0250, true, true, 2048, isotest::UdfAd::Long)},
        Written{"r260_metadata_many_extents",
                Options(0x0260, true, false, 2048, isotest::UdfAd::Long)},
        Written{"r260_plain_short", Options(0x0260, false, false, 2048, isotest::UdfAd::Short)},
        Written{"r250_512_blocks", Options(0x0250, true, false, 512, isotest::UdfAd::Long)},
        Written{"r201_embedded_short", Options(0x0201, false, true, 2048, isotest::UdfAd::Short)}),
    [](const testing::TestParamInfo<Written>& I) { return I.param.Name; });

class Corpus : public testing::TestWithParam<const char*> {};

TEST_P(Corpus, AgreesWithSevenZip) {
  REQUIRE_TOOL(kSevenZip);
  isotest::TempDir Scratch;
  // The images are read where they lie in the corpus folder, and Scratch takes only what 7-Zip
  // extracts.
  ExpectSameAsSevenZip(std::string(ISOTREE_CORPUS_DIR) + "/" + GetParam(), Scratch);
}

INSTANTIATE_TEST_SUITE_P(Udf, Corpus,
                         testing::Values("isolyzer-udf.iso", "isolyzer-iso9660_udf.iso",
                                         "isolyzer-is9660_udf_imgburn.iso",
                                         "libcdio-test-udf1.iso"),
                         [](const testing::TestParamInfo<const char*>& I) {
                           std::string Name = I.param;
                           // Test names allow letters, digits and underscores, so isolyzer-udf.iso
                           // becomes isolyzer_udf_iso. Names that differ only in punctuation would
                           // collide; the four here stay distinct. The cast is needed because
                           // isalnum is undefined for negative values.
                           for (auto& C : Name)
                             if (!isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

}  // namespace
