// Small images that make a walk do much: directories and files named many
// times, directories that claim a volume's worth of zeros at every level,
// long names deep down. Each is held to a bound in bytes read, extents
// handed out or memory held that grows with the image, not with the number
// of ways into it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "support/ByteView.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "support/SuspBuilder.h"
#include "support/UdfBuilder.h"
#include "udf/UdfFileSystem.h"
#include "views/Audit.h"

// Every allocation of the program counted, so that a test can see the most
// the code under test held at once and what it asked for in all.
namespace {

std::atomic<uint64_t> Live{0};
std::atomic<uint64_t> Peak{0};
std::atomic<uint64_t> Asked{0};
// Room before each block for its size, aligned for anything.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t Size) {
  void* Block = std::malloc(Size + kHeader);
  if (!Block) throw std::bad_alloc();
  *static_cast<size_t*>(Block) = Size;
  const uint64_t Now = Live += Size;
  Asked += Size;
  uint64_t Seen = Peak.load();
  while (Now > Seen && !Peak.compare_exchange_weak(Seen, Now)) {
  }
  return static_cast<char*>(Block) + kHeader;
}

void Release(void* Pointer) noexcept {
  if (!Pointer) return;
  void* Block = static_cast<char*>(Pointer) - kHeader;
  Live -= *static_cast<size_t*>(Block);
  std::free(Block);
}

}  // namespace

void* operator new(size_t Size) {
  return Allocate(Size);
}
void* operator new[](size_t Size) {
  return Allocate(Size);
}
void operator delete(void* Pointer) noexcept {
  Release(Pointer);
}
void operator delete[](void* Pointer) noexcept {
  Release(Pointer);
}
void operator delete(void* Pointer, size_t) noexcept {
  Release(Pointer);
}
void operator delete[](void* Pointer, size_t) noexcept {
  Release(Pointer);
}
// The standard library's temporary buffers (std::stable_sort) come from the
// nothrow forms and go back through the plain delete: both must be counted.
void* operator new(size_t Size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(Size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t Size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(Size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* Pointer, const std::nothrow_t&) noexcept {
  Release(Pointer);
}
void operator delete[](void* Pointer, const std::nothrow_t&) noexcept {
  Release(Pointer);
}

namespace {

namespace sb = isotest::susp;
using isotest::Bytes;
using isotest::Node;
using isotest::UdfImage;
using isotest::UdfNode;

// What one piece of work held at most beyond what was held before it, and
// what it asked for in all.
struct TCost {
  uint64_t Peak = 0;
  uint64_t Asked = 0;
};

template <class TWork>
TCost Measure(TWork&& Work) {
  const uint64_t Before = Live.load();
  const uint64_t AskedBefore = Asked.load();
  Peak = Before;
  Work();
  return {Peak.load() - Before, Asked.load() - AskedBefore};
}

// A source that counts the bytes read from it and lends none in place.
class TCounted final : public isotree::TByteSource {
 public:
  explicit TCounted(std::vector<uint8_t> Bytes) : Memory(std::move(Bytes)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    const size_t Got = Memory.ReadAt(Offset, Destination);
    Read += Got;
    return Got;
  }
  int64_t Size() override { return Memory.Size(); }
  uint64_t Read = 0;

 private:
  isotree::TMemorySource Memory;
};

// Counts what a walk hands out and keeps the problems' codes.
class TTally final : public isotree::TEntrySink {
 public:
  isotree::TStep Entry(const isotree::TEntry& E) override {
    ++Entries;
    Extents += E.Extents.size();
    return isotree::TStep::Continue;
  }
  void Problem(const isotree::TDiagnostic& D) override { Codes.emplace_back(D.Code); }
  bool Has(std::string_view Code) const {
    return std::find(Codes.begin(), Codes.end(), Code) != Codes.end();
  }
  uint64_t Entries = 0;
  uint64_t Extents = 0;
  std::vector<std::string> Codes;
};

// ---------------------------------------------------------------------------
// UDF
// ---------------------------------------------------------------------------

constexpr uint16_t kFidTag = 257;
// A file entry's fields (short allocation descriptors, no extended entry).
constexpr size_t kFeSize = 56;
constexpr size_t kFeAttributesLength = 168;
constexpr size_t kFeAllocationsLength = 172;
constexpr size_t kFeAllocations = 176;
constexpr size_t kTagCrcLength = 10;
constexpr uint32_t kUnrecorded = 1u << 30;
constexpr uint32_t kContinuation = 3u << 30;
constexpr uint32_t kLongestExtent = 0x3FFFF800;

size_t BlockAt(const UdfImage& I, uint32_t Block) {
  return size_t{Block} * I.BlockSize;
}
uint32_t Logical(const UdfImage& I, uint32_t VolumeBlock) {
  return VolumeBlock - I.PartitionStart;
}

// Makes the directory at Path go on in an extent of about a gigabyte that is
// allocated and not recorded.
void AddUnrecordedTail(UdfImage& I, const std::string& Path) {
  const size_t Fe = BlockAt(I, I.Entry.at(Path));
  const uint32_t Attributes = isotree::GetLE32(I.Bytes, Fe + kFeAttributesLength);
  const uint32_t Allocations = isotree::GetLE32(I.Bytes, Fe + kFeAllocationsLength);
  const size_t At = Fe + kFeAllocations + Attributes + Allocations;
  isotree::PutLE32(I.Bytes, At, kUnrecorded | kLongestExtent);
  isotree::PutLE32(I.Bytes, At + 4, 0);
  isotree::PutLE32(I.Bytes, Fe + kFeAllocationsLength, Allocations + 8);
  const uint64_t Size = isotree::GetLE32(I.Bytes, Fe + kFeSize) + uint64_t{kLongestExtent};
  isotree::PutLE32(I.Bytes, Fe + kFeSize, static_cast<uint32_t>(Size));
  isotree::PutLE32(I.Bytes, Fe + kFeSize + 4, static_cast<uint32_t>(Size >> 32));
  const auto Crc = static_cast<uint16_t>(isotree::GetLE16(I.Bytes, Fe + kTagCrcLength) + 8);
  I.Bytes.at(Fe + kTagCrcLength) = static_cast<uint8_t>(Crc);
  I.Bytes.at(Fe + kTagCrcLength + 1) = static_cast<uint8_t>(Crc >> 8);
  isotest::sealUdfTag(I.Bytes, Fe);
}

// Points every name in the root directory but the parent's at Path's entry.
void NameEverythingAs(UdfImage& I, const std::string& Path) {
  size_t At = BlockAt(I, I.Data.at("/"));
  const uint32_t Target = Logical(I, I.Entry.at(Path));
  while (At + 38 <= I.Bytes.size() && isotree::GetLE16(I.Bytes, At) == kFidTag) {
    const size_t Length =
        (38 + size_t{I.Bytes[At + 19]} + isotree::GetLE16(I.Bytes, At + 36) + 3) & ~size_t{3};
    if ((I.Bytes[At + 18] & 8) == 0) {
      isotree::PutLE32(I.Bytes, At + 24, Target);
      isotest::sealUdfTag(I.Bytes, At);
    }
    At += Length;
  }
}

std::unique_ptr<isotree::TFileSystem> OpenUdf(TCounted& Source, TTally& Sink) {
  auto FileSystem = isotree::OpenUdf(Source, Sink);
  EXPECT_NE(FileSystem, nullptr);
  return FileSystem;
}

// Forty levels of directories, each a block of names and then an extent of
// a gigabyte of nothing: a walk that read each level whole would hold the
// volume forty times over.
TEST(UdfBounds, UnrecordedDirectoryExtentsAreNotHeld) {
  std::vector<UdfNode> Nodes;
  std::string Path;
  for (int Level = 1; Level <= 40; ++Level) {
    Path += "/l" + std::to_string(Level);
    Nodes.push_back({Path, UdfNode::Kind::Directory, ""});
  }
  Nodes.push_back({Path + "/file", UdfNode::Kind::File, "deep"});
  UdfImage Image = isotest::buildUdf(Nodes);
  Path.clear();
  for (int Level = 1; Level <= 40; ++Level) {
    Path += "/l" + std::to_string(Level);
    AddUnrecordedTail(Image, Path);
  }
  const uint64_t Volume = Image.Bytes.size();
  TCounted Source(std::move(Image.Bytes));
  TTally Sink;
  auto FileSystem = OpenUdf(Source, Sink);
  ASSERT_NE(FileSystem, nullptr);
  const TCost Cost = Measure([&] { FileSystem->Walk(Sink); });
  EXPECT_EQ(Sink.Entries, 42u);
  EXPECT_TRUE(Sink.Has("udf.dir.unrecorded"));
  EXPECT_LT(Cost.Peak, Volume) << "held at most " << Cost.Peak << " for a volume of " << Volume;
}

// A thousand names of one directory whose unrecorded extent is a gigabyte:
// each name costs a block of names, not a volume of zeros.
TEST(UdfBounds, OneDirectoryNamedAThousandTimes) {
  std::vector<UdfNode> Nodes;
  for (int n = 0; n < 1000; ++n)
    Nodes.push_back({"/d" + std::to_string(n), UdfNode::Kind::Directory, ""});
  Nodes.push_back({"/d0/file", UdfNode::Kind::File, "x"});
  UdfImage Image = isotest::buildUdf(Nodes);
  AddUnrecordedTail(Image, "/d0");
  NameEverythingAs(Image, "/d0");
  const uint64_t Volume = Image.Bytes.size();
  TCounted Source(std::move(Image.Bytes));
  TTally Sink;
  auto FileSystem = OpenUdf(Source, Sink);
  ASSERT_NE(FileSystem, nullptr);
  const TCost Cost = Measure([&] { FileSystem->Walk(Sink); });
  // The root, and each name with the one file below it.
  EXPECT_EQ(Sink.Entries, 1u + 2 * 1000);
  // Zeros made for a name are held while its directory is read.
  EXPECT_LT(Cost.Peak, Volume / 4) << "held " << Cost.Peak << " for a volume of " << Volume;
  EXPECT_LT(Cost.Asked, 4 * Volume) << "asked for " << Cost.Asked << " for a volume of " << Volume;
  EXPECT_LT(Source.Read, 4 * Volume);
}

// One file of thousands of extents, spread through allocation extent
// descriptors, under hundreds of names: each name rebuilds its extents, and
// the walk stops once it has built more than the volume describes.
TEST(UdfBounds, FileOfManyExtentsNamedManyTimes) {
  constexpr uint32_t kExtents = 8192;
  constexpr int kNames = 400;
  isotest::UdfOptions Options;
  Options.MaxExtentBytes = 2048;
  Options.MaxAdsInEntry = 100;
  std::vector<UdfNode> Nodes;
  for (int n = 0; n < kNames; ++n)
    Nodes.push_back({"/n" + std::to_string(n), UdfNode::Kind::File, ""});
  Nodes.push_back({"/n0", UdfNode::Kind::File, std::string(size_t{kExtents} * 2048, 'x')});
  Nodes.erase(Nodes.begin());
  UdfImage Image = isotest::buildUdf(Nodes, Options);
  // Every extent at one block, so that none runs on from the one before.
  const uint32_t Target = isotree::GetLE32(
      Image.Bytes, BlockAt(Image, Image.Entry.at("/n0")) + kFeAllocations +
                       isotree::GetLE32(Image.Bytes, BlockAt(Image, Image.Entry.at("/n0")) +
                                                         kFeAttributesLength) +
                       4);
  auto Spread = [&](size_t Descriptor, size_t Length) -> std::optional<uint32_t> {
    for (size_t At = Descriptor; At + 8 <= Descriptor + Length; At += 8) {
      const uint32_t Field = isotree::GetLE32(Image.Bytes, At);
      if ((Field & kContinuation) == kContinuation) return isotree::GetLE32(Image.Bytes, At + 4);
      if (Field != 0) isotree::PutLE32(Image.Bytes, At + 4, Target);
    }
    return std::nullopt;
  };
  const size_t Fe = BlockAt(Image, Image.Entry.at("/n0"));
  auto Next = Spread(Fe + kFeAllocations + isotree::GetLE32(Image.Bytes, Fe + kFeAttributesLength),
                     isotree::GetLE32(Image.Bytes, Fe + kFeAllocationsLength));
  isotest::sealUdfTag(Image.Bytes, Fe);
  while (Next) {
    const size_t Aed = BlockAt(Image, *Next + Image.PartitionStart);
    Next = Spread(Aed + 24, isotree::GetLE32(Image.Bytes, Aed + 20));
    isotest::sealUdfTag(Image.Bytes, Aed);
  }
  NameEverythingAs(Image, "/n0");
  const uint64_t Volume = Image.Bytes.size();
  TCounted Source(std::move(Image.Bytes));
  TTally Sink;
  auto FileSystem = OpenUdf(Source, Sink);
  ASSERT_NE(FileSystem, nullptr);
  FileSystem->Walk(Sink);
  EXPECT_TRUE(Sink.Has("udf.walk.budget"));
  // What the walk may build, and one name's worth past it.
  const uint64_t Allowed =
      (2 * Volume + isotree::udf::kWalkSlackBytes) / sizeof(isotree::TExtent) + kExtents;
  EXPECT_LE(Sink.Extents, Allowed);
  EXPECT_GE(Sink.Extents, uint64_t{kExtents});
}

// ---------------------------------------------------------------------------
// ISO 9660 with Rock Ridge
// ---------------------------------------------------------------------------

constexpr uint32_t kDirMode = 040755;

Bytes RootDot() {
  return sb::cat({sb::sp(0), sb::px(kDirMode, 3, 0, 0),
                  sb::er("RRIP_1991A", "THE ROCK RIDGE INTERCHANGE PROTOCOL", "SRC")});
}

// Many top-level folders named rr_moved, all records of one folder whose
// relocated directories carry long continuation chains: the folder is read
// ahead once, not once per record.
TEST(RockRidgeBounds, OneRelocationFolderNamedManyTimes) {
  constexpr int kCopies = 200;
  constexpr int kMoved = 40;
  constexpr uint32_t kAreas = 16;
  // Seven pads and a pointer to the next area (or one more pad).
  constexpr uint32_t kAreaBytes = 7 * 254 + 28;
  auto Build = [&](uint32_t First) {
    std::vector<Node> Moved;
    for (int n = 0; n < kMoved; ++n) {
      Node D = Node::dir("D" + std::to_string(n));
      D.systemUse =
          sb::cat({sb::nm("d" + std::to_string(n)), sb::re(), sb::ce(First, 0, kAreaBytes)});
      Moved.push_back(D);
    }
    Node Folder = Node::dir("RR_MOVED", Moved);
    Folder.systemUse = sb::nm("rr_moved");
    std::vector<Node> Root = {Folder};
    for (int n = 0; n < kCopies; ++n) {
      Node Copy = Node::dir("M" + std::to_string(n));
      Copy.systemUse = sb::nm("rr_moved");
      Root.push_back(Copy);
    }
    isotest::ImageRecipe R;
    R.descriptors = {isotest::Descriptor::primary()};
    R.root = std::move(Root);
    R.rootSystemUse = RootDot();
    R.extraSectors = kAreas;
    return isotest::buildImage(R);
  };
  const auto Probe = Build(0);
  const auto First = static_cast<uint32_t>(Probe.bytes.size() / isotest::kSectorSize) - kAreas;
  auto Image = Build(First);
  // A chain of continuation areas, each padding and a pointer to the next.
  for (uint32_t k = 0; k < kAreas; ++k) {
    Bytes Area;
    for (int p = 0; p < 7; ++p) {
      const Bytes Pad = sb::pd(250);
      Area.insert(Area.end(), Pad.begin(), Pad.end());
    }
    const Bytes Next = k + 1 < kAreas ? sb::ce(First + k + 1, 0, kAreaBytes) : sb::pd(24);
    Area.insert(Area.end(), Next.begin(), Next.end());
    isotest::putBytes(Image.bytes, isotest::sectorOffset(First + k), Area);
  }
  const uint32_t Folder = Image.directory("/RR_MOVED").primary.lba;
  const uint32_t Length = Image.directory("/RR_MOVED").primary.length;
  for (int n = 0; n < kCopies; ++n) {
    const size_t At = Image.recordOffset("/M" + std::to_string(n));
    isotest::putBoth32(Image.bytes, At + isotest::dr::kExtent, Folder);
    isotest::putBoth32(Image.bytes, At + isotest::dr::kDataLength, Length);
  }
  const uint64_t Size = Image.bytes.size();
  auto Owned = std::make_unique<TCounted>(std::move(Image.bytes));
  TCounted& Source = *Owned;
  isotest::EntryCollector Problems;
  isotree::TDiscOptions Options;
  Options.Names = isotree::TNameChoice::RockRidge;
  auto Disc = isotree::TDisc::Open(std::move(Owned), Options, Problems);
  ASSERT_NE(Disc->Chosen(), nullptr);
  const uint64_t Before = Source.Read;
  TTally Sink;
  Disc->Chosen()->Walk(Sink);
  EXPECT_EQ(Sink.Entries, 1u) << "the root alone: every folder is the relocation folder";
  EXPECT_LT(Source.Read - Before, 8 * Size) << "read " << Source.Read - Before << " of " << Size;
}

// Folders nested two hundred deep, each with a thousand-byte Rock Ridge name
// in one continuation area they share, and empty files at the bottom: the
// audit holds each name once, not each path.
TEST(AuditBounds, MemoryGrowsWithEntriesNotPathLengths) {
  constexpr int kDepth = 200;
  constexpr int kFiles = 300;
  auto Build = [&](uint32_t Area) {
    std::vector<Node> Files;
    for (int n = 0; n < kFiles; ++n)
      Files.push_back(Node::file("F" + std::to_string(n) + ".;1", 0));
    Node Inner = Node::dir("D", Files);
    Inner.systemUse = sb::ce(Area, 0, 1020);
    for (int Level = 1; Level < kDepth; ++Level) {
      Node Outer = Node::dir("D", {Inner});
      Outer.systemUse = sb::ce(Area, 0, 1020);
      Inner = Outer;
    }
    isotest::ImageRecipe R;
    R.descriptors = {isotest::Descriptor::primary()};
    R.root = {Inner};
    R.rootSystemUse = RootDot();
    R.extraSectors = 1;
    return isotest::buildImage(R);
  };
  const auto Probe = Build(0);
  const auto Area = static_cast<uint32_t>(Probe.bytes.size() / isotest::kSectorSize) - 1;
  auto Image = Build(Area);
  // A thousand-byte name in four NM pieces, each saying the next goes on.
  Bytes Name;
  for (int Piece = 0; Piece < 4; ++Piece) {
    const Bytes Part = sb::nm(std::string(250, static_cast<char>('a' + Piece)), Piece < 3 ? 1 : 0);
    Name.insert(Name.end(), Part.begin(), Part.end());
  }
  isotest::putBytes(Image.bytes, isotest::sectorOffset(Area), Name);
  const uint64_t Size = Image.bytes.size();
  isotest::EntryCollector Problems;
  auto Disc = isotree::TDisc::Open(std::make_unique<isotree::TMemorySource>(std::move(Image.bytes)),
                                   isotree::TDiscOptions{}, Problems);
  isotree::TAuditReport Report;
  const TCost Cost = Measure([&] { Report = isotree::AuditDisc(*Disc); });
  std::ostringstream Text;
  isotree::WriteAuditText(Report, Text);
  ASSERT_EQ(Report.Trees.size(), 2u) << Text.str().substr(0, 4000);
  EXPECT_EQ(Report.Trees[1].Entries, 1u + kDepth + kFiles);
  // The names alone are 200 kB; every path would be 60 MB.
  EXPECT_LT(Cost.Peak, 16 * Size + (uint64_t{8} << 20))
      << "held " << Cost.Peak << " for an image of " << Size;
  EXPECT_LE(Report.Grade(), isotree::TAuditGrade::Mastering) << Text.str().substr(0, 4000);
}

}  // namespace
