#pragma once
// Storage for tree entries. An image of a million files makes a million
// entries at once and frees them at once; taking them from large blocks,
// bump by bump, costs a fraction of one heap allocation each and touches far
// fewer memory pages. A block goes back to the system when its last entry is
// freed.

#include <cstddef>

namespace isotree {

void* ArenaAllocate(std::size_t Size);
void ArenaFree(void* Pointer) noexcept;

// Gives a class the arena as its operator new and delete.
struct TArenaAllocated {
  static void* operator new(std::size_t Size) { return ArenaAllocate(Size); }
  static void operator delete(void* Pointer) noexcept { ArenaFree(Pointer); }
};

}  // namespace isotree
