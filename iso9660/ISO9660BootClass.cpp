/*
 * Builds a boot record descriptor, either a zeroed sector with only type, standard identifier and
 * version set, or a copy of a given sector.
 */
#include "iso9660/ISO9660BootClass.h"

namespace isotree {

TBootRecordVolumeDescriptor::TBootRecordVolumeDescriptor() {
  PutU8(Descriptor, vd::Type, vdtBootRecord);
  PutBytes(Descriptor, vd::StandardIdentifier, kStandardIdentifier);
  PutU8(Descriptor, vd::Version, 1);
}

TBootRecordVolumeDescriptor::TBootRecordVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector)
    : TVolumeDescriptor(Sector, vdtBootRecord, "MisMatched Boot record Descriptor") {}

}  // namespace isotree
