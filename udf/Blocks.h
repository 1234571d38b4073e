#pragma once
// Reads of the volume in its own blocks. Descriptors are read one block at a
// time, and file entries mostly lie next to each other, so reads go through
// a window of several blocks: a listing costs one read per window, not one
// per file. Bytes already in memory are used in place.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "stream/ByteSource.h"

namespace isotree::udf {

class TBlockReader {
 public:
  TBlockReader(TByteSource& Source, uint32_t BlockSize);
  ~TBlockReader();
  TBlockReader(const TBlockReader&) = delete;
  TBlockReader& operator=(const TBlockReader&) = delete;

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
  // The last volume block a walk will still ask for in order from where it
  // is. While reads go on in order and the source can be read from another
  // thread, the next window is read there as far as this block, so that
  // copying it overlaps decoding the one before; 0 reads nothing ahead.
  void ReadAheadTo(uint64_t LastBlock) { AheadLast = LastBlock; }
  // Whether the CRC of the file entry in block Number holds, where the
  // thread that read it ahead has checked it already; nothing otherwise.
  std::optional<bool> KnownCrc(uint64_t Number) const;

 private:
  struct TAhead;
  // The window read ahead, when it starts at Offset; false otherwise (a
  // read under way is waited for and dropped).
  bool TakeAhead(uint64_t Offset);
  void StartAhead();
  // Waits for the read under way, if any, and keeps what it read.
  void Settle();

  TByteSource& Bytes;
  uint32_t Size;
  uint64_t Total;
  uint64_t Count;  // whole blocks, worked out once: a division on every block read is felt
  std::optional<std::span<const uint8_t>> InPlace;
  std::vector<uint8_t> Window;
  uint64_t WindowStart = 0;
  size_t WindowLength = 0;
  uint64_t AskedBytes = 0;
  uint64_t AheadLast = 0;
  // Per block of the window read ahead: 0 unchecked, 1 a file entry whose
  // CRC holds, 2 one whose CRC does not.
  std::vector<uint8_t> Verdicts;
  std::unique_ptr<TAhead> Ahead;  // made at the first read ahead
};

}  // namespace isotree::udf
