#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "iso9660/VolumeDescriptor.h"

namespace isotree {

// One supplementary (Joliet) volume descriptor (type 2), held as its raw
// sector; its texts are UCS-2 big-endian.
class TSupplementaryVolumeDescriptor : public TVolumeDescriptor {
 public:
  // The descriptor of a new image header; its volume identifier is the
  // current local time as 16 digits.
  TSupplementaryVolumeDescriptor();
  // A copy of a sector read from an image; a sector of another type is kept
  // all the same and only noted in LastErrorString.
  explicit TSupplementaryVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector);

  // The 32 bytes of the volume identifier, one character per byte, zero
  // bytes included.
  std::string VolumeIdentifier() const;
  static std::string ByteArrayToString(std::span<const uint8_t> Bytes);
};

}  // namespace isotree
