/*
 * Builds ISO 9660 test images in memory from a tree of nodes and a list of descriptors, with an
 * optional Joliet hierarchy and path tables, and can re-frame them into other sector layouts.
 * buildImage first flattens the tree into a plan and hands out sectors from one running counter,
 * then allocates a zeroed buffer and writes into it. The size helpers run in both passes and must
 * give the same answers each time, or records would land outside the space reserved for them. The
 * byte writers check their range and throw before touching the buffer.
 */
#include "IsoBuilder.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

namespace isotest {

namespace {

constexpr std::array<std::uint8_t, vd::kStandardIdSize> kStandardId = {'C', 'D', '0', '0', '1'};
// A fixed timestamp keeps built images byte-for-byte reproducible.
constexpr std::array<std::uint8_t, dr::kRecordingDateSize> kRecordingDate = {124, 1, 1, 0, 0, 0, 0};
constexpr std::string_view kVolumeDate = "2024010100000000";  // + offset byte 0
// The text fills all but the last byte of the field; that offset byte is not written and keeps the
// zero of the fresh image.
static_assert(kVolumeDate.size() + 1 == vd::kDateSize);
// "." and ".." have a one-byte identifier, just like the root record in a descriptor, so all three
// have the same size before any system use bytes.
constexpr std::size_t kSelfOrParentRecordSize = vd::kRootRecordSize;
constexpr std::uint8_t kSelfId = 0x00;
constexpr std::uint8_t kParentId = 0x01;
constexpr std::uint8_t kBlank = 0x20;
constexpr std::size_t kPatternModulus = 251;
// Marks a child that is a file. Zero would not do, as it is the root's index in the plan.
constexpr std::size_t kNoDirectory = std::numeric_limits<std::size_t>::max();

// The offset is compared first so that size - offset cannot wrap. With size 10, offset 8 and width
// 4, only 2 bytes remain and it throws; a width of 0 at offset 10 passes.
void checkRange(std::size_t size, std::size_t offset, std::size_t width) {
  if (offset > size || size - offset < width) {
    throw std::out_of_range("isotest: access of " + std::to_string(width) + " bytes at offset " +
                            std::to_string(offset) + " outside buffer of " + std::to_string(size) +
                            " bytes");
  }
}

// Rounds up: 0 bytes need no sector, 1 byte needs one, and an exact multiple needs no extra one.
std::uint32_t sectorsFor(std::uint64_t bytes) {
  return static_cast<std::uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte access
// ---------------------------------------------------------------------------

void put8(std::span<std::uint8_t> buf, std::size_t offset, std::uint8_t value) {
  checkRange(buf.size(), offset, 1);
  buf[offset] = value;
}

void putLE16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value) {
  checkRange(buf.size(), offset, 2);
  buf[offset] = static_cast<std::uint8_t>(value);
  buf[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putBE16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value) {
  checkRange(buf.size(), offset, 2);
  buf[offset] = static_cast<std::uint8_t>(value >> 8);
  buf[offset + 1] = static_cast<std::uint8_t>(value);
}

// Lowest byte first: 0x11223344 is stored as 44 33 22 11.
void putLE32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value) {
  checkRange(buf.size(), offset, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    buf[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void putBE32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value) {
  checkRange(buf.size(), offset, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    buf[offset + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  }
}

void putBoth16(std::span<std::uint8_t> buf, std::size_t offset, std::uint16_t value) {
  checkRange(buf.size(), offset, 4);  // all or nothing
  putLE16(buf, offset, value);
  putBE16(buf, offset + 2, value);
}

// Stores the number twice, little-endian and then big-endian, the both-byte order of ISO 9660.
// Checking all 8 bytes up front means a throw leaves no half-written pair.
void putBoth32(std::span<std::uint8_t> buf, std::size_t offset, std::uint32_t value) {
  checkRange(buf.size(), offset, 8);
  putLE32(buf, offset, value);
  putBE32(buf, offset + 4, value);
}

void putBytes(std::span<std::uint8_t> buf, std::size_t offset,
              std::span<const std::uint8_t> bytes) {
  checkRange(buf.size(), offset, bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.subspan(offset, bytes.size()).begin());
}

void fill(std::span<std::uint8_t> buf, std::size_t offset, std::size_t count, std::uint8_t value) {
  checkRange(buf.size(), offset, count);
  std::ranges::fill(buf.subspan(offset, count), value);
}

std::uint8_t get8(std::span<const std::uint8_t> buf, std::size_t offset) {
  checkRange(buf.size(), offset, 1);
  return buf[offset];
}

std::uint32_t getLE32(std::span<const std::uint8_t> buf, std::size_t offset) {
  checkRange(buf.size(), offset, 4);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(buf[offset + i]) << (8 * i);
  }
  return value;
}

std::uint32_t getBE32(std::span<const std::uint8_t> buf, std::size_t offset) {
  checkRange(buf.size(), offset, 4);
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | buf[offset + i];
  }
  return value;
}

// ---------------------------------------------------------------------------
// Text encodings
// ---------------------------------------------------------------------------

Bytes toBytes(std::string_view s) {
  Bytes out;
  out.reserve(s.size());
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

// Writes each 16-bit unit high byte first, so 'A' becomes 00 41. A surrogate pair goes out as its
// two units, four bytes in all.
Bytes ucs2be(std::u16string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c >> 8));
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
  }
  return out;
}

std::u16string widen(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) {
    // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. Each
    // byte makes one character, so multi-byte UTF-8 is not decoded.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  return out;
}

// Pads with blanks on the right. Text that is too long throws rather than being cut.
IdField primaryIdField(std::string_view text) {
  if (text.size() > vd::kVolumeIdSize) {
    throw std::invalid_argument("isotest: primary volume id longer than 32 bytes");
  }
  IdField field;
  field.fill(kBlank);
  putBytes(field, 0, toBytes(text));
  return field;
}

IdField jolietIdField(std::u16string_view text) {
  if (text.size() * 2 > vd::kVolumeIdSize) {
    throw std::invalid_argument("isotest: Joliet volume id longer than 16 characters");
  }
  IdField field;
  for (std::size_t i = 0; i < field.size(); i += 2) {
    // A Joliet blank takes two bytes, 00 20, so padding goes in by pairs; filling with single 0x20
    // bytes would give the character 0x2020.
    putBE16(field, i, kBlank);
  }
  putBytes(field, 0, ucs2be(text));
  return field;
}

IdField rawIdField(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > vd::kVolumeIdSize) {
    throw std::invalid_argument("isotest: raw volume id longer than 32 bytes");
  }
  // Padded with zeros, unlike the two text forms, so the given bytes are the only nonzero content.
  IdField field{};
  putBytes(field, 0, bytes);
  return field;
}

// ---------------------------------------------------------------------------
// Low-level record writers
// ---------------------------------------------------------------------------

DirRecord DirRecord::file(Bytes identifier, std::uint32_t extent, std::uint32_t dataLength) {
  DirRecord r;
  r.extent = extent;
  r.dataLength = dataLength;
  r.identifier = std::move(identifier);
  return r;
}

DirRecord DirRecord::directory(Bytes identifier, std::uint32_t extent, std::uint32_t dataLength) {
  DirRecord r = file(std::move(identifier), extent, dataLength);
  r.flags = kFlagDirectory;
  return r;
}

// Adds a pad byte after an identifier of even length, because the fixed part is odd and records
// must have even length. A one-byte identifier gives 33 + 1 = 34, and a four-byte one gives 33 + 4
// + 1 = 38.
std::size_t naturalRecordLength(std::size_t identifierSize) {
  return dr::kFixedSize + identifierSize + (identifierSize % 2 == 0 ? 1 : 0);
}

// Writes one record and returns the number of bytes it really occupies. The optional recordLength
// and identifierLength replace only the stored length bytes, which lets a test make a record that
// lies about its size while its neighbours stay where they were planned.
std::size_t writeDirectoryRecord(std::span<std::uint8_t> image, std::size_t offset,
                                 const DirRecord& record) {
  const std::size_t length =
      naturalRecordLength(record.identifier.size()) + record.systemUse.size();
  if (length > dr::kMaxLength) {
    throw std::invalid_argument("isotest: identifier of " +
                                std::to_string(record.identifier.size()) +
                                " bytes does not fit a directory record");
  }
  checkRange(image.size(), offset, length);
  // From here on offsets are relative to the record, and the narrower span keeps every write
  // inside it.
  auto rec = image.subspan(offset, length);
  // Clears the pad byte and whatever an earlier record left here, which matters when a record is
  // rewritten in place.
  fill(rec, 0, length, 0);
  put8(rec, dr::kLength, record.recordLength.value_or(static_cast<std::uint8_t>(length)));
  put8(rec, dr::kExtAttrLength, 0);
  putBoth32(rec, dr::kExtent, record.extent);
  putBoth32(rec, dr::kDataLength, record.dataLength);
  putBytes(rec, dr::kRecordingDate, record.recordingDate.value_or(kRecordingDate));
  put8(rec, dr::kFlags, record.flags);
  putBoth16(rec, dr::kVolumeSequenceNumber, 1);
  put8(rec, dr::kIdentifierLength,
       record.identifierLength.value_or(static_cast<std::uint8_t>(record.identifier.size())));
  putBytes(rec, dr::kFixedSize, record.identifier);
  // System use bytes begin after the pad byte, so their start depends on the identifier's length.
  putBytes(rec, naturalRecordLength(record.identifier.size()), record.systemUse);
  return length;
}

// Sets only the type, identifier and version; the rest of the sector keeps its contents.
void writeDescriptorHeader(std::span<std::uint8_t> image, std::uint32_t sector, std::uint8_t type,
                           std::uint8_t version) {
  checkRange(image.size(), sectorOffset(sector), kSectorSize);
  auto desc = image.subspan(sectorOffset(sector), kSectorSize);
  put8(desc, vd::kType, type);
  putBytes(desc, vd::kStandardId, kStandardId);
  put8(desc, vd::kVersion, version);
}

// Can also be used on a finished image to point a descriptor at another root extent, since it
// rewrites just the root record.
void setRootRecord(std::span<std::uint8_t> image, std::uint32_t descriptorSector,
                   std::uint32_t extent, std::uint32_t dataLength) {
  checkRange(image.size(), sectorOffset(descriptorSector), kSectorSize);
  const std::size_t written =
      writeDirectoryRecord(image, sectorOffset(descriptorSector) + vd::kRootRecord,
                           DirRecord::directory({kSelfId}, extent, dataLength));
  // Runs after the write and guards the constants: a longer record would have run into the field
  // that follows it in the descriptor.
  if (written != vd::kRootRecordSize) {
    throw std::logic_error("isotest: root record is not 34 bytes");
  }
}

// ---------------------------------------------------------------------------
// Tree and descriptor descriptions
// ---------------------------------------------------------------------------

Node Node::file(std::string name, std::uint32_t dataLength) {
  Node n;
  n.name = std::move(name);
  n.dataLength = dataLength;
  return n;
}

Node Node::dir(std::string name, std::vector<Node> children) {
  Node n;
  n.name = std::move(name);
  n.directory = true;
  n.children = std::move(children);
  return n;
}

// The with... methods return a changed copy and leave the original alone, so calls can be chained
// on a temporary and one node can serve as a base for several.
Node Node::withJoliet(std::u16string joliet) const {
  Node n = *this;
  n.jolietName = std::move(joliet);
  return n;
}

Node Node::withFlags(std::uint8_t flags) const {
  Node n = *this;
  // Replaces earlier extra flags rather than adding to them. buildImage combines the value with
  // the directory bit.
  n.extraFlags = flags;
  return n;
}

Node Node::withDate(std::array<std::uint8_t, dr::kRecordingDateSize> date) const {
  Node n = *this;
  n.recordingDate = date;
  return n;
}

Descriptor Descriptor::primary(std::string_view volumeId) {
  Descriptor d;
  d.type = kTypePrimary;
  d.root = Hierarchy::Primary;
  d.volumeFields = true;
  d.volumeId = primaryIdField(volumeId);
  return d;
}

// An empty root leaves the root record unwritten, and such a descriptor does not by itself cause a
// Joliet hierarchy to be built.
Descriptor Descriptor::joliet(std::u16string_view volumeId, std::string_view escape,
                              std::optional<Hierarchy> root) {
  if (escape.size() > vd::kEscapeSequencesSize) {
    throw std::invalid_argument("isotest: escape sequences longer than 32 bytes");
  }
  Descriptor d;
  d.type = kTypeSupplementary;
  d.root = root;
  d.volumeFields = true;
  d.volumeId = jolietIdField(volumeId);
  putBytes(d.escapeSequences, 0, toBytes(escape));
  return d;
}

Descriptor Descriptor::bootRecord() {
  Descriptor d;
  d.type = kTypeBootRecord;
  return d;
}

Descriptor Descriptor::partition() {
  Descriptor d;
  d.type = kTypePartition;
  return d;
}

// The bytes go into the sector as they are, so the caller supplies the header too. If shorter than
// a sector, the rest stays zero in the built image.
Descriptor Descriptor::raw(Bytes sector) {
  if (sector.size() > kSectorSize) {
    throw std::invalid_argument("isotest: raw descriptor longer than one sector");
  }
  Descriptor d;
  d.rawSector = std::move(sector);
  return d;
}

// Returns a reference into this image, valid only as long as its directories are. An unknown path
// throws, so a mistyped one cannot pass for an empty result.
const DirectoryInfo& BuiltImage::directory(std::string_view path) const {
  for (const auto& d : directories) {
    if (d.path == path) {
      return d;
    }
  }
  throw std::out_of_range("isotest: no directory " + std::string(path));
}

// Paths are made of primary names in both hierarchies: a node renamed with withJoliet is still
// looked up by its ordinary name. The "." and ".." records are not listed. If siblings share a
// name, the first one is found.
std::size_t BuiltImage::recordOffset(std::string_view path, Hierarchy hierarchy) const {
  for (const auto& r : records) {
    if (r.path == path && r.hierarchy == hierarchy) {
      return r.offset;
    }
  }
  throw std::out_of_range("isotest: no record " + std::string(path));
}

// ---------------------------------------------------------------------------
// buildImage
// ---------------------------------------------------------------------------

namespace {

// One directory of the flattened tree. It points into the recipe instead of copying, so the recipe
// must outlive the plan. childDir and childFile run parallel to children, and the root, at index
// 0, is its own parent.
struct DirPlan {
  std::string path;
  const std::vector<Node>* children = nullptr;
  std::size_t parent = 0;
  std::vector<std::size_t> childDir;     // per child: index into the plan, or kNoDirectory
  std::vector<Extent> childFile;         // per child: file extent (unused for directories)
  const Bytes* selfSystemUse = nullptr;  // of its "." record, primary hierarchy
  std::array<Extent, 2> extent;          // indexed by Hierarchy
};

// The enumerators must stay 0 and 1, since the result indexes arrays of two.
std::size_t index(Hierarchy h) {
  return static_cast<std::size_t>(h);
}

Bytes identifierOf(const Node& node, Hierarchy h) {
  if (h == Hierarchy::Primary) {
    return toBytes(node.name);
  }
  if (node.jolietName) {
    return ucs2be(*node.jolietName);
  }
  return ucs2be(widen(node.name));
}

// The root is spelled "/", so its slash is dropped first: "/" and "A" give "/A", while "/A" and
// "B" give "/A/B".
std::string childPath(const std::string& parent, const std::string& name) {
  return (parent == "/" ? std::string() : parent) + "/" + name;
}

// Appends the subdirectories depth first, each parent before its children. A root holding A, which
// holds B, and then C yields the order /, /A, /A/B, /C, at indices 0 to 3.
void flatten(std::vector<DirPlan>& plan, std::size_t self) {
  // This reference is into the recipe, so it survives push_back. Elements of plan do not stay put
  // when the vector grows, hence the repeated plan[self] below.
  const auto& children = *plan[self].children;
  plan[self].childDir.assign(children.size(), kNoDirectory);
  plan[self].childFile.assign(children.size(), Extent{});
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!children[i].directory) {
      continue;
    }
    DirPlan sub;
    sub.path = childPath(plan[self].path, children[i].name);
    sub.children = &children[i].children;
    sub.selfSystemUse = &children[i].selfSystemUse;
    sub.parent = self;
    plan.push_back(std::move(sub));
    // Must be recorded before the recursion, which appends more entries and would make the last
    // index that of a deeper directory.
    plan[self].childDir[i] = plan.size() - 1;
    flatten(plan, plan.size() - 1);
  }
}

// Record lengths of one directory extent: ".", "..", then each child.
std::vector<std::size_t> recordLengths(const DirPlan& dir, Hierarchy h) {
  const bool primary = h == Hierarchy::Primary;
  // System use bytes belong to the primary hierarchy alone. buildImage applies the same condition
  // when it writes; if the two differed, records would overlap or leave gaps.
  const std::size_t selfExtra = primary && dir.selfSystemUse ? dir.selfSystemUse->size() : 0;
  std::vector<std::size_t> lengths = {kSelfOrParentRecordSize + selfExtra, kSelfOrParentRecordSize};
  for (const Node& child : *dir.children) {
    const std::size_t len =
        naturalRecordLength(identifierOf(child, h).size()) + (primary ? child.systemUse.size() : 0);
    if (len > dr::kMaxLength) {
      throw std::invalid_argument("isotest: identifier of " + childPath(dir.path, child.name) +
                                  " does not fit a directory record");
    }
    lengths.push_back(len);
  }
  return lengths;
}

// Offsets within the extent such that no record crosses a sector boundary.
// Returns the offsets and the number of sectors used (at least one).
std::pair<std::vector<std::size_t>, std::uint32_t> placeRecords(
    const std::vector<std::size_t>& lengths) {
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  for (std::size_t len : lengths) {
    // A record may end exactly at the boundary but not pass it. At position 2040 a 38-byte record
    // would reach 2078, past 2048, so it moves to 2048 and leaves 8 zero bytes behind.
    if (pos % kSectorSize + len > kSectorSize) {
      pos += kSectorSize - pos % kSectorSize;
    }
    offsets.push_back(pos);
    pos += len;
  }
  // Only the last position matters for the count, as it already includes the gaps skipped above.
  return {offsets, std::max<std::uint32_t>(1, sectorsFor(pos))};
}

struct PathTable {
  Bytes little;  // type L: numbers little-endian
  Bytes big;     // type M: numbers big-endian
  std::uint32_t lbaL = 0;
  std::uint32_t lbaM = 0;
};

// Directories numbered breadth first, each level grouped by parent number and
// sorted by identifier within a parent, as strict readers expect.
PathTable makePathTable(const std::vector<DirPlan>& plan, Hierarchy h) {
  struct Entry {
    std::size_t dir;
    std::uint16_t parentNumber;
    Bytes identifier;
  };
  // The root has number 1 and names itself as its parent.
  std::vector<Entry> order = {{0, 1, {kSelfId}}};
  // Walks by index because order grows during the loop. With B (holding X) and A under the root,
  // the result is root 1, A 2, B 3, X 4, and X has parent number 3.
  for (std::size_t n = 0; n < order.size(); ++n) {
    std::vector<Entry> level;
    const DirPlan& dir = plan[order[n].dir];
    for (std::size_t i = 0; i < dir.children->size(); ++i) {
      if (dir.childDir[i] != kNoDirectory) {
        level.push_back({dir.childDir[i], static_cast<std::uint16_t>(n + 1),
                         identifierOf((*dir.children)[i], h)});
      }
    }
    // Identifiers are compared in the encoding of this hierarchy, so primary and Joliet tables may
    // be ordered differently. Equal identifiers keep the recipe's order.
    std::ranges::stable_sort(level, {}, &Entry::identifier);
    order.insert(order.end(), level.begin(), level.end());
  }
  PathTable table;
  for (const Entry& e : order) {
    const std::size_t at = table.little.size();
    // Here the pad follows an odd identifier, the reverse of a directory record, as the fixed part
    // is 8 bytes. The root's one-byte identifier gives 8 + 1 + 1 = 10.
    const std::size_t size = 8 + e.identifier.size() + e.identifier.size() % 2;
    table.little.resize(at + size, 0);
    table.big.resize(at + size, 0);
    // Not yet assigned when buildImage calls this only to learn the size; the value affects the
    // contents, not the length.
    const std::uint32_t lba = plan[e.dir].extent[index(h)].lba;
    for (Bytes* t : {&table.little, &table.big}) {
      put8(*t, at, static_cast<std::uint8_t>(e.identifier.size()));
      putBytes(*t, at + 8, e.identifier);
    }
    putLE32(table.little, at + 2, lba);
    putLE16(table.little, at + 6, e.parentNumber);
    putBE32(table.big, at + 2, lba);
    putBE16(table.big, at + 6, e.parentNumber);
  }
  return table;
}

void writeDescriptor(std::span<std::uint8_t> image, std::uint32_t sector, const Descriptor& d,
                     const std::vector<DirPlan>& plan, std::uint32_t volumeSectors,
                     const std::array<std::optional<PathTable>, 2>& pathTables) {
  const std::size_t base = sectorOffset(sector);
  // Raw bytes take precedence: no header, volume fields or root record are laid over them.
  if (d.rawSector) {
    putBytes(image, base, *d.rawSector);
    return;
  }
  writeDescriptorHeader(image, sector, d.type, d.version);
  if (d.volumeFields) {
    auto desc = image.subspan(base, kSectorSize);
    putBytes(desc, vd::kVolumeId, d.volumeId);
    putBoth32(desc, vd::kVolumeSpaceSize, volumeSectors);
    putBytes(desc, vd::kEscapeSequences, d.escapeSequences);
    putBoth16(desc, vd::kVolumeSetSize, 1);
    putBoth16(desc, vd::kVolumeSequenceNumber, 1);
    putBoth16(desc, vd::kLogicalBlockSize, static_cast<std::uint16_t>(kSectorSize));
    // Stays zero unless a path table for this descriptor's root is filled in further down.
    putBoth32(desc, vd::kPathTableSize, 0);
    putBytes(desc, vd::kCreationDate, toBytes(kVolumeDate));
    putBytes(desc, vd::kModificationDate, toBytes(kVolumeDate));
    put8(desc, vd::kFileStructureVersion, 1);
  }
  if (d.root) {
    const Extent& root = plan.front().extent[index(*d.root)];
    setRootRecord(image, sector, root.lba, root.length);
    // Each table's location is stored in that table's own byte order, and the size counts one
    // copy, not both.
    if (const auto& table = pathTables[index(*d.root)]; table && d.volumeFields) {
      auto desc = image.subspan(base, kSectorSize);
      putBoth32(desc, vd::kPathTableSize, static_cast<std::uint32_t>(table->little.size()));
      putLE32(desc, vd::kPathTableL, table->lbaL);
      putBE32(desc, vd::kPathTableM, table->lbaM);
    }
  }
}

}  // namespace

// Sectors are handed out in this order: descriptors, terminator, path tables, directory extents,
// file data, extra sectors. Nothing is written until all are assigned, because descriptors, path
// tables and parent records hold addresses of things that lie further on.
BuiltImage buildImage(const ImageRecipe& recipe) {
  BuiltImage out;

  std::vector<DirPlan> plan(1);
  plan[0].path = "/";
  plan[0].children = &recipe.root;
  plan[0].selfSystemUse = &recipe.rootSystemUse;
  flatten(plan, 0);

  bool wantJoliet = false;
  for (const auto& d : recipe.descriptors) {
    // Raw descriptors are left out because their root is not used, even if set.
    wantJoliet = wantJoliet || (!d.rawSector && d.root == Hierarchy::Joliet);
  }
  std::vector<Hierarchy> hierarchies = {Hierarchy::Primary};
  if (wantJoliet) {
    hierarchies.push_back(Hierarchy::Joliet);
  }

  // Kept in 64 bits so that the size test further down sees the real total before anything is
  // narrowed to 32 bits.
  std::uint64_t next = kFirstDescriptorSector;
  for (std::size_t i = 0; i < recipe.descriptors.size(); ++i) {
    out.descriptorSectors.push_back(static_cast<std::uint32_t>(next++));
  }
  if (recipe.terminator) {
    out.terminatorSector = static_cast<std::uint32_t>(next++);
  }

  // Path table sizes depend only on names, so their sectors can be reserved
  // before the directory extents they point at are known.
  std::array<std::uint32_t, 2> pathTableSectors{};
  if (recipe.pathTables) {
    for (Hierarchy h : hierarchies) {
      pathTableSectors[index(h)] = sectorsFor(makePathTable(plan, h).little.size());
      // Twice the size, for the little-endian and the big-endian copy.
      next += 2 * pathTableSectors[index(h)];
    }
  }
  // Steps back over all reserved tables to the first one. An absent hierarchy counts as 0, so with
  // 1 sector per primary copy and 2 per Joliet copy this is next - 6.
  const std::uint64_t firstPathTableSector = next - 2 * (pathTableSectors[0] + pathTableSectors[1]);

  for (Hierarchy h : hierarchies) {
    for (auto& dir : plan) {
      const std::uint32_t sectors = placeRecords(recordLengths(dir, h)).second;
      dir.extent[index(h)] = {static_cast<std::uint32_t>(next),
                              static_cast<std::uint32_t>(sectors * kSectorSize)};
      next += sectors;
    }
  }

  // File data. Zero-length files get extent 0, as nothing is ever read there.
  std::optional<std::uint32_t> sharedSector;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> patternRuns;  // lba, bytes
  for (auto& dir : plan) {
    const auto& children = *dir.children;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const Node& child = children[i];
      if (child.directory) {
        continue;
      }
      if (recipe.fileData == FileData::Shared) {
        // The sector is taken when the first file turns up and then serves them all. Each record
        // keeps its own data length, so a test can describe huge files without a huge image.
        if (!sharedSector) {
          sharedSector = static_cast<std::uint32_t>(next++);
          patternRuns.emplace_back(*sharedSector, static_cast<std::uint32_t>(kSectorSize));
        }
        dir.childFile[i] = {*sharedSector, child.dataLength};
      } else if (child.dataLength == 0) {
        dir.childFile[i] = {0, 0};
      } else {
        dir.childFile[i] = {static_cast<std::uint32_t>(next), child.dataLength};
        patternRuns.emplace_back(static_cast<std::uint32_t>(next), child.dataLength);
        next += sectorsFor(child.dataLength);
      }
      // Tested after each file and before the buffer is allocated, so oversized file data fails
      // without claiming the memory.
      if (next * kSectorSize > kMaxBuiltImageBytes) {
        throw std::length_error("isotest: image would exceed " +
                                std::to_string(kMaxBuiltImageBytes) +
                                " bytes; use FileData::Shared");
      }
    }
  }

  next += recipe.extraSectors;
  const auto totalSectors = static_cast<std::uint32_t>(next);
  // The zero fill is relied on: record gaps, unwritten descriptor fields, sector tails and extra
  // sectors are not written later.
  out.bytes.assign(sectorOffset(totalSectors), 0);
  std::span<std::uint8_t> image(out.bytes);

  std::array<std::optional<PathTable>, 2> pathTables;
  if (recipe.pathTables) {
    auto lba = static_cast<std::uint32_t>(firstPathTableSector);
    for (Hierarchy h : hierarchies) {
      // Built a second time, now that the extents are known. The names have not changed, so it
      // fits the sectors reserved for it.
      PathTable table = makePathTable(plan, h);
      table.lbaL = lba;
      table.lbaM = lba + pathTableSectors[index(h)];
      lba += 2 * pathTableSectors[index(h)];
      putBytes(image, sectorOffset(table.lbaL), table.little);
      putBytes(image, sectorOffset(table.lbaM), table.big);
      pathTables[index(h)] = std::move(table);
    }
  }

  // Comes after the path tables, as each descriptor records their size and addresses.
  for (std::size_t i = 0; i < recipe.descriptors.size(); ++i) {
    writeDescriptor(image, out.descriptorSectors[i], recipe.descriptors[i], plan, totalSectors,
                    pathTables);
  }
  if (out.terminatorSector) {
    writeDescriptorHeader(image, *out.terminatorSector, kTypeTerminator);
  }

  for (Hierarchy h : hierarchies) {
    for (const auto& dir : plan) {
      const Extent self = dir.extent[index(h)];
      // For the root this is its own extent, because its parent index is 0.
      const Extent parent = plan[dir.parent].extent[index(h)];
      const auto offsets = placeRecords(recordLengths(dir, h)).first;
      const std::size_t base = sectorOffset(self.lba);
      DirRecord selfRecord = DirRecord::directory({kSelfId}, self.lba, self.length);
      if (h == Hierarchy::Primary && dir.selfSystemUse) selfRecord.systemUse = *dir.selfSystemUse;
      writeDirectoryRecord(image, base + offsets[0], selfRecord);
      writeDirectoryRecord(image, base + offsets[1],
                           DirRecord::directory({kParentId}, parent.lba, parent.length));
      const auto& children = *dir.children;
      for (std::size_t i = 0; i < children.size(); ++i) {
        const Node& child = children[i];
        const Extent ext =
            child.directory ? plan[dir.childDir[i]].extent[index(h)] : dir.childFile[i];
        const std::uint8_t flags =
            static_cast<std::uint8_t>((child.directory ? kFlagDirectory : 0) | child.extraFlags);
        // The first two offsets belong to "." and "..", so child i uses entry i + 2.
        const std::size_t at = base + offsets[i + 2];
        DirRecord record = DirRecord::file(identifierOf(child, h), ext.lba, ext.length);
        record.flags = flags;
        // When no date was set, writeDirectoryRecord falls back to the fixed one.
        record.recordingDate = child.recordingDate;
        if (h == Hierarchy::Primary) record.systemUse = child.systemUse;
        writeDirectoryRecord(image, at, record);
        out.records.push_back({childPath(dir.path, child.name), h, at});
      }
    }
  }

  if (recipe.patternContent) {
    for (const auto& [lba, length] : patternRuns) {
      checkRange(image.size(), sectorOffset(lba), length);
      auto run = image.subspan(sectorOffset(lba), length);
      for (std::size_t i = 0; i < run.size(); ++i) {
        // The pattern restarts at 0 for each run. Since 2048 is not a multiple of 251, the next
        // sector of a file begins with 2048 % 251 = 40, which tells neighbouring sectors apart.
        run[i] = static_cast<std::uint8_t>(i % kPatternModulus);
      }
    }
  }

  for (const auto& dir : plan) {
    out.directories.push_back(
        {dir.path, dir.extent[index(Hierarchy::Primary)], dir.extent[index(Hierarchy::Joliet)]});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Re-framing
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kXaSubheaderSize = 8;
// Submode of a form 1 data sector: data bit only.
constexpr std::uint8_t kXaSubmodeData = 0x08;

bool isRaw(Layout layout) {
  return layout == Layout::RawMode1 || layout == Layout::RawMode2 || layout == Layout::RawXaForm1;
}

// Layouts without a header or subheader, User2048 and User2336, have their data at offset 0.
std::size_t userDataOffset(Layout layout) {
  switch (layout) {
    case Layout::RawMode1:
    case Layout::RawMode2:
      return kRawHeaderSize;
    case Layout::Xa2336:
      return kXaSubheaderSize;
    case Layout::RawXaForm1:
      return kRawHeaderSize + kXaSubheaderSize;
    default:
      return 0;
  }
}

// One decimal digit per half byte, for values up to 99: 59 becomes 0x59.
std::uint8_t bcd(std::uint32_t v) {
  return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}

// Sync pattern, minute/second/frame address (BCD, counted from the 2-second
// pregap, i.e. sector + 150) and mode byte.
void writeRawHeader(std::span<std::uint8_t> sector, std::uint32_t lba, std::uint8_t mode) {
  constexpr std::uint32_t kFramesPerSecond = 75;
  constexpr std::uint32_t kSecondsPerMinute = 60;
  constexpr std::uint32_t kPregapFrames = 150;
  constexpr std::size_t kSyncSize = 12;
  put8(sector, 0, 0x00);
  fill(sector, 1, 10, 0xFF);
  put8(sector, 11, 0x00);
  // Sector 0 gives frame 150, stored as 00:02:00; sector 4350 gives frame 4500, stored as
  // 01:00:00.
  const std::uint32_t frame = lba + kPregapFrames;
  // Minutes past 99 cannot be BCD; no test image gets near that size.
  put8(sector, kSyncSize + 0, bcd(frame / (kFramesPerSecond * kSecondsPerMinute) % 100));
  put8(sector, kSyncSize + 1, bcd(frame / kFramesPerSecond % kSecondsPerMinute));
  put8(sector, kSyncSize + 2, bcd(frame % kFramesPerSecond));
  put8(sector, kRawModeByteOffset, mode);
}

}  // namespace

std::size_t framedSectorSize(Layout layout) {
  switch (layout) {
    case Layout::User2048:
      return kSectorSize;
    case Layout::User2336:
    case Layout::Xa2336:
      return kMode2UserSize;
    case Layout::RawMode1:
    case Layout::RawMode2:
    case Layout::RawXaForm1:
      return kRawSectorSize;
  }
  throw std::invalid_argument("isotest: unknown layout");
}

// Copies each sector's user data into a larger frame. The frame's bytes after the data stay zero,
// and an empty image yields just the leading bytes, if asked for.
Bytes frameImage(std::span<const std::uint8_t> image, Layout layout, bool leadingOffset) {
  if (image.size() % kSectorSize != 0) {
    throw std::invalid_argument("isotest: image is not a whole number of sectors");
  }
  const std::size_t sectors = image.size() / kSectorSize;
  const std::size_t lead = leadingOffset ? kLeadingOffsetBytes : 0;
  const std::size_t size = framedSectorSize(layout);
  Bytes out(lead + sectors * size, 0);
  std::span<std::uint8_t> dst(out);
  for (std::size_t s = 0; s < sectors; ++s) {
    auto sector = dst.subspan(lead + s * size, size);
    if (isRaw(layout)) {
      // Addresses count sectors of the image; the leading bytes do not shift them.
      writeRawHeader(sector, static_cast<std::uint32_t>(s), layout == Layout::RawMode1 ? 1 : 2);
    }
    if (layout == Layout::Xa2336 || layout == Layout::RawXaForm1) {
      // The subheader sits directly before the user data. It holds the same four bytes twice, so
      // the submode is set at positions 2 and 6.
      const std::size_t at = userDataOffset(layout) - kXaSubheaderSize;
      put8(sector, at + 2, kXaSubmodeData);
      put8(sector, at + 6, kXaSubmodeData);
    }
    putBytes(sector, userDataOffset(layout), image.subspan(s * kSectorSize, kSectorSize));
  }
  return out;
}

// Maps an offset in the plain image to the same byte after frameImage, given the same layout and
// lead. In RawMode1, byte 5 of sector 3 lies at 3 * kRawSectorSize + kRawHeaderSize + 5, plus any
// lead.
std::size_t framedOffset(std::size_t imageOffset, Layout layout, bool leadingOffset) {
  return (leadingOffset ? kLeadingOffsetBytes : 0) +
         imageOffset / kSectorSize * framedSectorSize(layout) + userDataOffset(layout) +
         imageOffset % kSectorSize;
}

// An existing file is emptied on opening, and the parent directory must already exist, as the
// stream does not create it.
void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    throw std::runtime_error("isotest: cannot create " + path.string());
  }
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    throw std::runtime_error("isotest: cannot write " + path.string());
  }
}

}  // namespace isotest
