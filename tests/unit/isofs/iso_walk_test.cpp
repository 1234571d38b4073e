// The ISO 9660 / Joliet walk over in-memory images: what every entry says,
// the same entries and bytes from every stored layout, names, files stored
// in several records, and images that try to break the walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "containers/RawLayout.h"
#include "isofs/IsoFileSystem.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"

namespace {

using isotest::Bytes;
using isotest::EntryCollector;
using isotest::Layout;
using isotest::Node;
using isotree::TExtent;
using isotree::TKind;
using isotree::TNamespace;

constexpr uint8_t kHidden = isotest::kFlagHidden;
constexpr uint8_t kAssociated = isotest::kFlagAssociated;
constexpr uint8_t kMulti = isotest::kFlagMultiExtent;

// A volume, its file systems and what a walk of one of them gave.
struct Opened {
  // Members are destroyed in reverse order, so fs goes before the set and the volume it was made
  // from. Keep this order when adding members.
  std::unique_ptr<isotree::TRawVolume> volume;
  isotree::TIsoVolumeSet set;
  // Null when no file system could be made for the names asked for, so tests check it before using
  // it.
  std::unique_ptr<isotree::TIsoFileSystem> fs;
  // Collects the problems of the descriptor scan as well as those of the walk, so an empty list
  // speaks for both.
  EntryCollector walk;

  // Reads a whole file with one call and expects it to be filled completely. Problems found on
  // opening go to a local collector and are dropped, so tests that care about them call OpenData
  // themselves.
  Bytes read(const isotest::KeptEntry& e) {
    EntryCollector problems;
    auto Source = fs->OpenData(e.view(), problems);
    Bytes Out(static_cast<size_t>(Source->Size()));
    EXPECT_EQ(Source->ReadAt(0, Out), Out.size());
    return Out;
  }
};

// Scans the descriptors first, because the file system is made from the set they give. The result
// lives on the heap, so the volume, set and walk keep their addresses when the pointer is handed
// to the test.
std::unique_ptr<Opened> Walk(Bytes Image, TNamespace Names = TNamespace::Joliet) {
  auto O = std::make_unique<Opened>();
  O->volume = isotree::TRawVolume::Open(std::make_unique<isotree::TMemorySource>(std::move(Image)));
  O->set = isotree::ScanIsoDescriptors(*O->volume, O->walk);
  O->fs = isotree::MakeIsoFileSystem(*O->volume, O->set, Names);
  if (O->fs) O->fs->Walk(O->walk);
  return O;
}

// The period of 251 is prime and does not divide 2048, so neighbouring sectors differ: the second
// one starts with 40, not 0. A swapped or repeated sector therefore shows up in a comparison.
Bytes Pattern(size_t Length) {
  Bytes Out(Length);
  for (size_t i = 0; i < Length; ++i)
    Out[i] = static_cast<uint8_t>(i % 251);
  return Out;
}

// The tree shared by the plain, Joliet, skipping and layout tests. It holds an empty file, an
// empty directory, a name that ends in a dot, nesting three levels deep and one file for each of
// two flags. Changing it changes the path list expected below.
isotest::ImageRecipe SampleRecipe() {
  isotest::ImageRecipe R;
  R.root = {
      Node::file("README.TXT;1", 3000)
          .withDate({124, 6, 30, 23, 59, 58, static_cast<uint8_t>(-20)}),
      Node::file("EMPTY.DAT;1", 0),
      Node::file("NOEXT.;1", 10),
      Node::dir("DOCS", {Node::file("A.TXT;1", 1), Node::dir("DEEP", {Node::dir("DEEPER")})}),
      Node::dir("EMPTYDIR"),
      Node::file("SECRET.TXT;1", 5).withFlags(kHidden),
      Node::file("FORK.RES;1", 7).withFlags(kAssociated),
  };
  // Gives each file the bytes of Pattern(length), which is what the reads are compared with.
  R.patternContent = true;
  return R;
}

TEST(IsoWalk, EveryEntryParentsFirstWithItsFields) {
  auto O = Walk(isotest::buildImage(SampleRecipe()).bytes, TNamespace::Primary);
  ASSERT_TRUE(O->fs);
  // The order matters: a directory comes before its children, and its whole subtree before its
  // next sibling.
  EXPECT_EQ(O->walk.paths(),
            (std::vector<std::string>{"/", "/README.TXT", "/EMPTY.DAT", "/NOEXT", "/DOCS",
                                      "/DOCS/A.TXT", "/DOCS/DEEP", "/DOCS/DEEP/DEEPER", "/EMPTYDIR",
                                      "/SECRET.TXT", "/FORK.RES"}))
      << O->walk.problemText();
  EXPECT_TRUE(O->walk.problems.empty()) << O->walk.problemText();
  const auto* Root = O->walk.find("/");
  EXPECT_EQ(Root->kind, TKind::Directory);
  EXPECT_EQ(Root->depth, 0u);
  const auto* Readme = O->walk.find("/README.TXT");
  EXPECT_EQ(Readme->name, "README.TXT");
  // The raw name still has the version that the displayed name has lost.
  EXPECT_EQ(std::string(Readme->rawName.begin(), Readme->rawName.end()), "README.TXT;1");
  EXPECT_EQ(Readme->size, 3000u);
  ASSERT_TRUE(Readme->modify);
  // Recorded as year 124 after 1900 and offset -20 in quarter hours, which gives 2024 and -300
  // minutes.
  EXPECT_EQ(*Readme->modify, (isotree::TTimestamp{2024, 6, 30, 23, 59, 58, 0, -300}));
  EXPECT_EQ(O->read(*Readme), Pattern(3000));
  EXPECT_EQ(O->walk.find("/EMPTY.DAT")->size, 0u);
  EXPECT_TRUE(O->read(*O->walk.find("/EMPTY.DAT")).empty());
  EXPECT_EQ(O->walk.find("/DOCS/DEEP/DEEPER")->depth, 3u);
  EXPECT_EQ(O->walk.find("/EMPTYDIR")->kind, TKind::Directory);
  EXPECT_EQ(O->walk.find("/SECRET.TXT")->flags, isotree::efHidden);
  EXPECT_EQ(O->walk.find("/FORK.RES")->flags, isotree::efAssociated);
  EXPECT_EQ(O->fs->Volume().Label, "ISOTREE");
}

TEST(IsoWalk, JolietTreeNamesTheSameEntries) {
  auto R = SampleRecipe();
  // The last character before the extension lies outside the 16-bit range, so this name takes a
  // surrogate pair in the Joliet tree and four bytes in UTF-8.
  R.root.push_back(Node::file("UNI.TXT;1", 4).withJoliet(u"\u00e9t\u00e9 \U0001F600.txt;1"));
  auto O = Walk(isotest::buildImage(R).bytes, TNamespace::Joliet);
  ASSERT_TRUE(O->fs);
  EXPECT_EQ(O->fs->Root().JolietLevel, 3);
  EXPECT_TRUE(O->walk.find("/DOCS/DEEP/DEEPER"));
  const auto* Uni = O->walk.find("/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.txt");
  ASSERT_TRUE(Uni) << testing::PrintToString(O->walk.paths());
  EXPECT_EQ(Uni->flags, 0u);
}

// One file system is walked twice, so a walk must start afresh and keep nothing from the one
// before. Finding /EMPTYDIR shows that skipping /DOCS drops only its subtree. The second walk ends
// after 3 of the 11 entries, the root included.
TEST(IsoWalk, SkipChildrenAndStopAreHonoured) {
  const Bytes Image = isotest::buildImage(SampleRecipe()).bytes;
  auto Volume = isotree::TRawVolume::Open(std::make_unique<isotree::TMemorySource>(Image));
  EntryCollector Problems;
  const auto Set = isotree::ScanIsoDescriptors(*Volume, Problems);
  auto Fs = isotree::MakeIsoFileSystem(*Volume, Set, TNamespace::Primary);
  EntryCollector Skip;
  Skip.skipChildrenOf = {"/DOCS"};
  Fs->Walk(Skip);
  EXPECT_TRUE(Skip.find("/DOCS"));
  EXPECT_FALSE(Skip.find("/DOCS/A.TXT"));
  EXPECT_TRUE(Skip.find("/EMPTYDIR"));
  EntryCollector Stop;
  Stop.stopAfter = 3;
  Fs->Walk(Stop);
  EXPECT_EQ(Stop.entries.size(), 3u);
}

// ---------------------------------------------------------------------------
// Every layout gives the same entries and the same bytes

struct LayoutCase {
  const char* Name;
  Layout Framing;
  // Whether frameImage puts a lead before the framed volume, so that the volume does not begin at
  // byte 0 of the image.
  bool Lead;
};

const LayoutCase kLayouts[] = {
    {"User2048", Layout::User2048, false},     {"User2336", Layout::User2336, false},
    {"Xa2336", Layout::Xa2336, false},         {"RawMode1", Layout::RawMode1, false},
    {"RawMode2", Layout::RawMode2, false},     {"RawXaForm1", Layout::RawXaForm1, false},
    {"User2048AtGap", Layout::User2048, true}, {"User2336AtGap", Layout::User2336, true},
    {"Xa2336AtGap", Layout::Xa2336, true},     {"RawMode1AtGap", Layout::RawMode1, true},
    {"RawMode2AtGap", Layout::RawMode2, true}, {"RawXaForm1AtGap", Layout::RawXaForm1, true},
};

void PrintTo(const LayoutCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class IsoLayoutTest : public testing::TestWithParam<LayoutCase> {};

// The plain image is the reference, and its framed copy must give the same walk in both name
// spaces. BIG.BIN covers 98 sectors, so reading it crosses many frame borders, where header or
// checksum bytes would slip into the data if the framing were mistaken.
TEST_P(IsoLayoutTest, SameEntriesAndBytesAsThePlainImage) {
  const LayoutCase& C = GetParam();
  auto R = SampleRecipe();
  R.root.push_back(Node::file("BIG.BIN;1", 200000));
  const Bytes Plain = isotest::buildImage(R).bytes;
  const Bytes Framed = isotest::frameImage(Plain, C.Framing, C.Lead);
  for (const TNamespace Names : {TNamespace::Primary, TNamespace::Joliet}) {
    auto Want = Walk(Plain, Names);
    auto Got = Walk(Framed, Names);
    // Has to stop the test on a mismatch, since the loop below uses one index for both entry
    // lists. The extent count is asserted for the same reason.
    ASSERT_EQ(Got->walk.paths(), Want->walk.paths());
    EXPECT_EQ(Got->walk.problemText(), Want->walk.problemText());
    for (size_t i = 0; i < Want->walk.entries.size(); ++i) {
      const auto& W = Want->walk.entries[i];
      const auto& G = Got->walk.entries[i];
      SCOPED_TRACE(W.path);
      EXPECT_EQ(G.size, W.size);
      EXPECT_EQ(G.flags, W.flags);
      EXPECT_EQ(G.modify, W.modify);
      ASSERT_EQ(G.extents.size(), W.extents.size());
      for (size_t x = 0; x < W.extents.size(); ++x) {
        // Block is a logical number and does not change with the framing, whereas FileOffset is
        // the real position in the image and has to include the lead and the bytes around each
        // sector's data.
        EXPECT_EQ(G.extents[x].Block, W.extents[x].Block);
        EXPECT_EQ(G.extents[x].FileOffset, static_cast<int64_t>(isotest::framedOffset(
                                               W.extents[x].Block * 2048, C.Framing, C.Lead)));
      }
      if (W.kind == TKind::File) {
        EXPECT_EQ(Got->read(G), Want->read(W));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, IsoLayoutTest, testing::ValuesIn(kLayouts),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Files stored in several records

TEST(IsoMultiExtent, RecordsOfOneNameAreOneEntryOfTheSummedSize) {
  // Three records with the same name; the flag on the first two says that more follows, and the
  // record without it ends the series. Every part but the last fills whole sectors, 2 and 3 of
  // them, so the data joins without a gap. NEXT.TXT shows that the series takes in no record
  // beyond its end.
  isotest::ImageRecipe R;
  R.root = {Node::file("BIG.DAT;1", 4096).withFlags(kMulti),
            Node::file("BIG.DAT;1", 6144).withFlags(kMulti), Node::file("BIG.DAT;1", 1000),
            Node::file("NEXT.TXT;1", 3)};
  R.patternContent = true;
  for (const TNamespace Names : {TNamespace::Primary, TNamespace::Joliet}) {
    auto O = Walk(isotest::buildImage(R).bytes, Names);
    EXPECT_EQ(O->walk.paths(), (std::vector<std::string>{"/", "/BIG.DAT", "/NEXT.TXT"}));
    EXPECT_TRUE(O->walk.problems.empty()) << O->walk.problemText();
    const auto* Big = O->walk.find("/BIG.DAT");
    ASSERT_TRUE(Big);
    EXPECT_EQ(Big->size, 4096u + 6144u + 1000u);
    EXPECT_EQ(Big->flags, isotree::efMultiExtent);
    ASSERT_EQ(Big->extents.size(), 3u);
    // The pattern starts again in each record, so the expected file is three patterns in a row,
    // 11240 bytes, and not one long pattern.
    Bytes Want = Pattern(4096);
    const Bytes Second = Pattern(6144);
    const Bytes Third = Pattern(1000);
    Want.insert(Want.end(), Second.begin(), Second.end());
    Want.insert(Want.end(), Third.begin(), Third.end());
    EXPECT_EQ(O->read(*Big), Want);
  }
}

TEST(IsoMultiExtent, ASeriesWithoutItsLastRecordIsListedWithAWarning) {
  isotest::ImageRecipe R;
  // The flag promises another record, but the next one has a different name. The part found so far
  // is kept as an entry of 4096 bytes, and OTHER.TXT must not be joined to it.
  R.root = {Node::file("BIG.DAT;1", 4096).withFlags(kMulti), Node::file("OTHER.TXT;1", 3)};
  auto O = Walk(isotest::buildImage(R).bytes, TNamespace::Primary);
  EXPECT_EQ(O->walk.paths(), (std::vector<std::string>{"/", "/BIG.DAT", "/OTHER.TXT"}));
  EXPECT_TRUE(O->walk.hasProblem("iso.multiextent.unfinished"));
  EXPECT_EQ(O->walk.find("/BIG.DAT")->size, 4096u);
}

// A source of Size bytes: Head, then bytes made from their own offset.
class SparseSource final : public isotree::TByteSource {
 public:
  SparseSource(Bytes First, uint64_t Total) : Head(std::move(First)), Length(Total) {}
  // Adding 7 for each 2048-byte sector keeps neighbours apart. The offset alone repeats every 256
  // bytes, so all sectors would look the same; with it, offset 2048 gives 7 where offset 0 gives
  // 0.
  static uint8_t At(uint64_t Offset) { return static_cast<uint8_t>((Offset >> 11) * 7 + Offset); }
  // Returns fewer bytes than asked for at the end of the source and 0 beyond it. A negative offset
  // turns into a huge unsigned one and gives 0 as well.
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    size_t n = 0;
    for (auto Position = static_cast<uint64_t>(Offset); n < Destination.size() && Position < Length;
         ++n, ++Position) {
      // The built image supplies the descriptors and directories. Everything behind it is computed
      // on demand, so a source of over four gibibytes needs no such memory.
      Destination[n] = Position < Head.size() ? Head[Position] : At(Position);
    }
    return n;
  }
  int64_t Size() override { return static_cast<int64_t>(Length); }

 private:
  Bytes Head;
  uint64_t Length;
};

TEST(IsoMultiExtent, AFileOverFourGibibytesReadsWhole) {
  isotest::ImageRecipe R;
  // The lengths here are placeholders that give the two records something to describe; the loop
  // below overwrites extent and length in both.
  R.root = {Node::file("HUGE.BIN;1", 2048).withFlags(kMulti), Node::file("HUGE.BIN;1", 2048)};
  auto Built = isotest::buildImage(R);
  // The two records point past the built image, into the sparse part.
  const uint32_t First = 1000;
  // The largest multiple of 2048 that fits a 32-bit length, 4294965248. A part that is not the
  // last must fill whole sectors.
  const uint32_t Part1 = 0xFFFFF800;
  // Part1 covers 2097151 blocks, so the second extent starts at block 2098151, directly behind the
  // first. The byte check at the end relies on the two being adjacent.
  const uint32_t Second = First + Part1 / 2048;
  for (const auto& [Index, Extent, Length] :
       {std::tuple{0, First, Part1}, std::tuple{1, Second, uint32_t{5000}}}) {
    // Relies on the builder listing the primary records of HUGE.BIN first, at indexes 0 and 1.
    const size_t At = Built.records[static_cast<size_t>(Index)].offset;
    isotest::putBoth32(Built.bytes, At + isotest::dr::kExtent, Extent);
    isotest::putBoth32(Built.bytes, At + isotest::dr::kDataLength, Length);
  }
  // The source ends with the file's last byte, so nothing is truncated and no problem may be
  // reported.
  const uint64_t Total = uint64_t{Second} * 2048 + 5000;
  auto Volume = isotree::TRawVolume::Open(std::make_unique<SparseSource>(Built.bytes, Total));
  EntryCollector Walked;
  const auto Set = isotree::ScanIsoDescriptors(*Volume, Walked);
  auto Fs = isotree::MakeIsoFileSystem(*Volume, Set, TNamespace::Primary);
  Fs->Walk(Walked);
  const auto* Huge = Walked.find("/HUGE.BIN");
  ASSERT_TRUE(Huge) << Walked.problemText();
  // The sum is 4294970248, just over what 32 bits can hold; a size kept in 32 bits would wrap
  // round to 2952.
  EXPECT_EQ(Huge->size, uint64_t{Part1} + 5000);
  EXPECT_TRUE(Walked.problems.empty()) << Walked.problemText();
  auto Data = Fs->OpenData(Huge->view(), Walked);
  ASSERT_EQ(Data->Size(), static_cast<int64_t>(Huge->size));
  // Across the join of the two extents and at the very end.
  for (const uint64_t Offset : {uint64_t{0}, uint64_t{Part1} - 3, uint64_t{Part1} + 4990}) {
    Bytes Got(16);
    const size_t n = Data->ReadAt(static_cast<int64_t>(Offset), Got);
    ASSERT_EQ(n, static_cast<size_t>(std::min<uint64_t>(16, Huge->size - Offset)));
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(Got[i], SparseSource::At(uint64_t{First} * 2048 + Offset + i)) << Offset + i;
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile images: each breaks one thing; the rest is still listed

struct HostileCase {
  const char* Name;
  // Patches the finished image in place, so the rest of it stays as the builder wrote it.
  std::function<void(isotest::BuiltImage&)> Break;
  std::string_view Code;
  std::vector<std::string> Listed;  // among what is still listed
  // Zero means that no flag is checked.
  std::uint32_t Flags = 0;          // of the entry named first in Listed
};

// Looks up the primary hierarchy because the hostile images are walked with primary names. Paths
// use recorded names, so files need their ;1 here, though not in Listed.
size_t RecordAt(const isotest::BuiltImage& B, std::string_view Path) {
  return B.recordOffset(Path, isotest::Hierarchy::Primary);
}

const HostileCase kHostile[] = {
    {"LoopToTheRoot",
     [](isotest::BuiltImage& B) {
       const auto Root = B.directory("/").primary;
       isotest::putBoth32(B.bytes, RecordAt(B, "/D") + isotest::dr::kExtent, Root.lba);
     },
     "iso.dir.loop",
     {"/D", "/A.TXT", "/Z.TXT"}},
    {"DirectoryReachedTwice",
     [](isotest::BuiltImage& B) {
       const auto D = B.directory("/D").primary;
       isotest::putBoth32(B.bytes, RecordAt(B, "/E") + isotest::dr::kExtent, D.lba);
     },
     "iso.dir.again",
     {"/E", "/D/IN.TXT", "/Z.TXT"}},
    {"FilePastTheEnd",
     [](isotest::BuiltImage& B) {
       // Times 2048 this is close to 4 TiB, so the offset has to be computed in 64 bits: cut to
       // 32, it could land inside the image again.
       isotest::putBoth32(B.bytes, RecordAt(B, "/A.TXT;1") + isotest::dr::kExtent, 0x7FFFFFF0);
     },
     "iso.extent.outside",
     {"/A.TXT", "/D/IN.TXT", "/Z.TXT"},
     isotree::efTruncated},
    {"DirectoryPastTheEnd",
     [](isotest::BuiltImage& B) {
       isotest::putBoth32(B.bytes, RecordAt(B, "/D") + isotest::dr::kExtent, 0x7FFFFFF0);
     },
     "iso.extent.outside",
     {"/D", "/A.TXT", "/Z.TXT"},
     isotree::efTruncated},
    {"HugeClaimedFile",
     [](isotest::BuiltImage& B) {
       isotest::putBoth32(B.bytes, RecordAt(B, "/A.TXT;1") + isotest::dr::kDataLength, 0xFFFFFFFF);
     },
     "iso.extent.truncated",
     {"/A.TXT", "/D/IN.TXT", "/Z.TXT"},
     isotree::efTruncated},
    {"RecordRunsPastItsSector",
     [](isotest::BuiltImage& B) {
       // The last record of the root's first sector claims to reach into the next.
       const size_t First = isotest::sectorOffset(B.directory("/").primary.lba);
       // Takes the highest offset rather than the last match, so it does not matter in which order
       // the builder lists its records. Joliet records are left out.
       size_t Last = 0;
       for (const auto& Record : B.records) {
         if (Record.hierarchy == isotest::Hierarchy::Primary && Record.offset >= First &&
             Record.offset < First + 2048) {
           Last = std::max(Last, Record.offset);
         }
       }
       // The distance to the end of the sector plus two: a record that starts 50 bytes before the
       // end claims 52. Records may not cross a sector, so this one has to be refused.
       isotest::put8(B.bytes, Last, static_cast<uint8_t>(First + 2048 - Last + 2));
     },
     "iso.record.misfit",
     {"/A.TXT", "/D/IN.TXT"}},
    {"NameLongerThanItsRecord",
     [](isotest::BuiltImage& B) {
       // The record holds a name of seven characters, so 200 reaches far beyond its end. Z.TXT in
       // the next sector must still turn up.
       isotest::put8(B.bytes, RecordAt(B, "/A.TXT;1") + isotest::dr::kIdentifierLength, 200);
     },
     "iso.record.short",
     {"/Z.TXT"}},
};

void PrintTo(const HostileCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class IsoHostileTest : public testing::TestWithParam<HostileCase> {};

TEST_P(IsoHostileTest, ReportedAndTheRestListed) {
  // One tree serves all the cases, and the paths used in kHostile refer to it. Each case breaks
  // its own freshly built copy.
  const HostileCase& C = GetParam();
  isotest::ImageRecipe R;
  R.root = {Node::file("A.TXT;1", 3000), Node::dir("D", {Node::file("IN.TXT;1", 5)}),
            Node::dir("E", {Node::file("EIN.TXT;1", 5)})};
  // Enough names to fill the root's first sector, then one in the next.
  for (int i = 0; i < 40; ++i)
    R.root.push_back(Node::file("FILLER" + std::to_string(i) + ".TXT;1", 1));
  // The root's first sector is full by now: 68 bytes for the two special records, 108 for A.TXT, D
  // and E, and 1900 for the fillers make at least 2076. Finding Z.TXT thus proves that the walk
  // went on into the second sector.
  R.root.push_back(Node::file("Z.TXT;1", 4));
  auto B = isotest::buildImage(R);
  C.Break(B);
  auto O = Walk(B.bytes, TNamespace::Primary);
  EXPECT_TRUE(O->walk.hasProblem(C.Code)) << O->walk.problemText();
  for (const auto& Path : C.Listed)
    EXPECT_TRUE(O->walk.find(Path)) << Path;
  if (C.Flags != 0) {
    // Masked, so the entry may carry other flags besides the expected ones.
    EXPECT_EQ(O->walk.find(C.Listed.front())->flags & C.Flags, C.Flags);
  }
  // Every file's bytes are bounded by the image, whatever it claims.
  for (const auto& E : O->walk.entries) {
    if (E.kind != TKind::File) continue;
    EntryCollector Problems;
    auto Data = O->fs->OpenData(E.view(), Problems);
    EXPECT_LE(Data->Size(), static_cast<int64_t>(B.bytes.size()));
    if ((E.flags & isotree::efTruncated) != 0) {
      // The truncation is reported again on opening, so a caller that only reads the data hears of
      // it too.
      EXPECT_TRUE(Problems.hasProblem("iso.data.truncated"));
    }
  }
  // An unbroken tree gives 47 entries: 44 in the root, the root itself and the two nested files.
  // The limit of 48 leaves one to spare, so a directory listed over again from a loop would exceed
  // it.
  EXPECT_LE(O->walk.entries.size(), R.root.size() + 4);
}

INSTANTIATE_TEST_SUITE_P(Hostile, IsoHostileTest, testing::ValuesIn(kHostile),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(IsoWalkLimits, DirectoriesDeeperThanTheLimitAreListedNotWalked) {
  isotest::ImageRecipe R;
  R.root = {Node::dir("A", {Node::dir("B", {Node::dir("C", {Node::file("F.TXT;1", 1)})})})};
  const Bytes Image = isotest::buildImage(R).bytes;
  auto Volume = isotree::TRawVolume::Open(std::make_unique<isotree::TMemorySource>(Image));
  EntryCollector Walked;
  const auto Set = isotree::ScanIsoDescriptors(*Volume, Walked);
  auto Fs = isotree::MakeIsoFileSystem(*Volume, Set, TNamespace::Primary);
  // Set before the walk. The root has depth 0, so /A and /A/B are entered at depths 1 and 2, while
  // /A/B/C at depth 3 is listed and reported but F.TXT inside it is not reached.
  Fs->SetMaxDepth(2);
  Fs->Walk(Walked);
  EXPECT_EQ(Walked.paths(), (std::vector<std::string>{"/", "/A", "/A/B", "/A/B/C"}));
  EXPECT_TRUE(Walked.hasProblem("iso.dir.depth"));
}

}  // namespace
