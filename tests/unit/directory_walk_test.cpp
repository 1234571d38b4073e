// The directory walk on well-formed images: which records become entries,
// how far an extent is read, and the order of the resulting tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "image/ISOImage.h"
#include "stream/ByteSource.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"
#include "support/TreeDump.h"

namespace {

using isotest::Bytes;
using isotest::Descriptor;
using isotest::DirRecord;
using isotest::Hierarchy;
using isotest::ImageRecipe;
using isotest::Node;
using isotest::sectorOffset;
using isotest::TempDir;
using isotree::TDirectoryEntry;
using isotree::TISOImage;
using Lines = std::vector<std::string>;

// Pieces far beyond the end of an image, with nothing but zeros between.
struct FarSector {
  // Counted in bytes from the start of the image, not in sectors, so it can pass 4 GiB.
  uint64_t Offset;
  Bytes Data;
};

// An image with far pieces, as a sparse file holds it, without the file: the
// bytes of the image, the pieces where they lie, zeros in between.
class SparseSource final : public isotree::TByteSource {
 public:
  // Takes copies of the far pieces and of the image. The image joins as one more piece at offset 0
  // and, being last in the list, wins over a far piece wherever the two overlap.
  SparseSource(const Bytes& Image, const std::vector<FarSector>& Far) : Pieces(Far) {
    Pieces.push_back({0, Image});
    // The farthest end of the pieces becomes the size, whatever order the pieces come in.
    for (const FarSector& F : Pieces)
      End = std::max(End, F.Offset + F.Data.size());
  }
  // Lays zeros over the whole answer first and then copies in the part of each piece that meets
  // the requested range. A read that reaches past the end returns a short count and leaves the
  // rest of the destination alone.
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    // A negative offset turns into a huge unsigned one, which the next check answers with 0 bytes.
    const auto From = static_cast<uint64_t>(Offset);
    if (From >= End) return 0;
    const auto Got = static_cast<size_t>(std::min<uint64_t>(Destination.size(), End - From));
    std::fill_n(Destination.begin(), Got, uint8_t{0});
    for (const FarSector& F : Pieces) {
      // The overlap is worked out in image offsets and only then turned into positions within the
      // piece and the destination. For a 100-byte read at 2000 and a piece at 2048, Lo is 2048 and
      // Hi 2100: 52 bytes from the start of the piece go to destination position 48.
      const uint64_t Lo = std::max(From, F.Offset);
      const uint64_t Hi = std::min(From + Got, F.Offset + F.Data.size());
      if (Lo < Hi) {
        std::copy_n(F.Data.begin() + static_cast<std::ptrdiff_t>(Lo - F.Offset), Hi - Lo,
                    Destination.begin() + static_cast<std::ptrdiff_t>(Lo - From));
      }
    }
    return Got;
  }
  int64_t Size() override { return static_cast<int64_t>(End); }

 private:
  std::vector<FarSector> Pieces;
  // One past the last byte of the farthest piece.
  uint64_t End = 0;
};

// Opens Image (with any far pieces) from memory under the name demo.iso,
// keeping every log line.
class OpenedImage {
 public:
  // The log handler has to be in place before the image is opened, since the walk runs during
  // opening and its lines are what the tests compare. The parameter hides the member of the same
  // name, hence this->Image.
  explicit OpenedImage(const Bytes& Image, const std::vector<FarSector>& Far = {}) {
    this->Image.OnLog = [this](const std::string& Line) { Log.push_back(Line); };
    this->Image.FileName = "demo.iso";
    // Without far pieces the plain memory source serves; otherwise zeros are made up for the gap,
    // so no gigabytes are allocated.
    if (Far.empty()) {
      Result = this->Image.OpenImage(std::make_unique<isotree::TMemorySource>(Image));
    } else {
      Result = this->Image.OpenImage(std::make_unique<SparseSource>(Image, Far));
    }
  }
  // The log handler holds the address of this object, and a copy would go on writing to the
  // original's Log.
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;

  TISOImage Image;
  Lines Log;
  bool Result = false;
};

using isotest::Dump;

// The dump a correct walk of the primary hierarchy gives for a builder tree.
void Expect(const std::vector<Node>& Nodes, const std::string& Prefix, Lines& Out) {
  // Two passes, because the dump lists the files of a level before its subdirectories, whatever
  // the order of the records. A root of BIG/ followed by AFTER;1 gives "/AFTER;1" first and
  // "/BIG/" after it. Files without data are left out, as the walk makes no entry for them.
  for (const Node& N : Nodes) {
    if (!N.directory && N.dataLength > 0) Out.push_back(Prefix + N.name);
  }
  // A directory is listed even when it has no children, and its own line comes just before its
  // contents.
  for (const Node& N : Nodes) {
    if (N.directory) {
      Out.push_back(Prefix + N.name + "/");
      Expect(N.children, Prefix + N.name + "/", Out);
    }
  }
}

// Starts the recursion at the root, which gets no line of its own: the first lines are those of
// its children, prefixed with "/".
Lines Expect(const std::vector<Node>& Root) {
  Lines Out;
  Expect(Root, "/", Out);
  return Out;
}

// Pads the number to at least three digits, so names made with one stem have equal lengths up to
// 999 and their records equal sizes; 1000 and above take four digits. Numbered("GHOST", 7,
// ".TXT;1") gives "GHOST007.TXT;1".
std::string Numbered(const char* Stem, int i, const char* Tail) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%s%03d%s", Stem, i, Tail);
  return Buffer;
}

// Log lines are compared whole, so these texts must match the walk's to the last character: the
// supplementary one ends in three dots, the primary one in none.
const char kUsingPrimary[] = "ParseDirectory : Parsing Directory Using Primary Volume Descriptor";
const char kUsingSupplementary[] =
    "ParseDirectory : Parsing Directory Using Supplementary Volume Descriptor...";

// Expected once per walk, for the root only; subdirectories add no such line.
std::string RootSectorLine(uint32_t Sector) {
  return "ParseDirectory : directory sector " + std::to_string(Sector);
}

// The walk's own log lines: everything from the first ParseDirectory line on.
Lines WalkLines(const Lines& Log) {
  const auto First = std::find_if(Log.begin(), Log.end(), [](const std::string& L) {
    return L.rfind("ParseDirectory : ", 0) == 0;
  });
  // Nothing after the first match is filtered out, so one additional line of any kind, such as a
  // complaint from the walk, makes a comparison fail. Without a match the result is empty.
  return {First, Log.end()};
}

// With a primary descriptor alone the walk done on opening has just one hierarchy to take, and the
// expected names are the ones given to the nodes.
ImageRecipe PrimaryOnly(std::vector<Node> Root) {
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary()};
  Recipe.fileData = isotest::FileData::Shared;
  Recipe.root = std::move(Root);
  return Recipe;
}

// Fills a whole sector with file records that a walk reading too far would list.
void FillWithGhostRecords(Bytes& Image, uint32_t Sector) {
  size_t At = sectorOffset(Sector);
  // A ghost record takes 48 bytes: 33 fixed, 14 of name and one of padding. Testing for room
  // before each write keeps the records inside the sector: 42 of them fill 2016 bytes and the last
  // 32 stay as they were.
  for (int i = 0; At + 48 <= sectorOffset(Sector + 1); ++i)
    At += isotest::writeDirectoryRecord(
        Image, At, DirRecord::file(isotest::toBytes(Numbered("GHOST", i, ".TXT;1")), 0, 1));
}

// Changes the length in the descriptor's root record only. The root's own "." record and the bytes
// of its extent stay as built, so a changed result comes from the descriptor.
void SetRootLength(Bytes& Image, uint32_t DescriptorSector, uint32_t Length) {
  isotest::putBoth32(
      Image, sectorOffset(DescriptorSector) + isotest::vd::kRootRecord + isotest::dr::kDataLength,
      Length);
}

// ---------------------------------------------------------------------------

TEST(DirectoryWalk, DirectoriesOfSeveralSectorsWithZeroFill) {
  std::vector<Node> Big;
  // Each of these names has 30 characters, which makes a record of 64 bytes. 150 of them need 9600
  // bytes, well past the three sectors asserted below.
  for (int i = 0; i < 150; ++i)
    Big.push_back(Node::file(Numbered("LONGER_FILE_NAME_", i, "_PAD.TXT;1"), 1));
  // AFTER;1 and the hundred files stand behind BIG, so they are found only if the walk returns to
  // the root after reading all of BIG.
  std::vector<Node> Root = {Node::dir("BIG", Big), Node::file("AFTER;1", 1)};
  for (int i = 0; i < 100; ++i)
    Root.push_back(Node::file(Numbered("ROOT_FILE_", i, ".TXT;1"), 1));
  const auto Built = isotest::buildImage(PrimaryOnly(Root));
  // Records never cross a sector boundary, so each sector but the last ends
  // in zero bytes.
  ASSERT_GE(Built.directory("/BIG").primary.length, 3u * 2048);
  ASSERT_GE(Built.directory("/").primary.length, 2u * 2048);

  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), Expect(Root));
  // The exact match also shows that the zero fill at the sector ends drew no log line.
  EXPECT_EQ(WalkLines(O.Log),
            (Lines{kUsingPrimary, RootSectorLine(Built.directory("/").primary.lba)}));
}

// A root of exactly two sectors, followed on the disc by a sector full of
// valid-looking records; the data length alone decides how much is read.
struct LengthCase {
  // Written into the descriptor in place of the true length of 4096 bytes.
  uint32_t Length;
  int SectorsListed;  // 0, 1, 2 or 3 (the third is the ghost sector)
};

// Found by googletest through the argument's namespace; without it a failing case would be shown
// as raw bytes.
void PrintTo(const LengthCase& C, std::ostream* Out) {
  *Out << "Length" << C.Length;
}

class RootDataLength : public testing::TestWithParam<LengthCase> {};

// The length is rounded up to whole sectors: 1 byte reads one sector, 2049 bytes read two and 4097
// read three, the last of which lies outside the root as it was built.
TEST_P(RootDataLength, PartialSectorCountsAsWholeSector) {
  std::vector<Node> Root;
  // Records of 46 bytes, behind the 68 bytes of "." and "..": 43 names fit in the first sector and
  // 17 go to the second, so each sector adds names of its own to the result.
  for (int i = 0; i < 60; ++i)
    Root.push_back(Node::file(Numbered("FILE", i, ".TXT;1"), 1));
  auto Built = isotest::buildImage(PrimaryOnly(Root));
  const uint32_t RootSector = Built.directory("/").primary.lba;
  ASSERT_EQ(Built.directory("/").primary.length, 2u * 2048);
  // The tree has no subdirectories, so no directory of it is overwritten here.
  FillWithGhostRecords(Built.bytes, RootSector + 2);
  SetRootLength(Built.bytes, 16, GetParam().Length);

  Lines Expected;
  for (const Node& N : Root) {
    // The sector of a record counted from the root's start, 0 or 1. A name is expected when its
    // sector is among those the length covers.
    const auto Sector = Built.recordOffset("/" + N.name) / 2048 - RootSector;
    if (static_cast<int>(Sector) < GetParam().SectorsListed) Expected.push_back("/" + N.name);
  }
  if (GetParam().SectorsListed == 3) {
    // The same bound as in FillWithGhostRecords, giving GHOST000 to GHOST041.
    for (int i = 0; i * 48 + 48 <= 2048; ++i)
      Expected.push_back(Numbered("/GHOST", i, ".TXT;1"));
  }
  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), Expected);
  // The root's sector is logged for a length of 0 as well, where no record is read.
  EXPECT_EQ(WalkLines(O.Log), (Lines{kUsingPrimary, RootSectorLine(RootSector)}));
}

// The lengths sit on and next to the sector boundaries, where rounding down or counting one sector
// too many would show.
INSTANTIATE_TEST_SUITE_P(Lengths, RootDataLength,
                         testing::Values(LengthCase{0, 0}, LengthCase{1, 1}, LengthCase{2048, 1},
                                         LengthCase{2049, 2}, LengthCase{4096, 2},
                                         LengthCase{4097, 3}),
                         [](const testing::TestParamInfo<LengthCase>& Info) {
                           // googletest wants names of letters, digits and underscores, different
                           // for each case.
                           return "Length" + std::to_string(Info.param.Length);
                         });

TEST(DirectoryWalk, OneSectorRootFilledToItsLastByteReadsNothingBeyond) {
  // ".", ".." (68 bytes), 19 records of 100 bytes and one of 80: 2048 exactly.
  std::vector<Node> Root;
  // 64 letters and ";1" make an identifier of 66 bytes; with the 33 fixed bytes that is 99, padded
  // to 100. The letters run from A to S, so the Z name below stays distinct.
  for (int i = 0; i < 19; ++i)
    Root.push_back(Node::file(std::string(64, static_cast<char>('A' + i)) + ";1", 1));
  Root.push_back(Node::file(std::string(45, 'Z') + ";1", 1));
  auto Built = isotest::buildImage(PrimaryOnly(Root));
  const uint32_t RootSector = Built.directory("/").primary.lba;
  ASSERT_EQ(Built.directory("/").primary.length, 2048u);
  ASSERT_EQ(Built.recordOffset("/" + Root.back().name) + 80, sectorOffset(RootSector + 1));
  // The root has no zero byte left at its end to mark where records stop. A walk that did not heed
  // the data length would run straight into these ghosts.
  FillWithGhostRecords(Built.bytes, RootSector + 1);

  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), Expect(Root));
}

TEST(DirectoryWalk, EmptyFilesLeftOutEmptyDirectoryListed) {
  // One file of each kind that matters: with data, with none, and with a single byte, the smallest
  // that is listed.
  std::vector<Node> Root = {Node::file("A;1", 10), Node::file("B;1", 0), Node::file("C;1", 1),
                            Node::dir("E", {Node::file("F;1", 1)})};
  auto Built = isotest::buildImage(PrimaryOnly(Root));
  // E's record says it has no data: nothing of it is read.
  isotest::putBoth32(Built.bytes, Built.recordOffset("/E") + isotest::dr::kDataLength, 0);

  OpenedImage O(Built.bytes);
  // The extent of E still holds the record of F;1, so "/E/F;1" would appear if the walk read it in
  // spite of the zero length. E itself is listed all the same.
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/C;1", "/E/"}));
  EXPECT_EQ(WalkLines(O.Log),
            (Lines{kUsingPrimary, RootSectorLine(Built.directory("/").primary.lba)}));
}

class BothHierarchies : public testing::TestWithParam<bool> {};

// The parameter says whether a Joliet descriptor is added. The names are plain ASCII, so both
// walks must give the same tree, without entries for "." and ".." or for the empty B;1.
TEST_P(BothHierarchies, SelfAndParentRecordsEmptyFileAndSubdirectory) {
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary()};
  if (GetParam()) Recipe.descriptors.push_back(Descriptor::joliet());
  Recipe.root = {Node::file("A;1", 10), Node::file("B;1", 0),
                 Node::dir("D", {Node::file("C;1", 5)})};
  const auto Built = isotest::buildImage(Recipe);
  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/D/", "/D/C;1"}));
  const auto& Root = Built.directory("/");
  // As the trees are equal, the log alone tells which hierarchy was walked: the two roots lie in
  // different sectors.
  EXPECT_EQ(WalkLines(O.Log),
            (Lines{GetParam() ? kUsingSupplementary : kUsingPrimary,
                   RootSectorLine(GetParam() ? Root.joliet.lba : Root.primary.lba)}));
}

INSTANTIATE_TEST_SUITE_P(Walks, BothHierarchies, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "Joliet" : "Primary");
                         });

struct JolietNameCase {
  std::u16string Joliet;
  // Bytes of the name as the walk stores it, not text in some encoding.
  std::string Expected;
};

void PrintTo(const JolietNameCase& C, std::ostream* Out) {
  // The UTF-16 units, as U+XXXX: the expected bytes are not all printable.
  const char* Separator = "";
  for (const char16_t Unit : C.Joliet) {
    // Enough for "U+", four hex digits and the closing zero; a UTF-16 unit never needs more
    // digits.
    char Text[8];
    std::snprintf(Text, sizeof Text, "U+%04X", static_cast<unsigned>(Unit));
    *Out << Separator << Text;
    Separator = " ";
  }
}

class JolietName : public testing::TestWithParam<JolietNameCase> {};

// Joliet stores each unit as two bytes, high byte first, and the walk merely drops the zero ones.
// Latin-1 characters thus become one byte each, while others leave one or two bytes that no longer
// read as the character.
TEST_P(JolietName, ZeroBytesRemovedNothingElseConverted) {
  ImageRecipe Recipe;
  // The same name goes to a file and to a directory, so both ways of making an entry are checked.
  Recipe.root = {Node::file("F;1", 1).withJoliet(GetParam().Joliet),
                 Node::dir("D", {Node::file("G;1", 1)}).withJoliet(GetParam().Joliet)};
  const auto Built = isotest::buildImage(Recipe);
  OpenedImage O(Built.bytes);
  const std::string& N = GetParam().Expected;
  EXPECT_EQ(Dump(O.Image), (Lines{"/" + N, "/" + N + "/", "/" + N + "/G;1"}));
}

// U+0141 is stored as 01 41 and keeps both bytes. U+0100 is 01 00 and U+2000 is 20 00: here the
// low byte is the zero one, and what remains is 01 and 20.
INSTANTIATE_TEST_SUITE_P(Names, JolietName,
                         testing::Values(JolietNameCase{u"A.TXT", "A.TXT"},
                                         JolietNameCase{u"a\u00E9\u00FF", "a\xE9\xFF"},
                                         JolietNameCase{u"\u0141x",
                                                        "\x01\x41"
                                                        "x"},
                                         JolietNameCase{u"\u4E2D\u6587", "\x4E\x2D\x65\x87"},
                                         JolietNameCase{u"\u0100\u2000", "\x01\x20"}));

TEST(DirectoryWalk, JolietIdentifierBytesBecomeSingleByteName) {
  ImageRecipe Recipe;
  Recipe.root = {Node::file("A.TXT;1", 1).withJoliet(u"A.TXT")};
  const auto Built = isotest::buildImage(Recipe);
  // The identifier follows the fixed part of the record.
  const size_t At = Built.recordOffset("/A.TXT;1", Hierarchy::Joliet) + isotest::dr::kFixedSize;
  // Looks at the raw bytes first, five characters in ten bytes, so that the short name below is
  // known to come from the walk and not from the way the image was built.
  ASSERT_EQ(Bytes(Built.bytes.begin() + static_cast<std::ptrdiff_t>(At),
                  Built.bytes.begin() + static_cast<std::ptrdiff_t>(At) + 10),
            (Bytes{0x00, 0x41, 0x00, 0x2E, 0x00, 0x54, 0x00, 0x58, 0x00, 0x54}));
  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), (Lines{"/A.TXT"}));
}

// Only the one-byte identifiers 0x00 and 0x01 are special; two zero bytes
// (a Joliet character U+0000) make an ordinary directory with an empty name.
struct SpecialIdCase {
  const char* Name;
  // Whether a Joliet descriptor is added, which makes the walk take that hierarchy and its
  // two-byte characters.
  bool Joliet;
  Node Entry;
  Lines Expected;
};

void PrintTo(const SpecialIdCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class SpecialIdentifier : public testing::TestWithParam<SpecialIdCase> {};

// LAST;1 follows the special record, so a walk that stopped there instead of stepping over it
// would lose it.
TEST_P(SpecialIdentifier, OnlySingleByteZeroAndOneAreSkipped) {
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary()};
  if (GetParam().Joliet) Recipe.descriptors.push_back(Descriptor::joliet());
  Recipe.root = {GetParam().Entry, Node::file("LAST;1", 1)};
  OpenedImage O(isotest::buildImage(Recipe).bytes);
  EXPECT_EQ(Dump(O.Image), GetParam().Expected);
}

// A directory with an empty name is dumped as "//" and its file as "//IN;1"; a skipped directory
// takes its contents with it, so IN;1 is missing too. LAST;1 comes first where directories are
// listed, as files precede them in the dump. The file named by one zero byte loses that byte and
// shows as "/".
INSTANTIATE_TEST_SUITE_P(
    Identifiers, SpecialIdentifier,
    testing::Values(
        SpecialIdCase{"JolietTwoZeroBytes",
                      true,
                      Node::dir("Z", {Node::file("IN;1", 1)}).withJoliet(std::u16string(1, u'\0')),
                      {"/LAST;1", "//", "//IN;1"}},
        SpecialIdCase{"DirectoryZeroByte",
                      false,
                      Node::dir(std::string(1, '\0'), {Node::file("IN;1", 1)}),
                      {"/LAST;1"}},
        SpecialIdCase{"DirectoryOneByte",
                      false,
                      Node::dir(std::string(1, '\1'), {Node::file("IN;1", 1)}),
                      {"/LAST;1"}},
        SpecialIdCase{"DirectoryTwoZeroBytesInPrimary",
                      false,
                      Node::dir(std::string(2, '\0'), {Node::file("IN;1", 1)}),
                      {"/LAST;1", "//", "//IN;1"}},
        // A file is made whenever the identifier is not empty.
        SpecialIdCase{
            "FileZeroByte", false, Node::file(std::string(1, '\0'), 1), {"/", "/LAST;1"}}),
    [](const testing::TestParamInfo<SpecialIdCase>& Info) { return std::string(Info.param.Name); });

TEST(DirectoryWalk, ParentContinuesWhereItStoppedAfterEachSubdirectory) {
  std::vector<Node> D1;
  // 80 records of 52 bytes make D1 longer than one sector, so a good deal is read between the root
  // record of D1 and the one after it.
  for (int i = 0; i < 80; ++i)
    D1.push_back(Node::file(Numbered("SUB_FILE_", i, ".TXT;1"), 1));
  // D2 holds a directory of its own, so the walk has to come back through two levels before it
  // reaches C;1.
  std::vector<Node> Root = {Node::file("A;1", 1), Node::dir("D1", D1), Node::file("B;1", 1),
                            Node::dir("D2", {Node::file("Y;1", 1), Node::dir("D3")}),
                            Node::file("C;1", 1)};
  // These 60 records of 52 bytes push D4 into the second sector of the root.
  for (int i = 0; i < 60; ++i)
    Root.push_back(Node::file(Numbered("ROOT_FILE_", i, ".TXT;1"), 1));
  Root.push_back(Node::dir("D4", {Node::file("Z;1", 1)}));
  Root.push_back(Node::file("LAST;1", 1));
  const auto Built = isotest::buildImage(PrimaryOnly(Root));
  // D1 and D2 are walked while the root's first sector is in its buffer, D4
  // while its second is.
  const uint32_t RootSector = Built.directory("/").primary.lba;
  // The test has a point only with this layout, so it is asserted rather than assumed.
  ASSERT_EQ(Built.recordOffset("/D2") / 2048, RootSector);
  ASSERT_EQ(Built.recordOffset("/D4") / 2048, RootSector + 1);
  ASSERT_GE(Built.directory("/D1").primary.length, 2u * 2048);

  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), Expect(Root));
}

// Records of one name are not joined, even when the multi-extent flag says that more follow: BIG;1
// appears three times. Hidden and associated files are listed like the others.
TEST(DirectoryWalk, EveryRecordOfAFileGivesAnEntryWhateverItsFlags) {
  std::vector<Node> Root = {Node::file("BIG;1", 4096).withFlags(isotest::kFlagMultiExtent),
                            Node::file("BIG;1", 4096).withFlags(isotest::kFlagMultiExtent),
                            Node::file("BIG;1", 100),
                            Node::file("HIDDEN;1", 1).withFlags(isotest::kFlagHidden),
                            Node::file("ASSOC;1", 1).withFlags(isotest::kFlagAssociated)};
  OpenedImage O(isotest::buildImage(PrimaryOnly(Root)).bytes);
  EXPECT_EQ(Dump(O.Image), (Lines{"/BIG;1", "/BIG;1", "/BIG;1", "/HIDDEN;1", "/ASSOC;1"}));
}

// A record takes the larger of its record length and 33 + identifier length;
// what lies in its system use area is never read as a record, and the
// extended attribute record length does not move a directory's start.
TEST(DirectoryWalk, RecordLengthStepsOverSystemUseArea) {
  // The builder supplies the descriptors, the root's first two records and the extent of S; the
  // records behind them are then written by hand, starting over the one for S.
  auto Built = isotest::buildImage(PrimaryOnly({Node::dir("S", {Node::file("IN;1", 1)})}));
  const auto& Sub = Built.directory("/S").primary;
  const size_t Start = Built.recordOffset("/S");
  // A view into Built.bytes: the vector must keep its size while records are written through it.
  std::span<uint8_t> Image(Built.bytes);
  size_t At = Start;
  // Writes one record at At and moves At to where the walk should look for the next. The ghost
  // goes right behind the natural end of the record and leads to the extent of S, so reading it
  // would add a GHOSTDIR with an IN;1 inside.
  const auto Put = [&](DirRecord R, bool GhostInSystemUse) {
    const size_t Natural = isotest::writeDirectoryRecord(Image, At, R);
    if (GhostInSystemUse) {
      isotest::writeDirectoryRecord(
          Image, At + Natural, DirRecord::directory(isotest::toBytes("GHOSTDIR"), Sub.lba, 2048));
    }
    // A record without a length of its own, or with one that is too small, still moves At by its
    // natural size.
    At += std::max<size_t>(Natural, R.recordLength.value_or(0));
  };
  const size_t Ghost = isotest::naturalRecordLength(8);
  auto A = DirRecord::file(isotest::toBytes("A;1"), 0, 1);
  // 36 bytes for A;1 and 42 for the ghost give 78, so the ghost exactly fills the system use area.
  A.recordLength = static_cast<uint8_t>(isotest::naturalRecordLength(3) + Ghost);
  Put(A, true);
  auto S = DirRecord::directory(isotest::toBytes("S"), Sub.lba, Sub.length);
  S.recordLength = static_cast<uint8_t>(isotest::naturalRecordLength(1) + Ghost);
  Put(S, true);
  // At is already past S, so its length is taken off again to reach the start of the record. If
  // the walk added these 3 to the extent, it would look for IN;1 three sectors too far on.
  isotest::put8(Image, At - S.recordLength.value() + isotest::dr::kExtAttrLength, 3);
  auto Z = DirRecord::file(isotest::toBytes("Z;1"), 0, 1);
  // A zero length byte does not by itself end the sector: Z;1 has an identifier, so it and B;1
  // behind it are still expected.
  Z.recordLength = 0;  // 33 + 3 bytes all the same
  Put(Z, false);
  Put(DirRecord::file(isotest::toBytes("B;1"), 0, 1), false);
  // The records must not run over the end of the root's first sector, where no record may cross.
  ASSERT_LT(At, sectorOffset(Built.directory("/").primary.lba + 1));

  OpenedImage O(Built.bytes);
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/Z;1", "/B;1", "/S/", "/S/IN;1"}));
}

// Sector numbers times 2048 pass 2^31 and 2^32 here; FAR4G's extent lies
// exactly 4 GiB after DECOY's, where a 32-bit byte offset would land.
TEST(DirectoryWalk, ExtentsBeyondTwoAndFourGiBAreReadWhereTheyLie) {
  auto Built = isotest::buildImage(PrimaryOnly({Node::dir("FAR2G", {Node::file("F2;1", 1)}),
                                                Node::dir("FAR4G", {Node::file("F4;1", 1)}),
                                                Node::dir("DECOY", {Node::file("NEAR;1", 1)})}));
  const uint32_t Decoy = Built.directory("/DECOY").primary.lba;
  std::vector<FarSector> Far;
  // 0x100000 sectors are 2^31 bytes and 0x200000 are 2^32. Adding DECOY's own sector puts FAR4G
  // where an offset cut to 32 bits would equal DECOY's.
  for (const auto& [Path, Sector] :
       {std::pair<std::string, uint32_t>{"/FAR2G", 0x100000 + Decoy},
        std::pair<std::string, uint32_t>{"/FAR4G", 0x200000 + Decoy}}) {
    const size_t From = sectorOffset(Built.directory(Path).primary.lba);
    // Widened before the multiplication; a 32-bit product would wrap round to DECOY's offset.
    Far.push_back({uint64_t{Sector} * 2048,
                   Bytes(Built.bytes.begin() + static_cast<std::ptrdiff_t>(From),
                         Built.bytes.begin() + static_cast<std::ptrdiff_t>(From + 2048))});
    // Only the extent in the root's record is changed. The sector the directory was built in keeps
    // its bytes, but no longer has a record in the root leading to it.
    isotest::putBoth32(Built.bytes, Built.recordOffset(Path) + isotest::dr::kExtent, Sector);
  }

  OpenedImage O(Built.bytes, Far);
  // With a truncated offset FAR4G would list NEAR;1 in place of F4;1.
  EXPECT_EQ(Dump(O.Image), (Lines{"/FAR2G/", "/FAR2G/F2;1", "/FAR4G/", "/FAR4G/F4;1", "/DECOY/",
                                  "/DECOY/NEAR;1"}));
  EXPECT_EQ(WalkLines(O.Log),
            (Lines{kUsingPrimary, RootSectorLine(Built.directory("/").primary.lba)}));
}

// ---------------------------------------------------------------------------
// ParseDirectory called on its own
// ---------------------------------------------------------------------------

enum class Before { Nothing, MissingFile, Mode2Image, NoImage };

void PrintTo(Before State, std::ostream* Out) {
  // Indexed by the value of the enumerator, so the order must be that of Before.
  constexpr const char* kNames[] = {"Nothing", "MissingFile", "Mode2Image", "NoImage"};
  *Out << kNames[static_cast<int>(State)];
}

class WithoutReadableImage : public testing::TestWithParam<Before> {};

// Brings the image object into a state without readable sectors, then calls the walk directly for
// each hierarchy. Each call must log one line, return false and leave the tree empty.
TEST_P(WithoutReadableImage, ParseDirectoryLogsAndReturnsFalse) {
  TempDir Dir;
  TISOImage Image;
  Lines Log;
  Image.OnLog = [&Log](const std::string& Line) { Log.push_back(Line); };
  // No file of this name is created in the directory, which is what MissingFile relies on.
  Image.FileName = Dir.File("demo.iso");
  const auto Built = isotest::buildImage(PrimaryOnly({Node::file("A;1", 1)}));
  switch (GetParam()) {
    case Before::Nothing:
      break;
    case Before::MissingFile:
      EXPECT_FALSE(Image.OpenImage());
      break;
    case Before::Mode2Image:
      // The content is a proper image, but framed in 2336-byte sectors, which the walk does not
      // take.
      EXPECT_FALSE(Image.OpenImage(std::make_unique<isotree::TMemorySource>(
          isotest::frameImage(Built.bytes, isotest::Layout::User2336))));
      break;
    case Before::NoImage:
      // Long enough to reach past sector 16, where descriptors begin, but holding none.
      EXPECT_FALSE(Image.OpenImage(std::make_unique<isotree::TMemorySource>(Bytes(100000, 0))));
      break;
  }
  // Drops the lines of the failed opening, so that only the two direct calls are compared.
  Log.clear();
  EXPECT_FALSE(Image.ParseDirectory(true));
  EXPECT_FALSE(Image.ParseDirectory(false));
  const std::string Line =
      "ParseDirectory : no image with 2048-byte sectors is open, nothing to walk";
  EXPECT_EQ(Log, (Lines{Line, Line}));
  EXPECT_EQ(Dump(Image), Lines{});
}

INSTANTIATE_TEST_SUITE_P(States, WithoutReadableImage,
                         testing::Values(Before::Nothing, Before::MissingFile, Before::Mode2Image,
                                         Before::NoImage));

// Covers two cases of a missing supplementary hierarchy: a descriptor object that is present but
// blank, and none at all. Only the second falls back to the primary one.
TEST(DirectoryWalk, SupplementaryWalkFallsBackToPrimaryWhenNoneHeld) {
  const auto Built = isotest::buildImage(PrimaryOnly({Node::file("A;1", 1)}));
  const uint32_t RootSector = Built.directory("/").primary.lba;
  OpenedImage O(Built.bytes);
  ASSERT_EQ(Dump(O.Image), (Lines{"/A;1"}));

  // The default supplementary descriptor's root record is all zero.
  O.Log.clear();
  // The blank root record gives sector 0 and length 0, so the walk reads nothing, and the tree
  // from the opening stays as it is.
  EXPECT_FALSE(O.Image.ParseDirectory(false));
  EXPECT_EQ(O.Log, (Lines{kUsingSupplementary, RootSectorLine(0)}));
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1"}));

  O.Log.clear();
  O.Image.SupplementaryDescriptor.reset();
  // The result is false although the fallback walk does add entries.
  EXPECT_FALSE(O.Image.ParseDirectory(false));
  EXPECT_EQ(
      O.Log,
      (Lines{kUsingSupplementary, "ParseDirectory : No Supplementary Volume Descriptor Found!",
             "ParseDirectory : Using Primary Volume Descriptor.", RootSectorLine(RootSector)}));
  // A walk adds to the tree and does not clear it first, so the second one lists A;1 again.
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/A;1"}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Read calls: writers put a hierarchy's directories side by side, in an order
// of their own, and a walk should need far fewer reads than directories.
// ---------------------------------------------------------------------------

namespace {

// Counts the reads that start in [From, To) (not the opening's reads of the
// first sectors, which may reach into a small image's directories) and
// serves bytes from a copy, never in place, as a file does.
class CountingSource final : public isotree::TByteSource {
 public:
  CountingSource(Bytes Image, uint64_t From, uint64_t To)
      : Image(std::move(Image)), From(From), To(To) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    const auto At = static_cast<uint64_t>(Offset);
    if (At >= Image.size()) return 0;
    const auto Got = static_cast<size_t>(std::min<uint64_t>(Destination.size(), Image.size() - At));
    // Only the start of a read decides whether it counts; a counted one adds all of its bytes,
    // even those beyond To.
    if (At >= From && At < To) {
      ++Reads;
      BytesRead += Got;
    }
    std::copy_n(Image.begin() + static_cast<std::ptrdiff_t>(At), Got, Destination.begin());
    return Got;
  }
  int64_t Size() override { return static_cast<int64_t>(Image.size()); }
  // Public, as the test reads the counters through a reference once the image owns the source.
  size_t Reads = 0;
  uint64_t BytesRead = 0;

 private:
  Bytes Image;
  uint64_t From;
  uint64_t To;
};

// Scattered: in an order unrelated to the walk's, as a writer that hashes
// names may leave them.
enum class DirectoryOrder : uint8_t { DepthFirst, BreadthFirst, Scattered };

// Moves the primary directory extents, which the builder writes depth first
// and side by side, into another order in the same sectors, and points every
// directory record at the new places.
void Reorder(isotest::BuiltImage& Built, DirectoryOrder Order) {
  // A copy is put in order; Built.directories keeps the builder's places. After this call its
  // sector numbers for single directories may be out of date, while the range they span together
  // still holds.
  std::vector<isotest::DirectoryInfo> Dirs = Built.directories;
  if (Order == DirectoryOrder::BreadthFirst) {
    // The stable sort keeps the builder's order among directories of one depth.
    std::stable_sort(Dirs.begin(), Dirs.end(), [](const auto& A, const auto& B) {
      const auto Depth = [](const std::string& P) {
        // "/" has one slash, just like "/A", and needs a depth of its own to come first.
        return P == "/" ? 0 : std::count(P.begin(), P.end(), '/');
      };
      return Depth(A.path) < Depth(B.path);
    });
  } else if (Order == DirectoryOrder::Scattered) {
    // The root stays first; the rest in a fixed order of a multiplicative step.
    std::vector<isotest::DirectoryInfo> Mixed{Dirs[0]};
    const size_t Rest = Dirs.size() - 1;
    // 7919 is prime, so the steps reach each directory exactly once unless Rest is a multiple of
    // it. With 400 directories the indices behind the root run 0, 319, 238 and so on.
    for (size_t i = 0; i < Rest; ++i)
      Mixed.push_back(Dirs[1 + (i * 7919) % Rest]);
    Dirs = Mixed;
  }
  uint32_t First = UINT32_MAX;
  uint32_t End = 0;
  for (const auto& D : Dirs) {
    First = std::min(First, D.primary.lba);
    End = std::max(End, D.primary.lba + (D.primary.length + 2047) / 2048);
  }
  // Extents are copied out of an untouched image, since writing one to its new place may cover
  // another that has yet to move.
  const Bytes Old = Built.bytes;
  std::vector<std::pair<uint32_t, uint32_t>> Moved;
  uint32_t Next = First;
  for (const auto& D : Dirs) {
    const uint32_t Sectors = (D.primary.length + 2047) / 2048;
    std::copy_n(Old.begin() + static_cast<std::ptrdiff_t>(sectorOffset(D.primary.lba)),
                Sectors * 2048,
                Built.bytes.begin() + static_cast<std::ptrdiff_t>(sectorOffset(Next)));
    Moved.emplace_back(D.primary.lba, Next);
    Next += Sectors;
  }
  // Goes through the records at their new places, "." and ".." included, as these carry the
  // directory flag too.
  for (size_t Offset = sectorOffset(First); Offset < sectorOffset(End);) {
    const uint8_t Length = Built.bytes[Offset];
    if (Length == 0) {
      // A zero length means that the rest of the sector is fill: from offset 2100 the scan goes on
      // at 4096.
      Offset = (Offset / 2048 + 1) * 2048;
      continue;
    }
    if ((Built.bytes[Offset + isotest::dr::kFlags] & 2) != 0) {
      const uint32_t Lba = isotest::getLE32(Built.bytes, Offset + isotest::dr::kExtent);
      // Lba is read once, before the search, so a number just written is not translated a second
      // time. With moves 20 to 21 and 21 to 20, a record of 20 ends up as 21 and stays so.
      for (const auto& [From, To] : Moved) {
        if (From == Lba) isotest::putBoth32(Built.bytes, Offset + isotest::dr::kExtent, To);
      }
    }
    Offset += Length;
  }
  // The root's record in the descriptor.
  const size_t RootRecord = sectorOffset(16) + 156;
  const uint32_t RootLba = isotest::getLE32(Built.bytes, RootRecord + isotest::dr::kExtent);
  for (const auto& [From, To] : Moved) {
    if (From == RootLba) isotest::putBoth32(Built.bytes, RootRecord + isotest::dr::kExtent, To);
  }
}

// One byte of data each, so that the walk lists them all.
std::vector<Node> Files(int Count, const char* Stem) {
  std::vector<Node> Out;
  for (int i = 0; i < Count; ++i)
    Out.push_back(Node::file(Numbered(Stem, i, "_WITH_A_LONGER_NAME.TXT;1"), 1));
  return Out;
}

// One long directory: its 3000 records need more than 90 sectors, so reads are saved within a
// single extent.
std::vector<Node> Wide() {
  return {Node::dir("WIDE", Files(3000, "F"))};
}

// Built from the bottom up: each round wraps the chain so far in a new directory beside two files,
// giving 301 nested directories below the root.
std::vector<Node> DeepChain() {
  Node Bottom = Node::dir("D", Files(2, "F"));
  for (int Level = 0; Level < 300; ++Level) {
    std::vector<Node> Children = Files(2, "F");
    Children.push_back(std::move(Bottom));
    Bottom = Node::dir("D", std::move(Children));
  }
  return {std::move(Bottom)};
}

// The opposite of Wide: 400 directories of one sector each, where reading them one by one would
// cost 400 reads.
std::vector<Node> ManySmall() {
  std::vector<Node> Root;
  for (int i = 0; i < 400; ++i)
    Root.push_back(Node::dir(Numbered("S", i, ""), Files(1, "F")));
  return Root;
}

// 6 directories with 6 each and again 6 in those make 6 + 36 + 216 = 258 below the root. The
// lowest ones hold 40 files and take two sectors each.
std::vector<Node> ThreeLevels() {
  std::vector<Node> Root = Files(20, "R");
  for (int a = 0; a < 6; ++a) {
    std::vector<Node> Middle = Files(30, "M");
    for (int b = 0; b < 6; ++b) {
      std::vector<Node> Low;
      for (int c = 0; c < 6; ++c)
        Low.push_back(Node::dir(Numbered("L", c, ""), Files(40, "F")));
      Middle.push_back(Node::dir(Numbered("M", b, ""), std::move(Low)));
    }
    Root.push_back(Node::dir(Numbered("T", a, ""), std::move(Middle)));
  }
  return Root;
}

struct ShapeCase {
  const char* Name;
  // A function rather than a tree, so a large tree is built only when its test runs.
  std::vector<Node> (*Make)();
  DirectoryOrder Order;
};

std::ostream& operator<<(std::ostream& Out, const ShapeCase& C) {
  return Out << C.Name;
}

class ReadCalls : public testing::TestWithParam<ShapeCase> {};

}  // namespace

// Lists the image as built, moves its directories about, and opens it again through a counting
// source. The tree must not change, as its order follows the records and not the places on the
// disc.
TEST_P(ReadCalls, FewerReadsThanDirectoriesAndTheSameTree) {
  isotest::BuiltImage Built = isotest::buildImage(PrimaryOnly(GetParam().Make()));
  const Lines Listed = [&] {
    OpenedImage Plain(Built.bytes);
    return Dump(Plain.Image);
  }();
  Reorder(Built, GetParam().Order);
  // These are the builder's places, but Reorder stays within the same sectors, so the range fits
  // the changed image too.
  uint32_t First = UINT32_MAX;
  uint32_t End = 0;
  for (const auto& D : Built.directories) {
    First = std::min(First, D.primary.lba);
    End = std::max(End, D.primary.lba + (D.primary.length + 2047) / 2048);
  }
  auto Source =
      std::make_unique<CountingSource>(Built.bytes, sectorOffset(First), sectorOffset(End));
  // Taken before ownership passes to the image; the counters are read below while the image still
  // holds the source.
  CountingSource& Counted = *Source;
  TISOImage Image;
  Image.FileName = "demo.iso";
  ASSERT_TRUE(Image.OpenImage(std::move(Source)));
  EXPECT_EQ(Dump(Image), Listed);
  const size_t Directories = Built.directories.size();
  // Rounded up, so that a last, partly filled window counts as one: 100 sectors in runs of 32
  // would be 4.
  const size_t Windows =
      (End - First + TISOImage::kWalkRunSectors - 1) / TISOImage::kWalkRunSectors;
  if (GetParam().Order == DirectoryOrder::Scattered) {
    // Nothing to gain by reading ahead: a read per directory, and not much
    // more read than the directories hold.
    EXPECT_LE(Counted.Reads, Directories);
    // Here sectorOffset turns a number of sectors into bytes. The bound catches a walk that reads
    // a full run for each small directory and uses little of it.
    EXPECT_LE(Counted.BytesRead, 2 * sectorOffset(End - First));
  } else {
    // One read per window's worth of directory sectors, and a few more where
    // the walk jumps between the levels of a breadth-first layout.
    EXPECT_LE(Counted.Reads, Windows + 4)
        << Directories << " directories, " << End - First << " sectors";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadCalls,
    testing::Values(ShapeCase{"Wide", Wide, DirectoryOrder::DepthFirst},
                    ShapeCase{"DeepChain", DeepChain, DirectoryOrder::DepthFirst},
                    ShapeCase{"DeepChainBreadthFirst", DeepChain, DirectoryOrder::BreadthFirst},
                    ShapeCase{"ManySmall", ManySmall, DirectoryOrder::DepthFirst},
                    ShapeCase{"ManySmallBreadthFirst", ManySmall, DirectoryOrder::BreadthFirst},
                    ShapeCase{"ThreeLevels", ThreeLevels, DirectoryOrder::DepthFirst},
                    ShapeCase{"ThreeLevelsBreadthFirst", ThreeLevels, DirectoryOrder::BreadthFirst},
                    ShapeCase{"ManySmallScattered", ManySmall, DirectoryOrder::Scattered},
                    ShapeCase{"ThreeLevelsScattered", ThreeLevels, DirectoryOrder::Scattered}),
    [](const testing::TestParamInfo<ShapeCase>& Info) { return std::string(Info.param.Name); });
