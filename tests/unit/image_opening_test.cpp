// Opening an image file: the layout report, the descriptor scan, the volume
// name, and which hierarchy is walked. Each case opens a small builder-made
// image through TISOImage, from memory unless opening a file is the point,
// and compares every log line.

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image/ISOImage.h"
#include "platform/Clock.h"
#include "stream/ByteSource.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"
#include "support/TreeDump.h"

namespace {

using isotest::Descriptor;
using isotest::Hierarchy;
using isotest::ImageRecipe;
using isotest::Layout;
using isotest::Node;
using isotest::TempDir;
using isotree::TClockOverride;
using isotree::TDirectoryEntry;
using isotree::TISOImage;
using isotree::TLocalDateTime;
using Lines = std::vector<std::string>;

// Opens Path, or bytes in memory under that name, on construction and keeps
// every log line.
class OpenedImage {
 public:
  explicit OpenedImage(const std::string& Path) {
    Image.OnLog = [this](const std::string& Line) { Log.push_back(Line); };
    Image.FileName = Path;
    Result = Image.OpenImage();
  }
  OpenedImage(const std::string& Name, std::vector<uint8_t> Bytes) {
    Image.OnLog = [this](const std::string& Line) { Log.push_back(Line); };
    Image.FileName = Name;
    Result = Image.OpenImage(std::make_unique<isotree::TMemorySource>(std::move(Bytes)));
  }
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;

  TISOImage Image;
  Lines Log;
  bool Result = false;
};

using isotest::Dump;

Lines LayoutLines(const std::string& Path, const char* Format, const char* Book, const char* Size,
                  const char* Offset) {
  return {"OpenImage : file \"" + Path + "\" opened...",
          std::string("OpenImage : image contains ") + Format,
          std::string("OpenImage : image contains yellow book ") + Book,
          std::string("OpenImage : user data sector size is ") + Size + " bytes",
          std::string("OpenImage : image data offset in image file is ") + Offset + " bytes"};
}

Lines Concat(Lines A, const Lines& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

const char kSorry[] =
    "OpenImage : sorry, but sector size other than 2048 bytes are not yet supported...";
const char kPrimaryFound[] = "OpenImage : Primary Volume Descriptor found";
const char kSupplementaryFound[] = "OpenImage : Supplementary Volume Descriptor found";
const char kBootFound[] = "OpenImage : Boot Record Volume Descriptor found";
const char kUsingPrimary[] = "ParseDirectory : Parsing Directory Using Primary Volume Descriptor";
const char kUsingSupplementary[] =
    "ParseDirectory : Parsing Directory Using Supplementary Volume Descriptor...";
const char kNoTerminator[] =
    "OpenImage : no Volume Descriptor Set Terminator found before the end of the image file";
std::string NoDescriptorLine(uint32_t Sector) {
  return "OpenImage : no Volume Descriptor Set Terminator found before sector " +
         std::to_string(Sector) + ", which holds no volume descriptor";
}

std::string RootSectorLine(uint32_t Sector) {
  return "ParseDirectory : directory sector " + std::to_string(Sector);
}

// Primary and Joliet names differ, so the dump shows which hierarchy was walked.
std::vector<Node> TwoNameTree() {
  return {Node::file("A.TXT;1", 5).withJoliet(u"a-joliet.txt"),
          Node::dir("D", {Node::file("C;1", 3)}).withJoliet(u"dir")};
}
const Lines kPrimaryDump = {"/A.TXT;1", "/D/", "/D/C;1"};
const Lines kJolietDump = {"/a-joliet.txt", "/dir/", "/dir/C;1"};

// ---------------------------------------------------------------------------
// The descriptor set
// ---------------------------------------------------------------------------

struct DescriptorCase {
  const char* Name;
  std::vector<Descriptor> Descriptors;
  Lines FoundLines;        // OpenImage lines after the layout report
  bool WalkSupplementary;  // "Parsing ... Supplementary" rather than primary
  Hierarchy RootFrom;      // whose root the walk starts at
  std::string VolumeName;
};

void PrintTo(const DescriptorCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class DescriptorSet : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorSet, LinesVolumeNameDescriptorsAndWalk) {
  const DescriptorCase& C = GetParam();
  ImageRecipe Recipe;
  Recipe.descriptors = C.Descriptors;
  Recipe.root = TwoNameTree();
  const auto Built = isotest::buildImage(Recipe);
  const std::string Path = "demo.iso";

  OpenedImage O(Path, Built.bytes);
  const auto& Root = Built.directory("/");
  const uint32_t RootSector = C.RootFrom == Hierarchy::Primary ? Root.primary.lba : Root.joliet.lba;
  Lines Expected = LayoutLines(Path, "sector data", "mode 1 data", "2048", "0");
  Expected = Concat(Expected, C.FoundLines);
  Expected.push_back(C.WalkSupplementary ? kUsingSupplementary : kUsingPrimary);
  Expected.push_back(RootSectorLine(RootSector));
  EXPECT_EQ(O.Log, Expected);
  EXPECT_TRUE(O.Result);
  EXPECT_EQ(O.Image.VolumeName, C.VolumeName);
  EXPECT_EQ(Dump(O.Image), C.RootFrom == Hierarchy::Primary ? kPrimaryDump : kJolietDump);

  // The last descriptor of each kind before the terminator is the one kept,
  // byte for byte.
  std::optional<uint32_t> Last[3];
  for (size_t i = 0; i < Built.descriptorSectors.size(); ++i) {
    const uint32_t S = Built.descriptorSectors[i];
    const uint8_t Type = Built.bytes[isotest::sectorOffset(S)];
    if (Type == isotest::kTypeTerminator) break;
    if (Type <= isotest::kTypeSupplementary) Last[Type] = S;
  }
  const auto SectorBytes = [&](uint32_t S) {
    return std::vector<uint8_t>(Built.bytes.begin() + isotest::sectorOffset(S),
                                Built.bytes.begin() + isotest::sectorOffset(S + 1));
  };
  const auto Held = [](const auto& Array) {
    return std::vector<uint8_t>(Array.begin(), Array.end());
  };
  if (Last[isotest::kTypeBootRecord]) {
    EXPECT_EQ(Held(O.Image.BootRecordDescriptor->Descriptor),
              SectorBytes(*Last[isotest::kTypeBootRecord]));
  }
  if (Last[isotest::kTypePrimary]) {
    EXPECT_EQ(Held(O.Image.PrimaryDescriptor->Descriptor),
              SectorBytes(*Last[isotest::kTypePrimary]));
  }
  if (Last[isotest::kTypeSupplementary]) {
    EXPECT_EQ(Held(O.Image.SupplementaryDescriptor->Descriptor),
              SectorBytes(*Last[isotest::kTypeSupplementary]));
  }
}

Descriptor WithVolumeId(Descriptor D, isotest::IdField Id) {
  D.volumeId = Id;
  return D;
}

const isotest::Bytes kTerminatorSector = {255, 'C', 'D', '0', '0', '1', 1};
const isotest::Bytes kUnknownTypeSector = {77, 'C', 'D', '0', '0', '1', 1};

INSTANTIATE_TEST_SUITE_P(
    Sets, DescriptorSet,
    testing::Values(
        DescriptorCase{"PrimaryOnlyKeepsVersionsAndTrailingBlanks",
                       {Descriptor::primary("PRIMARY VOL")},
                       {kPrimaryFound},
                       false,
                       Hierarchy::Primary,
                       "PRIMARY VOL" + std::string(21, ' ')},
        DescriptorCase{"PrimaryThenJoliet",
                       {Descriptor::primary("P"), Descriptor::joliet(u"JOLIET")},
                       {kPrimaryFound, kSupplementaryFound},
                       true,
                       Hierarchy::Joliet,
                       "JOLIET" + std::string(10, ' ')},
        DescriptorCase{
            "BootRecordFirst",
            {Descriptor::bootRecord(), Descriptor::primary("P"), Descriptor::joliet(u"J")},
            {kBootFound, kPrimaryFound, kSupplementaryFound},
            true,
            Hierarchy::Joliet,
            "J" + std::string(15, ' ')},
        DescriptorCase{
            "PartitionDescriptorIsPassedOver",
            {Descriptor::primary("P"), Descriptor::partition(), Descriptor::joliet(u"J")},
            {kPrimaryFound, kSupplementaryFound},
            true,
            Hierarchy::Joliet,
            "J" + std::string(15, ' ')},
        DescriptorCase{"UnknownTypeIsPassedOver",
                       {Descriptor::raw(kUnknownTypeSector), Descriptor::primary("P")},
                       {kPrimaryFound},
                       false,
                       Hierarchy::Primary,
                       "P" + std::string(31, ' ')},
        DescriptorCase{"TerminatorEndsTheScan",
                       {Descriptor::primary("P"), Descriptor::raw(kTerminatorSector),
                        Descriptor::joliet(u"NEVER")},
                       {kPrimaryFound},
                       false,
                       Hierarchy::Primary,
                       "P" + std::string(31, ' ')},
        // The second supplementary descriptor names the volume and its root is
        // walked; the two differ in the hierarchy their root record describes.
        DescriptorCase{
            "TwoSupplementaryLastWalksJoliet",
            {Descriptor::primary("P"), Descriptor::joliet(u"FIRST", "%/E", Hierarchy::Primary),
             Descriptor::joliet(u"SECOND")},
            {kPrimaryFound, kSupplementaryFound, kSupplementaryFound},
            true,
            Hierarchy::Joliet,
            "SECOND" + std::string(10, ' ')},
        DescriptorCase{"TwoSupplementaryLastWalksPrimaryTree",
                       {Descriptor::primary("P"), Descriptor::joliet(u"FIRST"),
                        Descriptor::joliet(u"SECOND", "%/E", Hierarchy::Primary)},
                       {kPrimaryFound, kSupplementaryFound, kSupplementaryFound},
                       true,
                       Hierarchy::Primary,
                       "SECOND" + std::string(10, ' ')},
        // A primary after the supplementary renames the volume but the walk
        // stays with the supplementary descriptor.
        DescriptorCase{"PrimaryAfterSupplementaryNamesTheVolume",
                       {Descriptor::joliet(u"J"), Descriptor::primary("LAST")},
                       {kSupplementaryFound, kPrimaryFound},
                       true,
                       Hierarchy::Joliet,
                       "LAST" + std::string(28, ' ')},
        // Escape sequences are not looked at: any supplementary descriptor is walked.
        DescriptorCase{"SupplementaryWithoutJolietEscape",
                       {Descriptor::primary("P"), Descriptor::joliet(u"J", "")},
                       {kPrimaryFound, kSupplementaryFound},
                       true,
                       Hierarchy::Joliet,
                       "J" + std::string(15, ' ')},
        DescriptorCase{"JolietFiveLettersAndElevenBlanks",
                       {Descriptor::primary("P"), Descriptor::joliet(u"ABCDE")},
                       {kPrimaryFound, kSupplementaryFound},
                       true,
                       Hierarchy::Joliet,
                       "ABCDE" + std::string(11, ' ')},
        // Characters above U+00FF keep the bytes of theirs that are not zero.
        DescriptorCase{"JolietWideCharactersKeepNonZeroBytes",
                       {Descriptor::primary("P"),
                        WithVolumeId(Descriptor::joliet(u"X"),
                                     isotest::rawIdField(isotest::ucs2be(u"\u0141B\u4E2D\u0100")))},
                       {kPrimaryFound, kSupplementaryFound},
                       true,
                       Hierarchy::Joliet,
                       "\x01\x41"
                       "B\x4E\x2D\x01"},
        DescriptorCase{
            "PrimaryVolumeIdEndsAtFirstZeroByte",
            {WithVolumeId(Descriptor::primary(),
                          isotest::rawIdField(isotest::toBytes(std::string("AB\0CD", 5))))},
            {kPrimaryFound},
            false,
            Hierarchy::Primary,
            "AB"}),
    [](const testing::TestParamInfo<DescriptorCase>& Info) {
      return std::string(Info.param.Name);
    });

// ---------------------------------------------------------------------------
// Sector layouts
// ---------------------------------------------------------------------------

struct LayoutCase {
  const char* Name;
  Layout Framing;
  bool Leading;
  const char* Format;
  const char* Book;
  const char* Size;
  const char* Offset;
  bool Readable;
};

void PrintTo(const LayoutCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class SectorLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(SectorLayout, ReportedAndReadOnlyWith2048UserBytes) {
  const LayoutCase& C = GetParam();
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary("FRAMED"), Descriptor::joliet(u"FRAMED")};
  Recipe.root = TwoNameTree();
  const auto Built = isotest::buildImage(Recipe);
  TempDir Dir;
  const std::string Path = Dir.File("demo.iso");
  const auto Framed = isotest::frameImage(Built.bytes, C.Framing, C.Leading);
  isotest::writeFile(Path, Framed);

  OpenedImage O(Path);
  // The same bytes from memory are read the same way.
  const OpenedImage FromMemory(Path, Framed);
  EXPECT_EQ(FromMemory.Log, O.Log);
  EXPECT_EQ(FromMemory.Result, O.Result);
  EXPECT_EQ(FromMemory.Image.VolumeName, O.Image.VolumeName);
  EXPECT_EQ(Dump(FromMemory.Image), Dump(O.Image));
  Lines Expected = LayoutLines(Path, C.Format, C.Book, C.Size, C.Offset);
  if (C.Readable) {
    Expected = Concat(Expected, {kPrimaryFound, kSupplementaryFound, kUsingSupplementary,
                                 RootSectorLine(Built.directory("/").joliet.lba)});
    EXPECT_EQ(O.Log, Expected);
    EXPECT_TRUE(O.Result);
    EXPECT_EQ(O.Image.VolumeName, "FRAMED" + std::string(10, ' '));
    EXPECT_EQ(Dump(O.Image), kJolietDump);
  } else {
    Expected.push_back(kSorry);
    EXPECT_EQ(O.Log, Expected);
    EXPECT_FALSE(O.Result);
    // No descriptor was read: nothing names the volume, the tree stays empty.
    EXPECT_EQ(O.Image.VolumeName, "");
    EXPECT_NE(O.Image.PrimaryDescriptor->GetIdentifier(1).substr(0, 6), "FRAMED");
    EXPECT_EQ(Dump(O.Image), Lines{});
    EXPECT_NE(O.Image.StreamHandler, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SectorLayout,
    testing::Values(LayoutCase{"User2048AtOffset", Layout::User2048, true, "sector data",
                               "mode 1 data", "2048", "307200", true},
                    LayoutCase{"RawMode1", Layout::RawMode1, false, "RAW data", "mode 1 data",
                               "2048", "0", true},
                    LayoutCase{"RawMode1AtOffset", Layout::RawMode1, true, "RAW data",
                               "mode 1 data", "2048", "307200", true},
                    LayoutCase{"RawMode2", Layout::RawMode2, false, "RAW data", "mode 2 data",
                               "2336", "0", false},
                    LayoutCase{"User2336", Layout::User2336, false, "sector data", "mode 2 data",
                               "2336", "0", false},
                    LayoutCase{"User2336AtOffset", Layout::User2336, true, "sector data",
                               "mode 2 data", "2336", "307200", false}),
    [](const testing::TestParamInfo<LayoutCase>& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Files that are no image
// ---------------------------------------------------------------------------

enum class Make { Nothing, Folder, Bytes };

struct NonImageCase {
  const char* Name;
  Make What;
  isotest::Bytes Content;
  bool Found;          // the file exists: the layout report follows
  const char* Offset;  // offset line when found
};

void PrintTo(const NonImageCase& C, std::ostream* Out) {
  *Out << C.Name;
}

isotest::Bytes RandomBytes(size_t Size) {
  std::mt19937 Generator(20240101);
  std::uniform_int_distribution<int> Byte(0, 255);
  isotest::Bytes Out(Size);
  for (auto& b : Out)
    b = static_cast<uint8_t>(Byte(Generator));
  return Out;
}

class NonImage : public testing::TestWithParam<NonImageCase> {};

TEST_P(NonImage, DeclinedWithItsLogLines) {
  const NonImageCase& C = GetParam();
  // Bytes are read from memory; only what is no file at all needs a folder.
  TempDir Dir;
  const std::string Path = C.What == Make::Bytes ? "demo.iso" : Dir.File("demo.iso");
  if (C.What == Make::Folder) {
    ASSERT_TRUE(std::filesystem::create_directory(Path));
  }
  const auto O = C.What == Make::Bytes ? std::make_unique<OpenedImage>(Path, C.Content)
                                       : std::make_unique<OpenedImage>(Path);
  Lines Expected;
  if (C.Found) {
    Expected = {
        "OpenImage : file \"" + Path + "\" opened...",
        "OpenImage : user data sector size is 0 bytes",
        std::string("OpenImage : image data offset in image file is ") + C.Offset + " bytes",
        kSorry};
  } else {
    Expected = {"OpenImage : file \"" + Path + "\" not found"};
  }
  EXPECT_EQ(O->Log, Expected);
  EXPECT_FALSE(O->Result);
  EXPECT_EQ(O->Image.VolumeName, "");
  EXPECT_EQ(Dump(O->Image), Lines{});
  EXPECT_EQ(O->Image.StreamHandler != nullptr, C.Found);
}

INSTANTIATE_TEST_SUITE_P(
    Files, NonImage,
    testing::Values(
        NonImageCase{"Missing", Make::Nothing, {}, false, ""},
        NonImageCase{"FolderOfThatName", Make::Folder, {}, false, ""},
        NonImageCase{"Empty", Make::Bytes, {}, true, "0"},
        NonImageCase{"ExactlySystemAreaSize", Make::Bytes, isotest::Bytes(32768, 0), true, "0"},
        NonImageCase{"DiscSizedZeros", Make::Bytes, isotest::Bytes(700 * 1024, 0), true, "307200"},
        NonImageCase{"DiscSizedRandom", Make::Bytes, RandomBytes(700 * 1024), true, "307200"}),
    [](const testing::TestParamInfo<NonImageCase>& Info) { return std::string(Info.param.Name); });

// A raw sector whose mode byte is neither 1 nor 2 gives no book format and
// no user data size.
TEST(ImageOpening, RawSectorsOfUnknownModeAreDeclined) {
  ImageRecipe Recipe;
  Recipe.root = TwoNameTree();
  auto Framed = isotest::frameImage(isotest::buildImage(Recipe).bytes, Layout::RawMode1);
  Framed[16 * isotest::kRawSectorSize + isotest::kRawModeByteOffset] = 0;
  const std::string Path = "demo.iso";

  OpenedImage O(Path, Framed);
  EXPECT_EQ(O.Log, (Lines{"OpenImage : file \"" + Path + "\" opened...",
                          "OpenImage : image contains RAW data",
                          "OpenImage : user data sector size is 0 bytes",
                          "OpenImage : image data offset in image file is 0 bytes", kSorry}));
  EXPECT_FALSE(O.Result);
  EXPECT_EQ(Dump(O.Image), Lines{});
}

// ---------------------------------------------------------------------------
// Scan without a terminator, repeated opening
// ---------------------------------------------------------------------------

// Without a terminator the set ends at the first sector that is no
// descriptor: here the first directory sector, which begins with a record
// length (34) and would otherwise count as a descriptor of that type.
TEST(ImageOpening, ScanWithoutTerminatorEndsAtFirstSectorThatIsNoDescriptorAndStillWalks) {
  ImageRecipe Recipe;
  Recipe.terminator = false;
  Recipe.root = {Node::dir("D", {Node::dir("E")})};
  const auto Built = isotest::buildImage(Recipe);
  const std::string Path = "demo.iso";

  OpenedImage O(Path, Built.bytes);
  EXPECT_EQ(O.Log, Concat(LayoutLines(Path, "sector data", "mode 1 data", "2048", "0"),
                          {kPrimaryFound, kSupplementaryFound,
                           NoDescriptorLine(Built.descriptorSectors.back() + 1),
                           kUsingSupplementary, RootSectorLine(Built.directory("/").joliet.lba)}));
  EXPECT_FALSE(O.Result);
  EXPECT_EQ(Dump(O.Image), (Lines{"/D/", "/D/E/"}));
}

// A sector without the standard identifier "CD001" ends the set whatever its
// type byte says: it is not taken for a descriptor, nothing after it is read,
// and the walk starts from what was found before it.
struct BrokenSetCase {
  const char* Name;
  std::vector<Descriptor> Descriptors;  // the second one is the broken sector
  Lines FoundLines;
};

void PrintTo(const BrokenSetCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class BrokenSet : public testing::TestWithParam<BrokenSetCase> {};

TEST_P(BrokenSet, EndsAtTheSectorWithOneLineAndWalksWhatWasFound) {
  const BrokenSetCase& C = GetParam();
  // The defaults compared below carry the time they were made: one clock
  // reading for both images, or a second's tick between them fails the test.
  const TClockOverride Clock([] { return TLocalDateTime{2001, 2, 3, 4, 5, 6, 7}; });
  ImageRecipe Recipe;
  Recipe.descriptors = C.Descriptors;
  Recipe.root = TwoNameTree();
  const auto Built = isotest::buildImage(Recipe);
  OpenedImage O("demo.iso", Built.bytes);
  EXPECT_EQ(O.Log, Concat(LayoutLines("demo.iso", "sector data", "mode 1 data", "2048", "0"),
                          Concat(C.FoundLines,
                                 {NoDescriptorLine(Built.descriptorSectors[1]), kUsingPrimary,
                                  RootSectorLine(Built.directory("/").primary.lba)})));
  EXPECT_FALSE(O.Result);
  EXPECT_EQ(O.Image.VolumeName, "P" + std::string(31, ' '));
  EXPECT_EQ(Dump(O.Image), kPrimaryDump);
  // No sector was taken for a boot record, and nothing after the broken one
  // was read: both keep their defaults.
  const TISOImage Fresh;
  EXPECT_EQ(O.Image.BootRecordDescriptor->Descriptor, Fresh.BootRecordDescriptor->Descriptor);
  EXPECT_EQ(O.Image.SupplementaryDescriptor->VolumeIdentifier(),
            Fresh.SupplementaryDescriptor->VolumeIdentifier());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, BrokenSet,
    testing::Values(
        // The zeros after a damaged set, each of which has the boot record's type.
        BrokenSetCase{"ZeroSector",
                      {Descriptor::primary("P"), Descriptor::raw({}), Descriptor::raw({}),
                       Descriptor::joliet(u"NEVER")},
                      {kPrimaryFound}},
        BrokenSetCase{"SupplementaryTypeWithAnotherIdentifier",
                      {Descriptor::primary("P"), Descriptor::raw({2, 'C', 'D', '0', '0', '2', 1}),
                       Descriptor::joliet(u"NEVER")},
                      {kPrimaryFound}},
        BrokenSetCase{
            "TerminatorTypeWithoutIdentifier",
            {Descriptor::primary("P"), Descriptor::raw({255}), Descriptor::joliet(u"NEVER")},
            {kPrimaryFound}}),
    [](const testing::TestParamInfo<BrokenSetCase>& Info) { return std::string(Info.param.Name); });

// Only the type byte and "CD001" of sector 16 are in the file: the probe
// matches, the rest of the descriptor reads as zeros.
TEST(ImageOpening, FileEndingInsideFirstDescriptor) {
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary("CUT")};
  auto Bytes = isotest::buildImage(Recipe).bytes;
  Bytes.resize(isotest::sectorOffset(16) + 6);
  const std::string Path = "demo.iso";

  OpenedImage O(Path, Bytes);
  EXPECT_EQ(O.Log, Concat(LayoutLines(Path, "sector data", "mode 1 data", "2048", "0"),
                          {kPrimaryFound, kNoTerminator, kUsingPrimary, RootSectorLine(0)}));
  EXPECT_FALSE(O.Result);
  EXPECT_EQ(O.Image.VolumeName, "");
  EXPECT_EQ(Dump(O.Image), Lines{});
}

TEST(ImageOpening, SecondOpenAddsEveryEntryAgain) {
  ImageRecipe Recipe;
  Recipe.root = TwoNameTree();
  const auto Image = isotest::buildImage(Recipe).bytes;

  OpenedImage O("demo.iso", Image);
  ASSERT_TRUE(O.Result);
  const Lines FirstLog = O.Log;
  O.Log.clear();
  EXPECT_TRUE(O.Image.OpenImage(std::make_unique<isotree::TMemorySource>(Image)));
  EXPECT_EQ(O.Log, FirstLog);
  EXPECT_EQ(Dump(O.Image),
            (Lines{"/a-joliet.txt", "/a-joliet.txt", "/dir/", "/dir/C;1", "/dir/", "/dir/C;1"}));
}

// A later open of a missing file logs one line and leaves the object as the
// earlier open made it.
TEST(ImageOpening, MissingFileAfterAnOpenImageChangesNothing) {
  ImageRecipe Recipe;
  Recipe.root = TwoNameTree();
  TempDir Dir;

  OpenedImage O("demo.iso", isotest::buildImage(Recipe).bytes);
  ASSERT_TRUE(O.Result);
  const auto* Handler = O.Image.StreamHandler.get();
  const std::string Volume = O.Image.VolumeName;
  O.Log.clear();
  O.Image.FileName = Dir.File("other.iso");
  EXPECT_FALSE(O.Image.OpenImage());
  EXPECT_EQ(O.Log, (Lines{"OpenImage : file \"" + Dir.File("other.iso") + "\" not found"}));
  EXPECT_EQ(O.Image.StreamHandler.get(), Handler);
  EXPECT_EQ(O.Image.VolumeName, Volume);
  EXPECT_EQ(Dump(O.Image), kJolietDump);
}

// An image file of more than 2 GiB, opened by name, with a directory past
// 2 GiB: found, sized and read where 32-bit builds would once report it
// missing. The file is sparse: only its first and last sectors hold bytes.
TEST(ImageFile, LargerThanTwoGiBIsOpenedAndReadByName) {
  ImageRecipe Recipe;
  Recipe.descriptors = {Descriptor::primary()};
  Recipe.fileData = isotest::FileData::Shared;
  Recipe.root = {Node::file("A;1", 1), Node::dir("FAR", {Node::file("F;1", 1)})};
  auto Built = isotest::buildImage(Recipe);
  const size_t From = isotest::sectorOffset(Built.directory("/FAR").primary.lba);
  const std::vector<uint8_t> FarSector(
      Built.bytes.begin() + static_cast<std::ptrdiff_t>(From),
      Built.bytes.begin() + static_cast<std::ptrdiff_t>(From + 2048));
  constexpr uint32_t kFar = 0x110000;  // 2 GiB + 128 MiB
  isotest::putBoth32(Built.bytes, Built.recordOffset("/FAR") + isotest::dr::kExtent, kFar);
  TempDir Dir;
  const std::string Path = Dir.File("large.iso");
  isotest::writeFile(Path, Built.bytes);
  std::filesystem::resize_file(Path, std::uintmax_t{kFar + 1} * 2048);
  {
    std::fstream File(Path, std::ios::in | std::ios::out | std::ios::binary);
    File.seekp(static_cast<std::streamoff>(std::uint64_t{kFar} * 2048));
    File.write(reinterpret_cast<const char*>(FarSector.data()),
               static_cast<std::streamsize>(FarSector.size()));
    ASSERT_TRUE(File.good());
  }

  TISOImage Image;
  Image.FileName = Path;
  ASSERT_TRUE(Image.OpenImage());
  ASSERT_NE(Image.StreamHandler, nullptr);
  EXPECT_EQ(Image.StreamHandler->ImageFileSize(), int64_t{kFar + 1} * 2048);
  EXPECT_EQ(isotest::Dump(Image), (Lines{"/A;1", "/FAR/", "/FAR/F;1"}));
}

}  // namespace
