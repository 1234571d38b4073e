#include "support/EntryArena.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/Memory.h"

#if defined(__SANITIZE_ADDRESS__)
#define ISOTREE_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ISOTREE_PLAIN_HEAP 1
#endif
#endif

namespace isotree {

namespace {
thread_local TEntryArena* Chosen = nullptr;
std::atomic<std::size_t> BlocksOut{0};
}  // namespace

TArenaScope::TArenaScope(TEntryArena* Arena) noexcept : Previous(Chosen) {
  Chosen = Arena;
}

TArenaScope::~TArenaScope() {
  Chosen = Previous;
}

TEntryArena& TEntryArena::ThreadArena() {
  thread_local TEntryArena Own{TOfThread{}};
  return Own;
}

TEntryArena& TEntryArena::Current() {
  return Chosen != nullptr ? *Chosen : ThreadArena();
}

std::size_t TEntryArena::LiveBlocks() noexcept {
  return BlocksOut.load(std::memory_order_relaxed);
}

void* ArenaAllocate(std::size_t Size, std::size_t Alignment) {
  return TEntryArena::Current().Allocate(Size, Alignment);
}

void ArenaFree(void* Pointer) noexcept {
  TEntryArena::Free(Pointer);
}

#ifdef ISOTREE_PLAIN_HEAP
// Under AddressSanitizer every entry keeps its own heap allocation, so that
// a use after free or an overrun of an entry is still caught.
const bool TEntryArena::kUsesBlocks = false;

// Stands for the blocks, which this build never makes.
struct TArenaBlock {};

TEntryArena::~TEntryArena() = default;

void* TEntryArena::Allocate(std::size_t Size, std::size_t /*Alignment*/) {
  return ::operator new(Size);
}

void TEntryArena::Free(void* Pointer) noexcept {
  ::operator delete(Pointer);
}

#else

const bool TEntryArena::kUsesBlocks = true;

namespace {
// One huge page: the kernel can back a whole block with a single page.
constexpr std::size_t kBlockSize = std::size_t{2} * 1024 * 1024;
constexpr std::size_t kAlignment = alignof(std::max_align_t);
}  // namespace

struct TArenaBlock {
  // One reference per live entry, plus one while entries are taken from it.
  std::size_t References = 1;
  std::size_t Used = 0;
  // A thread's arena's entries may be freed on another thread while the
  // thread takes more from the block: its count is kept atomically. A tree's
  // arena is used on one thread at a time and needs no such cost per entry.
  bool Atomic = false;

  static constexpr std::size_t HeaderSize() {
    return (sizeof(TArenaBlock) + kAlignment - 1) / kAlignment * kAlignment;
  }
  static TArenaBlock* Make(bool Atomic) {
    void* Memory = AllocateAlignedBlock(kBlockSize);
    if (Memory == nullptr) throw std::bad_alloc();
    BlocksOut.fetch_add(1, std::memory_order_relaxed);
    auto* B = new (Memory) TArenaBlock();
    B->Used = HeaderSize();
    B->Atomic = Atomic;
    return B;
  }
  void Reference() noexcept {
    if (Atomic) {
      std::atomic_ref<std::size_t>(References).fetch_add(1, std::memory_order_relaxed);
    } else {
      ++References;
    }
  }
  void Release() noexcept {
    const bool Last =
        Atomic
            ? std::atomic_ref<std::size_t>(References).fetch_sub(1, std::memory_order_acq_rel) == 1
            : --References == 0;
    if (!Last) return;
    this->~TArenaBlock();
    FreeAlignedBlock(this);
    BlocksOut.fetch_sub(1, std::memory_order_relaxed);
  }
  // Blocks are aligned to their size, so the block of an entry is found from
  // its address alone.
  static TArenaBlock* Of(void* Pointer) noexcept {
    const auto Address = reinterpret_cast<std::uintptr_t>(Pointer);
    return reinterpret_cast<TArenaBlock*>(static_cast<char*>(Pointer) - Address % kBlockSize);
  }
};

TEntryArena::~TEntryArena() {
  for (void*& B : Filling) {
    if (B != nullptr) static_cast<TArenaBlock*>(B)->Release();
    B = nullptr;
  }
}

void* TEntryArena::Allocate(std::size_t Size, std::size_t Alignment) {
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > kAlignment) {
    Alignment = kAlignment;
  }
  // A zero-size request still takes a byte, so that its address lies inside
  // the block that Free finds from it.
  const std::size_t Taken = Size == 0 ? 1 : Size;
  if (Taken > kBlockSize - TArenaBlock::HeaderSize())
    throw std::bad_alloc();  // no entry is that large
  void*& From = Filling[Alignment == 1 ? 1 : 0];
  auto* B = static_cast<TArenaBlock*>(From);
  std::size_t Start = B == nullptr ? 0 : (B->Used + Alignment - 1) & ~(Alignment - 1);
  if (B == nullptr || Start + Taken > kBlockSize) {
    TArenaBlock* Fresh = TArenaBlock::Make(SharedAcrossThreads);
    if (B != nullptr) B->Release();
    From = B = Fresh;
    Start = B->Used;
  }
  B->Reference();
  void* Pointer = reinterpret_cast<std::uint8_t*>(B) + Start;
  B->Used = Start + Taken;
  return Pointer;
}

void TEntryArena::Free(void* Pointer) noexcept {
  if (Pointer == nullptr) return;
  TArenaBlock::Of(Pointer)->Release();
}

#endif

}  // namespace isotree
