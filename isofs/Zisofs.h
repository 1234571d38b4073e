#pragma once
// zisofs: a file stored as a header, a table of block pointers and one zlib
// stream per block, marked by a Rock Ridge ZF entry. TZisofsSource hands out
// the decoded bytes, decoding only the blocks a read touches. zisofs2 is the
// same with a header of its own (another magic, a 64-bit size, the
// algorithm by number), 64-bit pointers and blocks up to 1 MiB; only its
// zlib algorithm is decoded.
//
// The header's claimed size is trusted only as far as the pointer table that
// must back it lies inside the stored bytes; no buffer is ever sized from
// it. A block that does not decode ends the readable bytes there, with a
// diagnostic.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "entry/Entry.h"
#include "isofs/RockRidge.h"
#include "isofs/Susp.h"
#include "stream/ByteSource.h"

namespace isotree {

constexpr std::array<uint8_t, 8> kZisofsMagic = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr uint32_t kZisofsHeaderSize = 16;
constexpr uint32_t kZisofsPointerSize = 4;
constexpr uint8_t kZisofsMinLog2Block = 15;
constexpr uint8_t kZisofsMaxLog2Block = 17;
constexpr std::array<uint8_t, 8> kZisofs2Magic = {0xEF, 0x22, 0x55, 0xA1, 0xBC, 0x1B, 0x95, 0xA0};
// What writers record: magic, version, size in words, algorithm, block
// size, 64-bit size and four reserved bytes.
constexpr uint32_t kZisofs2HeaderSize = 24;
// The fields read from it end here.
constexpr uint32_t kZisofs2FieldsSize = 20;
constexpr uint32_t kZisofs2PointerSize = 8;
constexpr uint8_t kZisofs2MaxLog2Block = 20;
constexpr uint8_t kZisofs2Zlib = 1;
// Compressed bytes are fed to zlib in pieces of this size.
constexpr size_t kZisofsInputChunk = 16 * 1024;

class TZisofsSource final : public TByteSource {
 public:
  // Stored: the file's bytes as recorded, taken over unless the result is
  // null. Expected: the ZF entry, checked against the header. Problems must
  // outlive the source; Place names the file's first block in diagnostics.
  // Gives null, with a diagnostic, when the stored bytes are no zisofs stream.
  static std::unique_ptr<TZisofsSource> Open(std::unique_ptr<TByteSource>& Stored,
                                             const std::optional<rr::TZisofs>& Expected,
                                             TEntrySink& Problems, susp::TPlace Place);
  ~TZisofsSource() override;

  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override;
  // The decoded size, until a block fails to decode: from then on where the
  // readable bytes end.
  int64_t Size() override { return static_cast<int64_t>(ReadableEnd); }
  uint32_t BlockSize() const { return uint32_t{1} << Log2Block; }

 private:
  struct TInflater;
  TZisofsSource(std::unique_ptr<TByteSource> Stored, TEntrySink& Problems, susp::TPlace Place);
  // Decodes block Index into Block; false (reported) when it cannot.
  bool Decode(uint64_t Index);
  void Fail(uint64_t Index, std::string_view Code, const std::string& Text);

  std::unique_ptr<TByteSource> Stored;
  uint64_t StoredSize = 0;
  TEntrySink& Problems;
  susp::TPlace Place;
  uint8_t Log2Block = kZisofsMinLog2Block;
  uint32_t PointerSize = kZisofsPointerSize;
  uint64_t TableOffset = 0;
  uint64_t Blocks = 0;
  uint64_t DecodedSize = 0;
  // Bytes past this are not handed out: a block before it failed to decode.
  uint64_t ReadableEnd = 0;
  std::vector<uint8_t> Block;
  std::optional<uint64_t> BlockIndex;
  std::vector<uint8_t> Input;
  std::unique_ptr<TInflater> Inflater;
};

}  // namespace isotree
