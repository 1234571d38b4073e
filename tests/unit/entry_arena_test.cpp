// Tree entries come from large shared blocks; a block must live exactly as
// long as any entry in it, in whatever order and on whichever thread (one
// at a time) the entries are freed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/Memory.h"
#include "support/EntryArena.h"
#include "tree/EntryName.h"
#include "tree/ISO9660ImageTree.h"

namespace {

using isotree::TDirectoryEntry;
using isotree::TFileEntry;
using isotree::TImageTree;

TEST(EntryArena, EntriesFreedInAnyOrderAcrossManyBlocksKeepTheirContents) {
  // Enough entries to fill several blocks; each keeps a distinct name until freed.
  std::vector<void*> Blocks;
  constexpr int kCount = 60000;
  for (int i = 0; i < kCount; ++i) {
    void* P = isotree::ArenaAllocate(136);
    std::fill_n(static_cast<uint8_t*>(P), 136, static_cast<uint8_t>(i));
    Blocks.push_back(P);
  }
  std::mt19937 Random(7);
  std::vector<int> Order(kCount);
  for (int i = 0; i < kCount; ++i)
    Order[i] = i;
  std::shuffle(Order.begin(), Order.end(), Random);
  for (int k = 0; k < kCount; ++k) {
    const int i = Order[k];
    const auto* Bytes = static_cast<const uint8_t*>(Blocks[i]);
    ASSERT_TRUE(std::all_of(Bytes, Bytes + 136, [i](uint8_t b) { return b == uint8_t(i); }))
        << "entry " << i << " was overwritten";
    isotree::ArenaFree(Blocks[i]);
  }
}

TEST(EntryArena, TreeBuiltInOneThreadIsFreedInAnother) {
  auto Tree = std::make_unique<TImageTree>();
  std::thread Builder([&Tree] {
    auto* Dir = new TDirectoryEntry(Tree.get(), Tree->RootDirectory(), 0);
    Dir->Name = "DIR";
    for (int i = 0; i < 20000; ++i)
      new TFileEntry(Dir, 0);
  });
  Builder.join();
  ASSERT_EQ(Tree->RootDirectory()->Directories(0)->FileCount(), 20000);
  std::thread Freer([&Tree] { Tree.reset(); });
  Freer.join();
  EXPECT_EQ(Tree, nullptr);
}

// Counts the blocks of entries, names and lists a tree of Files files takes.
void AddFiles(TImageTree& Tree, int Files) {
  const isotree::TArenaScope Scope(&Tree.Arena());
  auto* Dir = new TDirectoryEntry(&Tree, Tree.RootDirectory(), 0);
  Dir->Name = "DIR";
  for (int i = 0; i < Files; ++i)
    new TFileEntry(Dir, 0);
  Dir->ForEachFile([i = 0](const TFileEntry* File) mutable {
    const_cast<TFileEntry*>(File)->Name = "FILE" + std::to_string(i++) + ".TXT;1";
  });
}

TEST(EntryArena, FreeingABigTreeWhileASmallOneLivesGivesItsBlocksBack) {
  if (!isotree::TEntryArena::kUsesBlocks) GTEST_SKIP() << "entries come from the heap here";
  using isotree::TEntryArena;
  const size_t AtStart = TEntryArena::LiveBlocks();
  std::vector<std::unique_ptr<TImageTree>> Small;
  size_t SmallBlocks = 0;
  for (int Round = 0; Round < 8; ++Round) {
    auto Big = std::make_unique<TImageTree>();
    AddFiles(*Big, 40000);
    const size_t WithBig = TEntryArena::LiveBlocks();
    // The small tree is made after the big one, as its last block fills.
    Small.push_back(std::make_unique<TImageTree>());
    AddFiles(*Small.back(), 1);
    ASSERT_GE(WithBig - AtStart, SmallBlocks + 3) << "round " << Round;
    Big.reset();
    // Only the small trees' own blocks are left, however many rounds went.
    if (Round == 0) SmallBlocks = TEntryArena::LiveBlocks() - AtStart;
    EXPECT_LE(SmallBlocks, 2u);
    EXPECT_EQ(TEntryArena::LiveBlocks() - AtStart, SmallBlocks * (Round + 1)) << "round " << Round;
  }
  Small.clear();
  EXPECT_EQ(TEntryArena::LiveBlocks(), AtStart);
}

// A block is aligned to its size, and on Windows it is a region of its own
// from the system, committed for the block's bytes alone, not a heap block
// with the alignment's worth more around it.
TEST(AlignedBlock, AlignedToItsSizeAndCommittedOnlyForIt) {
  constexpr std::size_t kSize = std::size_t{2} * 1024 * 1024;
  std::vector<void*> Blocks;
  for (int i = 0; i < 8; ++i) {
    void* Block = isotree::AllocateAlignedBlock(kSize);
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Block) % kSize, 0u);
    static_cast<uint8_t*>(Block)[kSize - 1] = 1;
#ifdef _WIN32
    MEMORY_BASIC_INFORMATION Region{};
    ASSERT_NE(VirtualQuery(Block, &Region, sizeof Region), 0u);
    EXPECT_EQ(Region.AllocationBase, Block);
    EXPECT_EQ(Region.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(Region.RegionSize, kSize);
#endif
    Blocks.push_back(Block);
  }
  for (void* Block : Blocks)
    isotree::FreeAlignedBlock(Block);
  isotree::FreeAlignedBlock(nullptr);
}

TEST(EntryArena, SmallAlignmentsPackAndZeroSizesStayInsideTheirBlock) {
  std::vector<void*> Taken;
  // Alignments in turn, as names and entries come, over several blocks: each
  // request is aligned and keeps its bytes.
  struct Request {
    void* At;
    std::size_t Size;
  };
  std::vector<Request> Filled;
  for (int Round = 0; Round < 20000; ++Round) {
    for (std::size_t Size : {0u, 1u, 3u, 13u, 200u}) {
      for (std::size_t Alignment : {1u, 2u, 4u, 8u, 16u}) {
        void* P = isotree::ArenaAllocate(Size, Alignment);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(P) % Alignment, 0u)
            << "size " << Size << ", alignment " << Alignment;
        std::fill_n(static_cast<uint8_t*>(P), Size, static_cast<uint8_t>(Filled.size()));
        Filled.push_back({P, Size});
        Taken.push_back(P);
      }
    }
  }
  for (size_t i = 0; i < Filled.size(); ++i) {
    const auto* Bytes = static_cast<const uint8_t*>(Filled[i].At);
    ASSERT_TRUE(
        std::all_of(Bytes, Bytes + Filled[i].Size, [i](uint8_t b) { return b == uint8_t(i); }))
        << "request " << i << " was overwritten";
  }
  // Two zero-size requests in a row are still two addresses.
  void* First = isotree::ArenaAllocate(0, 1);
  void* Second = isotree::ArenaAllocate(0, 1);
  EXPECT_NE(First, Second);
  Taken.push_back(First);
  Taken.push_back(Second);
  for (void* P : Taken)
    isotree::ArenaFree(P);
}

TEST(EntryName, KeepsEveryByteThroughCopyMoveAndReassignment) {
  using isotree::TEntryName;
  const std::string Long(300, '\0');
  for (const std::string& Text :
       {std::string(), std::string(1, '\0'), std::string("R\0E\xFF", 4),
        std::string("a name longer than any small-string buffer"), Long,
        // Either side of the longest length held in one byte.
        std::string(254, 'x'), std::string(255, '\xFF'), std::string(256, 'y')}) {
    TEntryName Name(Text);
    EXPECT_EQ(Name.size(), Text.size());
    EXPECT_EQ(Name.empty(), Text.empty());
    EXPECT_EQ(std::string_view(Name), Text);
    EXPECT_EQ(Name.str(), Text);
    TEntryName Copy = Name;
    EXPECT_EQ(Copy, Name);
    TEntryName Moved = std::move(Copy);
    EXPECT_EQ(Moved, Text);
    // Set from its own bytes: they are copied before they are given back.
    Moved = Moved.View();
    EXPECT_EQ(Moved, Text);
    Moved = "other";
    EXPECT_EQ(Moved, "other");
    EXPECT_EQ(Name, Text) << "a copy shares no bytes with its source";
  }
}

}  // namespace
