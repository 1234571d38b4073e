#pragma once
// Compressed image files read as the bytes they hold: gzip, xz, zstd and
// bzip2, each recognised by its first bytes. Decoding goes forward, only
// as far as reads ask, and keeps a bounded cache of what it decoded; a read
// behind the decoder resumes from the nearest restart point before it (an
// xz block, a zstd frame, a gzip member or a saved inflate state every few
// MiB), never from memory that grows with the image.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/Codec.h"
#include "stream/ByteSource.h"
#include "stream/Notes.h"

namespace isotree {

// Something the decoder met and went past (trailing bytes, a truncated or
// corrupt stream), at a byte of the compressed file.
using TFilterNote = TNote;

struct TFilterLimits {
  // Decoded bytes kept for reads that go back a little.
  size_t CacheBytes = 32u << 20;
  // Saved decoder states (inflate's are about 48 KiB each).
  size_t MaxCheckpoints = 256;
  // Output between saved states; doubled whenever MaxCheckpoints is reached.
  uint64_t CheckpointSpacing = 16u << 20;
};

// The codec whose magic bytes begin Head; nothing for plain data.
std::optional<TCodec> DetectCodec(std::span<const uint8_t> Head);

class TDecodedSource final : public TByteSource {
 public:
  // Throws EFormatError when the codec is not built in or its index (xz) is
  // unreadable in a way that leaves nothing to decode.
  TDecodedSource(std::unique_ptr<TByteSource> Compressed, TCodec Codec,
                 const TFilterLimits& Limits = {});
  ~TDecodedSource() override;

  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override;
  // Known at once for xz (its index) and for zstd frames that state their
  // content size; otherwise the first call decodes to the end once, keeping
  // restart points on the way.
  int64_t Size() override;
  bool CheapToSeek() const override { return ShortRuns; }
  void ConnectNotes(TNoteSink* Sink) override;

  TCodec Codec() const { return Kind; }
  const std::vector<TFilterNote>& Notes() const { return NoteRoad.List(); }
  // For tests and measurements: compressed bytes handed to the decoder so far.
  uint64_t BytesDecoded() const { return InputFed; }
  uint64_t Restarts() const { return RestartCount; }

 private:
  struct TPiece;
  struct TCheckpoint;
  struct TBlockRun;
  void RestartAt(uint64_t Target);
  bool DecodePiece();
  bool NextStream();
  void Note(std::string Code, uint64_t Offset, std::string Text,
            TSeverity Level = TSeverity::Warning);
  const TPiece* Find(uint64_t Offset);
  void Remember(std::vector<uint8_t> Bytes, uint64_t Start);
  void MaybeCheckpoint();

  std::unique_ptr<TByteSource> Inner;
  TCodec Kind;
  TFilterLimits Limits;
  std::unique_ptr<TStreamDecoder> Decoder;
  // Where the decoder stands.
  uint64_t InPos = 0;
  uint64_t OutPos = 0;
  bool Finished = false;  // nothing more comes from the current position
  std::optional<uint64_t> KnownSize;
  uint64_t CompressedSize = 0;
  std::vector<uint8_t> InBuffer;
  uint64_t InBufferStart = 0;
  size_t InBufferLength = 0;
  std::vector<TPiece> Cache;
  uint64_t UseClock = 0;
  std::vector<TCheckpoint> Checkpoints;
  uint64_t NextCheckpointAt = 0;
  std::vector<TBlockRun> Blocks;  // xz blocks from the index; empty otherwise
  size_t BlockIndex = 0;
  // Every block small enough that a read anywhere decodes little.
  bool ShortRuns = false;
  TNotes NoteRoad;
  uint64_t InputFed = 0;
  uint64_t RestartCount = 0;
};

// Opens Source through its codec when its first bytes name one, else hands
// it back unchanged.
std::unique_ptr<TByteSource> OpenFiltered(std::unique_ptr<TByteSource> Source,
                                          const TFilterLimits& Limits = {});

// Standard input and other streams that cannot seek: read whole into
// memory, up to Limit bytes, else EFormatError "stdin.too-large".
constexpr uint64_t kDefaultStreamLimit = sizeof(size_t) >= 8 ? (4ull << 30) : (1ull << 30);
std::unique_ptr<TByteSource> ReadWholeStream(const std::function<size_t(std::span<uint8_t>)>& Read,
                                             uint64_t Limit = kDefaultStreamLimit);
std::unique_ptr<TByteSource> ReadStandardInput(uint64_t Limit = kDefaultStreamLimit);
// A named pipe, a character device or anything else that reads only
// forward, named by Path, read as standard input is. Raises EInOutError
// when it cannot be opened.
std::unique_ptr<TByteSource> ReadWholeFile(const std::string& Path,
                                           uint64_t Limit = kDefaultStreamLimit);

}  // namespace isotree
