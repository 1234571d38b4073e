/*
 * Reads Rock Ridge data from the system use field of directory records. ProbeRoot walks the root's
 * field first and yields a TVolume, whose Skip a TParser then takes over for the other records.
 * For each field the parser clears the caller's TRecord, lets susp::WalkEntries hand the entries
 * to a visitor that fills it, and has Finish judge what could not be judged entry by entry.
 * Entries that are too short or unknown are reported and passed over, so the rest of the field
 * still counts.
 */
#include "isofs/RockRidge.h"

#include <algorithm>

#include "isofs/IsoTime.h"
#include "support/ByteView.h"

namespace isotree::rr {

namespace {

using susp::Signature;
using susp::TEntryView;
using susp::TPlace;

constexpr uint16_t kSP = Signature('S', 'P');
constexpr uint16_t kER = Signature('E', 'R');
constexpr uint16_t kES = Signature('E', 'S');
constexpr uint16_t kRR = Signature('R', 'R');
constexpr uint16_t kPX = Signature('P', 'X');
constexpr uint16_t kPN = Signature('P', 'N');
constexpr uint16_t kSL = Signature('S', 'L');
constexpr uint16_t kNM = Signature('N', 'M');
constexpr uint16_t kCL = Signature('C', 'L');
constexpr uint16_t kPL = Signature('P', 'L');
constexpr uint16_t kRE = Signature('R', 'E');
constexpr uint16_t kTF = Signature('T', 'F');
constexpr uint16_t kZF = Signature('Z', 'F');
constexpr uint16_t kZ2 = Signature('Z', '2');

// PX: mode, links, uid, gid, and since 1.12 the serial number, each a
// both-byte-order 32-bit number.
constexpr size_t kPosixOldSize = 32;
constexpr size_t kPosixSize = 40;
constexpr size_t kBothSize = 8;

// NM and SL component flags.
constexpr uint8_t kContinue = 0x01;
// NM entries and SL components use the same bits for "current" and "parent"; the root bit is
// tested for SL components alone.
constexpr uint8_t kNameCurrent = 0x02;
constexpr uint8_t kNameParent = 0x04;
constexpr uint8_t kComponentCurrent = 0x02;
constexpr uint8_t kComponentParent = 0x04;
constexpr uint8_t kComponentRoot = 0x08;

// TF flags: which stamps follow, in this order, and their form.
constexpr uint8_t kStampKinds = 7;
constexpr uint8_t kLongForm = 0x80;
constexpr size_t kShortDateSize = 7;
constexpr size_t kLongDateSize = 17;

// Two bytes of algorithm, one of header size, one of block size and eight of file size.
constexpr size_t kZisofsDataSize = 12;

// Makes a signature fit for a message: the high byte comes first, and bytes outside printable
// ASCII are written in hex, so 0x5001 gives "P\x01".
std::string SignatureName(uint16_t Sig) {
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

// Appends what fits under Limit; false when something was cut.
bool AppendBounded(std::string& To, std::span<const uint8_t> Bytes, size_t Limit) {
  // Sizes are unsigned, so a string already at or past Limit must give zero room instead of a
  // wrapped, huge one.
  const size_t Room = To.size() < Limit ? Limit - To.size() : 0;
  const size_t Taken = std::min(Room, Bytes.size());
  To.append(reinterpret_cast<const char*>(Bytes.data()), Taken);
  return Taken == Bytes.size();
}

bool AppendBounded(std::string& To, std::string_view Text, size_t Limit) {
  return AppendBounded(
      To, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()),
      Limit);
}

// Returns -1 at the first byte that is not a digit, which cannot be mistaken for a value because
// no sign is read. Count is at most 4 here, far from overflowing an int.
int DecimalDigits(std::span<const uint8_t> Bytes, size_t Offset, size_t Count) {
  int Value = 0;
  for (size_t I = 0; I < Count; ++I) {
    const uint8_t Byte = GetU8(Bytes, Offset + I);
    if (Byte < '0' || Byte > '9') return -1;
    Value = Value * 10 + (Byte - '0');
  }
  return Value;
}

constexpr int kOffsetUnitMinutes = 15;

}  // namespace

std::optional<TTimestamp> ShortDate(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < kShortDateSize) return std::nullopt;
  if (GetU8(Bytes, 1) == 0) return std::nullopt;  // month 0: not recorded
  // With a month the seven bytes are a directory record's date, never all zero.
  return DecodeRecordDate(Bytes);
}

// Reads 16 digits and a signed offset byte: "2024021510203050" with offset 4 is 15 February 2024,
// 10:20:30.5, at +60 minutes. It differs from DecodeVolumeDate in what it refuses.
std::optional<TTimestamp> LongDate(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < kLongDateSize) return std::nullopt;
  const int Year = DecimalDigits(Bytes, 0, 4);
  const int Month = DecimalDigits(Bytes, 4, 2);
  const int Day = DecimalDigits(Bytes, 6, 2);
  const int Hour = DecimalDigits(Bytes, 8, 2);
  const int Minute = DecimalDigits(Bytes, 10, 2);
  const int Second = DecimalDigits(Bytes, 12, 2);
  const int Hundredths = DecimalDigits(Bytes, 14, 2);
  // Catches the -1 of DecimalDigits for all seven numbers. Year and month must also be above zero,
  // while a day of 0 is let through.
  if (Year <= 0 || Month <= 0 || Day < 0 || Hour < 0 || Minute < 0 || Second < 0 || Hundredths < 0)
    return std::nullopt;
  TTimestamp Stamp;
  Stamp.Year = Year;
  Stamp.Month = static_cast<uint8_t>(Month);
  Stamp.Day = static_cast<uint8_t>(Day);
  Stamp.Hour = static_cast<uint8_t>(Hour);
  Stamp.Minute = static_cast<uint8_t>(Minute);
  Stamp.Second = static_cast<uint8_t>(Second);
  Stamp.Nanosecond = static_cast<uint32_t>(Hundredths) * 10'000'000u;
  Stamp.OffsetMinutes =
      static_cast<int16_t>(static_cast<int8_t>(GetU8(Bytes, 16)) * kOffsetUnitMinutes);
  return Stamp;
}

bool IsRockRidgeIdentifier(std::string_view Identifier) {
  return Identifier == "RRIP_1991A" || Identifier == "IEEE_P1282" || Identifier == "IEEE_1282";
}

// Has to cover whatever the visitor may set: it writes just the fields whose entries it meets, so
// a field left out here would carry over from the record parsed before.
void TRecord::Clear() {
  Any = false;
  HasName = false;
  Name.clear();
  Posix.reset();
  HasLink = false;
  LinkTarget.clear();
  // One by one: clearing the whole of TTimes is a block fill per record.
  for (auto* Time : {&Times.Modify, &Times.Access, &Times.Change, &Times.Create, &Times.Backup,
                     &Times.Expire, &Times.Effective})
    Time->reset();
  ChildLink.reset();
  ParentLink.reset();
  Relocated = false;
  Zisofs.reset();
  OldFlags.reset();
}

namespace {

// Swallows problems for ProbeRoot when the field does not open with SP.
class TNullSink final : public TEntrySink {
 public:
  TStep Entry(const isotree::TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic&) override {}
};

// Gathers into Volume what the root's entries declare, and notes separately whether entries
// typical of Rock Ridge turned up. ProbeRoot weighs the two against each other after the walk.
class TRootProbe final : public susp::TEntryVisitor {
 public:
  TRootProbe(TVolume& Into, TPlace Field) : Volume(Into), FieldPlace(Field) {}
  void Entry(const TEntryView& Entry) override {
    if (Entry.Signature == kSP) {
      // Only as the field's first entry does SP mark the protocol.
      if (Entry.Place.Block == FieldPlace.Block && Entry.Place.Offset == FieldPlace.Offset) {
        if (auto Protocol = susp::ParseSharingProtocol(Entry)) {
          Volume.Susp = true;
          Volume.Skip = Protocol->Skip;
        }
      }
    } else if (Entry.Signature == kER) {
      if (auto Extension = susp::ParseExtensionReference(Entry)) {
        // The identifier must be read before the next line moves the extension away.
        if (IsRockRidgeIdentifier(Extension->Identifier)) Volume.RockRidge = true;
        Volume.Extensions.push_back(std::move(*Extension));
      }
    } else if (Entry.Signature == kRR || Entry.Signature == kPX || Entry.Signature == kNM ||
               Entry.Signature == kTF) {
      // Writers of the first version declared nothing; their entries say it.
      SawRockRidgeEntry = true;
    }
  }
  bool SawRockRidgeEntry = false;

 private:
  TVolume& Volume;
  TPlace FieldPlace;
};

}  // namespace

// Walks with a skip of 0, because the skip length is itself learned from the SP entry. The results
// depend on the whole walk, so the fallbacks below come after it.
TVolume ProbeRoot(std::span<const uint8_t> DotField, TPlace Place,
                  susp::TContinuationReader* Reader, TEntrySink& Problems) {
  TVolume Volume;
  TRootProbe Probe(Volume, Place);
  // The field's first bytes decide whether it is shared at all; only then
  // are its problems worth telling.
  const bool OpensWithSp = DotField.size() >= 2 && DotField[0] == 'S' && DotField[1] == 'P';
  TNullSink Quiet;
  susp::WalkEntries(DotField, Place, 0, Reader, Probe, OpensWithSp ? Problems : Quiet);
  // Must come before the Rock Ridge decision below, which requires Susp to be set.
  if (!Volume.Susp && Probe.SawRockRidgeEntry) {
    susp::Report(Problems, TSeverity::Info, "susp.sp.missing", Place,
                 "the root record carries Rock Ridge entries without an SP entry; read as if "
                 "it had one");
    Volume.Susp = true;
  }
  // Old writers marked the protocol with SP alone and declared nothing; the
  // entries come with the records.
  if (Volume.Susp && (Probe.SawRockRidgeEntry || Volume.Extensions.empty()))
    Volume.RockRidge = true;
  return Volume;
}

// Lives for one field. Its flags carry state from entry to entry, as a name or link target may be
// spread over several NM or SL entries; Finish must be called once the walk is over.
class TParser::TVisitor final : public susp::TEntryVisitor {
 public:
  TVisitor(TParser& Owner, TRecord& Into) : Parser(Owner), Out(Into) {}

  void Entry(const TEntryView& Entry) override {
    switch (Entry.Signature) {
      case kPX:
        return Posix(Entry);
      case kPN:
        return Device(Entry);
      case kNM:
        return Name(Entry);
      case kSL:
        return Link(Entry);
      case kTF:
        return Times(Entry);
      case kCL:
      case kPL:
        if (Entry.Data.size() < kBothSize) return Misfit(Entry);
        Out.Any = true;
        (Entry.Signature == kCL ? Out.ChildLink : Out.ParentLink) = GetLE32(Entry.Data, 0);
        return;
      case kRE:
        Out.Any = true;
        Out.Relocated = true;
        return;
      case kZF:
      case kZ2:
        return Zisofs(Entry);
      case kRR:
        // Any is left as it is, so a record with nothing but an RR entry does not count as having
        // Rock Ridge data.
        if (!Entry.Data.empty()) Out.OldFlags = GetU8(Entry.Data, 0);
        return;
      case kSP:
      // Listed so that they do not reach ReportUnknown; nothing in them belongs to a single
      // record.
      case kER:
      case kES:
        return;
      default:
        Parser.ReportUnknown(Entry.Signature, Entry.Place);
    }
  }

  // Checks the name as joined from its pieces, since a piece alone may look wrong or right by
  // accident: "." followed by "profile" is a usable name.
  void Finish(TPlace Place) {
    // One NM entry flagged as current or parent overrules any text that other NM entries supplied.
    if (NameSpecial) {
      Out.HasName = false;
      Out.Name.clear();
    } else if (Out.HasName) {
      const std::string_view Name = Out.Name;
      const bool Usable = !Name.empty() && Name != "." && Name != ".." &&
                          Name.find('/') == std::string_view::npos &&
                          Name.find('\0') == std::string_view::npos;
      if (!Usable) {
        susp::Report(Parser.Problems, TSeverity::Warning, "rr.nm.invalid", Place,
                     "alternate name \"" + Out.Name +
                         "\" is not one path component; the record's own name is used");
        Out.HasName = false;
        Out.Name.clear();
      }
    }
    // Cuts are told here and not where they happen, so several overlong entries give one message
    // per field.
    if (NameCut)
      susp::Report(
          Parser.Problems, TSeverity::Warning, "rr.nm.long", Place,
          "alternate name longer than " + std::to_string(kMaxNameBytes) + " bytes; cut there");
    if (LinkCut)
      susp::Report(Parser.Problems, TSeverity::Warning, "rr.sl.long", Place,
                   "symbolic link target longer than " + std::to_string(kMaxLinkBytes) +
                       " bytes; cut there");
  }

 private:
  void Misfit(const TEntryView& Entry) {
    susp::Report(Parser.Problems, TSeverity::Warning, "rr.entry.short", Entry.Place,
                 "Rock Ridge entry \"" + SignatureName(Entry.Signature) + "\" has only " +
                     std::to_string(Entry.Data.size()) + " data bytes; passed over");
  }

  // PX and PN fill the same structure and may come in either order; creating it on first use keeps
  // the second from wiping out what the first stored.
  TPosix& PosixFields() {
    if (!Out.Posix) Out.Posix.emplace();
    return *Out.Posix;
  }

  void Posix(const TEntryView& Entry) {
    if (Entry.Data.size() < kPosixOldSize) return Misfit(Entry);
    Out.Any = true;
    TPosix& Fields = PosixFields();
    Fields.Mode = GetLE32(Entry.Data, 0);
    Fields.Links = GetLE32(Entry.Data, kBothSize);
    Fields.Uid = GetLE32(Entry.Data, 2 * kBothSize);
    Fields.Gid = GetLE32(Entry.Data, 3 * kBothSize);
    // The older, shorter form has no serial number, and the field then keeps the value it had.
    if (Entry.Data.size() >= kPosixSize) Fields.Serial = GetLE32(Entry.Data, 4 * kBothSize);
  }

  void Device(const TEntryView& Entry) {
    if (Entry.Data.size() < 2 * kBothSize) return Misfit(Entry);
    Out.Any = true;
    // The two halves are joined into one number: high 8 and low 1 give 0x0000000800000001.
    const uint64_t High = GetLE32(Entry.Data, 0);
    const uint64_t Low = GetLE32(Entry.Data, kBothSize);
    PosixFields().Device = (High << 32) | Low;
  }

  void Name(const TEntryView& Entry) {
    if (Entry.Data.empty()) return Misfit(Entry);
    Out.Any = true;
    const uint8_t Flags = GetU8(Entry.Data, 0);
    if (Flags & (kNameCurrent | kNameParent)) {
      NameSpecial = true;
      return;
    }
    Out.HasName = true;
    // Pieces are added in the order the entries come, whether or not the continue flag is set. The
    // flags byte is not part of the name.
    if (!AppendBounded(Out.Name, Entry.Data.subspan(1), kMaxNameBytes)) NameCut = true;
  }

  // Builds the target from components of a flags byte, a length byte and that many content bytes.
  // For "usr" and "lib" the data is 11 bytes long: Pos goes from 1 to 6 to 11 and the target
  // becomes "usr/lib". With a root component in front it becomes "/usr/lib".
  void Link(const TEntryView& Entry) {
    if (Entry.Data.empty()) return Misfit(Entry);
    Out.Any = true;
    Out.HasLink = true;
    size_t Pos = 1;  // after the entry's flags
    // Data is not empty and Pos advances only past checked ranges, so the unsigned subtraction
    // does not wrap. A single leftover byte cannot hold a component header and is ignored.
    while (Entry.Data.size() - Pos >= 2) {
      const uint8_t Flags = GetU8(Entry.Data, Pos);
      const uint8_t Length = GetU8(Entry.Data, Pos + 1);
      if (!RangeFits(Pos + 2, Length, Entry.Data.size())) return Misfit(Entry);
      const auto Content = Entry.Data.subspan(Pos + 2, Length);
      Pos += 2 + size_t{Length};
      std::string& Target = Out.LinkTarget;
      if (Flags & kComponentRoot) {
        // Only the first component can make the path absolute.
        if (Target.empty()) Target.push_back('/');
        ComponentOpen = false;
        continue;
      }
      // No slash goes inside a component that is still being continued, at the very start, or
      // after the root's own slash.
      const bool Separate = !ComponentOpen && !Target.empty() && Target.back() != '/';
      // If the slash does not fit, the component is not tried either; otherwise a component is cut
      // at the limit.
      bool Whole = !Separate || AppendBounded(Target, std::string_view("/"), kMaxLinkBytes);
      if (Flags & kComponentCurrent)
        Whole = Whole && AppendBounded(Target, std::string_view("."), kMaxLinkBytes);
      else if (Flags & kComponentParent)
        Whole = Whole && AppendBounded(Target, std::string_view(".."), kMaxLinkBytes);
      else
        Whole = Whole && AppendBounded(Target, Content, kMaxLinkBytes);
      if (!Whole) LinkCut = true;
      // Tells the next component, possibly in the next SL entry, to join on directly: "li" with
      // the continue flag, then "b", gives "lib".
      ComponentOpen = (Flags & kContinue) != 0;
    }
  }

  // Stamps lie packed without gaps, so the position of one depends on which flags before it are
  // set. Flags 0x0E mean modify, access and change in short form, at offsets 1, 8 and 15, and need
  // 22 data bytes.
  void Times(const TEntryView& Entry) {
    if (Entry.Data.empty()) return Misfit(Entry);
    Out.Any = true;
    const uint8_t Flags = GetU8(Entry.Data, 0);
    const size_t Size = (Flags & kLongForm) ? kLongDateSize : kShortDateSize;
    // The order must match the flag bits: bit 0 is Create, bit 6 Effective.
    std::optional<TTimestamp>* Slots[kStampKinds] = {
        &Out.Times.Create, &Out.Times.Modify, &Out.Times.Access,   &Out.Times.Change,
        &Out.Times.Backup, &Out.Times.Expire, &Out.Times.Effective};
    size_t Pos = 1;
    for (uint8_t Kind = 0; Kind < kStampKinds; ++Kind) {
      if (!(Flags & (1u << Kind))) continue;
      // Stamps read before the data ran out stay in the record.
      if (!RangeFits(Pos, Size, Entry.Data.size())) return Misfit(Entry);
      const auto Bytes = Entry.Data.subspan(Pos, Size);
      *Slots[Kind] = (Flags & kLongForm) ? LongDate(Bytes) : Parser.Short(Bytes);
      Pos += Size;
    }
  }

  void Zisofs(const TEntryView& Entry) {
    if (Entry.Data.size() < kZisofsDataSize) return Misfit(Entry);
    Out.Any = true;
    TZisofs Fields;
    Fields.Algorithm = {static_cast<char>(GetU8(Entry.Data, 0)),
                        static_cast<char>(GetU8(Entry.Data, 1))};
    Fields.HeaderSizeWords = GetU8(Entry.Data, 2);
    Fields.Log2BlockSize = GetU8(Entry.Data, 3);
    // Version 1 records the size in both byte orders, version 2 as one
    // little-endian 64-bit number in the same eight bytes.
    Fields.Version = Entry.Version >= 2 || Entry.Signature == kZ2 ? 2 : 1;
    Fields.Size = GetLE32(Entry.Data, 4);
    // In version 1 these four bytes are the big-endian copy of the size and must not be merged in;
    // in version 2 they are its upper half.
    if (Fields.Version == 2) Fields.Size |= uint64_t{GetLE32(Entry.Data, 8)} << 32;
    Out.Zisofs = Fields;
  }

  TParser& Parser;
  TRecord& Out;
  bool NameSpecial = false;
  bool NameCut = false;
  bool LinkCut = false;
  bool ComponentOpen = false;
};

TParser::TParser(const TVolume& Volume, susp::TContinuationReader* ContinuationReader,
                 TEntrySink& Sink)
    : Skip(Volume.Skip), Reader(ContinuationReader), Problems(Sink) {}

void TParser::Parse(std::span<const uint8_t> Field, TPlace Place, TRecord& Out) {
  Run(Field, Place, Skip, Out);
}

// The root's own "." field starts with SP itself, so the skip that SP announces for other fields
// must not be applied to it.
void TParser::ParseRootDot(std::span<const uint8_t> Field, TPlace Place, TRecord& Out) {
  Run(Field, Place, 0, Out);
}

// The order matters: clearing first drops the previous record, and Finish needs all entries to
// have been seen.
void TParser::Run(std::span<const uint8_t> Field, TPlace Place, uint32_t FieldSkip, TRecord& Out) {
  Out.Clear();
  TVisitor Visitor(*this, Out);
  susp::WalkEntries(Field, Place, FieldSkip, Reader, Visitor, Problems);
  Visitor.Finish(Place);
}

// Remembers the last seven bytes and their decoded value, so equal stamps in a row, within a
// record or across records, are decoded once. Bytes of another length bypass the memory. Key and
// value must be updated together.
std::optional<TTimestamp> TParser::Short(std::span<const uint8_t> Bytes) {
  if (Bytes.size() != LastShort.size()) return ShortDate(Bytes);
  if (!std::equal(Bytes.begin(), Bytes.end(), LastShort.begin())) {
    std::copy(Bytes.begin(), Bytes.end(), LastShort.begin());
    LastShortValue = ShortDate(Bytes);
  }
  return LastShortValue;
}

// Names a signature once for the parser's lifetime, not once per record. After kMaxReportedKinds
// different ones it falls silent, which also bounds the linear search.
void TParser::ReportUnknown(uint16_t Sig, TPlace Place) {
  if (Reported.size() >= kMaxReportedKinds) return;
  if (std::find(Reported.begin(), Reported.end(), Sig) != Reported.end()) return;
  Reported.push_back(Sig);
  susp::Report(
      Problems, TSeverity::Info, "rr.entry.unknown", Place,
      "system use entries \"" + SignatureName(Sig) + "\" are not read; passed over (named once)");
}

}  // namespace isotree::rr
