#include "iso9660/ISO9660BootClass.h"

#include <algorithm>

namespace isotree {

TBootRecordVolumeDescriptor::TBootRecordVolumeDescriptor() {
  PutU8(Descriptor, vd::Type, vdtBootRecord);
  PutBytes(Descriptor, vd::StandardIdentifier, kStandardIdentifier);
  PutU8(Descriptor, vd::Version, 1);
}

TBootRecordVolumeDescriptor::TBootRecordVolumeDescriptor(
    std::span<const uint8_t, vd::Size> Sector) {
  if (Sector[vd::Type] != vdtBootRecord) LastErrorString = "MisMatched Boot record Descriptor";
  std::copy(Sector.begin(), Sector.end(), Descriptor.begin());
}

}  // namespace isotree
