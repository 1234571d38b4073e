#pragma once
// The System Use Sharing Protocol: how the bytes after a directory record's
// name are cut into signed entries, and how an entry's bytes go on in a
// continuation area elsewhere on the volume. Rock Ridge and the other
// extensions sit on top of this; nothing here knows what an entry means
// beyond the protocol's own ones (CE, ST, PD, SP, ER, ES).
//
// Continuation areas are read through TContinuationReader, so the parsers
// work on byte arrays as well as on a volume.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "entry/Entry.h"
#include "stream/ByteSource.h"

namespace isotree::susp {

constexpr uint32_t kAreaBlockSize = 2048;
constexpr size_t kEntryHeaderSize = 4;
// A record's entries rarely need more than one continuation area, and never
// more than a handful; a longer chain is a loop through distinct areas.
constexpr size_t kMaxContinuationAreas = 16;
// What one record may gather from continuation areas in all: enough for a
// name and a link target of the longest useful length, many times over.
constexpr uint32_t kMaxContinuationBytes = 24 * 1024;

constexpr uint16_t Signature(char A, char B) {
  return static_cast<uint16_t>((static_cast<uint8_t>(A) << 8) | static_cast<uint8_t>(B));
}

// Where bytes lie on the volume, for diagnostics.
struct TPlace {
  uint64_t Block = 0;
  uint32_t Offset = 0;
};

struct TEntryView {
  uint16_t Signature = 0;
  uint8_t Version = 0;
  std::span<const uint8_t> Data;  // after the four header bytes
  TPlace Place;                   // of the entry's first byte
};

class TContinuationReader {
 public:
  virtual ~TContinuationReader() = default;
  virtual uint64_t VolumeBlocks() const = 0;
  // Length bytes from Offset of Block, both already checked to lie inside
  // the block and the volume; nothing when they cannot be read. The bytes
  // stay valid until the next call.
  virtual std::optional<std::span<const uint8_t>> ReadArea(uint64_t Block, uint32_t Offset,
                                                           uint32_t Length) = 0;
};

// Continuation areas read from a volume's bytes, one block buffer reused.
class TSourceContinuationReader final : public TContinuationReader {
 public:
  explicit TSourceContinuationReader(TByteSource& Volume);
  uint64_t VolumeBlocks() const override { return Blocks; }
  std::optional<std::span<const uint8_t>> ReadArea(uint64_t Block, uint32_t Offset,
                                                   uint32_t Length) override;
  TByteSource& Volume() { return Bytes; }

 private:
  TByteSource& Bytes;
  uint64_t Blocks = 0;
  std::vector<uint8_t> Buffer;
};

class TEntryVisitor {
 public:
  virtual ~TEntryVisitor() = default;
  // Every entry but CE, ST and PD, which the walk itself handles.
  virtual void Entry(const TEntryView& Entry) = 0;
};

// Visits the entries of one record's system use field, following its
// continuation areas. Skip is the SP entry's skip length (0 for the root's
// "." record, where SP itself lies); Reader may be null, and then
// continuation areas are not followed. Every entry or area passed over is
// reported to Problems.
void WalkEntries(std::span<const uint8_t> Field, TPlace FieldPlace, uint32_t Skip,
                 TContinuationReader* Reader, TEntryVisitor& Visitor, TEntrySink& Problems);

// SP: the protocol's marker, with the bytes to skip in every other field.
struct TSharingProtocol {
  uint8_t Skip = 0;
};
// The entry's data (after the header) when it is a well-formed SP entry.
std::optional<TSharingProtocol> ParseSharingProtocol(const TEntryView& Entry);

// ER: an extension the volume declares.
struct TExtension {
  std::string Identifier;
  std::string Descriptor;
  std::string Source;
  uint8_t Version = 0;
};
std::optional<TExtension> ParseExtensionReference(const TEntryView& Entry);

// Reports a diagnostic at Place.
void Report(TEntrySink& Problems, TSeverity Level, std::string_view Code, TPlace Place,
            std::string Text);

}  // namespace isotree::susp
