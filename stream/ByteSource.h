#pragma once
// Where the bytes of an image come from: a file, or memory the caller already
// holds. The stream reads through this and nothing else, so an image that is
// in memory (downloaded, unpacked, or a fuzzer's input) is read without being
// written out first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/File.h"
#include "stream/Notes.h"

namespace isotree {

class TByteSource {
 public:
  virtual ~TByteSource() = default;
  TByteSource(const TByteSource&) = delete;
  TByteSource& operator=(const TByteSource&) = delete;

  // Reads up to Destination.size() bytes from Offset on; fewer only at the
  // end. Offset is never negative.
  virtual size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) = 0;
  // The size now; a file may grow while it is read, memory does not. While
  // SizeKnown() is false this is an upper bound, and reads past the true
  // end come back short.
  virtual int64_t Size() = 0;
  // False while the end is known only by decoding up to it (a compressed
  // stream that does not state its size).
  virtual bool SizeKnown() const { return true; }
  // The size exactly, decoding up to the end where that is the only way:
  // for views that show it, never on the way to a listing.
  virtual int64_t ExactSize() { return Size(); }
  // All bytes at once when they already lie in memory for as long as the
  // source lives, so that a reader can use them in place instead of copying
  // them into a buffer of its own; nothing otherwise. An empty image in
  // memory is still in memory: it needs no buffer either.
  virtual std::optional<std::span<const uint8_t>> View() const { return std::nullopt; }
  // False where a read far ahead of what was read so far costs decoding all
  // the bytes before it (a compressed stream without an index), so that a
  // reader can leave out places it only looks at on the off chance.
  virtual bool CheapToSeek() const { return true; }
  // Where the problems this source and every source under it meet go (see
  // stream/Notes.h); a source that wraps another passes the sink on, so that
  // connecting the top of a stack connects all of it. Plain bytes meet none.
  virtual void ConnectNotes(TNoteSink* Sink) { (void)Sink; }

 protected:
  TByteSource() = default;
};

// A file through the platform's file layer.
class TFileSource final : public TByteSource {
 public:
  enum class TOpen { Existing, CreateNew };
  // Existing files are opened for reading only; raises EInOutError when the
  // system refuses.
  TFileSource(const std::string& Name, TOpen How);

  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override;
  int64_t Size() override;

 private:
  TFileHandle File;
};

// Bytes in memory: either the caller's, which must outlive the source, or
// the source's own.
class TMemorySource final : public TByteSource {
 public:
  explicit TMemorySource(std::span<const uint8_t> Borrowed) : Bytes(Borrowed) {}
  explicit TMemorySource(std::vector<uint8_t> Owned) : Storage(std::move(Owned)), Bytes(Storage) {}

  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override;
  int64_t Size() override { return static_cast<int64_t>(Bytes.size()); }
  std::optional<std::span<const uint8_t>> View() const override { return Bytes; }

 private:
  std::vector<uint8_t> Storage;
  std::span<const uint8_t> Bytes;
};

}  // namespace isotree
