/*
 * Cuts a record's system use field into entries and hands them to a visitor, following
 * continuation areas as it goes. WalkEntries drives the work: WalkArea visits one area and returns
 * the continuation it names, which is checked, read and walked in turn. An area is walked to its
 * end before the next one is read, because the reader reuses its buffer. The chain's limits and
 * the list of areas already read belong to one call, so nothing carries over between records. Two
 * parsers for the protocol's SP and ER entries stand apart from the walk and work on a single
 * entry.
 */
#include "isofs/Susp.h"

#include <algorithm>
#include <array>
#include <utility>

#include "support/ByteView.h"

namespace isotree::susp {

namespace {

constexpr uint16_t kContinuation = Signature('C', 'E');
constexpr uint16_t kTerminator = Signature('S', 'T');
constexpr uint16_t kPadding = Signature('P', 'D');
// Each number takes 8 bytes, little-endian half first, so the halves read below start at 0, 8 and
// 16.
constexpr size_t kContinuationDataSize = 24;  // three both-byte-order numbers
constexpr uint8_t kCheckByte1 = 0xBE;
constexpr uint8_t kCheckByte2 = 0xEF;

struct TArea {
  uint64_t Block = 0;
  uint32_t Offset = 0;
  uint32_t Length = 0;
  // Ranges are half-open, so neighbours do not overlap: 100 bytes at offset 100 end where an area
  // at offset 200 begins. The sums are 64-bit because both operands come from the volume and could
  // wrap in 32.
  bool Overlaps(const TArea& Other) const {
    return Block == Other.Block && Offset < Other.Offset + uint64_t{Other.Length} &&
           Other.Offset < Offset + uint64_t{Length};
  }
};

// Shows bytes outside printable ASCII in hex, so that a damaged signature stays readable in a
// diagnostic: 0x52 0x01 becomes R\x01.
std::string SignatureText(uint16_t Sig) {
  std::string Text;
  for (uint8_t Byte : {static_cast<uint8_t>(Sig >> 8), static_cast<uint8_t>(Sig & 0xFF)}) {
    if (Byte >= 0x20 && Byte < 0x7F) {
      Text += static_cast<char>(Byte);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      Text += "\\x";
      Text += kHex[Byte >> 4];
      Text += kHex[Byte & 0xF];
    }
  }
  return Text;
}

// Walks one area; returns the continuation it names, if any.
std::optional<TArea> WalkArea(std::span<const uint8_t> Area, TPlace Place, TEntryVisitor& Visitor,
                              TEntrySink& Problems) {
  std::optional<TArea> Next;
  size_t Pos = 0;
  // Indexed directly: the loop's condition keeps the header inside the area,
  // and the entry's length is checked against it before its data is taken.
  while (Area.size() - Pos >= kEntryHeaderSize) {
    // High byte first, the same packing as Signature(), so NM is 0x4E4D in both.
    const uint16_t Sig = static_cast<uint16_t>((Area[Pos] << 8) | Area[Pos + 1]);
    const uint8_t Length = Area[Pos + 2];
    const TPlace EntryPlace{Place.Block, static_cast<uint32_t>(Place.Offset + Pos)};
    // Writers pad the end of a field or area with zeros.
    if (Sig == 0) break;
    // A length below the header's would stall the loop at 0 or cut the data with a wrapped size.
    // Together with the range test it also keeps Pos at or below the area's size, which the loop's
    // subtraction relies on.
    if (Length < kEntryHeaderSize || !RangeFits(Pos, Length, Area.size())) {
      Report(Problems, TSeverity::Warning, "susp.entry.misfit", EntryPlace,
             "system use entry \"" + SignatureText(Sig) + "\" of length " + std::to_string(Length) +
                 " does not fit the " + std::to_string(Area.size() - Pos) +
                 " bytes left; the rest of the area is skipped");
      break;
    }
    const TEntryView Entry{Sig, Area[Pos + 3],
                           Area.subspan(Pos + kEntryHeaderSize, Length - kEntryHeaderSize),
                           EntryPlace};
    Pos += Length;
    // Ends this area only: a continuation named earlier in it is still returned and followed.
    if (Sig == kTerminator) break;
    if (Sig == kPadding) continue;
    if (Sig == kContinuation) {
      if (Entry.Data.size() < kContinuationDataSize) {
        Report(Problems, TSeverity::Warning, "susp.ce.short", EntryPlace,
               "continuation entry too short; not followed");
        continue;
      }
      if (Next)
        Report(Problems, TSeverity::Warning, "susp.ce.twice", EntryPlace,
               "a second continuation entry in one area; the last one is followed");
      // Only noted here. Entries after the CE in the same area are visited before those of the
      // continuation.
      Next = TArea{GetLE32(Entry.Data, 0), GetLE32(Entry.Data, 8), GetLE32(Entry.Data, 16)};
      continue;
    }
    Visitor.Entry(Entry);
  }
  return Next;
}

}  // namespace

void Report(TEntrySink& Problems, TSeverity Level, std::string_view Code, TPlace Place,
            std::string Text) {
  TDiagnostic Problem;
  Problem.Level = Level;
  Problem.Code = Code;
  Problem.Block = Place.Block;
  Problem.Offset = Place.Offset;
  Problem.Text = std::move(Text);
  Problems.Problem(Problem);
}

TSourceContinuationReader::TSourceContinuationReader(TByteSource& VolumeBytes)
    : Bytes(VolumeBytes),
      Blocks(static_cast<uint64_t>(std::max<int64_t>(VolumeBytes.Size(), 0)) / kAreaBlockSize) {}

std::optional<std::span<const uint8_t>> TSourceContinuationReader::ReadArea(uint64_t Block,
                                                                            uint32_t Offset,
                                                                            uint32_t Length) {
  if (Block >= Blocks || !RangeFits(Offset, Length, kAreaBlockSize)) return std::nullopt;
  // Overwrites the bytes of the previous call, so a span returned earlier must no longer be in
  // use.
  Buffer.resize(Length);
  const uint64_t At = Block * kAreaBlockSize + Offset;
  // A short read counts as a failure, so a caller does not parse leftovers from an earlier area.
  if (Bytes.ReadAt(static_cast<int64_t>(At), Buffer) != Length) return std::nullopt;
  return std::span<const uint8_t>(Buffer);
}

void WalkEntries(std::span<const uint8_t> Field, TPlace FieldPlace, uint32_t Skip,
                 TContinuationReader* Reader, TEntryVisitor& Visitor, TEntrySink& Problems) {
  // A field no longer than the skip holds no entries and is passed over without a diagnostic.
  if (Skip >= Field.size()) return;
  std::span<const uint8_t> Area = Field.subspan(Skip);
  TPlace Place{FieldPlace.Block, FieldPlace.Offset + Skip};
  std::optional<TArea> Next = WalkArea(Area, Place, Visitor, Problems);
  // Most records have no continuation: the chain's bookkeeping is set up
  // only for those that do.
  if (!Next || Next->Length == 0 || !Reader) return;
  // The record's own field counts as read: a continuation pointing back at
  // it is a loop as well.
  std::array<TArea, kMaxContinuationAreas + 1> Read{};
  size_t ReadCount = 0;
  Read[ReadCount++] = TArea{Place.Block, Place.Offset, static_cast<uint32_t>(Area.size())};
  uint64_t TotalBytes = 0;
  for (bool First = true;; First = false) {
    // The first pass uses the continuation found above; walking the field again would visit its
    // entries twice.
    if (!First) Next = WalkArea(Area, Place, Visitor, Problems);
    if (!Next || Next->Length == 0) return;
    const TPlace Target{Next->Block, Next->Offset};
    const std::string Where = "continuation area at block " + std::to_string(Next->Block) +
                              " offset " + std::to_string(Next->Offset) + " length " +
                              std::to_string(Next->Length);
    // The checks go from cheap to costly, and the area is read only after all of them pass. Each
    // failure ends the chain, while the entries visited so far stand.
    if (!RangeFits(Next->Offset, Next->Length, kAreaBlockSize)) {
      Report(Problems, TSeverity::Warning, "susp.ce.misfit", Place,
             Where + " does not fit its block; not read");
      return;
    }
    if (Next->Block >= Reader->VolumeBlocks()) {
      Report(Problems, TSeverity::Warning, "susp.ce.outside", Place,
             Where + " lies past the volume's " + std::to_string(Reader->VolumeBlocks()) +
                 " blocks; not read");
      return;
    }
    for (size_t I = 0; I < ReadCount; ++I) {
      if (Read[I].Overlaps(*Next)) {
        Report(Problems, TSeverity::Warning, "susp.ce.loop", Place,
               Where + " was already read for this record; the chain is cut here");
        return;
      }
    }
    // ReadCount includes the record's own field, so it is also the number of the continuation
    // about to be read: at 17 the sixteen allowed ones are done. This keeps the write to Read
    // below inside the array.
    if (ReadCount > kMaxContinuationAreas) {
      Report(Problems, TSeverity::Warning, "susp.ce.chain", Place,
             Where + " would be the record's continuation number " + std::to_string(ReadCount) +
                 "; more than " + std::to_string(kMaxContinuationAreas) + " are not read");
      return;
    }
    // Twelve full blocks of 2048 bytes reach the limit of 24576 exactly and pass; a thirteenth is
    // refused.
    if (TotalBytes + Next->Length > kMaxContinuationBytes) {
      Report(Problems, TSeverity::Warning, "susp.ce.bytes", Place,
             Where + " would take the record past " + std::to_string(kMaxContinuationBytes) +
                 " bytes of continuation areas; not read");
      return;
    }
    const auto Bytes = Reader->ReadArea(Next->Block, Next->Offset, Next->Length);
    if (!Bytes) {
      Report(Problems, TSeverity::Warning, "susp.ce.unreadable", Place,
             Where + " cannot be read; not followed");
      return;
    }
    Read[ReadCount++] = *Next;
    TotalBytes += Next->Length;
    // Area now points into the reader's buffer, which stays valid until the next ReadArea, after
    // this area has been walked.
    Area = *Bytes;
    Place = Target;
  }
}

std::optional<TSharingProtocol> ParseSharingProtocol(const TEntryView& Entry) {
  if (Entry.Signature != Signature('S', 'P') || Entry.Data.size() < 3) return std::nullopt;
  // The two check bytes tell a real SP entry from other bytes that happen to start with the same
  // signature.
  if (GetU8(Entry.Data, 0) != kCheckByte1 || GetU8(Entry.Data, 1) != kCheckByte2)
    return std::nullopt;
  return TSharingProtocol{GetU8(Entry.Data, 2)};
}

std::optional<TExtension> ParseExtensionReference(const TEntryView& Entry) {
  constexpr size_t kFixed = 4;
  if (Entry.Signature != Signature('E', 'R') || Entry.Data.size() < kFixed) return std::nullopt;
  const size_t IdLength = GetU8(Entry.Data, 0);
  const size_t DescriptorLength = GetU8(Entry.Data, 1);
  const size_t SourceLength = GetU8(Entry.Data, 2);
  // The three texts lie back to back after four fixed bytes. Lengths of 10, 84 and 135 need 233
  // bytes of data, with the descriptor at 14 and the source at 98. One-byte lengths cannot
  // overflow the sum.
  if (!RangeFits(kFixed, IdLength + DescriptorLength + SourceLength, Entry.Data.size()))
    return std::nullopt;
  auto Text = [&](size_t Offset, size_t Length) {
    // Copied into strings, because the entry's data may lie in a buffer that the next continuation
    // overwrites.
    const auto Bytes = SubSpan(Entry.Data, Offset, Length);
    return std::string(Bytes.begin(), Bytes.end());
  };
  TExtension Extension;
  Extension.Version = GetU8(Entry.Data, 3);
  Extension.Identifier = Text(kFixed, IdLength);
  Extension.Descriptor = Text(kFixed + IdLength, DescriptorLength);
  Extension.Source = Text(kFixed + IdLength + DescriptorLength, SourceLength);
  return Extension;
}

}  // namespace isotree::susp
