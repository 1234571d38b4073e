#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "iso9660/VolumeDescriptor.h"

namespace isotree {

// One boot record volume descriptor (type 0), kept but never interpreted.
class TBootRecordVolumeDescriptor : public TVolumeDescriptor {
 public:
  TBootRecordVolumeDescriptor();
  explicit TBootRecordVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector);
};

}  // namespace isotree
