/*
 * Follows an ICB to its file entry, gathers the entry's allocation descriptors and turns them into
 * runs of volume bytes to read. ReadFileNode fills a TFileNode, which BuildRuns then maps through
 * the partitions and ReadNodeData copies out, calling BuildRuns itself. Chains on the volume are
 * held by a hop limit and by TLoopGuard. Block bytes are views into the reader's window, so what
 * must outlast further reads is copied or fetched again.
 */
#include "udf/Icb.h"

#include <algorithm>

#include "support/ByteView.h"
#include "udf/Tags.h"

namespace isotree::udf {

namespace {

uint64_t GetLE64(std::span<const uint8_t> Bytes, size_t Offset) {
  return static_cast<uint64_t>(GetLE32(Bytes, Offset)) |
         (static_cast<uint64_t>(GetLE32(Bytes, Offset + 4)) << 32);
}

constexpr uint16_t kStrategyFour = 4;
constexpr uint16_t kStrategyFourThousand = 4096;

// Brent's cycle finding over a chain of block addresses: constant memory, and
// a loop is seen within a few times its length.
class TLoopGuard {
 public:
  explicit TLoopGuard(TLbAddr Start) : Saved(Start) {}
  // False when Next was met before.
  bool Step(TLbAddr Next) {
    // Saved moves up to the latest address after 1, 2, 4 and so on steps, so it ends up inside a
    // loop of whatever length. With A leading to B and B to A, the steps B and A pass, Saved
    // having become B, and the next B is refused.
    if (Power == Length) {
      Saved = Last;
      Power *= 2;
      Length = 0;
    }
    Last = Next;
    ++Length;
    return !(Next == Saved);
  }

 private:
  TLbAddr Saved;
  // Must stay declared after Saved, whose value it starts from.
  TLbAddr Last = Saved;
  uint32_t Power = 1;
  uint32_t Length = 0;
};

// The allocation descriptors in Bytes, appended to Node; where a
// continuation is met, its address.
std::optional<TLbAddr> ParseAllocations(std::span<const uint8_t> Bytes, uint8_t Form,
                                        uint16_t IcbPartition, TFileNode& Node) {
  // Form 0 is a short descriptor, 1 a long and 2 an extended one; ReadFileNode deals with the
  // higher forms before it calls.
  const size_t Size = Form == 0 ? 8 : Form == 1 ? 16 : 20;
  for (size_t Offset = 0; RangeFits(Offset, Size, Bytes.size()); Offset += Size) {
    TAllocation Allocation;
    const uint32_t Field = GetLE32(Bytes, Offset);
    // The top two bits are the type and the low thirty the length: 0x40000800 is 2048 bytes
    // allocated but not recorded.
    Allocation.Type = static_cast<uint8_t>(Field >> 30);
    Allocation.Length = Field & 0x3FFFFFFF;
    if (Form == 0) {
      // A short descriptor has no partition number and takes that of the block it was read from.
      Allocation.Location = {GetLE32(Bytes, Offset + 4), IcbPartition};
    } else {
      const size_t At = Form == 1 ? 4 : 12;
      Allocation.Location = {GetLE32(Bytes, Offset + At), GetLE16(Bytes, Offset + At + 4)};
    }
    // Tested before the length, so a continuation is followed even where its length is zero.
    if (Allocation.Type == etContinuation) return Allocation.Location;
    if (Allocation.Length == 0) break;  // the list ends before its space does
    // Extents add up over the calls for one file, so the bound is for the whole file. Returning no
    // address also ends the caller's walk of continuations.
    if (Node.Extents.size() >= kMaxAllocations) return std::nullopt;
    Node.Extents.push_back(Allocation);
  }
  return std::nullopt;
}

// The address of the file entry that holds: strategy 4096 puts an indirect
// entry after the direct one when the file was recorded again elsewhere.
// FoundBytes are the entry's bytes where no block was read after them, and
// FoundRefills the reader's count of window reads when they were taken.
std::optional<TLbAddr> FindEntry(TBlockReader& Reader, const TPartitions& Partitions, TLbAddr Icb,
                                 uint64_t& FoundVolume, std::span<const uint8_t>& FoundBytes,
                                 uint64_t& FoundRefills, TEntrySink& Problems) {
  std::optional<TLbAddr> Found;
  TLbAddr Current = Icb;
  TLoopGuard Guard(Icb);
  bool AfterDirect = false;  // looking at the block after a strategy 4096 entry
  for (uint32_t Hop = 0; Hop < kMaxIcbHops; ++Hop) {
    auto Volume = Partitions.Map(Current);
    // From here on a failure gives back the last file entry met, if there was one: a broken later
    // link does not lose an earlier good entry.
    if (!Volume) return Found;
    auto Bytes = Reader.Block(*Volume);
    const uint64_t Taken = Reader.WindowReads();
    FoundBytes = {};
    TTag Tag;
    if (!ParseTag(Bytes, Tag, false)) return Found;
    // Only an indirect entry continues an ICB; anything else after its
    // direct entry (the next file's entry, as often as not) ends it.
    if (AfterDirect && Tag.Id != tidIndirectEntry) return Found;
    AfterDirect = false;
    if (Tag.Id == tidIndirectEntry) {
      if (!CheckTag(Bytes, tidIndirectEntry, Current.Block, *Volume, Problems)) return Found;
      const TLongAd Next = ParseLongAd(Bytes, 36);
      // The top two bits are the extent type, not length. An indirect entry of zero length points
      // nowhere and ends the chain.
      if ((Next.Length & 0x3FFFFFFF) == 0) return Found;
      Current = Next.Location;
    } else if (Tag.Id == tidFileEntry || Tag.Id == tidExtendedFileEntry) {
      // What the check finds does not stop the entry from being used.
      CheckParsedTag(Bytes, Tag, Current.Block, *Volume, Problems);
      Found = Current;
      FoundVolume = *Volume;
      const uint16_t Strategy = GetLE16(Bytes, 20);
      if (Strategy != kStrategyFourThousand) {
        if (Strategy != kStrategyFour)
          Report(Problems, TSeverity::Info, "udf.icb.strategy", *Volume, 20,
                 "ICB strategy " + std::to_string(Strategy) + " read as strategy 4");
        FoundBytes = Bytes;
        FoundRefills = Taken;
        return Found;
      }
      // A strategy 4096 entry at block 10 sends the walk to 11. If an indirect entry there names
      // block 50 and a file entry is at 50, that one replaces the first; block 51 is then tried
      // the same way.
      ++Current.Block;  // where the indirect entry would be
      AfterDirect = true;
    } else {
      return Found;
    }
    if (!Guard.Step(Current)) {
      Report(Problems, TSeverity::Warning, "udf.icb.loop", *Volume, 0,
             "ICB entries lead back to one already read; the last file entry is used");
      return Found;
    }
  }
  // Problems are placed by volume sector, as a user looks at the image.
  Report(Problems, TSeverity::Warning, "udf.icb.loop", Partitions.Map(Icb).value_or(0), 0,
         "ICB chain longer than " + std::to_string(kMaxIcbHops) +
             " entries; the last file entry is used");
  return Found;
}

}  // namespace

bool ReadFileNode(TBlockReader& Reader, const TPartitions& Partitions, TLbAddr Icb, TFileNode& Node,
                  TEntrySink& Problems, bool AllTimes) {
  // Node may have held another file before. After a false return the fields not reset here can
  // still be that file's.
  Node.Extents.clear();
  Node.Data.clear();
  Node.Embedded = false;
  Node.Times = TTimes{};
  // The entry's tag was read and checked where it was found.
  uint64_t Volume = 0;
  std::span<const uint8_t> Bytes;
  uint64_t Refills = 0;
  auto Entry = FindEntry(Reader, Partitions, Icb, Volume, Bytes, Refills, Problems);
  if (!Entry) return false;
  // Taken again where anything (a sink told of a problem, say) may have
  // read through the window since.
  if (Bytes.empty() || Refills != Reader.WindowReads()) Bytes = Reader.Block(Volume);
  // The fixed part of an extended file entry, the longer of the two kinds, so the fixed offsets
  // below fit either kind.
  if (Bytes.size() < 216) return false;
  const bool Extended = GetLE16(Bytes, 0) == tidExtendedFileEntry;
  Node.Location = *Entry;
  Node.VolumeBlock = Volume;
  // The ICB tag starts at byte 16 of the entry, with the file type at 11 and the flags at 18
  // within it.
  Node.FileType = Bytes[27];
  Node.IcbFlags = GetLE16(Bytes, 34);
  Node.Uid = GetLE32(Bytes, 36);
  Node.Gid = GetLE32(Bytes, 40);
  Node.Permissions = GetLE32(Bytes, 44);
  Node.Links = GetLE16(Bytes, 48);
  Node.Size = GetLE64(Bytes, 56);
  size_t Base;
  // The extended form has eight more bytes before its times, which moves access from 72 to 80 and
  // modification from 84 to 92. It also has a creation time, which the plain form lacks.
  if (Extended) {
    Node.Times.Modify = ParseTimestamp(Bytes, 92);
    if (AllTimes) {
      Node.Times.Access = ParseTimestamp(Bytes, 80);
      Node.Times.Create = ParseTimestamp(Bytes, 104);
      Node.Times.Change = ParseTimestamp(Bytes, 116);
    }
    Base = 216;
  } else {
    Node.Times.Modify = ParseTimestamp(Bytes, 84);
    if (AllTimes) {
      Node.Times.Access = ParseTimestamp(Bytes, 72);
      Node.Times.Change = ParseTimestamp(Bytes, 96);
    }
    Base = 176;
  }
  // The two lengths end the fixed part: at 208 and 212 in an extended entry, at 168 and 172 in a
  // plain one.
  const uint32_t AttributesLength = GetLE32(Bytes, Base - 8);
  const uint32_t AllocationsLength = GetLE32(Bytes, Base - 4);
  // Added in 64 bits, so that a huge attributes length cannot wrap round to a small offset.
  if (!RangeFits(Base + uint64_t{AttributesLength}, AllocationsLength, Bytes.size())) {
    Report(Problems, TSeverity::Warning, "udf.fe.length", Volume, static_cast<uint32_t>(Base - 8),
           "extended attributes and allocation descriptors (" + std::to_string(AttributesLength) +
               " + " + std::to_string(AllocationsLength) + " bytes) overrun the file entry");
    return false;
  }
  auto Allocations = Bytes.subspan(Base + AttributesLength, AllocationsLength);
  const uint8_t Form = Node.IcbFlags & 7;
  if (Form == 3) {
    Node.Embedded = true;
    // Copied because Bytes may not outlast the next read through the window.
    Node.Data.assign(Allocations.begin(), Allocations.end());
    return true;
  }
  if (Form > 3) {
    Report(Problems, TSeverity::Warning, "udf.fe.adtype", Volume, 34,
           "allocation descriptor type " + std::to_string(Form) + " is not defined");
    // The entry's other fields are still good, so the node is kept, without extents.
    return true;
  }
  // The partition is that of the entry found, which an indirect entry may have put elsewhere than
  // Icb.
  auto Next = ParseAllocations(Allocations, Form, Entry->Partition, Node);
  // Starting from the entry's own address lets a continuation back to the entry count as a loop
  // too.
  TLoopGuard Guard(Entry.value());
  for (uint32_t Hop = 0; Next; ++Hop) {
    if (Hop >= kMaxContinuations || !Guard.Step(*Next)) {
      Report(Problems, TSeverity::Warning, "udf.ad.loop", Volume, 0,
             "allocation extent chain loops or is longer than " +
                 std::to_string(kMaxContinuations) + " extents; the rest is passed over");
      break;
    }
    auto Where = Partitions.Map(*Next);
    auto Extent = Where ? Reader.Block(*Where) : std::span<const uint8_t>{};
    if (!Where || !CheckTag(Extent, tidAllocationExtent, Next->Block, *Where, Problems)) {
      Report(Problems, TSeverity::Warning, "udf.ad.continuation", Where.value_or(0), 0,
             "allocation extent continuation is no allocation extent descriptor");
      // Extents gathered so far stay in Node, and the file is read as far as they go.
      break;
    }
    const uint32_t Length = GetLE32(Extent, 20);
    // The descriptors follow a 24 byte header, and their recorded length is cut to what the block
    // holds.
    auto Descriptors = Extent.subspan(24, std::min<size_t>(Length, Extent.size() - 24));
    const uint16_t Partition = Next->Partition;
    Next = ParseAllocations(Descriptors, Form, Partition, Node);
  }
  if (Node.Extents.size() >= kMaxAllocations)
    Report(Problems, TSeverity::Warning, "udf.ad.bound", Volume, 0,
           "more than " + std::to_string(kMaxAllocations) +
               " allocation descriptors; the rest is passed over");
  return true;
}

bool BuildRuns(TBlockReader& Reader, const TPartitions& Partitions, const TFileNode& Node,
               std::vector<TRun>& Runs, uint64_t& Covered, TEntrySink& Problems) {
  Runs.clear();
  Covered = 0;
  if (Node.Embedded) {
    // Embedded data needs no runs; a Size greater than the bytes held gives false.
    Covered = std::min<uint64_t>(Node.Size, Node.Data.size());
    return Covered == Node.Size;
  }
  const uint32_t BlockSize = Reader.BlockSize();
  const uint64_t Total = Reader.VolumeBytes();
  uint64_t Offset = 0;
  bool Whole = true;
  for (const TAllocation& Allocation : Node.Extents) {
    if (Offset >= Node.Size || !Whole) break;
    // The last extent may be longer than the file: with a Size of 5000, a 4096 byte extent is
    // followed by 904 bytes of the next one.
    const uint64_t Length = std::min<uint64_t>(Allocation.Length, Node.Size - Offset);
    if (Allocation.Type != etRecorded) {
      // Neighbouring extents of zeros become one run, whichever of the two unrecorded types they
      // have.
      if (!Runs.empty() && Runs.back().VolumeOffset < 0)
        Runs.back().Length += Length;
      else
        Runs.push_back({Offset, Length, -1});
      Offset += Length;
      continue;
    }
    uint64_t Done = 0;
    uint32_t Block = Allocation.Location.Block;
    while (Done < Length) {
      // Rounded up, so 5000 bytes in blocks of 2048 ask for 3.
      const uint32_t Count = static_cast<uint32_t>((Length - Done + BlockSize - 1) / BlockSize);
      uint32_t Run = 0;
      // Map may grant fewer blocks than asked, at a spared packet for example; the loop then asks
      // again from the first block not granted.
      auto Volume = Partitions.Map({Block, Allocation.Location.Partition}, Count, Run);
      if (!Volume || Run == 0) {
        Report(Problems, TSeverity::Warning, "udf.data.unmapped", Node.VolumeBlock, 0,
               "data block " + std::to_string(Block) + " of partition map " +
                   std::to_string(Allocation.Location.Partition) + " maps nowhere");
        Whole = false;
        break;
      }
      uint64_t Bytes = std::min<uint64_t>(uint64_t{Run} * BlockSize, Length - Done);
      const uint64_t At = *Volume * BlockSize;
      if (!RangeFits(At, Bytes, Total)) {
        // The part before the volume's end is kept, then both loops stop.
        Bytes = At < Total ? Total - At : 0;
        Whole = false;
        Report(Problems, TSeverity::Warning, "udf.data.truncated", Node.VolumeBlock, 0,
               "data runs past the end of the volume at block " + std::to_string(*Volume));
      }
      if (Bytes == 0) break;
      // For the first piece an empty run is put in at this very place, so that the test below
      // extends it like one already there.
      TRun& Last =
          Runs.empty() ? Runs.emplace_back(TRun{Offset, 0, static_cast<int64_t>(At)}) : Runs.back();
      // Pieces join where they touch both in the file and on the volume: 4096 bytes at volume byte
      // 40960 take in a next piece at 45056.
      if (Last.VolumeOffset >= 0 && Last.Offset + Last.Length == Offset &&
          static_cast<uint64_t>(Last.VolumeOffset) + Last.Length == At)
        Last.Length += Bytes;
      else
        Runs.push_back({Offset, Bytes, static_cast<int64_t>(At)});
      Done += Bytes;
      Offset += Bytes;
      Block += Run;
      if (!Whole) break;
    }
  }
  Covered = Offset;
  return Whole && Covered == Node.Size;
}

bool ReadNodeData(TBlockReader& Reader, const TPartitions& Partitions, const TFileNode& Node,
                  uint64_t Limit, std::vector<uint8_t>& Bytes, TEntrySink& Problems,
                  bool RecordedOnly) {
  if (Node.Embedded) {
    const size_t Count =
        static_cast<size_t>(std::min<uint64_t>({Limit, Node.Size, Node.Data.size()}));
    Bytes.assign(Node.Data.begin(), Node.Data.begin() + static_cast<ptrdiff_t>(Count));
    return false;
  }
  std::vector<TRun> Runs;
  uint64_t Covered = 0;
  // The result is not needed: after a failure the runs still cover the file from its start up to
  // Covered without a gap.
  BuildRuns(Reader, Partitions, Node, Runs, Covered, Problems);
  bool Cut = false;
  if (RecordedOnly) {
    for (const TRun& Run : Runs) {
      if (Run.VolumeOffset >= 0) continue;
      // With 4096 recorded bytes before the first run of zeros, Covered becomes 4096 and Cut true.
      // Limit plays no part, so Cut can be true even where Limit ends the data sooner.
      Cut = Run.Offset < Covered;
      Covered = std::min(Covered, Run.Offset);
      break;
    }
  }
  // Not cleared first: the runs cover every byte kept, so a buffer used
  // again is only overwritten, not zeroed and then overwritten.
  Bytes.resize(static_cast<size_t>(std::min(Covered, Limit)));
  for (const TRun& Run : Runs) {
    if (Run.Offset >= Bytes.size()) break;
    const size_t Length =
        static_cast<size_t>(std::min<uint64_t>(Run.Length, Bytes.size() - Run.Offset));
    auto Target = std::span<uint8_t>(Bytes).subspan(static_cast<size_t>(Run.Offset), Length);
    const size_t Got =
        Run.VolumeOffset < 0 ? 0 : Reader.ReadAt(static_cast<uint64_t>(Run.VolumeOffset), Target);
    // A short read or a run of zeros is filled here; without this, a buffer used again would show
    // its old bytes.
    std::fill(Target.begin() + static_cast<ptrdiff_t>(Got), Target.end(), uint8_t{0});
  }
  return Cut;
}

}  // namespace isotree::udf
