/*
 * Turns an anchor's volume descriptor sequence into a TVolumeSet: the partitions, the maps of the
 * logical volume and the place of its file set. ReadVolumeSet tries the main extent, then the
 * reserve. For either, ReadSequence walks the blocks, follows pointers to further extents and
 * hands the logical volume descriptor to ParsePartitionMaps. The small parsers decode fields at a
 * given offset and keep no state, while findings that do not stop the read go to the Problems
 * sink.
 */
#include "udf/Descriptors.h"

#include <algorithm>
#include <cstring>

#include "support/ByteView.h"
#include "udf/OstaUnicode.h"
#include "udf/Tags.h"

namespace isotree::udf {

// Reads ten bytes from Offset. Length is stored raw, so a user must mask off the top two bits for
// the byte count: 0x40000800 is type 1 with 2048 bytes.
TLongAd ParseLongAd(std::span<const uint8_t> Bytes, size_t Offset) {
  TLongAd Ad;
  Ad.Length = GetLE32(Bytes, Offset);
  Ad.Location.Block = GetLE32(Bytes, Offset + 4);
  Ad.Location.Partition = GetLE16(Bytes, Offset + 8);
  return Ad;
}

TTimestamp ParseTimestamp(std::span<const uint8_t> Bytes, size_t Offset) {
  // One range check for the twelve bytes: three stamps per file.
  const auto Field = SubSpan(Bytes, Offset, 12);
  TTimestamp Time;
  const uint16_t TypeAndZone = static_cast<uint16_t>(Field[0] | (Field[1] << 8));
  int16_t Zone = static_cast<int16_t>(TypeAndZone & 0x0FFF);
  // Extends the sign of the 12-bit zone: 0x0FC4 is 4036, less 4096 gives -60, one hour behind UTC.
  if (Zone & 0x0800) Zone = static_cast<int16_t>(Zone - 0x1000);
  // -2047 says no zone was recorded; the fields are then local time.
  const bool Local = (TypeAndZone >> 12) == 1;
  Time.OffsetMinutes = (Local && Zone >= -1440 && Zone <= 1440) ? Zone : int16_t{0};
  Time.Year = static_cast<int16_t>(Field[2] | (Field[3] << 8));
  Time.Month = Field[4];
  Time.Day = Field[5];
  Time.Hour = Field[6];
  Time.Minute = Field[7];
  Time.Second = Field[8];
  // The three bytes count hundredths of a second, hundreds of microseconds and microseconds: 12,
  // 34, 56 give 123456, hence 123456000 ns. Even three bytes of 255 stay within 32 bits after the
  // multiplication.
  const uint32_t Micro = Field[9] * 10000u + Field[10] * 100u + Field[11];
  Time.Nanosecond = Micro * 1000u;
  return Time;
}

std::string RegidName(std::span<const uint8_t> Bytes, size_t Offset) {
  // Skips the flags byte in front of the identifier. With no NUL among the 23 bytes, all of them
  // are kept.
  auto Id = SubSpan(Bytes, Offset + 1, 23);
  std::string Name(Id.begin(), Id.end());
  Name.erase(std::find(Name.begin(), Name.end(), '\0'), Name.end());
  return Name;
}

namespace {

// Needs an Lvd of at least 440 bytes, or the subtraction for End would wrap; ReadSequence passes
// on no block under 512.
void ParsePartitionMaps(std::span<const uint8_t> Lvd, TVolumeSet& Set, uint64_t Block,
                        TEntrySink& Problems) {
  const uint32_t TableLength = GetLE32(Lvd, 264);
  const uint32_t Count = GetLE32(Lvd, 268);
  Set.Maps.clear();
  size_t Offset = 440;
  const size_t End = 440 + std::min<size_t>(TableLength, Lvd.size() - 440);
  for (uint32_t i = 0; i < Count && i < kMaxPartitionMaps; ++i) {
    if (!RangeFits(Offset, 2, End)) break;
    const uint8_t Type = Lvd[Offset];
    const uint8_t Length = Lvd[Offset + 1];
    // Six bytes cover the partition number of a type 1 map, read at 4. The minimum also rules out
    // a zero length, which would leave Offset where it is.
    if (Length < 6 || !RangeFits(Offset, Length, End)) {
      Report(Problems, TSeverity::Error, "udf.lvd.map", Block, static_cast<uint32_t>(Offset),
             "partition map " + std::to_string(i) + " does not fit in the table");
      break;
    }
    auto Map = Lvd.subspan(Offset, Length);
    TPartitionMap Entry;
    if (Type == 1) {
      Entry.Kind = TMapKind::Physical;
      Entry.Number = GetLE16(Map, 4);
    } else if (Type == 2 && Length >= 40) {
      Entry.Identifier = RegidName(Map, 4);
      Entry.Number = GetLE16(Map, 38);
      if (Entry.Identifier == "*UDF Virtual Partition") {
        Entry.Kind = TMapKind::Virtual;
      } else if (Entry.Identifier == "*UDF Sparable Partition" && Length >= 48) {
        Entry.Kind = TMapKind::Sparable;
        Entry.PacketLength = GetLE16(Map, 40);
        const uint8_t Tables = Map[42];
        Entry.SparingTableSize = GetLE32(Map, 44);
        // Stops at the recorded count, the fixed limit or the end of the map, whichever comes
        // first: a map of 56 bytes that claims three tables yields the two at 48 and 52.
        for (uint32_t t = 0;
             t < Tables && t < kMaxSparingTables && RangeFits(48 + 4 * t, 4, Length); ++t)
          Entry.SparingTables.push_back(GetLE32(Map, 48 + 4 * t));
      } else if (Entry.Identifier == "*UDF Metadata Partition" && Length >= 52) {
        Entry.Kind = TMapKind::Metadata;
        Entry.MetadataFile = GetLE32(Map, 40);
        Entry.MirrorFile = GetLE32(Map, 44);
      }
    }
    if (Entry.Kind == TMapKind::Unknown)
      Report(Problems, TSeverity::Warning, "udf.lvd.map", Block, static_cast<uint32_t>(Offset),
             "partition map " + std::to_string(i) + " of a kind not known (type " +
                 std::to_string(Type) + " " + Entry.Identifier + ")");
    // Unknown maps are kept too, since TLbAddr::Partition is an index into this list and dropping
    // one would shift those after it.
    Set.Maps.push_back(std::move(Entry));
    Offset += Length;
  }
}

// Starts from an empty Set, so nothing of a failed earlier sequence is mixed in. Read runs on
// across extents, which together with the hop limit ends a chain of pointers that loops.
bool ReadSequence(TBlockReader& Reader, TExtentAd Extent, TVolumeSet& Set, TEntrySink& Problems) {
  Set = TVolumeSet{};
  bool HaveLvd = false;
  uint32_t LvdSequence = 0;
  uint32_t Read = 0;
  for (uint32_t Hop = 0; Hop <= kMaxSequencePointers; ++Hop) {
    const uint64_t Blocks = Extent.Length / Reader.BlockSize();
    uint32_t Next = 0;
    bool Terminated = false;
    for (uint64_t i = 0; i < Blocks && !Terminated; ++i) {
      if (++Read > kMaxSequenceDescriptors) {
        Report(Problems, TSeverity::Warning, "udf.vds.bound", Extent.Location + i, 0,
               "volume descriptor sequence longer than " + std::to_string(kMaxSequenceDescriptors) +
                   " descriptors; the rest is passed over");
        Terminated = true;
        break;
      }
      const uint64_t Block = Extent.Location + i;
      auto Bytes = Reader.Block(Block);
      TTag Tag;
      // Block returns an empty span past the end of the volume, so the size test covers that as
      // well. From here on the fixed offsets below 512 can be read.
      if (Bytes.size() < 512 || !ParseTag(Bytes, Tag, false) || Tag.Id == tidTerminating ||
          (Tag.Id == 0 && !Tag.ChecksumOk))
        break;
      if (!CheckTag(Bytes, Tag.Id, static_cast<uint32_t>(Block), Block, Problems)) break;
      switch (Tag.Id) {
        case tidPrimaryVolume:
          Set.VolumeId = DecodeDString(Bytes.subspan(24, 32));
          Set.Recorded = ParseTimestamp(Bytes, 376);
          break;
        case tidPointer:
          // Only has to be nonzero to send the outer loop on to the new extent; the added 1 makes
          // that hold for a pointer in block 0.
          Next = static_cast<uint32_t>(i + 1);
          Extent = {GetLE32(Bytes, 20), GetLE32(Bytes, 24)};
          Terminated = true;
          break;
        case tidPartition: {
          TPartitionDescriptor Partition;
          Partition.Number = GetLE16(Bytes, 22);
          Partition.AccessType = GetLE32(Bytes, 184);
          Partition.Start = GetLE32(Bytes, 188);
          Partition.Length = GetLE32(Bytes, 192);
          auto Same = std::find_if(Set.Partitions.begin(), Set.Partitions.end(),
                                   [&](const auto& p) { return p.Number == Partition.Number; });
          // A later descriptor with the same number takes the earlier one's place, so a number
          // occurs once and replacing still works when the list is full.
          if (Same != Set.Partitions.end())
            *Same = Partition;
          else if (Set.Partitions.size() < kMaxPartitionMaps)
            Set.Partitions.push_back(Partition);
          break;
        }
        case tidLogicalVolume: {
          const uint32_t Sequence = GetLE32(Bytes, 16);
          // Leaves the switch only, and the walk goes on. Of sequence numbers 3, 5, 4 the 5 stays;
          // on a tie the later descriptor wins.
          if (HaveLvd && Sequence < LvdSequence) break;
          HaveLvd = true;
          LvdSequence = Sequence;
          Set.LogicalVolumeId = DecodeDString(Bytes.subspan(84, 128));
          Set.LogicalBlockSize = GetLE32(Bytes, 212);
          // The revision follows the identifier's flags byte and 23 name bytes, hence 24.
          Set.DomainRevision = GetLE16(Bytes, 216 + 24);
          Set.FileSet = ParseLongAd(Bytes, 248);
          ParsePartitionMaps(Bytes, Set, Block, Problems);
          break;
        }
        default:  // implementation use, unallocated space: nothing a reader needs
          break;
      }
    }
    if (Next == 0) break;
  }
  // All three are needed to resolve an address: the volume, its maps and the partitions they name.
  return HaveLvd && !Set.Partitions.empty() && !Set.Maps.empty();
}

}  // namespace

bool ReadVolumeSet(TBlockReader& Reader, const TAnchor& Anchor, TVolumeSet& Set,
                   TEntrySink& Problems) {
  if (ReadSequence(Reader, Anchor.Main, Set, Problems)) return true;
  Report(Problems, TSeverity::Warning, "udf.vds.main", Anchor.Main.Location, 0,
         "the main volume descriptor sequence gives no logical volume; reading the reserve one");
  // A reserve extent of zero length is not read, and Set then still holds whatever the main
  // sequence gave.
  if (Anchor.Reserve.Length != 0 && ReadSequence(Reader, Anchor.Reserve, Set, Problems))
    return true;
  Report(Problems, TSeverity::Error, "udf.vds.none", Anchor.Reserve.Location, 0,
         "no volume descriptor sequence gives a logical volume with partitions");
  return false;
}

}  // namespace isotree::udf
