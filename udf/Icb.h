#pragma once
// File entries and extended file entries, found through their ICB (strategy
// 4 and 4096), with their allocation descriptors gathered across allocation
// extent continuations; and the runs of volume bytes a file's data lies in.

#include <cstdint>
#include <span>
#include <vector>

#include "entry/Entry.h"
#include "udf/Blocks.h"
#include "udf/Descriptors.h"
#include "udf/Partitions.h"

namespace isotree::udf {

enum TFileType : uint8_t {
  ftUnspecified = 0,
  ftIndirect = 3,
  ftDirectory = 4,
  ftFile = 5,
  ftBlockDevice = 6,
  ftCharDevice = 7,
  ftFifo = 9,
  ftSocket = 10,
  ftSymlink = 12,
  ftStreamDirectory = 13,
  ftVat = 248,
  ftRealTime = 249,
  ftMetadata = 250,
  ftMetadataMirror = 251,
};

enum TExtentType : uint8_t {
  etRecorded = 0,
  etAllocated = 1,    // allocated, not recorded: reads as zeros
  etUnallocated = 2,  // neither: reads as zeros
  etContinuation = 3,
};

struct TAllocation {
  uint32_t Length = 0;  // bytes
  TLbAddr Location;
  uint8_t Type = etRecorded;
};

struct TFileNode {
  uint8_t FileType = 0;
  uint16_t IcbFlags = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Permissions = 0;
  uint16_t Links = 0;
  uint64_t Size = 0;
  TTimes Times;
  bool Embedded = false;
  std::vector<uint8_t> Data;  // embedded bytes
  std::vector<TAllocation> Extents;
  TLbAddr Location;  // the entry read, after strategy 4096 and indirect entries
  uint64_t VolumeBlock = 0;
};

// A piece of a file's data: Length bytes from file offset Offset lie at
// volume byte VolumeOffset, or are zeros when VolumeOffset is -1.
struct TRun {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  int64_t VolumeOffset = -1;
};

// Hostile chains end here: entries of one ICB followed (strategy 4096,
// indirect entries), allocation extent continuations, allocation
// descriptors of one file.
constexpr uint32_t kMaxIcbHops = 256;
constexpr uint32_t kMaxContinuations = 4096;
constexpr uint32_t kMaxAllocations = 1u << 20;

// False when Icb leads to no file entry. Without AllTimes only the
// modification time is decoded.
bool ReadFileNode(TBlockReader& Reader, const TPartitions& Partitions, TLbAddr Icb, TFileNode& Node,
                  TEntrySink& Problems, bool AllTimes = true);

// The runs of Node's data, at most Node.Size bytes. Recorded extents that map
// nowhere or lie past the volume's end are left out; Covered says how many
// bytes the runs (zeros included) reach. Returns false where something was
// left out, reported once.
bool BuildRuns(TBlockReader& Reader, const TPartitions& Partitions, const TFileNode& Node,
               std::vector<TRun>& Runs, uint64_t& Covered, TEntrySink& Problems);

// Up to Limit bytes of Node's data into Bytes (embedded or from its runs).
// RecordedOnly stops at the first extent that is not recorded, which holds
// nothing but zeros however long it claims to be; true when it did.
bool ReadNodeData(TBlockReader& Reader, const TPartitions& Partitions, const TFileNode& Node,
                  uint64_t Limit, std::vector<uint8_t>& Bytes, TEntrySink& Problems,
                  bool RecordedOnly = false);

}  // namespace isotree::udf
