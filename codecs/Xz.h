#pragma once
// The blocks of an .xz file, from its index, for reading one block alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "codecs/Codec.h"

namespace isotree {

struct TXzBlock {
  uint64_t CompressedOffset = 0;  // the block header's byte in the file
  uint64_t UncompressedOffset = 0;
  uint64_t UncompressedSize = 0;
  uint64_t TotalSize = 0;  // header, data, padding and check
  uint32_t Check = 0;      // the stream's check type
};

// Every non-empty block of every stream in the file, in order; Read reads
// the file. Throws EFormatError when the indexes cannot be read (a
// truncated file, or not xz); empty without liblzma.
std::vector<TXzBlock> XzBlocks(const std::function<size_t(uint64_t, std::span<uint8_t>)>& Read,
                               uint64_t FileSize);
// Decodes one block from its header on; End comes at the block's end.
std::unique_ptr<TStreamDecoder> MakeXzBlockDecoder(uint32_t CheckType);
std::unique_ptr<TStreamDecoder> MakeXzDecoder();
std::unique_ptr<TStreamDecoder> MakeGzipDecoder();
std::unique_ptr<TStreamDecoder> MakeZstdDecoder();
std::unique_ptr<TStreamDecoder> MakeBzip2Decoder();

}  // namespace isotree
