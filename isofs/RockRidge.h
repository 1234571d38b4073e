#pragma once
// Rock Ridge: the POSIX names, modes, owners, links, device numbers, times
// and relocated directories that ride in a record's system use entries, and
// zisofs's ZF entry beside them. Parsing only: which tree to show, and where
// a relocated directory goes, is the reader's business.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry/Entry.h"
#include "isofs/Susp.h"

namespace isotree::rr {

// Longer names and link targets are cut, with a diagnostic: no system
// makes a name component past 255 bytes or a path past 4096.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxLinkBytes = 4096;
// Kinds of unknown entries named in diagnostics per walk; past that they are
// passed over silently.
constexpr size_t kMaxReportedKinds = 32;

// The ZF entry (or Z2, its twin that old kernels pass over): how a file's
// stored bytes are compressed. Version 2 entries belong to zisofs2, whose
// sizes are 64-bit and whose algorithm is named in capitals ("PZ" zlib).
struct TZisofs {
  std::array<char, 2> Algorithm{};  // "pz" for zisofs
  uint8_t HeaderSizeWords = 0;      // header size / 4
  uint8_t Log2BlockSize = 0;
  uint64_t Size = 0;  // uncompressed
  uint8_t Version = 1;
};

// What the root's "." record tells about the whole volume.
struct TVolume {
  bool Susp = false;  // an SP entry opens the field
  uint8_t Skip = 0;
  bool RockRidge = false;
  std::vector<susp::TExtension> Extensions;  // ER entries, in order
};

// The identifiers a Rock Ridge volume declares itself with.
bool IsRockRidgeIdentifier(std::string_view Identifier);

// The root's "." record's system use field.
TVolume ProbeRoot(std::span<const uint8_t> DotField, susp::TPlace Place,
                  susp::TContinuationReader* Reader, TEntrySink& Problems);

// One record's Rock Ridge fields. Reused from record to record: Clear keeps
// the strings' storage.
struct TRecord {
  bool Any = false;  // some Rock Ridge entry was found
  bool HasName = false;
  std::string Name;  // NM, checked to be one usable path component
  std::optional<TPosix> Posix;
  bool HasLink = false;
  std::string LinkTarget;  // SL, as written: components joined with '/'
  TTimes Times;
  std::optional<uint32_t> ChildLink;   // CL: where the relocated directory lies
  std::optional<uint32_t> ParentLink;  // PL: the real parent of a relocated one
  bool Relocated = false;              // RE: this is a relocated directory itself
  std::optional<TZisofs> Zisofs;
  std::optional<uint8_t> OldFlags;  // RR: which entries an old writer says it wrote

  void Clear();
};

// Parses records of one walk. Unknown kinds of entries are reported once
// each per parser.
class TParser {
 public:
  TParser(const TVolume& Volume, susp::TContinuationReader* Reader, TEntrySink& Problems);
  // Field: the record's system use bytes, found at Place.
  void Parse(std::span<const uint8_t> Field, susp::TPlace Place, TRecord& Out);
  // The root's "." record, whose field starts with SP rather than the skip.
  void ParseRootDot(std::span<const uint8_t> Field, susp::TPlace Place, TRecord& Out);

 private:
  class TVisitor;
  void Run(std::span<const uint8_t> Field, susp::TPlace Place, uint32_t Skip, TRecord& Out);
  void ReportUnknown(uint16_t Signature, susp::TPlace Place);

  // A record's stamps, and neighbouring records', mostly repeat: the last
  // short form is decoded once.
  std::optional<TTimestamp> Short(std::span<const uint8_t> Bytes);

  uint8_t Skip;
  std::array<uint8_t, 7> LastShort{};
  std::optional<TTimestamp> LastShortValue;
  susp::TContinuationReader* Reader;
  TEntrySink& Problems;
  std::vector<uint16_t> Reported;
};

// The 7-byte date of a directory record and the 17-byte one of a volume
// descriptor; nothing for the all-zero "not specified" forms.
std::optional<TTimestamp> ShortDate(std::span<const uint8_t> Bytes);
std::optional<TTimestamp> LongDate(std::span<const uint8_t> Bytes);

}  // namespace isotree::rr
