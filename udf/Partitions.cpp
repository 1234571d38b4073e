/*
 * Builds a translator for each partition map it can and turns partition addresses into volume
 * blocks through them. Build makes the plain and sparable maps first, because the virtual
 * allocation table and the metadata file are themselves files, read with ReadFileNode through this
 * same half-filled object. Each translator gives the volume block for Block and, in Run, how many
 * blocks from there on lie together, at most Count. A map that could not be built stays null, and
 * its addresses map nowhere.
 */
#include "udf/Partitions.h"

#include <algorithm>
#include <cstring>

#include "support/ByteView.h"
#include "udf/Icb.h"
#include "udf/Tags.h"

namespace isotree::udf {

namespace {

constexpr uint32_t kUnusedVirtualBlock = 0xFFFFFFFF;
constexpr uint32_t kFreeSparingEntry = 0xFFFFFFF0;  // and above: free or defective
constexpr uint16_t kDefaultPacketLength = 32;
constexpr size_t kVatTrailerBytes = 36;  // the 1.50 form: identifier and previous VAT
// A table file of type ftVat that is shorter than this is passed over.
constexpr size_t kVatHeaderMinimum = 152;
constexpr uint64_t kZeroScanBytes = uint64_t{1} << 20;

// A fixed shift, with runs cut at the partition's end: with Start 257 and Length 1000, 32 blocks
// asked for at 990 give volume block 1247 and a Run of 10.
class TPhysical final : public TPartition {
 public:
  TPhysical(uint32_t Start, uint32_t Length) : Start(Start), Length(Length) {}
  std::optional<uint64_t> Map(uint32_t Block, uint32_t Count, uint32_t& Run) const override {
    if (Block >= Length) return std::nullopt;
    Run = std::min(Count, Length - Block);
    return uint64_t{Start} + Block;
  }

 private:
  uint32_t Start;
  uint32_t Length;
};

// A plain partition in which some whole packets have been moved elsewhere. Table must be sorted,
// for the binary search, and Packet must not be zero, as blocks are divided by it.
class TSparable final : public TPartition {
 public:
  TSparable(uint32_t Start, uint32_t Length, uint16_t Packet,
            std::vector<std::pair<uint32_t, uint32_t>> Table)
      : Start(Start), Length(Length), Packet(Packet), Table(std::move(Table)) {}
  std::optional<uint64_t> Map(uint32_t Block, uint32_t Count, uint32_t& Run) const override {
    if (Block >= Length) return std::nullopt;
    const uint32_t PacketStart = Block - Block % Packet;
    // Paired with zero, the key sorts no later than an entry for the same packet, so the search
    // lands on that entry or on the next spared packet.
    auto At =
        std::lower_bound(Table.begin(), Table.end(), std::make_pair(PacketStart, uint32_t{0}));
    if (At != Table.end() && At->first == PacketStart) {
      // With packets of 32 and the one at 64 moved to volume block 5000, block 70 gives 5006 and a
      // Run of at most 26, the rest of its packet.
      Run = std::min(Count, PacketStart + Packet - Block);
      return uint64_t{At->second} + (Block - PacketStart);
    }
    // Plain up to the next spared packet.
    uint32_t Limit = Length - Block;
    // With the same table, block 40 is not spared and its Run stops after 24 blocks, where the
    // packet at 64 begins.
    if (At != Table.end()) Limit = std::min(Limit, At->first - Block);
    Run = std::min(Count, Limit);
    return uint64_t{Start} + Block;
  }

 private:
  uint32_t Start;
  uint32_t Length;
  uint32_t Packet;
  std::vector<std::pair<uint32_t, uint32_t>> Table;  // packet's first block, volume block
};

// Looks each block up in a table of blocks of the partition under it. Under is held by reference
// and must outlive this object; both belong to the same TPartitions, which drops them together.
class TVirtual final : public TPartition {
 public:
  TVirtual(const TPartition& Under, std::vector<uint32_t> Table)
      : Under(Under), Table(std::move(Table)) {}
  std::optional<uint64_t> Map(uint32_t Block, uint32_t, uint32_t& Run) const override {
    if (Block >= Table.size() || Table[Block] == kUnusedVirtualBlock) return std::nullopt;
    uint32_t One = 0;
    // One block at a time, since blocks next to each other here may lie anywhere in the partition
    // under.
    Run = 1;
    return Under.Map(Table[Block], 1, One);
  }

 private:
  const TPartition& Under;
  std::vector<uint32_t> Table;
};

// Blocks of a partition that are the bytes of a file: the metadata file.
class TFileBacked final : public TPartition {
 public:
  TFileBacked(uint32_t BlockSize, std::vector<TRun> Runs)
      : BlockSize(BlockSize), Runs(std::move(Runs)) {}
  std::optional<uint64_t> Map(uint32_t Block, uint32_t Count, uint32_t& Run) const override {
    const uint64_t Offset = uint64_t{Block} * BlockSize;
    // Finds the first run that starts after Offset, so the one before it is the candidate. The
    // runs must be in file order, as BuildRuns leaves them.
    auto At = std::upper_bound(Runs.begin(), Runs.end(), Offset,
                               [](uint64_t o, const TRun& r) { return o < r.Offset; });
    if (At == Runs.begin()) return std::nullopt;
    --At;
    // Past the candidate's end, or in a run of zeros, there is no volume block to give.
    if (Offset - At->Offset >= At->Length || At->VolumeOffset < 0) return std::nullopt;
    // Whole blocks alone are mapped: a run of 5000 bytes with blocks of 2048 gives blocks 0 and 1,
    // while block 2, with 904 bytes left, maps nowhere.
    const uint64_t Left = (At->Length - (Offset - At->Offset)) / BlockSize;
    if (Left == 0) return std::nullopt;
    Run = static_cast<uint32_t>(std::min<uint64_t>(Count, Left));
    return (static_cast<uint64_t>(At->VolumeOffset) + (Offset - At->Offset)) / BlockSize;
  }

 private:
  uint32_t BlockSize;
  std::vector<TRun> Runs;
};

// Tries the copies in the order the map lists them and takes the first with a readable tag and the
// right identifier, even if it has no entries in use. An empty result means that nothing is
// spared.
std::vector<std::pair<uint32_t, uint32_t>> ReadSparingTable(TBlockReader& Reader,
                                                            const TPartitionMap& Map,
                                                            uint16_t Packet, TEntrySink& Problems) {
  std::vector<std::pair<uint32_t, uint32_t>> Table;
  std::vector<uint8_t> Bytes;
  for (uint32_t Location : Map.SparingTables) {
    // The recorded size is capped, so a bad map cannot ask for a huge buffer: a 56 byte header and
    // eight bytes an entry.
    const uint64_t Size = std::min<uint64_t>(Map.SparingTableSize, 56 + 8ull * kMaxSparingEntries);
    if (!RangeFits(uint64_t{Location} * Reader.BlockSize(), Size, Reader.VolumeBytes()) ||
        Size < 56)
      continue;
    Bytes.resize(static_cast<size_t>(Size));
    Reader.ReadAt(uint64_t{Location} * Reader.BlockSize(), Bytes);
    TTag Tag;
    if (!ParseTag(Bytes, Tag) || RegidName(Bytes, 16) != "*UDF Sparing Table") {
      Report(Problems, TSeverity::Warning, "udf.sparing.table", Location, 0,
             "no sparing table here; the next copy is tried");
      continue;
    }
    CheckTag(Bytes, Tag.Id, Location, Location, Problems);
    const uint16_t Entries = GetLE16(Bytes, 48);
    bool Misfit = false;
    // Ends at the recorded count or at the bytes read, whichever comes first.
    for (uint32_t i = 0; i < Entries && RangeFits(56 + 8ull * i, 8, Bytes.size()); ++i) {
      const uint32_t Original = GetLE32(Bytes, 56 + 8 * i);
      // Free and defective entries stand for no packet of the partition.
      if (Original >= kFreeSparingEntry) continue;
      // Whole packets are spared; an entry for a block within one spares
      // nothing, and its packet stays where it is.
      if (Original % Packet != 0) {
        if (!Misfit)
          Report(Problems, TSeverity::Warning, "udf.sparing.entry", Location,
                 static_cast<uint32_t>(56 + 8 * i),
                 "sparing table entry for block " + std::to_string(Original) +
                     " does not start a packet of " + std::to_string(Packet) +
                     " blocks; it is passed over and the block read unspared");
        Misfit = true;
        continue;
      }
      // The second number is already a volume block; TSparable does not add Start to it.
      Table.emplace_back(Original, GetLE32(Bytes, 60 + 8 * i));
    }
    // TSparable's binary search depends on this order.
    std::sort(Table.begin(), Table.end());
    return Table;
  }
  if (!Map.SparingTables.empty())
    Report(Problems, TSeverity::Warning, "udf.sparing.none", 0, 0,
           "no copy of the sparing table can be read; the partition is read unspared");
  return Table;
}

// Where a plain partition of Number lies, as a map index.
std::optional<uint16_t> PlainIndex(const TVolumeSet& Set, const std::vector<TMapKind>& Kinds,
                                   uint16_t Number) {
  // Build sets a kind once its map exists, so an index returned here has a map behind it; FindVat
  // relies on that when it dereferences Maps[Under].
  for (size_t i = 0; i < Set.Maps.size(); ++i)
    if (Set.Maps[i].Number == Number &&
        (Kinds[i] == TMapKind::Physical || Kinds[i] == TMapKind::Sparable))
      return static_cast<uint16_t>(i);
  return std::nullopt;
}

// The last block from First to Last holding a byte other than zero, or Last
// when there is none. Read backwards a chunk at a time: the zeros may be most
// of a large image.
uint64_t LastNonZeroBlock(TBlockReader& Reader, uint64_t First, uint64_t Last) {
  const uint32_t BlockSize = Reader.BlockSize();
  // At least one block, even where a block is larger than the chunk.
  const uint64_t ChunkBlocks = std::max<uint64_t>(kZeroScanBytes / BlockSize, 1);
  std::vector<uint8_t> Chunk;
  uint64_t End = Last + 1;  // blocks before End are still to look at
  while (End > First) {
    const uint64_t Count = std::min(ChunkBlocks, End - First);
    const uint64_t Start = End - Count;
    Chunk.resize(static_cast<size_t>(Count * BlockSize));
    const size_t Got = Reader.ReadAt(Start * BlockSize, Chunk);
    // The search starts at the last byte really read, so what a short read left in the buffer is
    // not looked at. A hit at byte 5000 of a chunk that starts at block 100, with blocks of 2048,
    // gives block 102.
    const auto NonZero =
        std::find_if(std::make_reverse_iterator(Chunk.begin() + static_cast<ptrdiff_t>(Got)),
                     Chunk.rend(), [](uint8_t b) { return b != 0; });
    if (NonZero != Chunk.rend())
      return Start + static_cast<uint64_t>(Chunk.rend() - NonZero - 1) / BlockSize;
    End = Start;
  }
  return Last;
}

}  // namespace

std::optional<uint64_t> TPartitions::Map(TLbAddr Address, uint32_t Count, uint32_t& Run) const {
  // Run is cleared first because the translators leave it alone when they refuse a block.
  Run = 0;
  if (Address.Partition >= Maps.size() || !Maps[Address.Partition] || Count == 0)
    return std::nullopt;
  return Maps[Address.Partition]->Map(Address.Block, Count, Run);
}

bool TPartitions::FindVat(TBlockReader& Reader, const TPartitionDescriptor& Partition,
                          uint16_t Under, uint64_t Last, size_t Index, TEntrySink& Problems) {
  TFileNode Node;
  std::vector<uint8_t> Bytes;
  // The test against Last keeps the unsigned subtraction from wrapping on a volume shorter than
  // the search.
  for (uint64_t Back = 0; Back < kVatSearchBlocks && Back <= Last; ++Back) {
    const uint64_t Block = Last - Back;
    if (Block < Partition.Start) break;
    auto Candidate = Reader.Block(Block);
    TTag Tag;
    // Most blocks met here are no file entries, so a cheap look at the tag comes before the full
    // read.
    if (!ParseTag(Candidate, Tag, false) || !Tag.ChecksumOk ||
        (Tag.Id != tidFileEntry && Tag.Id != tidExtendedFileEntry))
      continue;
    const uint8_t Type = Candidate[27];
    // The later form of the table has a file type of its own. The 1.50 form is recorded as
    // unspecified, and its trailer has to prove what it is.
    if (Type != ftVat && Type != ftUnspecified) continue;
    const TLbAddr Address{static_cast<uint32_t>(Block - Partition.Start), Under};
    if (!ReadFileNode(Reader, *this, Address, Node, Problems)) continue;
    // The limit keeps a false Size from asking for more memory than the volume could fill.
    ReadNodeData(Reader, *this, Node, std::min(kMaxVatBytes, Reader.VolumeBytes()), Bytes,
                 Problems);
    std::span<const uint8_t> Entries;
    if (Type == ftVat) {
      if (Bytes.size() < kVatHeaderMinimum) continue;
      // The header begins with its own length, and the entries follow it.
      const uint16_t Header = GetLE16(Bytes, 0);
      if (Header > Bytes.size()) continue;
      Entries = std::span<const uint8_t>(Bytes).subspan(Header);
    } else {
      if (Bytes.size() < kVatTrailerBytes ||
          RegidName(Bytes, Bytes.size() - kVatTrailerBytes) != "*UDF Virtual Alloc Tbl")
        continue;
      Entries = std::span<const uint8_t>(Bytes).first(Bytes.size() - kVatTrailerBytes);
    }
    // Four bytes an entry; a remainder is dropped, so 10 bytes make 2 entries.
    std::vector<uint32_t> Table(Entries.size() / 4);
    for (size_t e = 0; e < Table.size(); ++e)
      Table[e] = GetLE32(Entries, 4 * e);
    Maps[Index] = std::make_unique<TVirtual>(*Maps[Under], std::move(Table));
    Kinds[Index] = TMapKind::Virtual;
    return true;
  }
  return false;
}

void TPartitions::Build(TBlockReader& Reader, const TVolumeSet& Set, TEntrySink& Problems) {
  Maps.clear();
  Maps.resize(Set.Maps.size());
  // A kind stays Unknown until its map is built, which keeps PlainIndex from choosing a map that
  // failed.
  Kinds.assign(Set.Maps.size(), TMapKind::Unknown);
  auto Descriptor = [&](uint16_t Number) -> const TPartitionDescriptor* {
    for (const auto& Partition : Set.Partitions)
      if (Partition.Number == Number) return &Partition;
    return nullptr;
  };
  // Plain and sparable maps first: the others are read through them.
  for (size_t i = 0; i < Set.Maps.size(); ++i) {
    const TPartitionMap& Map = Set.Maps[i];
    if (Map.Kind != TMapKind::Physical && Map.Kind != TMapKind::Sparable) continue;
    const TPartitionDescriptor* Partition = Descriptor(Map.Number);
    if (!Partition) {
      Report(Problems, TSeverity::Error, "udf.partition.missing", 0, 0,
             "partition map " + std::to_string(i) + " names partition " +
                 std::to_string(Map.Number) + ", which no descriptor describes");
      // One map without a descriptor does not stop the others.
      continue;
    }
    if (Map.Kind == TMapKind::Physical) {
      Maps[i] = std::make_unique<TPhysical>(Partition->Start, Partition->Length);
    } else {
      // A recorded length of zero would be divided by, both in reading the table and in mapping,
      // so 32 blocks stand in for it.
      const uint16_t Packet = Map.PacketLength ? Map.PacketLength : kDefaultPacketLength;
      Maps[i] = std::make_unique<TSparable>(Partition->Start, Partition->Length, Packet,
                                            ReadSparingTable(Reader, Map, Packet, Problems));
    }
    Kinds[i] = Map.Kind;
  }
  TFileNode Node;
  // In this second pass the order of the maps no longer matters, as the plain ones they may lie on
  // are done.
  for (size_t i = 0; i < Set.Maps.size(); ++i) {
    const TPartitionMap& Map = Set.Maps[i];
    auto Under = PlainIndex(Set, Kinds, Map.Number);
    if (Map.Kind == TMapKind::Virtual) {
      const TPartitionDescriptor* Partition = Descriptor(Map.Number);
      if (!Under || !Partition) {
        Report(Problems, TSeverity::Error, "udf.vat.partition", 0, 0,
               "virtual partition map " + std::to_string(i) + " has no plain partition under it");
        continue;
      }
      // The table is the last file written: search back from the end.
      const uint64_t Last = Reader.Blocks() ? Reader.Blocks() - 1 : 0;
      bool Found = FindVat(Reader, *Partition, *Under, Last, i, Problems);
      if (!Found) {
        // An image of a disc left open may run on past its last written
        // block with zeros (a file formatted in place, a padded copy).
        const uint64_t Written = LastNonZeroBlock(Reader, Partition->Start, Last);
        // Where Written equals Last there are no zeros to step over and the same search would fail
        // again. The same holds where the partition starts beyond Last, as LastNonZeroBlock then
        // gives back Last.
        if (Written < Last && FindVat(Reader, *Partition, *Under, Written, i, Problems)) {
          Found = true;
          Report(Problems, TSeverity::Info, "udf.vat.padded", Written, 0,
                 "virtual allocation table found before " + std::to_string(Last - Written) +
                     " blocks of zeros at the end of the image");
        }
      }
      if (!Found)
        Report(Problems, TSeverity::Error, "udf.vat.missing", Last, 0,
               "no virtual allocation table in the last " + std::to_string(kVatSearchBlocks) +
                   " blocks");
    } else if (Map.Kind == TMapKind::Metadata) {
      if (!Under) {
        Report(Problems, TSeverity::Error, "udf.metadata.partition", 0, 0,
               "metadata partition map " + std::to_string(i) + " has no partition under it");
        continue;
      }
      bool Built = false;
      // The mirror is read when the metadata file fails; the first usable one ends the loop.
      for (uint32_t Location : {Map.MetadataFile, Map.MirrorFile}) {
        // An embedded file is refused because it yields no runs to map blocks through.
        if (!ReadFileNode(Reader, *this, {Location, *Under}, Node, Problems) ||
            (Node.FileType != ftMetadata && Node.FileType != ftMetadataMirror) || Node.Embedded) {
          Report(Problems, TSeverity::Warning, "udf.metadata.file", Location, 0,
                 Location == Map.MetadataFile
                     ? "the metadata file cannot be read; reading its mirror"
                     : "the metadata mirror file cannot be read either");
          continue;
        }
        std::vector<TRun> Runs;
        uint64_t Covered = 0;
        // A file with a part missing is still used: blocks beyond its runs map nowhere.
        BuildRuns(Reader, *this, Node, Runs, Covered, Problems);
        // The runs are in volume bytes already, so this map, unlike a virtual one, needs no
        // reference to the partition under it.
        Maps[i] = std::make_unique<TFileBacked>(Reader.BlockSize(), std::move(Runs));
        Kinds[i] = TMapKind::Metadata;
        Built = true;
        break;
      }
      (void)Built;
    }
  }
}

}  // namespace isotree::udf
