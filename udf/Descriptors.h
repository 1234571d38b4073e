#pragma once
// The volume descriptor sequence: which partitions there are, how the
// logical volume maps onto them, and where its file set lies.

#include <cstdint>
#include <string>
#include <vector>

#include "entry/Entry.h"
#include "udf/Blocks.h"
#include "udf/VolumeRecognition.h"

namespace isotree::udf {

struct TLbAddr {
  uint32_t Block = 0;
  uint16_t Partition = 0;  // index into the logical volume's partition maps
  bool operator==(const TLbAddr&) const = default;
};

struct TLongAd {
  uint32_t Length = 0;  // bytes, extent type in the top two bits
  TLbAddr Location;
};

TLongAd ParseLongAd(std::span<const uint8_t> Bytes, size_t Offset);
TTimestamp ParseTimestamp(std::span<const uint8_t> Bytes, size_t Offset);
// Implementation and entity identifiers: the 23 identifier bytes, NULs cut.
std::string RegidName(std::span<const uint8_t> Bytes, size_t Offset);

struct TPartitionDescriptor {
  uint16_t Number = 0;
  uint32_t Start = 0;
  uint32_t Length = 0;
  uint32_t AccessType = 0;
};

enum class TMapKind : uint8_t { Physical, Virtual, Sparable, Metadata, Unknown };

struct TPartitionMap {
  TMapKind Kind = TMapKind::Unknown;
  uint16_t Number = 0;  // the partition descriptor's number
  uint16_t PacketLength = 0;
  uint32_t SparingTableSize = 0;
  std::vector<uint32_t> SparingTables;
  uint32_t MetadataFile = 0;
  uint32_t MirrorFile = 0;
  std::string Identifier;
};

struct TVolumeSet {
  std::string VolumeId;  // primary volume descriptor
  std::string LogicalVolumeId;
  uint32_t LogicalBlockSize = 0;
  uint16_t DomainRevision = 0;
  TLongAd FileSet;
  std::vector<TPartitionMap> Maps;
  std::vector<TPartitionDescriptor> Partitions;
  std::optional<TTimestamp> Recorded;
};

// Descriptors read from one sequence at most, pointers followed included.
constexpr uint32_t kMaxSequenceDescriptors = 4096;
constexpr uint32_t kMaxSequencePointers = 16;
constexpr uint32_t kMaxPartitionMaps = 64;
constexpr uint32_t kMaxSparingTables = 4;

// The main sequence, else the reserve one; false when neither gives a
// logical volume with partitions.
bool ReadVolumeSet(TBlockReader& Reader, const TAnchor& Anchor, TVolumeSet& Set,
                   TEntrySink& Problems);

}  // namespace isotree::udf
