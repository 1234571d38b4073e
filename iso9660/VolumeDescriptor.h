#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "iso9660/ISO9660ClassTypes.h"

namespace isotree {

// What every volume descriptor object holds: its raw sector, and the note
// left when a sector of another type was handed to it.
class TVolumeDescriptor {
 public:
  virtual ~TVolumeDescriptor() = default;

  TVolumeDescriptorRecord Descriptor{};
  std::string LastErrorString;

 protected:
  TVolumeDescriptor() = default;
  // A copy of a sector read from an image. A sector of another type is kept
  // all the same; the mismatch is only noted in LastErrorString.
  TVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector, uint8_t Type, const char* Mismatch);
};

}  // namespace isotree
