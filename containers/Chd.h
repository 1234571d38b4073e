#pragma once
// CHD version 5 ("MComprHD"): a disc cut into hunks, each compressed on
// its own (zlib, lzma, zstd, huff, flac, and the CD codecs cdzl, cdlz, cdzs that keep
// sector data and subchannel apart), found through a hunk map that is
// itself compressed. A CD's tracks are in its metadata (CHT2, CHTR); each
// frame is 2352 bytes of sector and 96 of subchannel.

#include <memory>

#include "containers/Tracks.h"

namespace isotree {

// Bounds on what a header may claim before any of it is allocated.
constexpr uint32_t kMaxChdHunkBytes = 1 << 20;
constexpr uint64_t kMaxChdHunks = 1 << 22;
constexpr size_t kMaxChdMetadata = 1024;
constexpr uint32_t kMaxChdMetadataBytes = 64 * 1024;
// Decoded hunks kept for reads that come back.
constexpr size_t kChdCachedHunks = 64;

bool IsChd(std::span<const uint8_t> Head);

// CRC-16/CCITT-FALSE, as a CHD's hunks and map are checked with.
uint16_t ChdCrc16(std::span<const uint8_t> Bytes);

// The logical bytes of a CHD (its hunks, decoded on demand) as a byte
// source; for a CD the frames of its tracks. Throws EFormatError for what
// cannot be read at all: another version, a parent needed, a map that does
// not decode. A hunk that cannot be decoded ends reads there, with a note.
class TChdFile;
std::unique_ptr<TStoredTracks> OpenChd(std::unique_ptr<TByteSource> File);

}  // namespace isotree
