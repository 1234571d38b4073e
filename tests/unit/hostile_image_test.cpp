// Hand-made images that no well-formed writer produces: records that do not
// fit their sector, directories that lead back into themselves or share one
// extent, extents outside the file, absurd lengths and absurd nesting. Each
// must end, log exactly what it skipped, and still list everything that is
// well-formed.

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <ostream>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/Listing.h"
#include "image/ISOImage.h"
#include "platform/Console.h"
#include "stream/ByteSource.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"
#include "support/TreeDump.h"

namespace {

using isotest::Bytes;
using isotest::DirRecord;
using isotest::Node;
using isotest::sectorOffset;
using isotest::TempDir;
using isotree::TDirectoryEntry;
using isotree::TISOImage;
using Lines = std::vector<std::string>;

constexpr uint32_t kRoot = 18;  // first sector after descriptor and terminator

// Opens a copy of the image from memory, under a name for the log.
class OpenedImage {
 public:
  explicit OpenedImage(const Bytes& Image) {
    this->Image.OnLog = [this](const std::string& Line) { Log.push_back(Line); };
    this->Image.FileName = Path();
    Result = this->Image.OpenImage(std::make_unique<isotree::TMemorySource>(Image));
  }
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;
  static std::string Path() { return "demo.iso"; }

  // The log lines of any primary-only image with its root at RootSector.
  Lines Expected(uint32_t RootSector, const Lines& WalkLines) const {
    Lines Out = {"OpenImage : file \"" + Path() + "\" opened...",
                 "OpenImage : image contains sector data",
                 "OpenImage : image contains yellow book mode 1 data",
                 "OpenImage : user data sector size is 2048 bytes",
                 "OpenImage : image data offset in image file is 0 bytes",
                 "OpenImage : Primary Volume Descriptor found",
                 "ParseDirectory : Parsing Directory Using Primary Volume Descriptor",
                 "ParseDirectory : directory sector " + std::to_string(RootSector)};
    Out.insert(Out.end(), WalkLines.begin(), WalkLines.end());
    return Out;
  }

  TISOImage Image;
  Lines Log;
  bool Result = false;
};

using isotest::Dump;

// A primary descriptor at sector 16 whose root is at RootSector, a
// terminator at 17, and nothing else until the test writes its directories.
Bytes Blank(uint32_t Sectors, uint32_t RootSector = kRoot, uint32_t RootLength = 2048) {
  Bytes Image(sectorOffset(Sectors), 0);
  isotest::writeDescriptorHeader(Image, 16, isotest::kTypePrimary);
  isotest::setRootRecord(Image, 16, RootSector, RootLength);
  isotest::writeDescriptorHeader(Image, 17, isotest::kTypeTerminator);
  return Image;
}

DirRecord File(const std::string& Name) {
  return DirRecord::file(isotest::toBytes(Name), 0, 1);
}

DirRecord Dir(const std::string& Name, uint32_t Extent, uint32_t Length = 2048) {
  return DirRecord::directory(isotest::toBytes(Name), Extent, Length);
}

// Writes Records one after another from byte At on, a record that would
// cross a sector boundary going to the start of the next sector, as writers
// do. Returns the byte just after the last record.
size_t PutRecords(Bytes& Image, size_t At, const std::vector<DirRecord>& Records) {
  for (const DirRecord& R : Records) {
    const size_t Length = isotest::naturalRecordLength(R.identifier.size());
    if (At % 2048 + Length > 2048) At += 2048 - At % 2048;
    At += isotest::writeDirectoryRecord(Image, At, R);
  }
  return At;
}

// A directory extent: its "." and ".." records, then Records.
size_t PutDirectory(Bytes& Image, uint32_t Sector, uint32_t Length, uint32_t Parent,
                    std::vector<DirRecord> Records) {
  Records.insert(Records.begin(), {Dir(std::string(1, '\0'), Sector, Length),
                                   Dir(std::string(1, '\1'), Parent, 2048)});
  return PutRecords(Image, sectorOffset(Sector), Records);
}

std::string ReadBefore(uint32_t Sector) {
  return "ParseDirectory : directory at sector " + std::to_string(Sector) +
         " has been read before, not read again";
}

std::string PastEnd(uint32_t Sector) {
  return "ParseDirectory : directory at sector " + std::to_string(Sector) +
         " lies past the end of the image file, not read";
}

std::string RestPastEnd(uint32_t Sector) {
  return "ParseDirectory : directory sector " + std::to_string(Sector) +
         " lies past the end of the image file, rest of the directory skipped";
}

std::string SkippedReadBefore(uint32_t First, uint32_t Last) {
  return "ParseDirectory : directory sectors " + std::to_string(First) + " to " +
         std::to_string(Last) + " have been read before, skipped";
}

// ---------------------------------------------------------------------------
// Records that do not fit their sector
// ---------------------------------------------------------------------------

struct MisfitCase {
  const char* Name;
  std::optional<uint8_t> RecordLength;
  std::optional<uint8_t> IdentifierLength;
  bool Fits;
};

void PrintTo(const MisfitCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class MisfitRecord : public testing::TestWithParam<MisfitCase> {};

TEST_P(MisfitRecord, RestOfSectorSkippedNextSectorStillRead) {
  // Root of two sectors; the odd record stands in the first, after A;1 and
  // as many all-zero 33-byte steps as bring it within 63 bytes of the end.
  Bytes Image = Blank(21, kRoot, 2 * 2048);
  const size_t End = PutDirectory(Image, kRoot, 2 * 2048, kRoot, {File("A;1")});
  size_t At = End;
  while (At + 33 + 33 <= sectorOffset(kRoot + 1))
    At += 33;
  ASSERT_EQ(At, sectorOffset(kRoot) + 1985);
  DirRecord Odd = File("H;1");  // 36 bytes as written
  Odd.recordLength = GetParam().RecordLength;
  Odd.identifierLength = GetParam().IdentifierLength;
  isotest::writeDirectoryRecord(Image, At, Odd);
  PutRecords(Image, sectorOffset(kRoot + 1), {File("B;1"), Dir("D", 20)});
  PutDirectory(Image, 20, 2048, kRoot, {File("C;1")});

  OpenedImage O(Image);
  if (GetParam().Fits) {
    EXPECT_EQ(O.Log, O.Expected(kRoot, {}));
    EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/H;1", "/B;1", "/D/", "/D/C;1"}));
  } else {
    EXPECT_EQ(O.Log, O.Expected(kRoot, {"ParseDirectory : directory record at sector 18, offset "
                                        "1985 runs past the end of its sector, rest of the "
                                        "sector skipped"}));
    EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/B;1", "/D/", "/D/C;1"}));
  }
  EXPECT_TRUE(O.Result);
}

// 63 bytes are left in the sector where the record starts.
INSTANTIATE_TEST_SUITE_P(
    Records, MisfitRecord,
    testing::Values(MisfitCase{"IdentifierLongerThanRestOfSector", std::nullopt, 200, false},
                    MisfitCase{"IdentifierOneBytePastSector", std::nullopt, 31, false},
                    MisfitCase{"IdentifierEndsAtSectorEnd", std::nullopt, 30, true},
                    MisfitCase{"RecordLengthPastSector", 255, std::nullopt, false},
                    MisfitCase{"RecordLengthOneBytePastSector", 64, std::nullopt, false},
                    MisfitCase{"RecordLengthEndsAtSectorEnd", 63, std::nullopt, true}),
    [](const testing::TestParamInfo<MisfitCase>& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Directories that lead back or share extents
// ---------------------------------------------------------------------------

struct LoopCase {
  const char* Name;
  uint32_t Target;
};

void PrintTo(const LoopCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class DirectoryLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(DirectoryLoop, ListedButNotWalkedAgain) {
  // Root (18) holds A;1 and D (19); D holds E (20) and X;1; E holds LOOP,
  // which leads to Target, and Y;1.
  Bytes Image = Blank(21);
  PutDirectory(Image, kRoot, 2048, kRoot, {File("A;1"), Dir("D", 19)});
  PutDirectory(Image, 19, 2048, kRoot, {Dir("E", 20), File("X;1")});
  PutDirectory(Image, 20, 2048, 19, {Dir("LOOP", GetParam().Target), File("Y;1")});

  OpenedImage O(Image);
  EXPECT_EQ(O.Log, O.Expected(kRoot, {ReadBefore(GetParam().Target)}));
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/D/", "/D/X;1", "/D/E/", "/D/E/Y;1", "/D/E/LOOP/"}));
  EXPECT_TRUE(O.Result);
}

INSTANTIATE_TEST_SUITE_P(Loops, DirectoryLoop,
                         testing::Values(LoopCase{"ToItself", 20}, LoopCase{"ToRoot", kRoot},
                                         LoopCase{"ToAncestor", 19}),
                         [](const testing::TestParamInfo<LoopCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// Regression: a record handed to ParseDirectoryRecord outside a walk started
// every directory below it afresh, so a loop recursed until the stack ran out.
TEST(HostileImage, RecordWalkedOnItsOwnIsBoundedToo) {
  Bytes Image = Blank(19);
  PutDirectory(Image, kRoot, 2048, kRoot, {File("A;1"), Dir("LOOP", kRoot)});
  OpenedImage O(Image);
  O.Log.clear();
  isotree::TDirectoryRecord Loop{};
  Loop.Bytes[isotree::dr::Length] = 34;
  Loop.Bytes[isotree::dr::ExtentLocation] = kRoot;
  Loop.Bytes[isotree::dr::DataLength + 1] = 2048 >> 8;
  Loop.Bytes[isotree::dr::FileFlags] = isotree::dr::DirectoryFlag;
  TDirectoryEntry* Root = O.Image.Tree->RootDirectory();
  EXPECT_TRUE(O.Image.ParseDirectoryRecord(Root, "AGAIN", Loop));
  EXPECT_EQ(O.Log, (Lines{ReadBefore(kRoot)}));
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/LOOP/", "/AGAIN/", "/AGAIN/A;1", "/AGAIN/LOOP/"}));
}

TEST(HostileImage, ManyRecordsSharingOneExtent) {
  constexpr int kCount = 200;
  constexpr uint32_t kShared = 22;
  std::vector<DirRecord> Records;
  char Name[8];
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(Name, sizeof Name, "S%03d", i);
    Records.push_back(Dir(Name, kShared));
  }
  Bytes Image = Blank(23, kRoot, 4 * 2048);
  ASSERT_LE(PutDirectory(Image, kRoot, 4 * 2048, kRoot, Records), sectorOffset(kShared));
  PutDirectory(Image, kShared, 2048, kRoot, {File("F;1")});

  OpenedImage O(Image);
  Lines ExpectedDump = {"/S000/", "/S000/F;1"};
  Lines ExpectedWalk;
  for (int i = 1; i < kCount; ++i) {
    std::snprintf(Name, sizeof Name, "S%03d", i);
    ExpectedDump.push_back("/" + std::string(Name) + "/");
    ExpectedWalk.push_back(ReadBefore(kShared));
  }
  EXPECT_EQ(O.Log, O.Expected(kRoot, ExpectedWalk));
  EXPECT_EQ(Dump(O.Image), ExpectedDump);
}

// Every level holds two records, A and B, for the same next level: followed
// blindly, 40 levels would mean 2^40 directories.
TEST(HostileImage, TreeDoublingAtEveryLevelIsWalkedOncePerExtent) {
  constexpr uint32_t kLevels = 40;
  Bytes Image = Blank(kRoot + kLevels + 1);
  for (uint32_t k = 0; k < kLevels; ++k) {
    const uint32_t Here = kRoot + k;
    PutDirectory(Image, Here, 2048, k == 0 ? kRoot : Here - 1,
                 {Dir("A", Here + 1), Dir("B", Here + 1)});
  }
  PutDirectory(Image, kRoot + kLevels, 2048, kRoot + kLevels - 1, {File("LEAF;1")});

  OpenedImage O(Image);
  // A is walked at each level, B found read before, deepest level first.
  Lines ExpectedWalk;
  for (uint32_t k = kLevels; k >= 1; --k)
    ExpectedWalk.push_back(ReadBefore(kRoot + k));
  EXPECT_EQ(O.Log, O.Expected(kRoot, ExpectedWalk));

  Lines ExpectedDump;
  std::string Prefix = "/";
  for (uint32_t k = 0; k < kLevels; ++k) {
    Prefix += "A/";
    ExpectedDump.push_back(Prefix);
  }
  ExpectedDump.push_back(Prefix + "LEAF;1");
  for (uint32_t k = 0; k < kLevels; ++k) {
    Prefix.resize(Prefix.size() - 2);
    ExpectedDump.push_back(Prefix + "B/");
  }
  EXPECT_EQ(Dump(O.Image), ExpectedDump);
}

// A subdirectory record that leads into its parent's own extent, to a sector
// the parent has not read yet: that sector's records are listed under the
// subdirectory, and the parent passes over it.
TEST(HostileImage, SubdirectoryInsideItsParentsExtent) {
  Bytes Image = Blank(20, kRoot, 2 * 2048);
  PutDirectory(Image, kRoot, 2 * 2048, kRoot, {File("A;1"), Dir("MID", 19)});
  PutRecords(Image, sectorOffset(19), {File("B;1"), File("C;1")});

  OpenedImage O(Image);
  EXPECT_EQ(O.Log, O.Expected(kRoot, {SkippedReadBefore(19, 19)}));
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/MID/", "/MID/B;1", "/MID/C;1"}));
}

// Regression: a directory record leading into the middle of a later
// directory's extent made that directory stop at the shared sector, and the
// records behind it were listed nowhere.
TEST(HostileImage, RecordsBehindASharedSectorAreStillListed) {
  Bytes Image = Blank(22);
  std::vector<DirRecord> Wide;
  for (int i = 0; i < 120; ++i)
    Wide.push_back(File("FILE" + std::to_string(1000 + i) + ".TXT;1"));
  const size_t End = PutDirectory(Image, 19, 3 * 2048, kRoot, Wide);
  ASSERT_GT(End, sectorOffset(21)) << "the directory must reach its third sector";
  PutDirectory(Image, kRoot, 2048, kRoot, {Dir("FAKE", 20), Dir("WIDE", 19, 3 * 2048)});

  OpenedImage O(Image);
  EXPECT_EQ(O.Log, O.Expected(kRoot, {SkippedReadBefore(20, 20)}));
  const Lines Listed = Dump(O.Image);
  for (int i = 0; i < 120; ++i) {
    const std::string Name = "FILE" + std::to_string(1000 + i) + ".TXT;1";
    EXPECT_EQ(std::count_if(Listed.begin(), Listed.end(),
                            [&Name](const std::string& L) { return L.ends_with("/" + Name); }),
              1)
        << Name << " listed once, under WIDE or under FAKE";
  }
}

// ---------------------------------------------------------------------------
// Extents outside the file, absurd lengths
// ---------------------------------------------------------------------------

struct ExtentCase {
  const char* Name;
  uint32_t Extent;
  uint32_t Length;
  size_t FileSize;  // bytes; the file otherwise ends after sector 20
  Lines WalkLines;
  bool ListsP;  // the records of sector 20 are read as X's
};

void PrintTo(const ExtentCase& C, std::ostream* Out) {
  *Out << C.Name;
}

constexpr size_t kWhole = sectorOffset(21);

class OutsideExtent : public testing::TestWithParam<ExtentCase> {};

TEST_P(OutsideExtent, EndsAndListsTheRest) {
  // Root (18): A;1, D (19), X (the extent under test), Z;1. D holds C;1.
  // Sector 20, the file's last, holds P;1; only X can lead there.
  const ExtentCase& C = GetParam();
  Bytes Image = Blank(21);
  PutDirectory(Image, kRoot, 2048, kRoot,
               {File("A;1"), Dir("D", 19), Dir("X", C.Extent, C.Length), File("Z;1")});
  PutDirectory(Image, 19, 2048, kRoot, {File("C;1")});
  PutDirectory(Image, 20, 2048, kRoot, {File("P;1")});
  Image.resize(C.FileSize);

  OpenedImage O(Image);
  EXPECT_EQ(O.Log, O.Expected(kRoot, C.WalkLines));
  Lines ExpectedDump = {"/A;1", "/Z;1", "/D/", "/D/C;1", "/X/"};
  if (C.ListsP) ExpectedDump.push_back("/X/P;1");
  EXPECT_EQ(Dump(O.Image), ExpectedDump);
  EXPECT_TRUE(O.Result);
}

INSTANTIATE_TEST_SUITE_P(
    Extents, OutsideExtent,
    testing::Values(
        ExtentCase{"WhollyPastEnd", 1000, 2048, kWhole, {PastEnd(1000)}, false},
        ExtentCase{"FirstSectorAfterFile", 21, 2048, kWhole, {PastEnd(21)}, false},
        ExtentCase{"PartlyPastEnd", 20, 3 * 2048, kWhole, {RestPastEnd(21)}, true},
        // 0xFFFFFFFF bytes are two million sectors; the walk ends with the file.
        ExtentCase{"LengthAllOnes", 20, 0xFFFFFFFF, kWhole, {RestPastEnd(21)}, true},
        // The last sector is only partly in the file: what is there is read.
        ExtentCase{"SectorCutShortByEndOfFile", 20, 2048, sectorOffset(20) + 1000, {}, true},
        ExtentCase{
            "CutShortAndLonger", 20, 2 * 2048, sectorOffset(20) + 1000, {RestPastEnd(21)}, true},
        ExtentCase{"LargestPositive", 0x7FFFFFFF, 2048, kWhole, {PastEnd(0x7FFFFFFF)}, false},
        ExtentCase{"SignBitSet", 0x80000000, 2048, kWhole, {PastEnd(0x80000000)}, false},
        ExtentCase{"AllOnes", 0xFFFFFFFF, 2048, kWhole, {PastEnd(0xFFFFFFFF)}, false},
        ExtentCase{
            "AllOnesBothFields", 0xFFFFFFFE, 0xFFFFFFFF, kWhole, {PastEnd(0xFFFFFFFE)}, false}),
    [](const testing::TestParamInfo<ExtentCase>& Info) { return std::string(Info.param.Name); });

class RootOutsideFile : public testing::TestWithParam<uint32_t> {};

TEST_P(RootOutsideFile, NothingListedOpeningStillSucceeds) {
  OpenedImage O(Blank(19, GetParam(), 2048));
  EXPECT_EQ(O.Log, O.Expected(GetParam(), {PastEnd(GetParam())}));
  EXPECT_EQ(Dump(O.Image), Lines{});
  EXPECT_TRUE(O.Result);
}

INSTANTIATE_TEST_SUITE_P(Roots, RootOutsideFile,
                         testing::Values(19u, 5000u, 0x80000000u, 0xFFFFFFFFu));

// In an image that starts 307200 bytes into its file, a sector number with
// the sign bit set, taken as negative, would land inside the leading bytes.
// Those bytes hold records here that must never be listed.
struct NegativeCase {
  const char* Name;
  isotest::Layout Framing;
  uint32_t Extent;
  size_t LandsAt;  // byte of the file where that sector's user data would start
};

void PrintTo(const NegativeCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class NegativeExtentInOffsetImage : public testing::TestWithParam<NegativeCase> {};

TEST_P(NegativeExtentInOffsetImage, NotReadFromLeadingBytes) {
  const NegativeCase& C = GetParam();
  isotest::ImageRecipe Recipe;
  Recipe.descriptors = {isotest::Descriptor::primary()};
  Recipe.root = {Node::file("A;1", 1), Node::dir("NEG", {Node::file("IN;1", 1)})};
  auto Built = isotest::buildImage(Recipe);
  isotest::putBoth32(Built.bytes, Built.recordOffset("/NEG") + isotest::dr::kExtent, C.Extent);
  Bytes Framed = isotest::frameImage(Built.bytes, C.Framing, true);
  PutRecords(Framed, C.LandsAt, {File("GHOST1;1"), File("GHOST2;1"), Dir("GHOSTDIR", 0)});

  OpenedImage O(Framed);
  const bool Raw = C.Framing == isotest::Layout::RawMode1;
  EXPECT_EQ(O.Log, (Lines{"OpenImage : file \"" + O.Path() + "\" opened...",
                          Raw ? "OpenImage : image contains RAW data"
                              : "OpenImage : image contains sector data",
                          "OpenImage : image contains yellow book mode 1 data",
                          "OpenImage : user data sector size is 2048 bytes",
                          "OpenImage : image data offset in image file is 307200 bytes",
                          "OpenImage : Primary Volume Descriptor found",
                          "ParseDirectory : Parsing Directory Using Primary Volume Descriptor",
                          "ParseDirectory : directory sector " +
                              std::to_string(Built.directory("/").primary.lba),
                          PastEnd(C.Extent)}));
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/NEG/"}));
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, NegativeExtentInOffsetImage,
    testing::Values(
        // -150 sectors of 2048 bytes: byte 0 of the file.
        NegativeCase{"User2048", isotest::Layout::User2048, 0xFFFFFF6A, 0},
        // -1 raw sector: 2352 bytes before sector 0, then its 16-byte header.
        NegativeCase{"RawMode1", isotest::Layout::RawMode1, 0xFFFFFFFF, 307200 - 2352 + 16}),
    [](const testing::TestParamInfo<NegativeCase>& Info) { return std::string(Info.param.Name); });

// The root's length claims the whole rest of the file, which holds D's
// extent: D is walked as D, the root passes over it and ends at the end of
// the file.
TEST(HostileImage, RootLengthAllOnesPassesOverSectorAlreadyRead) {
  Bytes Image = Blank(20, kRoot, 0xFFFFFFFF);
  PutDirectory(Image, kRoot, 0xFFFFFFFF, kRoot, {File("A;1"), Dir("D", 19)});
  PutDirectory(Image, 19, 2048, kRoot, {File("C;1")});

  OpenedImage O(Image);
  EXPECT_EQ(O.Log, O.Expected(kRoot, {SkippedReadBefore(19, 19), RestPastEnd(20)}));
  EXPECT_EQ(Dump(O.Image), (Lines{"/A;1", "/D/", "/D/C;1"}));
}

// ---------------------------------------------------------------------------
// Nesting
// ---------------------------------------------------------------------------

// 1100 levels of D, a file DEEP;1 in the last.
isotest::BuiltImage BuildDeepNesting() {
  constexpr int kDepth = 1100;
  Node Inner = Node::dir("D", {Node::file("DEEP;1", 1)});
  for (int i = 1; i < kDepth; ++i) {
    std::vector<Node> Children;
    Children.push_back(std::move(Inner));
    Inner = Node::dir("D", std::move(Children));
  }
  isotest::ImageRecipe Recipe;
  Recipe.descriptors = {isotest::Descriptor::primary()};
  Recipe.root.push_back(std::move(Inner));
  return isotest::buildImage(Recipe);
}

Bytes DeepNestingImage() {
  return BuildDeepNesting().bytes;
}

class DeepNesting : public testing::Test {
 protected:
  static void SetUpTestSuite() { Built = new isotest::BuiltImage(BuildDeepNesting()); }
  static void TearDownTestSuite() {
    delete Built;
    Built = nullptr;
  }
  static std::string PathAt(int Level) {
    std::string Path;
    for (int i = 0; i < Level; ++i)
      Path += "/D";
    return Path;
  }

  static isotest::BuiltImage* Built;
};

isotest::BuiltImage* DeepNesting::Built = nullptr;

// Levels count from the root's subdirectories (level 1). The directory at
// level 1001 nests deeper than 1000 levels: it is listed but not read, so
// levels 1 to 1001 are listed and the 1001st is empty.
TEST_F(DeepNesting, StopsAtTheLimitAndListsEverythingAbove) {
  ASSERT_EQ(isotree::kMaxDirectoryDepth, 1000);
  const uint32_t Refused = Built->directory(PathAt(1001)).primary.lba;
  OpenedImage O(Built->bytes);
  EXPECT_EQ(O.Log, O.Expected(Built->directory("/").primary.lba,
                              {"ParseDirectory : directory at sector " + std::to_string(Refused) +
                               " nests deeper than 1000 levels, not read"}));
  EXPECT_TRUE(O.Result);

  const TDirectoryEntry* D = O.Image.Tree->RootDirectory();
  for (int Level = 1; Level <= 1001; ++Level) {
    ASSERT_EQ(D->DirectoryCount(), 1) << "level " << Level;
    ASSERT_EQ(D->FileCount(), 0) << "level " << Level;
    D = D->Directories(0);
    ASSERT_EQ(D->Name, "D") << "level " << Level;
    ASSERT_EQ(D->DirectoryRecord.ExtentLocation(), Built->directory(PathAt(Level)).primary.lba);
  }
  EXPECT_EQ(D->DirectoryCount(), 0);
  EXPECT_EQ(D->FileCount(), 0);
}

// What goes to standard output while it lives, read back at the end.
class CapturedOutput {
 public:
  CapturedOutput() {
    std::fflush(stdout);
    Saved = dup(STDOUT_FILENO);
    dup2(fileno(File.get()), STDOUT_FILENO);
  }
  ~CapturedOutput() { Restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string Take() {
    Restore();
    std::string Text;
    std::rewind(File.get());
    char Chunk[65536];
    while (size_t n = std::fread(Chunk, 1, sizeof Chunk, File.get()))
      Text.append(Chunk, n);
    return Text;
  }

 private:
  void Restore() {
    if (Saved < 0) return;
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    Saved = -1;
  }
  struct CloseFile {
    void operator()(FILE* F) const { std::fclose(F); }
  };
  std::unique_ptr<FILE, CloseFile> File{std::tmpfile()};
  int Saved = -1;
};

// The walk, the listing and the freeing of the tree are loops: the deepest
// nesting the walk follows lists in full on a thread with a 256 KiB stack, a
// quarter of what some systems give a whole program.
TEST_F(DeepNesting, WalkListingAndFreeingFitASmallStack) {
  struct Work {
    const Bytes* Image = nullptr;
    int Levels = 0;
    std::string Error;
  } W;
  W.Image = &Built->bytes;
  const auto Run = [](void* Argument) -> void* {
    auto& W = *static_cast<Work*>(Argument);
    try {
      auto Image = std::make_unique<TISOImage>();
      Image->FileName = "chain";
      Image->OpenImage(
          std::make_unique<isotree::TMemorySource>(std::span<const uint8_t>(*W.Image)));
      const TDirectoryEntry& Root = *Image->Tree->RootDirectory();
      for (const TDirectoryEntry* D = &Root; D->DirectoryCount() == 1; D = D->Directories(0))
        ++W.Levels;
      isotree::PrintRootFiles(Root, isotree::TShowMode::Bytes);
      for (int32_t i = 0; i < Root.DirectoryCount(); ++i)
        isotree::PrintDirectory(*Root.Directories(i), 1, isotree::TShowMode::Bytes);
      isotree::ConsoleFlush();
      Image.reset();
    } catch (const std::exception& E) {
      W.Error = E.what();
    }
    return nullptr;
  };

  CapturedOutput Output;
  pthread_attr_t Attributes;
  ASSERT_EQ(pthread_attr_init(&Attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&Attributes, 256 * 1024), 0);
  pthread_t Thread;
  ASSERT_EQ(pthread_create(&Thread, &Attributes, +Run, &W), 0);
  ASSERT_EQ(pthread_join(Thread, nullptr), 0);
  pthread_attr_destroy(&Attributes);
  const std::string Listed = Output.Take();

  EXPECT_EQ(W.Error, "");
  EXPECT_EQ(W.Levels, 1001);
  std::string Expected;
  for (int Level = 1; Level <= 1001; ++Level)
    Expected += std::string(2 * static_cast<size_t>(Level), ' ') + "\xA9\xB8 <DIR> D\r\n";
  EXPECT_TRUE(Listed == Expected) << "listing of the deep tree differs";
}

// Read from a file, where runs of sectors go through buffers: each of the
// 1001 directories under way at once claims Claimed bytes, yet the walk
// holds one sector per directory under way and a fixed few windows of
// sectors, not a run per directory.
class DeepRunBuffers : public testing::TestWithParam<uint32_t> {};

TEST_P(DeepRunBuffers, OneSectorPerDirectoryUnderWayAndAFewRuns) {
  isotest::BuiltImage Built = BuildDeepNesting();
  for (const isotest::RecordInfo& R : Built.records) {
    if (R.path.ends_with("/D")) isotest::putBoth32(Built.bytes, R.offset + 10, GetParam());
  }
  TempDir Dir;
  isotest::writeFile(Dir.File("deep.iso"), Built.bytes);
  TISOImage Image;
  Image.FileName = Dir.File("deep.iso");
  ASSERT_TRUE(Image.OpenImage());
  // Claimed extents reach into the sectors of the levels below, whose
  // records some levels then list as their own: the first chain is whole.
  int Levels = 0;
  for (const TDirectoryEntry* D = Image.Tree->RootDirectory(); D->DirectoryCount() > 0;
       D = D->Directories(0))
    ++Levels;
  EXPECT_GE(Levels, 1001);
  // The root and the 1000 levels below it that are walked.
  constexpr size_t kUnderWay = 1001;
  EXPECT_LE(Image.LastWalkBufferBytes(),
            kUnderWay * 2048 + TISOImage::kWalkRunBuffers * TISOImage::kWalkRunSectors * 2048);
  EXPECT_GE(Image.LastWalkBufferBytes(), kUnderWay * 2048 / 2) << "the counter counts";
}

INSTANTIATE_TEST_SUITE_P(Claims, DeepRunBuffers, testing::Values(2048u, 65536u),
                         [](const testing::TestParamInfo<uint32_t>& Info) {
                           return "Claims" + std::to_string(Info.param) + "Bytes";
                         });

// ---------------------------------------------------------------------------
// Re-entry: a log callback that walks another record while the walk runs
// ---------------------------------------------------------------------------

constexpr int kChainLevels = 6;

// Directories N1 (at First) to N6, each holding NF;1 and the next; nothing
// else leads to them. Walked from a log line, they make the walk's stack of
// directories under way grow while the outer directory is in the middle of
// its own.
void PutChain(Bytes& Image, uint32_t First) {
  for (int k = 0; k < kChainLevels; ++k) {
    const uint32_t Here = First + static_cast<uint32_t>(k);
    std::vector<DirRecord> Records = {File("NF;1")};
    if (k + 1 < kChainLevels) Records.push_back(Dir("N" + std::to_string(k + 2), Here + 1));
    PutDirectory(Image, Here, 2048, k == 0 ? kRoot : Here - 1, Records);
  }
}

Lines ChainDump() {
  Lines Out;
  std::string Path = "/NESTED/";
  for (int k = 0; k < kChainLevels; ++k) {
    Out.push_back(Path);
    Out.push_back(Path + "NF;1");
    Path += "N" + std::to_string(k + 2) + "/";
  }
  return Out;
}

constexpr uint32_t kChain = 19;
constexpr uint32_t kSectorsShared = 64;

// One image with every skip line of the walk but one (nesting): the root
// lists BIG (30, 30 sectors), E1 to E3 (29, 28, 27, each reaching to sector
// 59, so they pass over sectors read before until the budget of the file's
// size is spent), a loop back to the root, a directory far past the end,
// ODD (60) with a record that runs past its sector, and TAIL (63), whose
// extent runs past the end of the file.
Bytes SkipLineImage() {
  Bytes Image = Blank(kSectorsShared);
  PutDirectory(Image, kRoot, 2048, kRoot,
               {File("A;1"), Dir("BIG", 30, 30 * 2048), Dir("E1", 29, 31 * 2048),
                Dir("E2", 28, 32 * 2048), Dir("E3", 27, 33 * 2048), Dir("LOOP", kRoot),
                Dir("FAR", 1000), Dir("ODD", 60), Dir("TAIL", 63, 3 * 2048), File("Z;1")});
  PutDirectory(Image, 30, 30 * 2048, kRoot, {File("B;1")});
  PutDirectory(Image, 29, 31 * 2048, kRoot, {File("E1;1")});
  PutDirectory(Image, 28, 32 * 2048, kRoot, {File("E2;1")});
  PutDirectory(Image, 27, 33 * 2048, kRoot, {File("E3;1")});
  size_t At = PutDirectory(Image, 60, 2048, kRoot, {File("O;1")});
  while (At + 33 + 33 <= sectorOffset(61))
    At += 33;
  DirRecord Odd = File("H;1");
  Odd.recordLength = 255;
  isotest::writeDirectoryRecord(Image, At, Odd);
  PutDirectory(Image, 63, 3 * 2048, kRoot, {File("T;1")});
  PutChain(Image, kChain);
  return Image;
}

// The deep image of DeepNesting with the chain after its last sector.
Bytes DeepImageWithChain(uint32_t* ChainAt) {
  Bytes Image = DeepNestingImage();
  *ChainAt = static_cast<uint32_t>(Image.size() / 2048);
  Image.resize(Image.size() + sectorOffset(kChainLevels), 0);
  PutChain(Image, *ChainAt);
  return Image;
}

struct ReentryCase {
  const char* Name;
  const char* Trigger;  // the log line, in part, whose callback re-enters
  bool Deep;            // the nesting image, not the skip-line one
};

void PrintTo(const ReentryCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class ReentryFromLog : public testing::TestWithParam<ReentryCase> {};

TEST_P(ReentryFromLog, NestedRecordIsWalkedAndTheOuterWalkGoesOn) {
  uint32_t ChainAt = kChain;
  const Bytes Image = GetParam().Deep ? DeepImageWithChain(&ChainAt) : SkipLineImage();
  OpenedImage Plain(Image);
  ASSERT_TRUE(std::any_of(Plain.Log.begin(), Plain.Log.end(), [](const std::string& L) {
    return L.find(GetParam().Trigger) != std::string::npos;
  })) << "the image must log the line";

  isotree::TDirectoryRecord Chain{};
  Chain.Bytes[isotree::dr::Length] = 34;
  isotest::putLE32(Chain.Bytes, isotree::dr::ExtentLocation, ChainAt);
  Chain.Bytes[isotree::dr::DataLength + 1] = 2048 >> 8;
  Chain.Bytes[isotree::dr::FileFlags] = isotree::dr::DirectoryFlag;

  TISOImage Reentered;
  Lines Log;
  bool Done = false;
  Reentered.OnLog = [&](const std::string& Line) {
    Log.push_back(Line);
    if (Done || Line.find(GetParam().Trigger) == std::string::npos) return;
    Done = true;
    Reentered.ParseDirectoryRecord(Reentered.Tree->RootDirectory(), "NESTED", Chain);
  };
  Reentered.FileName = OpenedImage::Path();
  EXPECT_TRUE(Reentered.OpenImage(std::make_unique<isotree::TMemorySource>(Image)));
  ASSERT_TRUE(Done);

  // Everything the plain walk lists is listed, and the chain under NESTED
  // unless the nesting limit stops it.
  Lines Expected = Plain.Log;
  Lines Listed = Dump(Reentered);
  Lines ExpectedDump = Dump(Plain.Image);
  if (GetParam().Deep) {
    ExpectedDump.push_back("/NESTED/");
    Expected.push_back("ParseDirectory : directory at sector " + std::to_string(ChainAt) +
                       " nests deeper than 1000 levels, not read");
  } else {
    for (const std::string& L : ChainDump())
      ExpectedDump.push_back(L);
  }
  std::sort(Listed.begin(), Listed.end());
  std::sort(ExpectedDump.begin(), ExpectedDump.end());
  EXPECT_EQ(Listed, ExpectedDump);
  std::sort(Log.begin(), Log.end());
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Log, Expected);
}

INSTANTIATE_TEST_SUITE_P(
    SkipLines, ReentryFromLog,
    testing::Values(
        ReentryCase{"SectorsReadBeforeSkipped", "have been read before, skipped", false},
        ReentryCase{"RestReadBefore", "has been read before, rest of the directory skipped", false},
        ReentryCase{"DirectoryReadBefore", "has been read before, not read again", false},
        ReentryCase{"DirectoryPastEnd", "lies past the end of the image file, not read", false},
        ReentryCase{"RestPastEnd", "past the end of the image file, rest of the directory", false},
        ReentryCase{"RecordPastSector", "runs past the end of its sector", false},
        ReentryCase{"NestsTooDeep", "nests deeper than", true}),
    [](const testing::TestParamInfo<ReentryCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
