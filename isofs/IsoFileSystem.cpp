#include "isofs/IsoFileSystem.h"

#include <algorithm>
#include <string_view>

#include "iso9660/ISO9660ClassTypes.h"
#include "isofs/IsoNames.h"
#include "isofs/IsoTime.h"
#include "support/ByteView.h"

namespace isotree {

namespace {

constexpr uint32_t kBlock = kUserDataSize;
// Directory bytes fetched per read where the volume cannot be read in place.
constexpr uint32_t kWindowSectors = 32;
// The smallest record that names anything: the fixed part and one byte.
constexpr size_t kMinRecordSize = dr::FixedSize + 1;
constexpr uint8_t kFlagHidden = 0x01;
constexpr uint8_t kFlagAssociated = 0x04;
constexpr uint8_t kFlagMultiExtent = 0x80;
constexpr uint8_t kSupplementaryVersionEnhanced = 2;
constexpr uint8_t kVdPartition = 3;

std::span<const uint8_t> AsBytes(std::string_view Text) {
  return {reinterpret_cast<const uint8_t*>(Text.data()), Text.size()};
}

void Report(TEntrySink& Sink, TSeverity Level, std::string_view Code, uint64_t Block,
            uint32_t Offset, std::string Text) {
  TDiagnostic D;
  D.Level = Level;
  D.Code = Code;
  D.Block = Block;
  D.Offset = Offset;
  D.Text = std::move(Text);
  Sink.Problem(D);
}

uint8_t JolietLevel(std::span<const uint8_t> Escapes) {
  for (size_t i = 0; i + 2 < Escapes.size(); ++i) {
    if (Escapes[i] != 0x25 || Escapes[i + 1] != 0x2F) continue;
    switch (Escapes[i + 2]) {
      case 0x40:
        return 1;
      case 0x43:
        return 2;
      case 0x45:
        return 3;
      default:
        break;
    }
  }
  return 0;
}

TIsoTreeRoot MakeRoot(std::span<const uint8_t> Sector, uint64_t Number, uint8_t Joliet) {
  TIsoTreeRoot Root;
  Root.DescriptorSector = Number;
  Root.Type = Sector[vd::Type];
  Root.Version = Sector[vd::Version];
  Root.JolietLevel = Joliet;
  const auto Record = SubSpan(Sector, vd::RootDirectoryRecord, vd::RootDirectoryRecordSize);
  std::copy(Record.begin(), Record.end(), Root.RootRecord.begin());
  const auto Label = SubSpan(Sector, vd::VolumeIdentifier, vd::VolumeIdentifierSize);
  Root.Label = Joliet != 0 ? DecodeJolietLabel(Label) : DecodePrimaryLabel(Label);
  Root.Blocks = GetLE32(Sector, vd::VolumeSpaceSize);
  Root.BlockSize = GetLE16(Sector, vd::LogicalBlockSize);
  Root.Created = DecodeVolumeDate(SubSpan(Sector, vd::CreationDateTime, kVolumeDateSize));
  Root.Modified = DecodeVolumeDate(SubSpan(Sector, vd::ModificationDateTime, kVolumeDateSize));
  return Root;
}

// The volume's bytes in place, when they are and cover all of it.
std::optional<std::span<const uint8_t>> UsableView(TVolumeBytes& Volume) {
  const auto View = Volume.View();
  if (!View || static_cast<int64_t>(View->size()) < Volume.Size()) return std::nullopt;
  return View;
}

}  // namespace

TIsoVolumeSet ScanIsoDescriptors(TVolumeBytes& Volume, TEntrySink& Problems) {
  TIsoVolumeSet Set;
  std::array<uint8_t, kBlock> Sector{};
  const uint64_t First = uint64_t{Volume.StartSector()} + kFirstDescriptorSector;
  for (uint32_t i = 0; i < kMaxIsoDescriptors && !Set.Terminated; ++i) {
    const uint64_t Number = First + i;
    if (Volume.ReadAt(static_cast<int64_t>(Number * kBlock), Sector) != Sector.size()) break;
    // A sector that is no ISO 9660 descriptor ends the set (UDF's recognition
    // sequence follows it on a bridge image).
    if (!std::equal(kStandardIdentifier.begin(), kStandardIdentifier.end(),
                    Sector.begin() + vd::StandardIdentifier)) {
      break;
    }
    const std::span<const uint8_t> Bytes(Sector);
    switch (Sector[vd::Type]) {
      case vdtBootRecord:
        Set.BootRecords.push_back(Number);
        break;
      case vdtPrimary:
        if (!Set.Primary) Set.Primary = MakeRoot(Bytes, Number, 0);
        break;
      case vdtSupplementary: {
        if (Sector[vd::Version] == kSupplementaryVersionEnhanced) {
          if (!Set.Enhanced) {
            Set.Enhanced = MakeRoot(Bytes, Number, 0);
            Report(
                Problems, TSeverity::Info, "iso.descriptor.enhanced", Number, 0,
                "an enhanced volume descriptor (ISO 9660:1999) is present; its tree is not read");
          }
          break;
        }
        const uint8_t Level =
            JolietLevel(SubSpan(Bytes, vd::EscapeSequences, vd::EscapeSequencesSize));
        if (Level != 0 && !Set.Joliet) Set.Joliet = MakeRoot(Bytes, Number, Level);
        break;
      }
      case kVdPartition:
        break;
      case vdtSetTerminator:
        Set.Terminated = true;
        break;
      default:
        Report(Problems, TSeverity::Info, "iso.descriptor.unknown", Number, 0,
               "volume descriptor of unknown type " + std::to_string(Sector[vd::Type]));
        break;
    }
  }
  if (Set.Found() && !Set.Terminated) {
    Report(Problems, TSeverity::Warning, "iso.descriptor.unterminated", First, 0,
           "the volume descriptor set has no terminator");
  }
  for (const auto* Root : {&Set.Primary, &Set.Joliet}) {
    if (*Root && (*Root)->BlockSize != kBlock) {
      Report(Problems, TSeverity::Warning, "iso.descriptor.blocksize", (*Root)->DescriptorSector,
             vd::LogicalBlockSize,
             "logical block size " + std::to_string((*Root)->BlockSize) +
                 " is not 2048; read as 2048");
    }
  }
  return Set;
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

class TIsoFileSystem::TWalk {
 public:
  TWalk(TIsoFileSystem& Owner, TEntrySink& Into)
      : Fs(Owner),
        Sink(Into),
        Volume(Owner.Bytes),
        VolumeSize(static_cast<uint64_t>(std::max<int64_t>(Owner.Bytes.Size(), 0))),
        InPlace(UsableView(Owner.Bytes)),
        Joliet(Owner.TreeRoot.JolietLevel != 0) {
    Visited.assign(static_cast<size_t>(VolumeSize / kBlock / 64 + 1), 0);
  }

  void Run();

 private:
  struct TFrame {
    uint64_t Block = 0;     // first block of the directory's records
    uint64_t Length = 0;    // bytes of records, cut to the volume
    uint64_t Position = 0;  // next byte of the extent to look at
    uint64_t WindowFirst = 0;
    std::span<const uint8_t> Window;
    size_t PathLength = 0;
    uint32_t Depth = 0;  // of the directory itself
    std::vector<uint8_t> Buffer;
  };

  // Records of a multi-extent file read so far, waiting for the last one.
  struct TPending {
    bool Active = false;
    std::vector<uint8_t> Identifier;
    std::vector<uint8_t> Record;  // the latest record, for its fields
    std::vector<TExtent> Extents;
    uint64_t Block = 0;
    uint32_t Offset = 0;
  };

  bool Next(TFrame& F, TIsoRecord& Out);
  void Load(TFrame& F, uint64_t Sector);
  bool Push(uint64_t Block, uint64_t Length, bool LengthFromSelf, uint32_t Depth, size_t PathLength,
            uint64_t RecordBlock, uint32_t RecordOffset);
  void Handle(size_t FrameIndex, const TIsoRecord& R);
  void Flush(size_t FrameIndex);
  void Emit(size_t FrameIndex, const TIsoRecord& R, bool Merged);
  void FillFields(const TIsoRecord& R);
  TStep Hand(const TEntry& E) {
    const TStep Step = Sink.Entry(E);
    if (Step == TStep::Stop) Stopped = true;
    return Step;
  }
  bool WasVisited(uint64_t Sector) const {
    const uint64_t Word = Sector / 64;
    return Word < Visited.size() && (Visited[static_cast<size_t>(Word)] >> (Sector % 64) & 1u) != 0;
  }
  void MarkVisited(uint64_t Sector) {
    const uint64_t Word = Sector / 64;
    if (Word < Visited.size()) Visited[static_cast<size_t>(Word)] |= uint64_t{1} << (Sector % 64);
  }
  // Checks an extent against the volume; sets efTruncated and reports.
  void CheckExtent(const TExtent& X, const TIsoRecord& R);

  TIsoFileSystem& Fs;
  TEntrySink& Sink;
  TVolumeBytes& Volume;
  uint64_t VolumeSize;
  std::optional<std::span<const uint8_t>> InPlace;
  bool Joliet;
  bool Stopped = false;
  bool ExtensionOn = false;
  std::vector<uint64_t> Visited;  // one bit per block: directory sectors read
  std::vector<TFrame> Frames;     // [0, Top) under way; the rest keep their buffers
  size_t Top = 0;
  std::string Path;
  std::vector<TExtent> Extents;
  TIsoEntryFields Fields;
  TPending Pending;
  // The last record date met, as recorded and decoded; all zeros decode to
  // nothing, as the first value says.
  std::array<uint8_t, kRecordDateSize> LastDate{};
  std::optional<TTimestamp> LastDecoded;
  // Handed out for every entry; set field by field, never cleared whole,
  // which costs more than the rest of an entry's work.
  TEntry Out;
};

void TIsoFileSystem::TWalk::Load(TFrame& F, uint64_t Sector) {
  const uint64_t Start = Sector * kBlock;
  if (InPlace && RangeFits(F.Block * kBlock, F.Length, InPlace->size())) {
    // The whole extent at once, in place.
    const uint64_t From = F.Block * kBlock;
    F.Window = SubSpan(*InPlace, static_cast<size_t>(From), static_cast<size_t>(F.Length));
    F.WindowFirst = 0;
    return;
  }
  constexpr size_t kWindowBytes = size_t{kWindowSectors} * kBlock;
  const auto Count = static_cast<size_t>(std::min<uint64_t>(F.Length - Start, kWindowBytes));
  // Grown, never shrunk: a buffer resized to each extent's length was
  // cleared again every time it grew back. Small directories keep deep
  // trees' buffers small.
  if (F.Buffer.size() < Count) F.Buffer.resize(Count);
  const auto Window = std::span<uint8_t>(F.Buffer).first(Count);
  const size_t Got = Volume.ReadAt(static_cast<int64_t>(F.Block * kBlock + Start), Window);
  std::fill(Window.begin() + static_cast<std::ptrdiff_t>(Got), Window.end(), uint8_t{0});
  F.Window = Window;
  F.WindowFirst = Start;
}

bool TIsoFileSystem::TWalk::Next(TFrame& F, TIsoRecord& Out) {
  while (F.Position < F.Length) {
    const uint64_t Sector = F.Position / kBlock;
    const auto Within = static_cast<uint32_t>(F.Position % kBlock);
    const uint64_t SectorStart = Sector * kBlock;
    const uint64_t NextSector = SectorStart + kBlock;
    if (Within == 0 && Sector != 0) {
      // Sectors another directory's walk has read are passed over, so that
      // overlapping extents cost no more than the volume's size.
      const uint64_t Absolute = F.Block + Sector;
      if (WasVisited(Absolute)) {
        uint64_t End = Sector;
        while (End * kBlock < F.Length && WasVisited(F.Block + End))
          ++End;
        Report(Sink, TSeverity::Warning, "iso.dir.overlap", Absolute, 0,
               "directory sectors " + std::to_string(Absolute) + " to " +
                   std::to_string(F.Block + End - 1) + " were read before, passed over");
        F.Position = End * kBlock;
        continue;
      }
      MarkVisited(Absolute);
    }
    if (F.Position < F.WindowFirst || F.Position >= F.WindowFirst + F.Window.size()) {
      Load(F, Sector);
    }
    const uint64_t SectorEnd = std::min(NextSector, F.Length);
    const auto Bytes = SubSpan(F.Window, static_cast<size_t>(F.Position - F.WindowFirst),
                               static_cast<size_t>(SectorEnd - F.Position));
    const uint8_t Length = Bytes[dr::Length];
    if (Length == 0) {
      // The rest of the sector is padding. Bytes there are no records, but
      // the classic walk reads on through them, so they are pointed out.
      if (std::any_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b != 0; })) {
        Report(Sink, TSeverity::Info, "iso.record.padding", F.Block + Sector, Within,
               "bytes after the last directory record of the sector are not zero; passed over");
      }
      F.Position = NextSector;
      continue;
    }
    // A record shorter than its fixed part and name is taken to end after its
    // name, as the classic walk takes it, so that what it names is listed.
    const size_t IdLength =
        Bytes.size() > dr::FileIdentifierLength ? Bytes[dr::FileIdentifierLength] : 0;
    const size_t Step = std::max<size_t>(Length, dr::FixedSize + IdLength);
    if (Step > Bytes.size()) {
      Report(Sink, TSeverity::Warning, "iso.record.misfit", F.Block + Sector, Within,
             "directory record of length " + std::to_string(Step) +
                 " does not fit its sector; rest of the sector skipped");
      F.Position = NextSector;
      continue;
    }
    F.Position += Step;
    if (Step > Length) {
      Report(Sink, TSeverity::Warning, "iso.record.short", F.Block + Sector, Within,
             "directory record of length " + std::to_string(Length) + " is shorter than its " +
                 std::to_string(IdLength) + "-byte name; read to the name's end");
    }
    Out.Bytes = Bytes.first(Step);
    Out.Identifier = Out.Bytes.subspan(dr::FixedSize, IdLength);
    const size_t SystemUse = dr::FixedSize + IdLength + (IdLength % 2 == 0 ? 1 : 0);
    Out.SystemUse = SystemUse < Length ? Out.Bytes.subspan(SystemUse, Length - SystemUse)
                                       : std::span<const uint8_t>();
    Out.Block = F.Block + Sector;
    Out.Offset = Within;
    Out.Depth = F.Depth + 1;
    return true;
  }
  return false;
}

bool TIsoFileSystem::TWalk::Push(uint64_t Block, uint64_t Length, bool LengthFromSelf,
                                 uint32_t Depth, size_t PathLength, uint64_t RecordBlock,
                                 uint32_t RecordOffset) {
  if (Depth > Fs.MaxDepth) {
    Report(Sink, TSeverity::Error, "iso.dir.depth", RecordBlock, RecordOffset,
           "directory nests deeper than " + std::to_string(Fs.MaxDepth) + " levels; not read");
    return false;
  }
  const uint64_t Start = Block * kBlock;
  if (Start >= VolumeSize) return false;  // reported with the entry
  if (LengthFromSelf) {
    std::array<uint8_t, kMinRecordSize> Self{};
    Length = 0;
    if (Volume.ReadAt(static_cast<int64_t>(Start), Self) == Self.size() &&
        Self[dr::Length] >= kMinRecordSize) {
      Length = GetLE32(Self, dr::DataLength);
    }
  }
  if (Length == 0) return false;
  if (WasVisited(Block)) {
    bool Ancestor = false;
    for (size_t i = 0; i < Top; ++i)
      Ancestor = Ancestor || Frames[i].Block == Block;
    Report(
        Sink, TSeverity::Error, Ancestor ? "iso.dir.loop" : "iso.dir.again", RecordBlock,
        RecordOffset,
        "directory at block " + std::to_string(Block) +
            (Ancestor ? " contains itself; not read again" : " was read before; not read again"));
    return false;
  }
  MarkVisited(Block);
  if (Top == Frames.size()) Frames.emplace_back();
  TFrame& F = Frames[Top++];
  F.Block = Block;
  // Directories are read in whole sectors, as their length should be; a
  // last sector that the volume holds only part of reads as zeros after it.
  auto WholeSectors = [](uint64_t Bytes) { return (Bytes + kBlock - 1) / kBlock * kBlock; };
  F.Length = std::min(WholeSectors(Length), WholeSectors(VolumeSize - Start));
  F.Position = 0;
  F.WindowFirst = 0;
  F.Window = {};
  F.PathLength = PathLength;
  F.Depth = Depth;
  return true;
}

void TIsoFileSystem::TWalk::FillFields(const TIsoRecord& R) {
  const uint8_t Flags = R.Bytes[dr::FileFlags];
  Fields.Kind = (Flags & dr::DirectoryFlag) != 0 ? TKind::Directory : TKind::File;
  // One by one: clearing the whole of TTimes is a block fill per entry.
  for (auto* Time : {&Fields.Times.Access, &Fields.Times.Change, &Fields.Times.Create,
                     &Fields.Times.Backup, &Fields.Times.Expire, &Fields.Times.Effective}) {
    Time->reset();
  }
  // Neighbouring records mostly share their date: decoded once per run.
  const auto Date = R.Bytes.subspan(dr::RecordingDateTime, kRecordDateSize);
  if (!std::equal(Date.begin(), Date.end(), LastDate.begin())) {
    std::copy(Date.begin(), Date.end(), LastDate.begin());
    LastDecoded = DecodeRecordDate(Date);
  }
  Fields.Times.Modify = LastDecoded;
  Fields.Posix.reset();
  Fields.Flags = ((Flags & kFlagHidden) != 0 ? efHidden : 0u) |
                 ((Flags & kFlagAssociated) != 0 ? efAssociated : 0u);
  Fields.Name.clear();
  Fields.LinkTarget.clear();
  Fields.Skip = false;
  Fields.DirectoryAt.reset();
  Fields.Size.reset();
}

void TIsoFileSystem::TWalk::CheckExtent(const TExtent& X, const TIsoRecord& R) {
  const uint64_t Start = X.Block * kBlock;
  if (X.Length == 0 || (Start < VolumeSize && X.Length <= VolumeSize - Start)) return;
  if (Start >= VolumeSize) {
    Fields.Flags |= efTruncated;
    Report(Sink, TSeverity::Warning, "iso.extent.outside", R.Block, R.Offset,
           "extent at block " + std::to_string(X.Block) + " lies past the end of the volume");
  } else if (X.Length > VolumeSize - Start) {
    Fields.Flags |= efTruncated;
    Report(Sink, TSeverity::Warning, "iso.extent.truncated", R.Block, R.Offset,
           "extent at block " + std::to_string(X.Block) + " of " + std::to_string(X.Length) +
               " bytes runs past the end of the volume");
  }
}

void TIsoFileSystem::TWalk::Emit(size_t FrameIndex, const TIsoRecord& R, bool Merged) {
  FillFields(R);
  if (Merged) Fields.Flags |= efMultiExtent;
  if (ExtensionOn) Fs.Extension->Apply(Volume, R, Fields, Sink);
  if (Fields.Skip) return;
  const bool RecordIsDirectory = (R.Bytes[dr::FileFlags] & dr::DirectoryFlag) != 0;
  if (Fields.DirectoryAt) Fields.Kind = TKind::Directory;
  // A file's data follows its extended attribute record; a directory's
  // records are read from the extent's start, as the classic walk reads them
  // (no writer puts an extended attribute record before a directory).
  const uint64_t Extent = uint64_t{GetLE32(R.Bytes, dr::ExtentLocation)} +
                          (RecordIsDirectory ? 0u : R.Bytes[dr::ExtendedAttributeLength]);
  const uint32_t DataLength = GetLE32(R.Bytes, dr::DataLength);

  const TFrame& Parent = Frames[FrameIndex];
  const uint32_t Depth = Parent.Depth + 1;
  Path.resize(Parent.PathLength);
  Path.push_back('/');
  const size_t NameStart = Path.size();
  if (!Fields.Name.empty()) {
    // An alternate name (Rock Ridge NM) is bytes; shown as text like any
    // other name, its bytes kept as the recorded name.
    if (!AppendUtf8Checked(AsBytes(Fields.Name), Path)) Fields.Flags |= efNameNotText;
  } else {
    const bool IsFile = !RecordIsDirectory;
    const bool Text = Joliet ? AppendJolietName(R.Identifier, IsFile, Path)
                             : AppendPrimaryName(R.Identifier, IsFile, Path);
    if (!Text) Fields.Flags |= efNameNotText;
  }
  if (Path.size() == NameStart) {
    // An empty name would make the path its parent's; it still names an entry.
    Path += kReplacementUtf8;
    Fields.Flags |= efNameNotText;
  }

  uint64_t Size = 0;
  if (!Merged) {
    if (Extents.size() == 1) {
      Extents[0] = TExtent{Extent, DataLength, -1};
    } else {
      Extents.assign(1, TExtent{Extent, DataLength, -1});
    }
  }
  if (Fields.DirectoryAt) {
    Extents.assign(1, TExtent{*Fields.DirectoryAt, 0, -1});
  }
  for (TExtent& X : Extents) {
    CheckExtent(X, R);
    X.FileOffset = Volume.FileOffset(X.Block * kBlock);
    Size += X.Length;
  }

  TEntry& E = Out;
  E.Path = Path;
  E.Name = std::string_view(Path).substr(NameStart);
  E.RawName = !Fields.Name.empty()       ? AsBytes(Fields.Name)
              : Merged && Pending.Active ? std::span<const uint8_t>(Pending.Identifier)
                                         : R.Identifier;
  E.Kind = Fields.Kind;
  E.Size = Fields.Size.value_or(Size);
  E.Extents = Extents;
  if (ExtensionOn) {
    E.Times = Fields.Times;
    E.Posix = Fields.Posix;
  } else {
    // Nothing but an extension sets the other fields, which stay empty.
    E.Times.Modify = Fields.Times.Modify;
  }
  E.LinkTarget = Fields.LinkTarget;
  E.Flags = Fields.Flags;
  E.Depth = Depth;
  E.Node = R.Block * kBlock + R.Offset;
  const TStep Step = Hand(E);
  if (Step != TStep::Continue || Fields.Kind != TKind::Directory) return;
  if (!RecordIsDirectory && !Fields.DirectoryAt) return;
  const uint64_t DirBlock = Fields.DirectoryAt ? *Fields.DirectoryAt : Extent;
  Push(DirBlock, DataLength, Fields.DirectoryAt.has_value(), Depth, Path.size(), R.Block, R.Offset);
}

void TIsoFileSystem::TWalk::Flush(size_t FrameIndex) {
  if (!Pending.Active) return;
  Report(Sink, TSeverity::Warning, "iso.multiextent.unfinished", Pending.Block, Pending.Offset,
         "a file stored in several records has no last record; listed with the extents found");
  // The latest record stands for the file; its own extent is already listed.
  TIsoRecord R;
  R.Bytes = Pending.Record;
  R.Identifier = Pending.Identifier;
  // Its system use area too: the extensions' fields (a Rock Ridge name,
  // mode and owner) are in it.
  const size_t Length = std::min<size_t>(R.Bytes.empty() ? 0 : R.Bytes[0], R.Bytes.size());
  const size_t SystemUse =
      dr::FixedSize + R.Identifier.size() + (R.Identifier.size() % 2 == 0 ? 1 : 0);
  if (SystemUse < Length) R.SystemUse = R.Bytes.subspan(SystemUse, Length - SystemUse);
  R.Block = Pending.Block;
  R.Offset = Pending.Offset;
  R.Depth = Frames[FrameIndex].Depth + 1;
  Extents = Pending.Extents;
  Emit(FrameIndex, R, true);
  Pending.Active = false;
}

void TIsoFileSystem::TWalk::Handle(size_t FrameIndex, const TIsoRecord& R) {
  const uint8_t Flags = R.Bytes[dr::FileFlags];
  const bool IsDirectory = (Flags & dr::DirectoryFlag) != 0;
  const bool More = (Flags & kFlagMultiExtent) != 0 && !IsDirectory;
  const TExtent Own{
      uint64_t{GetLE32(R.Bytes, dr::ExtentLocation)} + R.Bytes[dr::ExtendedAttributeLength],
      GetLE32(R.Bytes, dr::DataLength), -1};
  if (Pending.Active) {
    const bool Same =
        !IsDirectory && std::equal(R.Identifier.begin(), R.Identifier.end(),
                                   Pending.Identifier.begin(), Pending.Identifier.end());
    if (Same) {
      Pending.Extents.push_back(Own);
      if (More) {
        Pending.Record.assign(R.Bytes.begin(), R.Bytes.end());
        return;
      }
      Extents = Pending.Extents;
      Emit(FrameIndex, R, true);
      Pending.Active = false;
      return;
    }
    Flush(FrameIndex);
    if (Stopped) return;
  }
  if (More) {
    Pending.Active = true;
    Pending.Identifier.assign(R.Identifier.begin(), R.Identifier.end());
    Pending.Record.assign(R.Bytes.begin(), R.Bytes.end());
    Pending.Extents.assign(1, Own);
    Pending.Block = R.Block;
    Pending.Offset = R.Offset;
    return;
  }
  Emit(FrameIndex, R, false);
}

void TIsoFileSystem::TWalk::Run() {
  const std::span<const uint8_t> RootRecord(Fs.TreeRoot.RootRecord);
  const uint64_t RootBlock = GetLE32(RootRecord, dr::ExtentLocation);
  const uint32_t RootLength = GetLE32(RootRecord, dr::DataLength);
  const uint64_t DescriptorBlock = Fs.TreeRoot.DescriptorSector;

  TIsoRecord RootRecordView;
  RootRecordView.Bytes = RootRecord;
  RootRecordView.Identifier = RootRecord.subspan(dr::FixedSize, 1);
  RootRecordView.Block = DescriptorBlock;
  RootRecordView.Offset = vd::RootDirectoryRecord;
  FillFields(RootRecordView);
  Fields.Kind = TKind::Directory;

  Frames.reserve(16);
  const bool Walkable =
      Push(RootBlock, RootLength, false, 0, 0, DescriptorBlock, vd::RootDirectoryRecord);
  if (Walkable && Fs.Extension) {
    TIsoRecord Self;
    if (Next(Frames[0], Self) && Self.Identifier.size() == 1 && Self.Identifier[0] == 0) {
      Self.Depth = 0;
      ExtensionOn = Fs.Extension->Begin(Volume, Self, Fields, Sink);
    }
    Frames[0].Position = 0;
  }

  Extents.assign(1, TExtent{RootBlock, RootLength, -1});
  CheckExtent(Extents[0], RootRecordView);
  Extents[0].FileOffset = Volume.FileOffset(RootBlock * kBlock);
  TEntry Root;
  Root.Path = "/";
  Root.Name = {};
  Root.RawName = RootRecordView.Identifier;
  Root.Kind = TKind::Directory;
  Root.Size = RootLength;
  Root.Extents = Extents;
  Root.Times = Fields.Times;
  Root.Posix = Fields.Posix;
  Root.Flags = Fields.Flags;
  Root.Depth = 0;
  Root.Node = DescriptorBlock * kBlock + vd::RootDirectoryRecord;
  if (Hand(Root) != TStep::Continue) return;

  TIsoRecord R;
  while (Top > 0 && !Stopped) {
    const size_t Index = Top - 1;
    if (!Next(Frames[Index], R)) {
      Flush(Index);
      // An extension may have made the flushed file a directory, begun now.
      if (Top == Index + 1) Top = Index;
      continue;
    }
    // "." and "..": directory records named 0 or 1 (a file so named is listed).
    const bool SelfOrParent = R.Identifier.size() == 1 && R.Identifier[0] <= 1 &&
                              (R.Bytes[dr::FileFlags] & dr::DirectoryFlag) != 0;
    if (!SelfOrParent) Handle(Index, R);
  }
}

// ---------------------------------------------------------------------------

TIsoFileSystem::TIsoFileSystem(TVolumeBytes& Volume, const TIsoTreeRoot& Root, TNamespace Shown,
                               std::unique_ptr<TRecordExtension> RecordExtension)
    : Bytes(Volume), TreeRoot(Root), Names(Shown), Extension(std::move(RecordExtension)) {}

TIsoFileSystem::~TIsoFileSystem() = default;

TVolumeInfo TIsoFileSystem::Volume() const {
  TVolumeInfo Info;
  Info.Format = "iso9660";
  Info.Namespace = Names;
  Info.Label = TreeRoot.Label;
  Info.BlockSize = kBlock;
  Info.Blocks = TreeRoot.Blocks;
  return Info;
}

void TIsoFileSystem::Walk(TEntrySink& Sink) {
  TWalk W(*this, Sink);
  W.Run();
}

std::unique_ptr<TByteSource> TIsoFileSystem::OpenData(const TEntry& Entry, TEntrySink& Problems) {
  // A compressed file's stored bytes are all its extents hold.
  uint64_t Stored = Entry.Size;
  if ((Entry.Flags & efCompressed) != 0) {
    Stored = 0;
    for (const TExtent& X : Entry.Extents)
      Stored += X.Length;
  }
  auto Source = std::make_unique<TExtentSource>(Bytes, Entry.Extents, Stored);
  if (Source->Short()) {
    const uint64_t Block = Entry.Extents.empty() ? 0 : Entry.Extents.front().Block;
    Report(Problems, TSeverity::Warning, "iso.data.truncated", Block, 0,
           std::string(Entry.Path) + " claims " + std::to_string(Stored) +
               " bytes; the image holds " + std::to_string(Source->Size()));
  }
  if (Extension) return Extension->OpenData(Entry, std::move(Source), Problems);
  return Source;
}

std::unique_ptr<TIsoFileSystem> MakeIsoFileSystem(TVolumeBytes& Volume, const TIsoVolumeSet& Set,
                                                  TNamespace Names) {
  const auto& Root = Names == TNamespace::Joliet ? Set.Joliet : Set.Primary;
  if (!Root) return nullptr;
  return std::make_unique<TIsoFileSystem>(Volume, *Root, Names);
}

// ---------------------------------------------------------------------------

TExtentSource::TExtentSource(TVolumeBytes& Of, std::span<const TExtent> Extents, uint64_t Size)
    : Volume(Of) {
  const auto VolumeSize = static_cast<uint64_t>(std::max<int64_t>(Volume.Size(), 0));
  uint64_t Sum = 0;
  bool Cut = false;
  Runs.reserve(Extents.size());
  for (const TExtent& X : Extents) {
    if (Sum >= Size) break;
    const uint64_t Length = std::min(X.Length, Size - Sum);
    Claimed += Length;
    Sum += Length;
    if (Cut || Length == 0) continue;
    const uint64_t Start = X.Block * kBlock;
    // Blocks past 2^53 wrap in the multiplication; such an extent is outside anyway.
    const bool Inside = X.Block < VolumeSize / kBlock + 1 && Start < VolumeSize;
    const uint64_t Fits = Inside ? std::min(Length, VolumeSize - Start) : 0;
    if (Fits > 0) Runs.push_back(TRun{Start, Fits, Available});
    Available += Fits;
    // What follows a cut is not where the file's bytes would be.
    if (Fits < Length) Cut = true;
  }
  Claimed = std::max(Claimed, Size);
}

size_t TExtentSource::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  if (Offset < 0 || static_cast<uint64_t>(Offset) >= Available) return 0;
  auto Position = static_cast<uint64_t>(Offset);
  size_t Done = 0;
  auto Run =
      std::upper_bound(Runs.begin(), Runs.end(), Position,
                       [](uint64_t P, const TRun& Candidate) { return P < Candidate.Start; });
  if (Run == Runs.begin()) return 0;
  --Run;
  while (Done < Destination.size() && Run != Runs.end()) {
    const uint64_t Into = Position - Run->Start;
    if (Into >= Run->Length) {
      ++Run;
      continue;
    }
    const size_t Want =
        static_cast<size_t>(std::min<uint64_t>(Run->Length - Into, Destination.size() - Done));
    const size_t Got = Volume.ReadAt(static_cast<int64_t>(Run->VolumeOffset + Into),
                                     Destination.subspan(Done, Want));
    Done += Got;
    Position += Got;
    if (Got < Want) break;
  }
  return Done;
}

}  // namespace isotree
