#include "platform/Memory.h"

#include <malloc.h>

namespace isotree {

// The C run time has no aligned_alloc: its aligned blocks need their own free.
void* AllocateAlignedBlock(std::size_t Size) noexcept {
  return _aligned_malloc(Size, Size);
}

void FreeAlignedBlock(void* Block) noexcept {
  _aligned_free(Block);
}

}  // namespace isotree
