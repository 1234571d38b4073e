#include "tree/EntryArena.h"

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

#ifdef ISOTREE_PLAIN_HEAP
// Under AddressSanitizer every entry keeps its own heap allocation, so that
// a use after free or an overrun of an entry is still caught.
void* ArenaAllocate(std::size_t Size) {
  return ::operator new(Size);
}
void ArenaFree(void* Pointer) noexcept {
  ::operator delete(Pointer);
}
#else

namespace {

// One huge page: the kernel can back a whole block with a single page.
constexpr std::size_t kBlockSize = std::size_t{2} * 1024 * 1024;
constexpr std::size_t kAlignment = alignof(std::max_align_t);

struct Block {
  // One reference per live entry, plus one while a thread allocates from it.
  std::atomic<std::size_t> References{1};
  std::size_t Used = 0;
};
constexpr std::size_t kHeaderSize = (sizeof(Block) + kAlignment - 1) / kAlignment * kAlignment;

Block* NewBlock() {
  void* Memory = AllocateAlignedBlock(kBlockSize);
  if (Memory == nullptr) throw std::bad_alloc();
  auto* B = new (Memory) Block();
  B->Used = kHeaderSize;
  return B;
}

void Release(Block* B) noexcept {
  if (B->References.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    B->~Block();
    FreeAlignedBlock(B);
  }
}

// Each thread fills its own block; entries may be freed from any thread.
struct ThreadBlock {
  Block* Current = nullptr;
  ~ThreadBlock() {
    if (Current != nullptr) Release(Current);
    Current = nullptr;
  }
};
thread_local ThreadBlock Filling;

}  // namespace

void* ArenaAllocate(std::size_t Size) {
  const std::size_t Rounded = (Size + kAlignment - 1) / kAlignment * kAlignment;
  if (Rounded > kBlockSize - kHeaderSize) throw std::bad_alloc();  // no entry is that large
  Block* B = Filling.Current;
  if (B == nullptr || B->Used + Rounded > kBlockSize) {
    Block* Fresh = NewBlock();
    if (B != nullptr) Release(B);
    Filling.Current = B = Fresh;
  }
  B->References.fetch_add(1, std::memory_order_relaxed);
  void* Pointer = reinterpret_cast<std::uint8_t*>(B) + B->Used;
  B->Used += Rounded;
  return Pointer;
}

void ArenaFree(void* Pointer) noexcept {
  if (Pointer == nullptr) return;
  // Blocks are aligned to their size, so the block of an entry is found from
  // its address alone.
  const auto Address = reinterpret_cast<std::uintptr_t>(Pointer);
  Release(reinterpret_cast<Block*>(static_cast<char*>(Pointer) - Address % kBlockSize));
}

#endif

}  // namespace isotree
