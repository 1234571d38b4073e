#pragma once
// Byte access to one image through a read-ahead buffer. The bytes come from
// a byte source: a file opened by name, or any source the caller gives.
// Bytes that already lie in memory are served in place, with no buffer.
//
// The buffer is kept as a small cache of aligned blocks rather than one run
// of bytes: a directory walk jumps back and forth between nearby extents, and
// a jump back into bytes read a moment ago should cost nothing. For a file
// that does not change while it is open, what a reader sees (positions,
// bytes, results, errors) is the same as with a single run. A file rewritten
// or shrunk while open is not supported: cached bytes are not read again,
// and the size is asked of the system only for targets past the size seen
// last. Reads still never leave their buffers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "stream/ByteSource.h"

namespace isotree {

// Storage for runs of bytes read past the cache, kept by the caller from
// run to run. Grown as runs need, never cleared: every byte of a run is
// written by the read before it is looked at.
struct TRunBuffer {
  std::unique_ptr<uint8_t[]> Bytes;
  size_t Size = 0;
};

class TCDBufferedStream {
 public:
  enum : uint16_t {
    fmOpenExisting = 0,
    fmCreateNew = 1,
    fmOpenExistingAlt = 2,
    fmCreate = 0xFFFF,
  };
  enum : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

  // Raises EGeneralError "Could not open file." when the mode does not fit
  // the file (or is unknown), EInOutError when the system refuses.
  TCDBufferedStream(const std::string& FileName, uint16_t Mode);
  // Reads the given source as a file opened with fmOpenExisting; FileName
  // stays empty and the size is the source's.
  explicit TCDBufferedStream(std::unique_ptr<TByteSource> Source);
  virtual ~TCDBufferedStream();
  TCDBufferedStream(const TCDBufferedStream&) = delete;
  TCDBufferedStream& operator=(const TCDBufferedStream&) = delete;

  // Size from the file's directory entry (the source's size when there is no
  // file name), cached once it is not 0; -1 when the entry cannot be found.
  int64_t GetSize();
  int64_t GetPosition() const { return Position; }
  // Returns the position after the call; a target past the end of the file
  // leaves everything as it was and returns the old position. A target
  // before the start raises EInOutError.
  int64_t Seek(int64_t Offset, uint16_t Origin);
  // Delivers up to Destination.size() bytes; fewer only at the end of the file.
  int64_t Read(std::span<uint8_t> Destination);
  // Capacity Units x 1000 - 1 bytes; drops what was buffered. Called again
  // after construction it also starts the buffer state afresh: BytesInBuffer
  // and BufferIndex become 0 (the position is kept), since the counters of
  // the old buffer would describe bytes that are gone.
  void SetBufferSize(int32_t Units);
  // Makes the bytes at the current position available; false at the end of the file.
  bool FillBuffer();
  // The Length bytes at Offset, past the block cache and leaving the position
  // as it is: served in place when the source's bytes lie in memory, else
  // read into Buffer (grown to hold them) with one request. Fewer bytes only
  // at the end of the file. For long runs read once, such as a directory
  // extent, which would otherwise pass through the cache and be copied twice.
  std::span<const uint8_t> ReadRun(int64_t Offset, size_t Length, TRunBuffer& Buffer);

  // Size of the open source as the last Seek saw it, and as it is now.
  int64_t KnownFileSize() const { return LastFileSize; }
  int64_t OpenFileSize();
  // Bytes asked of the source so far (none when they are served in place);
  // lets benchmarks and tests see how much reading costs.
  uint64_t BytesReadFromFile() const { return FileBytesRead; }

  int64_t BufferSize() const { return Capacity; }
  // The block that holds the current position: its valid bytes, and the
  // index of the next byte Read delivers. A Seek reads nothing, so after one
  // both still describe the block of the position before it, until the next
  // Read or FillBuffer loads the block at the new position. (A stream that
  // refilled at every move would report that refill's count and index 0.)
  int64_t BytesInBuffer() const { return BlockBytes; }
  int64_t BufferIndex() const { return BlockIndex; }
  int64_t CachedSize() const { return KnownSize; }
  const std::string& FileName() const { return Name; }
  uint16_t Mode() const { return OpenMode; }

 private:
  struct Block {
    int64_t Start = -1;  // file offset of its first byte; -1 when unused
    int64_t Length = 0;
    uint64_t LastUse = 0;
    // Made when the block is first read into, and never cleared: only the
    // Length bytes read are ever looked at. A small image thus never costs
    // the memory of the whole cache, nor its clearing.
    std::unique_ptr<uint8_t[]> Bytes;
  };
  // Points the current block at the one holding Position, reading it from
  // the file unless it is cached and holds bytes at Position.
  bool LoadBlock();
  bool LoadInPlace(int64_t Start);
  void NoBlock();

  int64_t Capacity = 0;
  int64_t BlockBytes = 0;
  int64_t BlockIndex = 0;
  int64_t KnownSize = 0;
  std::string Name;
  uint16_t OpenMode = 0;
  std::vector<Block> Blocks;
  int64_t BlockSize = 0;
  // The valid bytes of the block at the current position, in a block or in
  // the source's own memory, and the offset of its first byte.
  std::span<const uint8_t> CurrentBytes;
  int64_t CurrentStart = 0;
  bool HaveCurrent = false;
  int64_t Position = 0;
  uint64_t UseClock = 0;
  std::unique_ptr<TByteSource> Source;
  // Set when the source's bytes lie in memory (InPlace, possibly empty):
  // they are served from there, and no block is ever made.
  bool ServesInPlace = false;
  std::span<const uint8_t> InPlace;
  uint64_t FileBytesRead = 0;
  int64_t LastFileSize = 0;
};

}  // namespace isotree
