/*
 * Turns the plain walk over a volume's primary directory records into one that shows Rock Ridge
 * names, kinds, links and times. Begin probes the root's "." record and sets up the reader and the
 * parser; Apply then parses the record it is given into one shared scratch record and copies what
 * was found into the entry's fields. OpenData later finds the record again from the entry's node
 * number and wraps compressed data in a decoder. Apply needs a Begin that returned true, because
 * it uses the parser without testing for it. The free functions at the end probe a volume and
 * build a file system around this extension.
 */
#include "isofs/RockRidgeTree.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iso9660/ISO9660ClassTypes.h"
#include "isofs/Susp.h"
#include "isofs/Zisofs.h"
#include "support/ByteView.h"

namespace isotree {

namespace {

constexpr uint32_t kBlock = kUserDataSize;
// A record's length is stored in one byte, so a buffer of this size holds the longest one.
constexpr size_t kMaxRecord = 255;
// The fixed part plus one identifier byte, which is all that "." and ".." have.
constexpr size_t kMinRecordSize = dr::FixedSize + 1;

// st_mode's file types.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDirectory = 0040000;
constexpr uint32_t kTypeLink = 0120000;
constexpr uint32_t kTypeRegular = 0100000;

// Drops diagnostics, for probes and read-ahead whose result is used but whose findings are not
// reported.
class TQuiet final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic&) override {}
};

// The system use field of a record and where it lies.
struct TField {
  std::span<const uint8_t> Bytes;
  susp::TPlace Place;
};

// SystemUse must be the tail of Record, since its place is worked out from the two sizes alone: a
// 120-byte record at offset 100 with 60 system use bytes puts the field at offset 160.
TField FieldOf(std::span<const uint8_t> Record, std::span<const uint8_t> SystemUse, uint64_t Block,
               uint32_t Offset) {
  const auto Before = static_cast<uint32_t>(Record.size() - SystemUse.size());
  return TField{SystemUse, susp::TPlace{Block, Offset + Before}};
}

// The system use bytes of a record given whole.
std::span<const uint8_t> SystemUseOf(std::span<const uint8_t> Record) {
  if (Record.size() < kMinRecordSize) return {};
  const size_t IdLength = Record[dr::FileIdentifierLength];
  // A pad byte follows an identifier of even length: 8 bytes put the field at FixedSize + 9, 7
  // bytes at FixedSize + 7. An identifier length that runs past the record gives an empty field.
  const size_t At = dr::FixedSize + IdLength + (IdLength % 2 == 0 ? 1 : 0);
  return At < Record.size() ? Record.subspan(At) : std::span<const uint8_t>();
}

// The whole record at Block and Offset, read into Buffer; empty when it does
// not fit its sector.
std::span<const uint8_t> ReadRecord(TByteSource& Volume, uint64_t Block, uint32_t Offset,
                                    std::array<uint8_t, kMaxRecord>& Buffer) {
  // Keeps the subtraction in the next line from wrapping.
  if (Offset >= kBlock) return {};
  const size_t Room = std::min<size_t>(kMaxRecord, kBlock - Offset);
  const size_t Got =
      Volume.ReadAt(static_cast<int64_t>(Block * kBlock + Offset), std::span(Buffer).first(Room));
  if (Got < kMinRecordSize) return {};
  const size_t Length = Buffer[dr::Length];
  // Got is already limited to the sector, so this also refuses a record that crosses into the next
  // one: at offset 2000 of a 2048-byte sector at most 48 bytes are read, and a claimed length of
  // 60 fails.
  if (Length < kMinRecordSize || Length > Got) return {};
  return std::span<const uint8_t>(Buffer).first(Length);
}

// Folds ASCII letters only, so the result does not depend on the locale, and RR_MOVED from a plain
// ISO identifier matches as well as rr_moved.
bool IsMovedFolderName(std::string_view Name) {
  auto Lower = [](std::string_view Text) {
    std::string Out(Text);
    for (char& C : Out)
      C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    return Out;
  };
  const std::string Folded = Lower(Name);
  return Folded == "rr_moved" || Folded == ".rr_moved" || Folded == "_rr_move";
}

class TRockRidgeExtension final : public TRecordExtension {
 public:
  // Returns false, with Root untouched, when the volume declares no Rock Ridge. The parser is
  // handed this call's Problems, so that sink has to outlive the walk.
  bool Begin(TVolumeBytes& Volume, const TIsoRecord& RootSelf, TIsoEntryFields& Root,
             TEntrySink& Problems) override {
    Reader.emplace(Volume);
    MovedFolders.clear();
    const TField Field =
        FieldOf(RootSelf.Bytes, RootSelf.SystemUse, RootSelf.Block, RootSelf.Offset);
    Info = rr::ProbeRoot(Field.Bytes, Field.Place, &*Reader, Problems);
    if (!Info.RockRidge) return false;
    VolumeBlocks = Reader->VolumeBlocks();
    Parser.emplace(Info, &*Reader, Problems);
    Parser->ParseRootDot(Field.Bytes, Field.Place, Record);
    ApplyFields(RootSelf, Root, Problems);
    return true;
  }

  void Apply(TVolumeBytes& Volume, const TIsoRecord& R, TIsoEntryFields& Fields,
             TEntrySink& Problems) override {
    const TField Field = FieldOf(R.Bytes, R.SystemUse, R.Block, R.Offset);
    Parser->Parse(Field.Bytes, Field.Place, Record);
    if (!Record.Any) return;
    const bool RecordIsDirectory = (R.Bytes[dr::FileFlags] & dr::DirectoryFlag) != 0;
    if (Record.Relocated) {
      // Shown where its child link is.
      Fields.Skip = true;
      return;
    }
    // Runs before the child link is looked at, so that the link's kind and size replace what the
    // record itself gave.
    ApplyFields(R, Fields, Problems);
    if (Record.ChildLink) {
      if (*Record.ChildLink >= VolumeBlocks) {
        susp::Report(Problems, TSeverity::Warning, "rr.cl.outside", Field.Place,
                     "child link to block " + std::to_string(*Record.ChildLink) +
                         " lies past the volume; the record is listed as it is");
      } else {
        Fields.DirectoryAt = *Record.ChildLink;
        Fields.Kind = TKind::Directory;
        Fields.Flags |= efRelocated;
        // Its size as its own "." record gives it, as any directory shows.
        std::array<uint8_t, kMaxRecord> Buffer{};
        const auto Self = ReadRecord(Volume, *Record.ChildLink, 0, Buffer);
        // When the target's first record cannot be read, the size already in Fields stays.
        if (!Self.empty()) Fields.Size = GetLE32(Self, dr::DataLength);
      }
    }
    // IsMovedFolder reads the shared Record, so it has to run before another record is parsed into
    // it.
    if (RecordIsDirectory && R.Depth == 1 && IsMovedFolder(Volume, R)) Fields.Skip = true;
  }

  // Falls back to the stored bytes when the decoder refuses them. Open takes Stored by reference
  // and moves from it only after its header checks pass, so after a null result Stored still owns
  // the source and can be returned.
  std::unique_ptr<TByteSource> OpenData(const TEntry& Entry, std::unique_ptr<TByteSource> Stored,
                                        TEntrySink& Problems) override {
    if ((Entry.Flags & efCompressed) == 0) return Stored;
    // The ZF entry again, to check the header against it.
    std::optional<rr::TZisofs> Expected;
    // Node is the record's byte position on the volume: with 2048-byte blocks, 40970 is block 20,
    // offset 10.
    const susp::TPlace Place{Entry.Node / kBlock, static_cast<uint32_t>(Entry.Node % kBlock)};
    if (Reader && Parser) {
      std::array<uint8_t, kMaxRecord> Buffer{};
      TByteSource& Volume = Reader->Volume();
      const auto Bytes = ReadRecord(Volume, Place.Block, Place.Offset, Buffer);
      const auto SystemUse = SystemUseOf(Bytes);
      // A parser and a record of its own, so that opening a file leaves the walk's shared Record
      // as it is.
      rr::TParser Again(Info, &*Reader, Problems);
      rr::TRecord Fields;
      const TField Field = FieldOf(Bytes, SystemUse, Place.Block, Place.Offset);
      Again.Parse(Field.Bytes, Field.Place, Fields);
      Expected = Fields.Zisofs;
    }
    const susp::TPlace DataPlace{Entry.Extents.empty() ? 0 : Entry.Extents.front().Block, 0};
    auto Decoded = TZisofsSource::Open(Stored, Expected, Problems, DataPlace);
    if (Decoded) return Decoded;
    return Stored;
  }

 private:
  // Copies only what Record holds; a field it has nothing for keeps its earlier value. The mode
  // and the link settle the kind before the ZF entry is looked at, so a symlink is not treated as
  // a compressed file.
  void ApplyFields(const TIsoRecord& R, TIsoEntryFields& Fields, TEntrySink& Problems) {
    if (Record.HasName) Fields.Name = Record.Name;
    if (Record.Posix) {
      Fields.Posix = Record.Posix;
      const uint32_t Type = Record.Posix->Mode & kTypeMask;
      // The record's directory flag decides whether the walk goes in; the
      // mode only tells the other kinds apart.
      if (Fields.Kind != TKind::Directory) {
        // A mode of 0120777 masks to 0120000, a link, even if no target was found. A mode without
        // type bits leaves the kind alone.
        if (Type == kTypeLink)
          Fields.Kind = TKind::Symlink;
        else if (Type != kTypeRegular && Type != kTypeDirectory && Type != 0)
          Fields.Kind = TKind::Other;
      }
    }
    // A link target outranks the mode: a record that is not a directory becomes a symlink even
    // when its mode says regular.
    if (Record.HasLink && Fields.Kind != TKind::Directory) {
      Fields.LinkTarget = Record.LinkTarget;
      Fields.Kind = TKind::Symlink;
    }
    const TTimes& T = Record.Times;
    for (auto [From, To] :
         {std::pair{&T.Modify, &Fields.Times.Modify}, std::pair{&T.Access, &Fields.Times.Access},
          std::pair{&T.Change, &Fields.Times.Change}, std::pair{&T.Create, &Fields.Times.Create},
          std::pair{&T.Backup, &Fields.Times.Backup}, std::pair{&T.Expire, &Fields.Times.Expire},
          std::pair{&T.Effective, &Fields.Times.Effective}}) {
      if (*From) *To = *From;
    }
    if (Record.Zisofs && Fields.Kind == TKind::File) Compressed(R, Fields, Problems);
  }

  // A ZF entry this reader can decode makes the file's size the decoded one;
  // a size that no pointer table in the stored bytes could back is shown as
  // claimed, marked truncated.
  void Compressed(const TIsoRecord& R, TIsoEntryFields& Fields, TEntrySink& Problems) {
    const rr::TZisofs& Zf = *Record.Zisofs;
    const susp::TPlace Place{R.Block, R.Offset};
    // zisofs2 names zlib "PZ"; its other algorithms are left compressed.
    const bool Second = Zf.Version == 2;
    const std::array<char, 2> Zlib =
        Second ? std::array<char, 2>{'P', 'Z'} : std::array<char, 2>{'p', 'z'};
    const uint8_t MaxLog2 = Second ? kZisofs2MaxLog2Block : kZisofsMaxLog2Block;
    // The block size test also bounds the shift below, which would be undefined for an exponent of
    // 64 or more.
    if (Zf.Algorithm != Zlib || Zf.Log2BlockSize < kZisofsMinLog2Block ||
        Zf.Log2BlockSize > MaxLog2) {
      susp::Report(Problems, TSeverity::Warning, "rr.zf.unsupported", Place,
                   "compressed with algorithm \"" + std::string(Zf.Algorithm.data(), 2) +
                       "\" in blocks of 2^" + std::to_string(Zf.Log2BlockSize) +
                       ", which is not zisofs with zlib; the stored bytes are given as they are");
      return;
    }
    Fields.Flags |= efCompressed;
    Fields.Size = Zf.Size;
    const uint64_t Stored = GetLE32(R.Bytes, dr::DataLength);
    const uint64_t BlockSize = uint64_t{1} << Zf.Log2BlockSize;
    // Rounds up without an addition that could overflow: 100000 bytes in blocks of 2^15 are 3 full
    // blocks and one of 1696 bytes, so 4. Each block lies between two neighbouring pointers, so 4
    // blocks need 5 pointers after the header.
    const uint64_t Blocks = Zf.Size / BlockSize + (Zf.Size % BlockSize != 0 ? 1 : 0);
    const uint64_t Header = Second ? kZisofs2HeaderSize : kZisofsHeaderSize;
    const uint64_t Pointer = Second ? kZisofs2PointerSize : kZisofsPointerSize;
    // Compared by division: Blocks may be near 2^64 / 2^15.
    if (Stored < Header || (Stored - Header) / Pointer < Blocks + 1) {
      Fields.Flags |= efTruncated;
      susp::Report(Problems, TSeverity::Warning, "rr.zf.size", Place,
                   "zisofs size " + std::to_string(Zf.Size) + " needs more than the " +
                       std::to_string(Stored) + " stored bytes for its block pointers alone");
    }
  }

  // The folder writers move deep directories into is hidden as other
  // readers hide it: a top-level rr_moved that holds nothing but relocated
  // directories. Its records are read ahead once, here.
  bool IsMovedFolder(TVolumeBytes& Volume, const TIsoRecord& R) {
    // A Rock Ridge name decides when there is one; the ISO identifier is tested only without it.
    if (Record.HasName
            ? !IsMovedFolderName(Record.Name)
            : !IsMovedFolderName(std::string_view(
                  reinterpret_cast<const char*>(R.Identifier.data()), R.Identifier.size())))
      return false;
    // An extended attribute record, counted in blocks, comes before the directory's own data.
    const uint64_t Block =
        uint64_t{GetLE32(R.Bytes, dr::ExtentLocation)} + R.Bytes[dr::ExtendedAttributeLength];
    const uint64_t Length = GetLE32(R.Bytes, dr::DataLength);
    // HoldsOnlyRelocated subtracts Block from VolumeBlocks, which would wrap without this test.
    if (Block >= VolumeBlocks) return false;
    // Many records may name one folder: it is read ahead once, whatever its
    // records' continuation areas cost.
    const auto Known = MovedFolders.find(Block);
    if (Known != MovedFolders.end()) return Known->second;
    const bool Moved = HoldsOnlyRelocated(Volume, Block, Length);
    MovedFolders.emplace(Block, Moved);
    return Moved;
  }

  // The first ordinary child answers false. "." and ".." are not counted, so a folder with nothing
  // else in it answers true.
  bool HoldsOnlyRelocated(TVolumeBytes& Volume, uint64_t Block, uint64_t Length) {
    // A length claimed past the volume's end is cut here, which bounds the number of sectors read.
    const uint64_t Bytes = std::min(Length, (VolumeBlocks - Block) * kBlock);
    TQuiet Quiet;
    rr::TParser Peek(Info, &*Reader, Quiet);
    rr::TRecord Child;
    std::vector<uint8_t> Sector(kBlock);
    for (uint64_t At = 0; At < Bytes; At += kBlock) {
      const uint64_t Number = Block + At / kBlock;
      const size_t Got = Volume.ReadAt(static_cast<int64_t>(Number * kBlock), Sector);
      // The last sector is cut to the directory's length: with 2048-byte sectors, 3000 bytes are
      // taken as 2048 and 952.
      const auto Data = std::span<const uint8_t>(Sector).first(
          std::min<size_t>(Got, static_cast<size_t>(std::min<uint64_t>(kBlock, Bytes - At))));
      size_t Pos = 0;
      while (Pos < Data.size()) {
        const size_t Length8 = Data[Pos];
        // Records do not cross sectors, so a zero length means padding up to the sector's end, and
        // the scan goes on with the next sector.
        if (Length8 == 0) break;
        if (Length8 < kMinRecordSize || Pos + Length8 > Data.size()) break;
        const auto One = Data.subspan(Pos, Length8);
        const size_t IdLength = One[dr::FileIdentifierLength];
        const bool Dot = IdLength == 1 && (One[dr::FixedSize] == 0 || One[dr::FixedSize] == 1);
        if (!Dot && dr::FixedSize + IdLength <= Length8) {
          const TField Field = FieldOf(One, SystemUseOf(One), Number, static_cast<uint32_t>(Pos));
          Peek.Parse(Field.Bytes, Field.Place, Child);
          if (!Child.Relocated) return false;
        }
        Pos += Length8;
      }
    }
    return true;
  }

  // Parser holds a pointer to this reader; being declared first, the reader is destroyed after it.
  std::optional<susp::TSourceContinuationReader> Reader;
  std::optional<rr::TParser> Parser;
  rr::TVolume Info;
  // The record parsed last. ApplyFields, Compressed and IsMovedFolder read it instead of taking it
  // as an argument.
  rr::TRecord Record;
  uint64_t VolumeBlocks = 0;
  // Answers of HoldsOnlyRelocated, keyed by the folder's first data block.
  std::unordered_map<uint64_t, bool> MovedFolders;
};

}  // namespace

std::optional<rr::TVolume> ProbeRockRidge(TVolumeBytes& Volume, const TIsoTreeRoot& Root,
                                          TEntrySink& Problems) {
  // The root record only locates the directory; the entries are taken from the "." record that
  // opens its first sector. The result owns its strings, so it may outlive the local reader.
  const std::span<const uint8_t> RootRecord(Root.RootRecord);
  const uint64_t Block =
      uint64_t{GetLE32(RootRecord, dr::ExtentLocation)} + RootRecord[dr::ExtendedAttributeLength];
  std::array<uint8_t, kMaxRecord> Buffer{};
  const auto Self = ReadRecord(Volume, Block, 0, Buffer);
  if (Self.empty()) return std::nullopt;
  susp::TSourceContinuationReader Reader(Volume);
  const TField Field = FieldOf(Self, SystemUseOf(Self), Block, 0);
  return rr::ProbeRoot(Field.Bytes, Field.Place, &Reader, Problems);
}

std::unique_ptr<TRecordExtension> MakeRockRidgeExtension() {
  return std::make_unique<TRockRidgeExtension>();
}

std::unique_ptr<TIsoFileSystem> MakeRockRidgeFileSystem(TVolumeBytes& Volume,
                                                        const TIsoVolumeSet& Set) {
  if (!Set.Primary) return nullptr;
  // This probe is silent because Begin probes the same record again with the sink it is given.
  TQuiet Quiet;
  const auto Found = ProbeRockRidge(Volume, *Set.Primary, Quiet);
  if (!Found || !Found->RockRidge) return nullptr;
  return std::make_unique<TIsoFileSystem>(Volume, *Set.Primary, TNamespace::RockRidge,
                                          MakeRockRidgeExtension());
}

}  // namespace isotree
