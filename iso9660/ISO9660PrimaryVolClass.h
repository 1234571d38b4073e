#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "iso9660/VolumeDescriptor.h"

namespace isotree {

// This system's own application identifier for new descriptors; upper-case
// ASCII, short enough for the UCS-2 form in a supplementary descriptor.
inline constexpr char DefaultApplicationIdentifier[] = "ISOTREE";
static_assert(sizeof(DefaultApplicationIdentifier) - 1 <= vd::LongIdentifierSize / 2);

// One primary volume descriptor (type 1), held as its raw sector.
class TPrimaryVolumeDescriptor : public TVolumeDescriptor {
 public:
  // The descriptor of a new image header.
  TPrimaryVolumeDescriptor();
  // A copy of a sector read from an image. A sector of another type is kept
  // all the same; the mismatch is only noted in LastErrorString.
  explicit TPrimaryVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector);

  // Identifier field Index (0 system ... 8 bibliographic file) up to its first
  // zero byte, padding blanks kept; empty for an index above 8.
  std::string GetIdentifier(uint32_t Index) const;
  std::string VolumeIdentifier() const { return GetIdentifier(1); }
};

// Fills the fields that the default primary and supplementary descriptors share.
void WriteDefaultDescriptorCommon(TVolumeDescriptorRecord& Descriptor, uint8_t Type,
                                  uint32_t TypeLPathTable, uint32_t TypeMPathTable);

}  // namespace isotree
