// libFLAC: CD audio blocks of containers.
#include "codecs/Codec.h"

namespace isotree {

#ifdef ISOTREE_HAVE_FLAC
bool FlacAvailable() {
  return true;
}
#else
bool FlacAvailable() {
  return false;
}
#endif

bool FlacRaw(std::span<const uint8_t>, std::span<uint8_t>, bool) {
  return false;
}

}  // namespace isotree
