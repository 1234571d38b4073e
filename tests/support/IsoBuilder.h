// In-memory ISO 9660 / Joliet image builder for tests.
//
// Three layers:
//   * bounds-checked byte writers over std::span (put*/get*), the only code
//     that touches image bytes;
//   * low-level record writers for hand-made hostile images
//     (writeDirectoryRecord, writeDescriptorHeader, setRootRecord);
//   * buildImage(), which lays out a whole volume from a tree description and
//     reports where every structure landed, so a test can corrupt exactly one
//     field afterwards.
// frameImage() re-packs a finished 2048-byte image into the other sector
// layouts a reader must detect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace isotest {

// ---------------------------------------------------------------------------
// Sizes and layout constants
// ---------------------------------------------------------------------------

inline constexpr std::size_t kSectorSize = 2048;
inline constexpr std::size_t kEdcEccSize = 288;
inline constexpr std::size_t kMode2UserSize = kSectorSize + kEdcEccSize;  // 2336
inline constexpr std::size_t kRawHeaderSize = 16;
inline constexpr std::size_t kRawSectorSize = kRawHeaderSize + kSectorSize + kEdcEccSize;  // 2352
inline constexpr std::size_t kRawModeByteOffset = 15;
// Some images carry the 150-sector lead-in pregap in front of sector 0.
inline constexpr std::size_t kLeadingOffsetBytes = 150 * kSectorSize;  // 307200
inline constexpr std::uint32_t kFirstDescriptorSector = 16;

static_assert(kMode2UserSize == 2336);
static_assert(kRawSectorSize == 2352);
static_assert(kLeadingOffsetBytes == 307200);

// Volume descriptor types.
inline constexpr std::uint8_t kTypeBootRecord = 0;
inline constexpr std::uint8_t kTypePrimary = 1;
inline constexpr std::uint8_t kTypeSupplementary = 2;
inline constexpr std::uint8_t kTypePartition = 3;
inline constexpr std::uint8_t kTypeTerminator = 255;

// Byte offsets inside a volume descriptor sector.
namespace vd {
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kStandardId = 1;
inline constexpr std::size_t kStandardIdSize = 5;
inline constexpr std::size_t kVersion = 6;
inline constexpr std::size_t kFlags = 7;
inline constexpr std::size_t kSystemId = 8;
inline constexpr std::size_t kVolumeId = 40;
inline constexpr std::size_t kVolumeIdSize = 32;
inline constexpr std::size_t kVolumeSpaceSize = 80;  // 32-bit both-byte-order
inline constexpr std::size_t kEscapeSequences = 88;
inline constexpr std::size_t kEscapeSequencesSize = 32;
inline constexpr std::size_t kVolumeSetSize = 120;         // 16-bit both
inline constexpr std::size_t kVolumeSequenceNumber = 124;  // 16-bit both
inline constexpr std::size_t kLogicalBlockSize = 128;      // 16-bit both
inline constexpr std::size_t kPathTableSize = 132;         // 32-bit both
inline constexpr std::size_t kPathTableL = 140;            // 32-bit LE sector
inline constexpr std::size_t kPathTableM = 148;            // 32-bit BE sector
inline constexpr std::size_t kRootRecord = 156;
inline constexpr std::size_t kRootRecordSize = 34;
inline constexpr std::size_t kVolumeSetId = 190;
inline constexpr std::size_t kCreationDate = 813;
inline constexpr std::size_t kModificationDate = 830;
inline constexpr std::size_t kDateSize = 17;
inline constexpr std::size_t kFileStructureVersion = 881;
static_assert(kRootRecord + kRootRecordSize == kVolumeSetId);
static_assert(kVolumeId + kVolumeIdSize + 8 == kVolumeSpaceSize);
static_assert(kEscapeSequences + kEscapeSequencesSize == kVolumeSetSize);
}  // namespace vd

// Byte offsets inside a directory record.
namespace dr {
inline constexpr std::size_t kLength = 0;
inline constexpr std::size_t kExtAttrLength = 1;
inline constexpr std::size_t kExtent = 2;       // 32-bit both-byte-order
inline constexpr std::size_t kDataLength = 10;  // 32-bit both-byte-order
inline constexpr std::size_t kRecordingDate = 18;
inline constexpr std::size_t kRecordingDateSize = 7;
inline constexpr std::size_t kFlags = 25;
inline constexpr std::size_t kVolumeSequenceNumber = 28;  // 16-bit both
inline constexpr std::size_t kIdentifierLength = 32;
inline constexpr std::size_t kFixedSize = 33;  // identifier starts here
inline constexpr std::size_t kMaxLength = 255;
static_assert(kRecordingDate + kRecordingDateSize == kFlags);
static_assert(kVolumeSequenceNumber + 4 == kIdentifierLength);
static_assert(kIdentifierLength + 1 == kFixedSize);
static_assert(kFixedSize + 1 == vd::kRootRecordSize);
}  // namespace dr

// Directory record file flags.
inline constexpr std::uint8_t kFlagHidden = 0x01;
inline constexpr std::uint8_t kFlagDirectory = 0x02;
inline constexpr std::uint8_t kFlagAssociated = 0x04;
inline constexpr std::uint8_t kFlagMultiExtent = 0x80;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Bounds-checked byte access. Each throws std::out_of_range, without writing
// anything, when [offset, offset + width) does not lie inside buf.
// ---------------------------------------------------------------------------

void put8(std::span<std::uint8_t> buf, std::size_t offset, std::uint8_t value);
void putLE16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value);
void putBE16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value);
void putLE32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value);
void putBE32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value);
// Both-byte-order: little-endian copy, then big-endian copy (4 / 8 bytes).
void putBoth16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value);
void putBoth32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value);
void putBytes(std::span<std::uint8_t> buf, std::size_t offset, std::span<const std::uint8_t> bytes);
void fill(std::span<std::uint8_t> buf, std::size_t offset, std::size_t count, std::uint8_t value);

std::uint8_t get8(std::span<const std::uint8_t> buf, std::size_t offset);
std::uint32_t getLE32(std::span<const std::uint8_t> buf, std::size_t offset);
std::uint32_t getBE32(std::span<const std::uint8_t> buf, std::size_t offset);

// ---------------------------------------------------------------------------
// Text encodings
// ---------------------------------------------------------------------------

// The bytes of s, unchanged (identifiers are opaque bytes on disc).
Bytes toBytes(std::string_view s);
// UCS-2 big-endian: each UTF-16 code unit as high byte, low byte.
Bytes ucs2be(std::u16string_view s);
// Byte-by-byte widening: each byte becomes the code unit 0x00XX.
std::u16string widen(std::string_view s);

using IdField = std::array<std::uint8_t, vd::kVolumeIdSize>;
// 32-byte volume identifier field contents. Each throws std::invalid_argument
// when the text does not fit.
IdField primaryIdField(std::string_view text);            // bytes, blank (0x20) padded
IdField jolietIdField(std::u16string_view text);          // UCS-2BE, padded with 00 20
IdField rawIdField(std::span<const std::uint8_t> bytes);  // verbatim, zero padded

// ---------------------------------------------------------------------------
// Low-level record writers
// ---------------------------------------------------------------------------

struct DirRecord {
  std::uint32_t extent = 0;
  std::uint32_t dataLength = 0;
  std::uint8_t flags = 0;
  Bytes identifier{};
  // Byte 0 as written; defaults to naturalRecordLength(identifier.size()).
  std::optional<std::uint8_t> recordLength{};
  // Byte 32 as written; defaults to identifier.size(). Lets a test claim more
  // (or fewer) identifier bytes than are actually there.
  std::optional<std::uint8_t> identifierLength{};
  // The 7-byte recording date and time; defaults to 2024-01-01 00:00 UTC.
  std::optional<std::array<std::uint8_t, dr::kRecordingDateSize>> recordingDate{};
  // System use bytes after the identifier and its fill byte (Rock Ridge and
  // other extensions); they add to the natural length.
  Bytes systemUse{};

  // Every member has a default, so designated initialisers work as well.
  static DirRecord file(Bytes identifier, std::uint32_t extent, std::uint32_t dataLength);
  static DirRecord directory(Bytes identifier, std::uint32_t extent, std::uint32_t dataLength);
};

// 33 + n, plus the fill byte that keeps records at even length.
std::size_t naturalRecordLength(std::size_t identifierSize);

// Writes the fixed part, the identifier and its fill byte at image[offset...].
// Bytes between the natural length and an overriding recordLength are left as
// they are. Returns the number of bytes written (the natural length).
// Throws std::out_of_range if the record does not fit in image, and
// std::invalid_argument if the identifier is too long for a 255-byte record.
std::size_t writeDirectoryRecord(std::span<std::uint8_t> image, std::size_t offset,
                                 const DirRecord& record);

// Type, "CD001" and version at the start of the given sector.
void writeDescriptorHeader(std::span<std::uint8_t> image, std::uint32_t sector, std::uint8_t type,
                           std::uint8_t version = 1);

// The 34-byte root directory record (directory flag, identifier 0x00) at
// offset 156 of the descriptor in the given sector.
void setRootRecord(std::span<std::uint8_t> image, std::uint32_t descriptorSector,
                   std::uint32_t extent, std::uint32_t dataLength);

// Byte offset of a sector in a 2048-byte-per-sector image.
constexpr std::size_t sectorOffset(std::uint32_t sector) {
  return static_cast<std::size_t>(sector) * kSectorSize;
}

// ---------------------------------------------------------------------------
// High-level builder
// ---------------------------------------------------------------------------

enum class Hierarchy : std::uint8_t { Primary, Joliet };

// One entry of the directory tree; children are written in the given order.
struct Node {
  std::string name{};                          // primary identifier, verbatim bytes
  std::optional<std::u16string> jolietName{};  // default: widen(name)
  bool directory = false;
  std::uint32_t dataLength = 0;  // files only; a directory's is its extent size
  std::uint8_t extraFlags = 0;   // OR-ed into the file flags (hidden, ...)
  // The 7-byte recording date of its records (years since 1900, month, day,
  // hour, minute, second, offset in 15-minute steps); default as DirRecord's.
  // A file stored in several records is two nodes of one name in a row, the
  // first with kFlagMultiExtent.
  std::optional<std::array<std::uint8_t, dr::kRecordingDateSize>> recordingDate{};
  // System use bytes of its record in the primary hierarchy, and for a
  // directory those of its own "." record.
  Bytes systemUse{};
  Bytes selfSystemUse{};
  std::vector<Node> children{};

  static Node file(std::string name, std::uint32_t dataLength);
  static Node dir(std::string name, std::vector<Node> children = {});
  Node withJoliet(std::u16string joliet) const;
  Node withFlags(std::uint8_t flags) const;
  Node withDate(std::array<std::uint8_t, dr::kRecordingDateSize> date) const;
};

// One sector of the descriptor set. Factories give the usual kinds; the fields
// stay public so a test can tweak any of them.
struct Descriptor {
  std::uint8_t type = kTypePrimary;
  std::uint8_t version = 1;
  // Which hierarchy the root record at offset 156 describes; none leaves the
  // 34 bytes zero.
  std::optional<Hierarchy> root{};
  // Volume identifier, escape sequences, sizes, dates and file structure
  // version: the fields shared by primary and supplementary descriptors.
  bool volumeFields = false;
  IdField volumeId{};
  std::array<std::uint8_t, vd::kEscapeSequencesSize> escapeSequences{};
  // When set, the whole sector is exactly these bytes (zero padded) and every
  // other field is ignored.
  std::optional<Bytes> rawSector{};

  static Descriptor primary(std::string_view volumeId = "ISOTREE");
  // A supplementary descriptor. With the default escape "%/E" and root it is a
  // Joliet descriptor; a second one with its own volume id is made the same way.
  static Descriptor joliet(std::u16string_view volumeId = u"ISOTREE",
                           std::string_view escape = "%/E",
                           std::optional<Hierarchy> root = Hierarchy::Joliet);
  static Descriptor bootRecord();  // header only
  static Descriptor partition();   // type 3, header only
  static Descriptor raw(Bytes sector);
};

enum class FileData : std::uint8_t {
  Separate,  // each file gets its own extent sized to its data length
  Shared,    // every file, whatever its length, points at one shared sector
};

struct ImageRecipe {
  std::vector<Node> root{};  // the root directory's children, in record order
  std::vector<Descriptor> descriptors = {Descriptor::primary(), Descriptor::joliet()};
  bool terminator = true;  // a set terminator after the descriptors
  FileData fileData = FileData::Separate;
  // Zeros, or byte i of every file = i % 251 (so sector boundaries differ).
  bool patternContent = false;
  // Path tables (type L and M) for each hierarchy a descriptor refers to.
  // Without them the size field is 0, which strict readers refuse but a
  // reader that only walks directories does not notice.
  bool pathTables = false;
  // System use bytes of the root's own "." record in the primary hierarchy
  // (where an SP entry opens the protocol).
  Bytes rootSystemUse{};
  // Zero sectors after everything else, for a test to fill (continuation
  // areas, say); the descriptors' volume space size counts them.
  std::uint32_t extraSectors = 0;
};

struct Extent {
  std::uint32_t lba = 0;
  std::uint32_t length = 0;
};

struct DirectoryInfo {
  std::string path;  // "/", "/A", "/A/B" (primary names)
  Extent primary;
  Extent joliet;  // all zero when no descriptor refers to the Joliet tree
};

// Every record written for a tree node (not the "." and ".." records: those
// sit at the start of each directory extent, "." at offset 0 and ".." at 34).
struct RecordInfo {
  std::string path;  // primary names, e.g. "/A/B.TXT;1", for both hierarchies
  Hierarchy hierarchy = Hierarchy::Primary;
  std::size_t offset = 0;  // byte offset of the record in the image
};

struct BuiltImage {
  Bytes bytes;                                   // 2048 bytes per sector
  std::vector<DirectoryInfo> directories;        // depth first, "/" first
  std::vector<std::uint32_t> descriptorSectors;  // parallel to recipe.descriptors
  std::optional<std::uint32_t> terminatorSector;
  std::vector<RecordInfo> records;  // in writing order

  // First match; throw std::out_of_range when there is none.
  const DirectoryInfo& directory(std::string_view path) const;
  std::size_t recordOffset(std::string_view path, Hierarchy hierarchy = Hierarchy::Primary) const;
};

inline constexpr std::size_t kMaxBuiltImageBytes = std::size_t{256} << 20;

// Layout: system area (sectors 0-15), descriptors from sector 16, terminator,
// path tables if asked for, primary directory extents (depth first), Joliet
// directory extents, file data. With FileData::Separate a file of length 0
// gets extent 0. Both hierarchies share the file extents.
// Throws std::invalid_argument for an identifier that does not fit a record,
// and std::length_error when separate file extents would make the image
// larger than kMaxBuiltImageBytes (use FileData::Shared for huge lengths).
BuiltImage buildImage(const ImageRecipe& recipe);

// ---------------------------------------------------------------------------
// Re-framing into other sector layouts
// ---------------------------------------------------------------------------

enum class Layout : std::uint8_t {
  User2048,  // as built
  User2336,  // 2048 user bytes + 288 zeros per sector
  RawMode1,  // 16-byte header (mode 1) + 2048 + 288 zero EDC/ECC bytes
  RawMode2,  // 16-byte header (mode 2) + 2336 (2048 + 288 zeros)
  // CD-ROM XA mode 2 form 1: an 8-byte subheader (file, channel, submode,
  // coding; twice) before the 2048 user bytes, then 280 zero EDC/ECC bytes.
  Xa2336,      // subheader + 2048 + 280, no sync or header
  RawXaForm1,  // 16-byte header (mode 2) + subheader + 2048 + 280
};

std::size_t framedSectorSize(Layout layout);
// Throws std::invalid_argument if image is not a whole number of sectors.
Bytes frameImage(std::span<const std::uint8_t> image, Layout layout, bool leadingOffset = false);
// Where byte imageOffset of the 2048-byte image lands in the framed file.
std::size_t framedOffset(std::size_t imageOffset, Layout layout, bool leadingOffset = false);

// Creates or truncates path. Throws std::runtime_error on failure.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace isotest
