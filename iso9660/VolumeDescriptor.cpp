/*
 * Copies a sector whole whatever its type; a mismatch only leaves a note that callers must look
 * for.
 */
#include "iso9660/VolumeDescriptor.h"

#include <algorithm>

namespace isotree {

TVolumeDescriptor::TVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector, uint8_t Type,
                                     const char* Mismatch) {
  if (Sector[vd::Type] != Type) LastErrorString = Mismatch;
  std::copy(Sector.begin(), Sector.end(), Descriptor.begin());
}

}  // namespace isotree
