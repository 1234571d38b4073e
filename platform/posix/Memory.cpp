#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace isotree {

void* AllocateAlignedBlock(std::size_t Size) noexcept {
  void* Memory = std::aligned_alloc(Size, Size);
#ifdef MADV_HUGEPAGE
  // A hint that the kernel may back the block with one huge page; failure
  // changes nothing.
  if (Memory != nullptr) madvise(Memory, Size, MADV_HUGEPAGE);
#endif
  return Memory;
}

void FreeAlignedBlock(void* Block) noexcept {
  std::free(Block);
}

}  // namespace isotree
