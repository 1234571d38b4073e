#include "platform/Memory.h"

#include <windows.h>

#include <cstdint>

namespace isotree {

namespace {
// Attempts before giving up: another thread may take the address found free
// between the two steps below.
constexpr int kAttempts = 8;
}  // namespace

// Straight from the system, committed only for Size bytes: the C run time's
// aligned blocks ask the heap for Size + alignment, which it takes from the
// system committed, doubling what a block costs. An address aligned to Size
// is found by reserving twice the size and giving it back, then taking the
// aligned part of it.
void* AllocateAlignedBlock(std::size_t Size) noexcept {
  for (int Attempt = 0; Attempt < kAttempts; ++Attempt) {
    void* Span = VirtualAlloc(nullptr, 2 * Size, MEM_RESERVE, PAGE_NOACCESS);
    if (Span == nullptr) return nullptr;
    const auto Address = reinterpret_cast<std::uintptr_t>(Span);
    const std::uintptr_t Aligned = (Address + Size - 1) & ~(std::uintptr_t{Size} - 1);
    VirtualFree(Span, 0, MEM_RELEASE);
    void* Block = VirtualAlloc(reinterpret_cast<void*>(Aligned), Size, MEM_RESERVE | MEM_COMMIT,
                               PAGE_READWRITE);
    if (Block != nullptr) return Block;
  }
  return nullptr;
}

void FreeAlignedBlock(void* Block) noexcept {
  if (Block != nullptr) VirtualFree(Block, 0, MEM_RELEASE);
}

}  // namespace isotree
