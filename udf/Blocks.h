#pragma once
// Reads of the volume in its own blocks. Descriptors are read one block at a
// time, and file entries mostly lie next to each other, so reads go through
// a window of several blocks: a listing costs one read per window, not one
// per file. Bytes already in memory are used in place.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stream/ByteSource.h"

namespace isotree::udf {

class TBlockReader {
 public:
  TBlockReader(TByteSource& Source, uint32_t BlockSize);

  TByteSource& Source() { return Bytes; }
  uint32_t BlockSize() const { return Size; }
  uint64_t VolumeBytes() const { return Total; }
  uint64_t Blocks() const { return Count; }

  // One block; empty when it lies past the end of the volume. Valid until
  // the next call.
  std::span<const uint8_t> Block(uint64_t Number);
  // Bytes at Offset, fewer at the end of the volume.
  size_t ReadAt(uint64_t Offset, std::span<uint8_t> Destination);
  // Bytes asked for so far, cached or not: what a walk is charged with, so
  // that a structure reached many times costs each time.
  uint64_t Asked() const { return AskedBytes; }
  // Counts the window's reads: a span from Block stays valid while this
  // stays the same.
  uint64_t WindowReads() const { return Refills; }

 private:
  TByteSource& Bytes;
  uint32_t Size;
  uint64_t Total;
  uint64_t Count;  // whole blocks, worked out once: a division on every block read is felt
  std::optional<std::span<const uint8_t>> InPlace;
  std::vector<uint8_t> Window;
  uint64_t WindowStart = 0;
  size_t WindowLength = 0;
  uint64_t AskedBytes = 0;
  uint64_t Refills = 0;
};

}  // namespace isotree::udf
