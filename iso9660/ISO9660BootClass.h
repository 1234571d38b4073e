#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "iso9660/ISO9660ClassTypes.h"

namespace isotree {

// One boot record volume descriptor (type 0), kept but never interpreted.
class TBootRecordVolumeDescriptor {
 public:
  TBootRecordVolumeDescriptor();
  explicit TBootRecordVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector);
  virtual ~TBootRecordVolumeDescriptor() = default;

  std::array<uint8_t, vd::Size> Descriptor{};
  std::string LastErrorString;
};

}  // namespace isotree
