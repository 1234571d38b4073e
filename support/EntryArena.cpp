#include "support/EntryArena.h"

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
void* ArenaAllocate(std::size_t Size, std::size_t /*Alignment*/) {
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
  // One reference per live entry, plus one while entries are taken from it.
  std::size_t References = 1;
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
  if (--B->References == 0) {
    B->~Block();
    FreeAlignedBlock(B);
  }
}

// The blocks entries are taken from now; given back at exit. Requests of
// byte alignment (names, lists of packed pointers) have blocks of their own:
// taken in turn with the entries, which are pointer-aligned, each entry
// after a name would start with some padding, 3.5 bytes on average.
struct FillingBlock {
  Block* Current = nullptr;
  ~FillingBlock() {
    if (Current != nullptr) Release(Current);
    Current = nullptr;
  }
};
FillingBlock Filling[2];

}  // namespace

void* ArenaAllocate(std::size_t Size, std::size_t Alignment) {
  if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > kAlignment) {
    Alignment = kAlignment;
  }
  // A zero-size request still takes a byte, so that its address lies inside
  // the block that ArenaFree finds from it.
  const std::size_t Taken = Size == 0 ? 1 : Size;
  if (Taken > kBlockSize - kHeaderSize) throw std::bad_alloc();  // no entry is that large
  FillingBlock& From = Filling[Alignment == 1 ? 1 : 0];
  Block* B = From.Current;
  std::size_t Start = B == nullptr ? 0 : (B->Used + Alignment - 1) & ~(Alignment - 1);
  if (B == nullptr || Start + Taken > kBlockSize) {
    Block* Fresh = NewBlock();
    if (B != nullptr) Release(B);
    From.Current = B = Fresh;
    Start = B->Used;
  }
  ++B->References;
  void* Pointer = reinterpret_cast<std::uint8_t*>(B) + Start;
  B->Used = Start + Taken;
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
