// --long and --json over a file system in memory: columns that stay in place
// whatever the values, one JSON record per entry, a summary at the end, and
// a path that limits what is read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "unit/views/FakeFileSystem.h"
#include "views/Json.h"
#include "views/Long.h"
#include "views/Output.h"
#include "views/Select.h"

namespace {

using isotest::FakeFileSystem;
using isotest::FakeNode;
using isotest::ProblemList;
using isotest::Stamp;
using isotree::TKind;

// Drives the long listing, the JSON listing and the path filter as entry sinks, mostly from the
// Walk of a FakeFileSystem and in some tests with entries or warnings passed in directly. The
// listings write to a TStringOutput, which is read after Finish, and Lines() splits it into one
// string per line. SampleTree() is the input of the first long and JSON tests, so a change to a
// node alters rows, fields or totals in both. The filter stands between the walk and a PathList,
// which lets its tests compare what was walked with what came through.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);)
    Result.push_back(Line);
  return Result;
}

// The root is not listed here although both listings show it first, so these six nodes give seven
// entries. Nodes that leave out times, extents or POSIX data cover the dashes and nulls printed in
// their place.
std::vector<FakeNode> SampleTree() {
  FakeNode Boot = FakeNode::Dir("/boot");
  Boot.Times.Modify = Stamp(2024, 1, 2, 3, 4, 5, 60);
  Boot.Extents = {{23, 2048, 23 * 2048}};
  Boot.Posix = isotree::TPosix{040755, 1000, 100, 2, {}, {}};
  FakeNode Cfg = FakeNode::File("/boot/grub.cfg", "set default=0\n");
  Cfg.Times.Modify = Stamp(1999, 12, 31, 23, 59, 59, -210);
  // An extent reads sector, length, offset in the image file. This one lies in raw 2352-byte
  // sectors with 16 bytes ahead of the data, starting at byte 307200: 307200 + 45 * 2352 + 16 =
  // 413056, the number the JSON test expects.
  Cfg.Extents = {{45, 14, 307200 + 45 * 2352 + 16}};
  FakeNode Big = FakeNode::File("/big", "");
  Big.Size = 6ull << 30;
  Big.Flags = isotree::efMultiExtent;
  // The two lengths add up to the 6 GiB of Size. The first is 2^32 - 2048, or 2097151 sectors, so
  // the second starts at 100 + 2097151 = 2097251. Its offset of -1 stands for none and becomes
  // null in JSON.
  Big.Extents = {{100, 4294965248ull, 204800}, {2097251, 2147485696ull, -1}};
  FakeNode Link;
  Link.Path = "/link";
  Link.Kind = TKind::Symlink;
  Link.Link = "boot/grub.cfg";
  Link.Posix = isotree::TPosix{0120777, 0, 0, 1, {}, {}};
  FakeNode Odd = FakeNode::File(
      "/bad\xff"
      "name\n",
      "");
  // The 0xff is not valid UTF-8 and is lost from the JSON path, so these bytes, final newline
  // included, are what name_hex has to bring back.
  Odd.RawName = {'b', 'a', 'd', 0xff, 'n', 'a', 'm', 'e', '\n'};
  Odd.Flags = isotree::efHidden | isotree::efNameNotText;
  return {Boot, Cfg, Big, Link, Odd, FakeNode::Dir("/empty")};
}

TEST(LongListing, ColumnsStayInPlace) {
  FakeFileSystem Fs(SampleTree());
  ProblemList Problems;
  isotree::TStringOutput Out;
  isotree::TLongListing Long(Out, Problems);
  Fs.Walk(Long);
  Long.Finish();
  // The columns are mode, uid, gid, size, time, first sector and path. A missing value shows as a
  // dash padded to the column's width, and an entry without POSIX data shows only its type letter.
  // For /big just the first extent's sector appears. An offset of -210 minutes is written -0330.
  const std::vector<std::string> Expected = {
      "d---------      -      -            0 -                                  -  /",
      "drwxr-xr-x   1000    100            0 2024-01-02 03:04:05 +0100         23  /boot",
      "----------      -      -           14 1999-12-31 23:59:59 -0330         45  /boot/grub.cfg",
      "----------      -      -   6442450944 -                                100  /big",
      "lrwxrwxrwx      0      0            0 -                                  -  /link -> "
      "boot/grub.cfg",
      "----------      -      -            0 -                                  -  /bad\xff"
      "name\\n",
      "d---------      -      -            0 -                                  -  /empty",
  };
  EXPECT_EQ(Lines(Out.Text), Expected);
  // Every path starts in the same column.
  for (const auto& Line : Lines(Out.Text))
    EXPECT_EQ(Line.find('/'), Expected[0].find('/')) << Line;
}

TEST(LongListing, ModeLettersForSpecialBits) {
  // A special bit replaces the execute letter, small where execute is set too and capital where it
  // is not: 0104755 gives rws and 0102644 gives r-S. For TKind::Other the kind does not tell
  // devices, pipes and sockets apart, so the first letter has to come from the type bits of the
  // mode.
  struct {
    uint32_t Mode;
    TKind Kind;
    const char* Shown;
  } Cases[] = {{0104755, TKind::File, "-rwsr-xr-x"},     {0102644, TKind::File, "-rw-r-Sr--"},
               {041777, TKind::Directory, "drwxrwxrwt"}, {060600, TKind::Other, "brw-------"},
               {020620, TKind::Other, "crw--w----"},     {010644, TKind::Other, "prw-r--r--"},
               {0140755, TKind::Other, "srwxr-xr-x"}};
  for (const auto& C : Cases) {
    isotree::TEntry E;
    E.Kind = C.Kind;
    E.Posix = isotree::TPosix{C.Mode, 0, 0, 1, {}, {}};
    std::string Out;
    isotree::AppendModeColumn(Out, E);
    EXPECT_EQ(Out, C.Shown);
  }
}

TEST(JsonListing, OneRecordPerEntryThenTheSummary) {
  FakeFileSystem Fs(SampleTree());
  ProblemList Problems;
  isotree::TStringOutput Out;
  isotree::TJsonListing Json(Out, Problems);
  Fs.Walk(Json);
  isotree::TDiagnostic Warning;
  Warning.Code = "iso.record.misfit";
  Warning.Block = 23;
  Warning.Offset = 114;
  Warning.Text = "a record \"runs\" past its sector";
  // The quotes must be escaped in the summary. The warning is checked twice, once as passed on to
  // Problems and once as kept for the last record.
  Json.Problem(Warning);
  Json.Finish({"VOL\xe9", "iso9660", "joliet", "raw 2352 @307200", 2048, 100});
  EXPECT_EQ(Problems.Codes, std::vector<std::string>{"iso.record.misfit"});

  const auto L = Lines(Out.Text);
  // Seven entries, the root among them, and the summary.
  ASSERT_EQ(L.size(), 8u);
  std::vector<nlohmann::json> Records;
  for (const auto& Line : L)
    Records.push_back(nlohmann::json::parse(Line));

  EXPECT_EQ(Records[1]["path"], "/boot");
  EXPECT_EQ(Records[1]["type"], "directory");
  EXPECT_EQ(Records[1]["mtime"], "2024-01-02T03:04:05+01:00");
  // The mode is a plain number with its file type bits, so 040755 stands in the JSON as 16877.
  EXPECT_EQ(Records[1]["mode"], 040755);
  EXPECT_EQ(Records[1]["uid"], 1000);
  EXPECT_EQ(Records[1]["nlink"], 2);
  EXPECT_EQ(Records[2]["size"], 14);
  EXPECT_EQ(Records[2]["extents"],
            nlohmann::json::parse(R"([{"sector":45,"length":14,"file_offset":413056}])"));
  EXPECT_FALSE(Records[2].contains("mode")) << "no POSIX fields where none are recorded";
  EXPECT_EQ(Records[3]["size"], 6ull << 30);
  EXPECT_EQ(Records[3]["flags"], nlohmann::json::parse(R"(["multi_extent"])"));
  EXPECT_EQ(Records[3]["extents"][1]["file_offset"], nullptr);
  EXPECT_EQ(Records[3]["mtime"], nullptr);
  EXPECT_EQ(Records[4]["type"], "symlink");
  EXPECT_EQ(Records[4]["link"], "boot/grub.cfg");
  // The invalid byte has become U+FFFD, three bytes in UTF-8, while the newline comes back from
  // its escape unchanged.
  EXPECT_EQ(Records[5]["path"], "/bad\xef\xbf\xbdname\n");
  EXPECT_EQ(Records[5]["name_hex"], "626164ff6e616d650a");
  EXPECT_EQ(Records[5]["flags"], nlohmann::json::parse(R"(["hidden","name_not_text"])"));
  EXPECT_FALSE(Records[1].contains("name_hex"));

  const auto& S = Records[7]["summary"];
  EXPECT_EQ(S["volume"], "VOL\xef\xbf\xbd");
  EXPECT_EQ(S["layout"], "raw 2352 @307200");
  // Three files (grub.cfg, big and the one with the odd name), three directories (the root, boot
  // and empty) and one link make seven.
  EXPECT_EQ(S["entries"], 7);
  EXPECT_EQ(S["files"], 3);
  EXPECT_EQ(S["directories"], 3);
  EXPECT_EQ(S["symlinks"], 1);
  // Only grub.cfg and big have a size, and the sum must not be cut to 32 bits.
  EXPECT_EQ(S["total_bytes"], 14 + (6ull << 30));
  EXPECT_EQ(S["warnings"],
            nlohmann::json::parse(R"([{"level":"warning","code":"iso.record.misfit","sector":23,)"
                                  R"("offset":114,"text":"a record \"runs\" past its sector"}])"));
}

// A line longer than the output block, with every field at its widest:
// each view must ask for room for all it writes after a path that needs
// escapes (AddressSanitizer sees a write past it).
TEST(ListingViews, LinesLongerThanTheOutputBlockAreWrittenWhole) {
  // Control bytes: six bytes each in JSON, four on a terminal.
  const std::string LongName(30000, '\x01');
  const std::string Path = "/" + LongName;
  // A different control byte from the one in the name, so that the path and the target can be told
  // apart in the output.
  const std::string Target(30000, '\x1b');
  isotree::TEntry E;
  E.Path = Path;
  E.Name = LongName;
  E.Depth = 1;
  E.Kind = TKind::Symlink;
  E.LinkTarget = Target;
  // The largest values give the longest numbers: UINT64_MAX takes 20 digits.
  E.Size = UINT64_MAX;
  E.Times.Modify = Stamp(2024, 1, 2, 3, 4, 5, 60);
  const isotree::TExtent Widest[] = {{UINT64_MAX, UINT64_MAX, INT64_MAX}};
  E.Extents = Widest;
  // Each of these must appear as its own name, which gives the count of seven checked below.
  E.Flags = isotree::efHidden | isotree::efAssociated | isotree::efMultiExtent |
            isotree::efRelocated | isotree::efCompressed | isotree::efEmbedded |
            isotree::efTruncated;

  std::string Json;
  isotree::AppendJsonEntry(Json, E);
  const auto Record = nlohmann::json::parse(Json);
  EXPECT_EQ(Record["path"], Path);
  EXPECT_EQ(Record["link"], Target);
  EXPECT_EQ(Record["size"], UINT64_MAX);
  EXPECT_EQ(Record["extents"][0]["file_offset"], INT64_MAX);
  EXPECT_EQ(Record["flags"].size(), 7u);

  ProblemList Problems;
  isotree::TStringOutput Out;
  isotree::TLongListing Long(Out, Problems);
  Long.Entry(E);
  Long.Finish();
  // Every control byte grows to four characters, so this tail is 1 + 120000 + 4 + 120000 + 1 =
  // 240006 characters long.
  std::string Shown = "/";
  for (int i = 0; i < 30000; ++i)
    Shown += "\\x01";
  Shown += " -> ";
  for (int i = 0; i < 30000; ++i)
    Shown += "\\x1b";
  Shown += "\n";
  // Guards the subtraction below, which would wrap around if the output were shorter. Only the
  // tail is compared, as the columns before the path are not of interest here.
  ASSERT_GE(Out.Text.size(), Shown.size());
  EXPECT_EQ(Out.Text.substr(Out.Text.size() - Shown.size()), Shown);
}

// A link target that is not text keeps its bytes beside the text that
// replaced them; one that is text has no second copy.
TEST(JsonListing, LinkTargetBytesWhereTheyAreNotText) {
  isotree::TEntry E;
  E.Path = "/l";
  E.Name = "l";
  E.Kind = TKind::Symlink;
  // A null Hex means that link_hex must be absent. The first target has the four bytes 61 ff 2f
  // 62, while the second ends in a valid two-byte letter and so needs no copy.
  for (const auto& [Target, Hex] : {std::pair<std::string, const char*>{"a\xff/b", "61ff2f62"},
                                    std::pair<std::string, const char*>{"caf\xc3\xa9", nullptr}}) {
    E.LinkTarget = Target;
    std::string Json;
    isotree::AppendJsonEntry(Json, E);
    const auto Record = nlohmann::json::parse(Json);
    if (Hex) {
      EXPECT_EQ(Record["link"], "a\xef\xbf\xbd/b");
      EXPECT_EQ(Record["link_hex"], Hex);
    } else {
      EXPECT_EQ(Record["link"], Target);
      EXPECT_FALSE(Record.contains("link_hex"));
    }
  }
}

// Problems of a layer under the file system say what their number counts.
TEST(JsonListing, WarningsOfOtherPlaces) {
  ProblemList Problems;
  isotree::TStringOutput Out;
  isotree::TJsonListing Json(Out, Problems);
  // The same number goes in each time, and Place alone decides the key it comes out under.
  for (const auto Place :
       {isotree::TPlace::FileByte, isotree::TPlace::Line, isotree::TPlace::None}) {
    isotree::TDiagnostic D;
    D.Level = isotree::TSeverity::Error;
    D.Code = "x.y";
    D.Block = 77;
    D.Place = Place;
    Json.Problem(D);
  }
  Json.Finish({"V", "iso9660", "iso", "2048", 2048, 1});
  const auto S = nlohmann::json::parse(Lines(Out.Text).back())["summary"]["warnings"];
  ASSERT_EQ(S.size(), 3u);
  EXPECT_EQ(S[0]["file_byte"], 77);
  EXPECT_EQ(S[1]["line"], 77);
  for (const auto& W : S) {
    // The sector field is there for each of them but stays 0, so that the 77 cannot be read as a
    // sector number.
    EXPECT_EQ(W["sector"], 0);
    EXPECT_EQ(W["level"], "error");
  }
  // With TPlace::None the number appears under neither key.
  EXPECT_FALSE(S[2].contains("file_byte") || S[2].contains("line"));
}

TEST(JsonListing, KeepsABoundedNumberOfWarnings) {
  FakeFileSystem Fs({});
  ProblemList Problems;
  isotree::TStringOutput Out;
  isotree::TJsonListing Json(Out, Problems);
  isotree::TDiagnostic Warning;
  Warning.Code = "x";
  // Five more than are kept, which is the number that must come back as warnings_not_kept.
  for (size_t i = 0; i < isotree::TJsonListing::kKeptWarnings + 5; ++i)
    Json.Problem(Warning);
  Json.Finish({});
  // No entry was passed in, so the output is the summary alone and the whole text parses as one
  // value.
  const auto S = nlohmann::json::parse(Out.Text)["summary"];
  EXPECT_EQ(S["warnings"].size(), isotree::TJsonListing::kKeptWarnings);
  EXPECT_EQ(S["warnings_not_kept"], 5);
}

TEST(PathFilter, NormalPaths) {
  EXPECT_EQ(isotree::NormalPath("/boot/grub"), "/boot/grub");
  EXPECT_EQ(isotree::NormalPath("boot//grub/"), "/boot/grub");
  EXPECT_EQ(isotree::NormalPath(""), "/");
  EXPECT_EQ(isotree::NormalPath("/"), "/");
  // Paths with . or .. parts give no result instead of being resolved, while doubled, trailing and
  // missing leading slashes are mended.
  EXPECT_FALSE(isotree::NormalPath("/boot/../etc"));
  EXPECT_FALSE(isotree::NormalPath("./boot"));
}

// Records each path handed on.
class PathList final : public isotree::TEntrySink {
 public:
  // It never asks the walk to skip or stop, so whatever is left out of a walk is the filter's
  // doing.
  isotree::TStep Entry(const isotree::TEntry& E) override {
    // Makes a string of its own from the path, so the list can be compared after the walk is over.
    Paths.emplace_back(E.Path);
    return isotree::TStep::Continue;
  }
  void Problem(const isotree::TDiagnostic&) override {}
  std::vector<std::string> Paths;
};

TEST(PathFilter, ReadsOnlyTheWayToThePathsAndBelowThem) {
  // The text /a/bc begins with /a/b without being below it, so a filter that compared bare
  // prefixes would let /a/bc and its file through.
  FakeFileSystem Fs({FakeNode::Dir("/a"), FakeNode::Dir("/a/b"), FakeNode::File("/a/b/f", "x"),
                     FakeNode::Dir("/a/bc"), FakeNode::File("/a/bc/g", "y"), FakeNode::Dir("/z"),
                     FakeNode::File("/z/h", ""), FakeNode::File("/top", "")});
  struct {
    std::vector<std::string> Paths;
    // Whether the directories above a requested path are passed on as well. The first two cases
    // differ in this alone: their walks are the same, but only the second passes / and /a.
    bool Ancestors;
    // In the order of the walk and not of Paths: the third case asks for /top first and gets
    // /a/bc/g before it.
    std::vector<std::string> Passed;
    // What the file system visited. A directory off the way is still seen itself, but nothing
    // below it: the first case has /a/bc and /z here, but neither /a/bc/g nor /z/h.
    std::vector<std::string> Walked;
    std::vector<std::string> Missing;
  } Cases[] = {
      {{"/a/b"},
       false,
       {"/a/b", "/a/b/f"},
       {"/", "/a", "/a/b", "/a/b/f", "/a/bc", "/z", "/top"},
       {}},
      {{"/a/b"},
       true,
       {"/", "/a", "/a/b", "/a/b/f"},
       {"/", "/a", "/a/b", "/a/b/f", "/a/bc", "/z", "/top"},
       {}},
      {{"/top", "/a/bc/g", "/nowhere"},
       false,
       {"/a/bc/g", "/top"},
       {"/", "/a", "/a/b", "/a/bc", "/a/bc/g", "/z", "/top"},
       {"/nowhere"}},
      {{"/"},
       false,
       {"/", "/a", "/a/b", "/a/b/f", "/a/bc", "/a/bc/g", "/z", "/z/h", "/top"},
       {"/", "/a", "/a/b", "/a/b/f", "/a/bc", "/a/bc/g", "/z", "/z/h", "/top"},
       {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Paths.front());
    PathList Inner;
    isotree::TPathFilter Filter(Inner, C.Paths, C.Ancestors);
    Fs.Walk(Filter);
    EXPECT_EQ(Inner.Paths, C.Passed);
    // One file system serves all the cases, so Walk has to begin this list afresh each time for
    // the comparison to hold.
    EXPECT_EQ(Fs.Walked, C.Walked);
    // Asked after the walk, since a path is known to be missing only once the walk has had its
    // chance to meet it.
    EXPECT_EQ(Filter.Missing(), C.Missing);
  }
}

TEST(PathFilter, FindEntryStopsWhereItFindsIt) {
  FakeFileSystem Fs({FakeNode::Dir("/a"), FakeNode::File("/a/f", "data"), FakeNode::Dir("/b"),
                     FakeNode::File("/b/g", "")});
  ProblemList Problems;
  const auto Found = isotree::FindEntry(Fs, "/a/f", Problems);
  ASSERT_TRUE(Found);
  EXPECT_EQ(Found->Get().Path, "/a/f");
  EXPECT_EQ(Found->Get().Name, "f");
  EXPECT_EQ(Found->Get().Size, 4u);
  // The walk ends at the match, so /b and its file are not visited.
  EXPECT_EQ(Fs.Walked, (std::vector<std::string>{"/", "/a", "/a/f"}));
  // A path that is not there gives an empty result.
  EXPECT_FALSE(isotree::FindEntry(Fs, "/a/nothing", Problems));
}

}  // namespace
