#pragma once
// Every volume descriptor of an ISO 9660 volume, decoded field by field for
// people (isotree --info): primary, supplementary (Joliet and others),
// enhanced, boot record, partition and terminator. The listing path does not
// use this; it keeps its own descriptor classes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "containers/Volume.h"
#include "entry/Entry.h"
#include "entry/Fields.h"

namespace isotree {

constexpr uint32_t kDescriptorSetStart = 16;
// A set that never ends is read no further than this many sectors; real sets
// hold a handful.
constexpr uint32_t kMaxDescriptors = 64;

enum class TDescriptorKind : uint8_t {
  BootRecord,
  Primary,
  Supplementary,
  Enhanced,
  Partition,
  Terminator,
  Unknown,
};

struct TDescriptor {
  uint32_t Sector = 0;
  TDescriptorKind Kind = TDescriptorKind::Unknown;
  // 1 to 3 for a supplementary descriptor with a Joliet escape sequence.
  uint8_t JolietLevel = 0;
  // The El Torito boot catalog's sector, from a boot record that names that
  // system.
  std::optional<uint32_t> BootCatalog;
  // The volume space size of a primary, supplementary or enhanced descriptor.
  uint32_t VolumeBlocks = 0;
  TField Fields;
};

struct TDescriptorSet {
  std::vector<TDescriptor> Descriptors;
  bool Terminated = false;
  // The first El Torito boot record's catalog sector.
  std::optional<uint32_t> BootCatalog;
};

// The Joliet level an escape-sequence field names (%/@, %/C, %/E), or 0.
uint8_t JolietLevel(std::span<const uint8_t> EscapeSequences);

// One descriptor sector (2048 bytes) at Sector. Fields that disagree with
// themselves (the two halves of a both-byte-order number) are reported.
TDescriptor DecodeDescriptor(std::span<const uint8_t> Bytes, uint32_t Sector, TEntrySink& Problems);

// The set from sector 16 of the volume on, up to its terminator, the first
// sector that is no descriptor, the end of the volume or kMaxDescriptors.
TDescriptorSet ReadDescriptorSet(TVolumeBytes& Volume, TEntrySink& Problems);

}  // namespace isotree
