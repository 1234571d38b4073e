#pragma once
// How a logical volume's blocks, counted per partition map, reach blocks of
// the volume: plainly (type 1), through sparing tables, through the virtual
// allocation table of an incrementally written disc, or through the
// metadata file of a 2.50 volume. Each kind maps a run of blocks at a time
// so that a file's data is read in as few pieces as it is stored in.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "entry/Entry.h"
#include "udf/Blocks.h"
#include "udf/Descriptors.h"

namespace isotree::udf {

class TPartition {
 public:
  virtual ~TPartition() = default;
  // The volume block of Block and, in Run, how many blocks from it on lie
  // next to each other (1 to Count); nothing where Block maps nowhere.
  virtual std::optional<uint64_t> Map(uint32_t Block, uint32_t Count, uint32_t& Run) const = 0;
};

// Bounds on what a partition map may make the reader hold.
constexpr uint32_t kMaxSparingEntries = 65535;  // the table's count field is 16 bits
constexpr uint32_t kVatSearchBlocks = 64;       // from the last block backwards
constexpr uint64_t kMaxVatBytes = 64ull << 20;  // 16M virtual blocks

class TPartitions {
 public:
  // Builds every map of Set that can be read; a map that cannot stays empty
  // and what refers to it reads nothing, with a problem reported.
  void Build(TBlockReader& Reader, const TVolumeSet& Set, TEntrySink& Problems);
  std::optional<uint64_t> Map(TLbAddr Address, uint32_t Count, uint32_t& Run) const;
  std::optional<uint64_t> Map(TLbAddr Address) const {
    uint32_t Run = 0;
    return Map(Address, 1, Run);
  }
  size_t Count() const { return Maps.size(); }
  bool Usable(uint16_t Index) const { return Index < Maps.size() && Maps[Index] != nullptr; }

  // For tests and the fuzz target: which kind each map was built as.
  std::vector<TMapKind> Kinds;

 private:
  // Builds map Index from the virtual allocation table within the last
  // blocks up to Last; false when none is there.
  bool FindVat(TBlockReader& Reader, const TPartitionDescriptor& Partition, uint16_t Under,
               uint64_t Last, size_t Index, TEntrySink& Problems);

  std::vector<std::unique_ptr<TPartition>> Maps;
};

}  // namespace isotree::udf
