#pragma once
// Large memory blocks aligned to their own size.

#include <cstddef>

namespace isotree {

// A block of Size bytes (a power of two) at an address that is a multiple of
// Size; null when there is no memory.
void* AllocateAlignedBlock(std::size_t Size) noexcept;
// Gives back a block from AllocateAlignedBlock; null is allowed.
void FreeAlignedBlock(void* Block) noexcept;

}  // namespace isotree
