/*
 * Gives random access to the uncompressed bytes of a zisofs file by inflating one block at a time.
 * Open checks the header, takes over the stored bytes and cuts the claimed size to what the
 * pointer table can back. ReadAt splits a request at block borders and calls Decode for a block
 * that is not the one already held. Decode looks up the block's compressed range and inflates it
 * into a shared buffer; on an error, Fail moves the readable end down to that block's start for
 * good. Reads change the buffer, the zlib stream and that end, so one source serves one read at a
 * time.
 */
#include "isofs/Zisofs.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/ByteView.h"

namespace isotree {

namespace {

// Byte offsets in the first version's header, counted from the start of its 8-byte magic.
constexpr size_t kSizeField = 8;
constexpr size_t kHeaderWordsField = 12;
constexpr size_t kLog2BlockField = 13;
// Header sizes are stored in units of 4 bytes: a stored 4 means 16.
constexpr uint32_t kWordSize = 4;

// zisofs2's header fields.
constexpr size_t kV2HeaderWordsField = 9;
constexpr size_t kV2AlgorithmField = 10;
constexpr size_t kV2Log2BlockField = 11;
constexpr size_t kV2SizeField = 12;

// Puts the low half first; the second half is widened before the shift, which would be undefined
// on 32 bits.
uint64_t GetLE64(std::span<const uint8_t> Bytes, size_t Offset) {
  return uint64_t{GetLE32(Bytes, Offset)} | uint64_t{GetLE32(Bytes, Offset + 4)} << 32;
}

// What either header says.
struct THeader {
  uint8_t Version = 1;
  uint64_t Size = 0;
  uint32_t HeaderSize = 0;
  uint32_t MinHeaderSize = kZisofsHeaderSize;
  uint8_t Log2Block = 0;
  uint8_t MaxLog2Block = kZisofsMaxLog2Block;
  uint8_t Algorithm = kZisofs2Zlib;
  uint32_t PointerSize = kZisofsPointerSize;
};

std::optional<THeader> ParseHeader(std::span<const uint8_t> Bytes) {
  // Need covers the fixed fields as well as the magic, so the reads that follow a match stay
  // inside Bytes even for a very short file.
  auto Opens = [&Bytes](const std::array<uint8_t, 8>& Magic, size_t Need) {
    return Bytes.size() >= Need && std::equal(Magic.begin(), Magic.end(), Bytes.begin());
  };
  THeader H;
  if (Opens(kZisofsMagic, kZisofsHeaderSize)) {
    H.Size = GetLE32(Bytes, kSizeField);
    H.HeaderSize = uint32_t{GetU8(Bytes, kHeaderWordsField)} * kWordSize;
    H.Log2Block = GetU8(Bytes, kLog2BlockField);
    return H;
  }
  if (Opens(kZisofs2Magic, kZisofs2FieldsSize)) {
    H.Version = 2;
    H.Size = GetLE64(Bytes, kV2SizeField);
    H.HeaderSize = uint32_t{GetU8(Bytes, kV2HeaderWordsField)} * kWordSize;
    H.MinHeaderSize = kZisofs2FieldsSize;
    H.Log2Block = GetU8(Bytes, kV2Log2BlockField);
    H.MaxLog2Block = kZisofs2MaxLog2Block;
    H.Algorithm = GetU8(Bytes, kV2AlgorithmField);
    H.PointerSize = kZisofs2PointerSize;
    return H;
  }
  return std::nullopt;
}

}  // namespace

// Owns zlib's internal state. Copying is disabled because two owners would both end the same
// stream.
struct TZisofsSource::TInflater {
  z_stream Stream{};
  bool Ready = false;
  TInflater() { Ready = inflateInit(&Stream) == Z_OK; }
  // A stream whose inflateInit failed has nothing to end.
  ~TInflater() {
    if (Ready) inflateEnd(&Stream);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
};

TZisofsSource::TZisofsSource(std::unique_ptr<TByteSource> StoredBytes, TEntrySink& Sink,
                             susp::TPlace Where)
    : Stored(std::move(StoredBytes)), Problems(Sink), Place(Where) {}

// Defined here because TInflater is complete only in this place, and destroying the pointer to it
// needs the full type.
TZisofsSource::~TZisofsSource() = default;

// Returns null with Stored untouched when the header is refused, so the caller can still use the
// raw bytes. Once the checks pass, Stored is moved into the new source and the caller's pointer is
// empty.
std::unique_ptr<TZisofsSource> TZisofsSource::Open(std::unique_ptr<TByteSource>& Stored,
                                                   const std::optional<rr::TZisofs>& Expected,
                                                   TEntrySink& Problems, susp::TPlace Place) {
  const int64_t Size = Stored->Size();
  std::array<uint8_t, kZisofs2HeaderSize> HeaderBytes{};
  // An empty source gives no header bytes and ends in the magic diagnostic below.
  const size_t Got = Size > 0 ? Stored->ReadAt(0, HeaderBytes) : 0;
  const auto Header = ParseHeader(std::span(HeaderBytes).first(Got));
  if (!Header) {
    susp::Report(Problems, TSeverity::Warning, "zisofs.header.magic", Place,
                 "file marked as zisofs does not start with a zisofs header");
    return nullptr;
  }
  const uint64_t Claimed = Header->Size;
  const uint32_t HeaderSize = Header->HeaderSize;
  const uint8_t Log2Block = Header->Log2Block;
  if (Header->Algorithm != kZisofs2Zlib) {
    susp::Report(Problems, TSeverity::Warning, "zisofs.algorithm", Place,
                 "zisofs2 algorithm " + std::to_string(Header->Algorithm) +
                     " is not zlib and is not decoded; the stored bytes are given as they are");
    return nullptr;
  }
  // Checked before the exponent is used in shifts here and in the reading methods.
  if (Log2Block < kZisofsMinLog2Block || Log2Block > Header->MaxLog2Block) {
    susp::Report(Problems, TSeverity::Warning, "zisofs.header.block", Place,
                 "zisofs block size 2^" + std::to_string(Log2Block) + " is not one of 2^" +
                     std::to_string(kZisofsMinLog2Block) + " to 2^" +
                     std::to_string(Header->MaxLog2Block));
    return nullptr;
  }
  if (HeaderSize < Header->MinHeaderSize) {
    susp::Report(Problems, TSeverity::Warning, "zisofs.header.size", Place,
                 "zisofs header claims " + std::to_string(HeaderSize) + " bytes, fewer than " +
                     std::to_string(Header->MinHeaderSize));
    return nullptr;
  }
  // A disagreement is only reported; decoding goes on with the header's values.
  if (Expected && (Expected->Size != Claimed || Expected->Log2BlockSize != Log2Block ||
                   uint32_t{Expected->HeaderSizeWords} * kWordSize != HeaderSize ||
                   Expected->Version != Header->Version))
    susp::Report(Problems, TSeverity::Warning, "zisofs.zf.mismatch", Place,
                 "the ZF entry and the zisofs header disagree (size " +
                     std::to_string(Expected->Size) + " against " + std::to_string(Claimed) +
                     ", version " + std::to_string(Expected->Version) + " against " +
                     std::to_string(Header->Version) + "); the header is followed");

  std::unique_ptr<TZisofsSource> Source(new TZisofsSource(std::move(Stored), Problems, Place));
  Source->StoredSize = static_cast<uint64_t>(Size);
  Source->Log2Block = Log2Block;
  Source->PointerSize = Header->PointerSize;
  Source->TableOffset = HeaderSize;
  const uint64_t BlockSize = uint64_t{1} << Log2Block;
  // Without rounding up past 2^64 for a size near it.
  uint64_t Blocks = Claimed / BlockSize + (Claimed % BlockSize != 0 ? 1 : 0);
  uint64_t DecodedSize = Claimed;
  // Every block needs its pointer and the next one inside the stored bytes;
  // a size the table cannot back is cut to what it can.
  const uint64_t TableRoom =
      Source->StoredSize > HeaderSize ? (Source->StoredSize - HeaderSize) / Header->PointerSize : 0;
  // A claim of 100000 bytes in blocks of 2^15 makes 4 blocks and needs 5 pointers. With room for
  // only 3, 2 blocks are backed and the decoded size becomes 65536. With room for one pointer or
  // none, nothing can be read.
  if (Blocks + 1 > TableRoom) {
    const uint64_t Backed = TableRoom > 0 ? TableRoom - 1 : 0;
    susp::Report(Problems, TSeverity::Warning, "zisofs.table.short", Place,
                 "zisofs header claims " + std::to_string(Claimed) + " bytes in " +
                     std::to_string(Blocks) + " blocks, but the " +
                     std::to_string(Source->StoredSize) + " stored bytes hold pointers for " +
                     std::to_string(Backed) + "; the rest is not read");
    Blocks = Backed;
    DecodedSize = std::min<uint64_t>(DecodedSize, Blocks * BlockSize);
  }
  Source->Blocks = Blocks;
  Source->DecodedSize = DecodedSize;
  Source->ReadableEnd = DecodedSize;
  Source->Inflater = std::make_unique<TInflater>();
  if (!Source->Inflater->Ready) {
    susp::Report(Problems, TSeverity::Error, "zisofs.zlib", Place, "zlib cannot start");
    // The source is still returned, but each read gives 0 bytes and Decode does not touch the
    // stream that failed to start.
    Source->ReadableEnd = 0;
  }
  return Source;
}

// Cuts the file at the failed block and leaves earlier blocks readable: with blocks of 2^15, a
// failure in block 2 ends the file at 65536. ReadAt does not decode past that end, so a failed
// block is neither tried nor reported again.
void TZisofsSource::Fail(uint64_t Index, std::string_view Code, const std::string& Text) {
  const uint64_t Start = Index << Log2Block;
  if (Start >= ReadableEnd) return;
  ReadableEnd = Start;
  susp::Report(Problems, TSeverity::Warning, Code, Place,
               "zisofs block " + std::to_string(Index) + ": " + Text +
                   "; the file's bytes end at " + std::to_string(Start));
}

// Fills Block with the content of block Index and returns true, or calls Fail and returns false.
// Index must start below DecodedSize, or the subtraction for Wanted would wrap; the loop in ReadAt
// sees to that.
bool TZisofsSource::Decode(uint64_t Index) {
  const uint64_t BlockSizeBytes = uint64_t{1} << Log2Block;
  const uint64_t Start = Index << Log2Block;
  // The last block may be shorter: of 100000 bytes in blocks of 2^15, block 3 starts at 98304 and
  // holds 1696.
  const uint64_t Wanted = std::min(BlockSizeBytes, DecodedSize - Start);
  std::array<uint8_t, size_t{2} * kZisofs2PointerSize> Room{};
  // Two neighbouring pointers are read at once: the block's start, and the next block's start,
  // which is its end.
  const auto Pointers = std::span(Room).first(size_t{2} * PointerSize);
  const uint64_t At = TableOffset + Index * PointerSize;
  if (Stored->ReadAt(static_cast<int64_t>(At), Pointers) != Pointers.size()) {
    Fail(Index, "zisofs.table.unreadable", "its pointers cannot be read");
    return false;
  }
  const bool Wide = PointerSize == kZisofs2PointerSize;
  const uint64_t From = Wide ? GetLE64(Pointers, 0) : GetLE32(Pointers, 0);
  const uint64_t To = Wide ? GetLE64(Pointers, PointerSize) : GetLE32(Pointers, PointerSize);
  if (To < From || To > StoredSize) {
    Fail(Index, "zisofs.table.range",
         "its pointers " + std::to_string(From) + ".." + std::to_string(To) +
             " are out of order or past the " + std::to_string(StoredSize) + " stored bytes");
    return false;
  }
  Block.resize(BlockSizeBytes);
  // Forgotten before Block is overwritten, so that a failed decode cannot leave half-written bytes
  // looking like a held block.
  BlockIndex.reset();
  if (From == To) {
    // No bytes: a block of zeros.
    std::fill(Block.begin(), Block.end(), uint8_t{0});
    BlockIndex = Index;
    return true;
  }
  z_stream& Stream = Inflater->Stream;
  if (inflateReset(&Stream) != Z_OK) {
    Fail(Index, "zisofs.zlib", "zlib cannot restart");
    return false;
  }
  Input.resize(kZisofsInputChunk);
  // Past the block's bytes zlib writes into one spare byte: a block that
  // swells past its size shows there.
  uint8_t Spill = 0;
  bool Spilling = false;
  Stream.next_out = Block.data();
  Stream.avail_out = static_cast<uInt>(Wanted);
  uint64_t Next = From;
  while (true) {
    if (Stream.avail_in == 0) {
      // All compressed bytes were handed over and zlib has not reported the stream's end.
      if (Next >= To) {
        Fail(Index, "zisofs.block.short", "its compressed bytes end before its zlib stream");
        return false;
      }
      const size_t Piece = static_cast<size_t>(std::min<uint64_t>(kZisofsInputChunk, To - Next));
      if (Stored->ReadAt(static_cast<int64_t>(Next), std::span(Input).first(Piece)) != Piece) {
        Fail(Index, "zisofs.block.unreadable", "its compressed bytes cannot be read");
        return false;
      }
      Next += Piece;
      Stream.next_in = Input.data();
      Stream.avail_in = static_cast<uInt>(Piece);
    }
    // A full output does not yet mean the end: zlib may still have to read the stream's closing
    // bytes, which leaves the spare byte unused.
    if (Stream.avail_out == 0 && !Spilling) {
      Spilling = true;
      Stream.next_out = &Spill;
      Stream.avail_out = 1;
    }
    const int Status = inflate(&Stream, Z_NO_FLUSH);
    // Tested before the status, because a stream that is one byte too long can fill the spare byte
    // and end in the same call.
    if (Spilling && Stream.avail_out == 0) {
      Fail(Index, "zisofs.block.large",
           "it decodes to more than " + std::to_string(Wanted) + " bytes");
      return false;
    }
    if (Status == Z_STREAM_END) break;
    if (Status != Z_OK) {
      Fail(Index, "zisofs.block.corrupt", "zlib finds its data corrupt");
      return false;
    }
  }
  // Once spilling, avail_out counts the spare byte, not Block, which is then known to be full.
  const uint64_t Got = Spilling ? Wanted : Wanted - Stream.avail_out;
  if (Got != Wanted) {
    Fail(Index, "zisofs.block.short",
         "it decodes to " + std::to_string(Got) + " of " + std::to_string(Wanted) + " bytes");
    return false;
  }
  // Set only after the block has its full length, so ReadAt reuses nothing less.
  BlockIndex = Index;
  return true;
}

// Returns the number of bytes copied, which falls short of the request at the end of the file or
// at a block that fails.
size_t TZisofsSource::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  size_t Done = 0;
  // A negative offset becomes a huge position beyond the readable end, so nothing is read.
  uint64_t Position = static_cast<uint64_t>(Offset);
  while (Done < Destination.size() && Position < ReadableEnd) {
    const uint64_t Index = Position >> Log2Block;
    // BlockIndex is empty until a block is decoded, and an empty one differs from every index.
    if (BlockIndex != Index && !Decode(Index)) break;
    if (Position >= ReadableEnd) break;
    const uint64_t InBlock = Position - (Index << Log2Block);
    // Stops at the readable end too, since a short last block leaves the rest of the buffer
    // without file data. In blocks of 2^15, a read of 2000 bytes at 32000 takes 768 from block 0
    // and 1232 from block 1.
    const uint64_t BlockEnd = std::min(ReadableEnd, (Index + 1) << Log2Block);
    const size_t Count =
        static_cast<size_t>(std::min<uint64_t>(Destination.size() - Done, BlockEnd - Position));
    std::memcpy(Destination.data() + Done, Block.data() + InBlock, Count);
    Done += Count;
    Position += Count;
  }
  return Done;
}

}  // namespace isotree
