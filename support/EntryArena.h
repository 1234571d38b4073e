#pragma once
// Storage for tree entries. An image of a million files makes a million
// entries at once and frees them at once; taking them from large blocks,
// bump by bump, costs a fraction of one heap allocation each and touches far
// fewer memory pages. A block goes back to the system when its last entry is
// freed.
//
// The program builds and frees its trees on one thread, so the arena has no
// locks: entries may be made and freed on any thread, but on one at a time.

#include <cstddef>

namespace isotree {

// Alignment is a power of two, at most alignof(std::max_align_t). Tree
// entries hold nothing aligned beyond a pointer, and names are bytes:
// packing them at that alignment, not the heap's 16 bytes, keeps a million
// entries some 10 MB smaller.
void* ArenaAllocate(std::size_t Size, std::size_t Alignment = alignof(std::max_align_t));
void ArenaFree(void* Pointer) noexcept;

// Gives a class the arena as its operator new and delete.
struct TArenaAllocated {
  static void* operator new(std::size_t Size) { return ArenaAllocate(Size, alignof(void*)); }
  static void operator delete(void* Pointer) noexcept { ArenaFree(Pointer); }
};

}  // namespace isotree
