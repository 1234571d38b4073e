// The directory walk: depth first, in record order, over a few windows of
// directory sectors read ahead, and one sector buffer per directory whose
// walk is under way.
//
// One loop walks every directory, over an explicit stack of the directories
// under way, so the depth of the tree costs heap, never call stack. Records
// are read out of a sector by ReadDirectoryRecord alone.
//
// Deliberately lenient where well-formed images never go, so that everything
// reachable is still listed: a record that does not fit in its sector ends
// that sector only; a directory that was read before, lies past the end of
// the file or nests too deep is listed but not walked; sectors inside an
// extent that were read before are passed over. Each of these is logged.
// Every directory sector's records are walked at most once per walk (a
// window may bring a sector in again, never its records), and passing over is
// bounded by the size of the file, which bounds time and memory by the size
// of the file whatever the records say.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/ISOImage.h"
#include "iso9660/CovertFuncs.h"
#include "iso9660/DirectoryRecordReader.h"

namespace isotree {

namespace {
constexpr char kTag[] = "ParseDirectory";
constexpr size_t kNoRun = ~size_t{0};

int32_t SectorNumber(uint64_t Sector) {
  return static_cast<int32_t>(Sector);
}
}  // namespace

struct TISOImage::WalkState {
  WalkState(TISOImage& Owner, int64_t FileSize)
      : Image(Owner),
        SkipBudget(static_cast<uint64_t>(FileSize > 0 ? FileSize : 0) / kLogicalBlockSize + 1) {}

  // A directory whose walk is under way.
  struct Directory {
    TDirectoryEntry* Entry = nullptr;
    // The first sector after the extent, and the next one to read.
    uint64_t EndSector = 0;
    uint64_t Next = 0;
    // Read position in Current.
    size_t Position = 0;
    // Where the parent's walk had the stream stand when this one began.
    int32_t ParentSector = 0;
    // The sector whose records are read: in Own, in one of the walk's
    // windows, or in place in the source.
    std::span<const uint8_t> Current;
    // The window Current lies in, or kNoRun.
    size_t Slot = kNoRun;
    // This directory's one sector of its own: read alone, or kept from a
    // window when that is read again for other sectors.
    TRunBuffer Own;
  };
  // Sectors [First, First + Sectors) read in one call.
  struct Window {
    uint64_t First = 0;
    uint64_t Sectors = 0;
    std::span<const uint8_t> Bytes;
    TRunBuffer Buffer;
    uint64_t LastUse = 0;
    // Directories under way whose Current lies here.
    size_t Users = 0;
  };
  TISOImage& Image;
  std::vector<bool> SectorsRead;
  // How many sectors read before may still be passed over inside extents.
  uint64_t SkipBudget;
  // UnderWay[0, Depth) are the directories under way, innermost last; the
  // entries past Depth keep their sector buffers for the next ones. A deque,
  // so that a directory stays where it is while the stack grows: a log
  // callback may walk another record while a directory is being read.
  std::deque<Directory> UnderWay;
  size_t Depth = 0;
  // Writers put the directories of a hierarchy side by side, in an order
  // close to the walk's: whole runs of them come in one read, however the
  // tree is shaped. Each window is read from the sector a directory needs up
  // to the farthest directory sector any record loaded so far points to, so
  // reading ahead stays inside the directory area. A window read again for
  // other sectors is, among those still wanted, the one used longest ago: on
  // a walk that nests, that is the outermost directory's, whose records are
  // wanted last. The windows are a fixed few, so the walk's memory does not
  // grow with the nesting.
  static constexpr size_t kWindows = kWalkRunBuffers;
  static constexpr uint64_t kWindowSectors = kWalkRunSectors;
  std::array<Window, kWindows> Windows;
  uint64_t Clock = 0;
  // One past the last directory sector that a record loaded so far names.
  uint64_t Frontier = 0;
  // One past the last sector of the window read last.
  uint64_t LastEnd = 0;
  // Sectors read into windows, and sectors the walk took from them. Where a
  // writer scatters the directories, as by hashing their names, most of what
  // is read ahead goes unused: while the sectors read outrun those taken by
  // half, a window holds only the extent it is read for.
  uint64_t WindowSectorsRead = 0;
  uint64_t SectorsTaken = 0;

  // Bytes of sector and window buffers the walk holds.
  size_t BufferBytes() const {
    size_t Bytes = 0;
    for (const Window& W : Windows)
      Bytes += W.Buffer.Size;
    for (const Directory& D : UnderWay)
      Bytes += D.Own.Size;
    return Bytes;
  }
  size_t FindWindow(uint64_t Number) const {
    for (size_t i = 0; i < kWindows; ++i) {
      const Window& W = Windows[i];
      if (Number >= W.First && Number - W.First < W.Sectors) return i;
    }
    return kNoRun;
  }
  // Reads a window from sector Number on for D; kNoRun when the layout or
  // handler delivers no runs.
  size_t ReadWindow(const Directory& D, uint64_t Number);
  void Leave(Directory& D) {
    if (D.Slot == kNoRun) return;
    --Windows[D.Slot].Users;
    D.Slot = kNoRun;
  }
  void MoveFrontier(std::span<const uint8_t> Sectors);
  // D's own buffer of one sector, and Sector copied into it.
  static std::span<uint8_t> OwnSector(Directory& D);
  static std::span<const uint8_t> KeepOwn(Directory& D, std::span<const uint8_t> Sector);

  bool WasRead(uint64_t Sector) const {
    return Sector < SectorsRead.size() && SectorsRead[static_cast<size_t>(Sector)];
  }
  // Only sectors inside the file are marked, so this grows with the file.
  void MarkRead(uint64_t Sector) {
    if (Sector >= SectorsRead.size()) SectorsRead.resize(static_cast<size_t>(Sector) + 1);
    SectorsRead[static_cast<size_t>(Sector)] = true;
  }

  // Makes the entry for a record; returns a directory whose records are to
  // be read, or null.
  TDirectoryEntry* AddEntry(TDirectoryEntry* Parent, std::span<const uint8_t> Identifier,
                            const TDirectoryRecord& Record);
  // The one place that decides whether a directory's walk begins: nesting,
  // extent inside the file, not read before. On true its first sector is read
  // and it is the innermost directory under way.
  bool Begin(TDirectoryEntry* Entry, const TDirectoryRecord& Record);
  // Sector stepping and the passing over of sectors read before; false when
  // the directory has no more sectors to read.
  bool ReadNextSector(Directory& D);
  // Makes sector Number, where the stream stands, D's current one and steps
  // the stream on to the next, as reading it with ReadSector_Data does.
  void LoadSector(Directory& D, uint64_t Number);
  // Walks the innermost directory under way and everything below it.
  void Run();
};

// Makes a walk the current one for as long as it runs, and puts back the
// one before it on every way out.
struct TISOImage::WalkScope {
  WalkScope(TISOImage& Owner, WalkState& Walk) : Image(Owner), Previous(Owner.CurrentWalk) {
    Image.CurrentWalk = &Walk;
  }
  ~WalkScope() { Image.CurrentWalk = Previous; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;
  TISOImage& Image;
  WalkState* Previous;
};

bool TISOImage::ParseDirectory(bool UsePrimary) {
  if (!StreamHandler || StreamHandler->GetSectorDataSize() != kLogicalBlockSize) {
    Log(kTag, "no image with 2048-byte sectors is open, nothing to walk");
    return false;
  }
  const TVolumeDescriptorRecord* Descriptor = nullptr;
  if (UsePrimary) {
    Log(kTag, "Parsing Directory Using Primary Volume Descriptor");
    if (PrimaryDescriptor) Descriptor = &PrimaryDescriptor->Descriptor;
  } else {
    Log(kTag, "Parsing Directory Using Supplementary Volume Descriptor...");
    if (SupplementaryDescriptor) {
      Descriptor = &SupplementaryDescriptor->Descriptor;
    } else {
      Log(kTag, "No Supplementary Volume Descriptor Found!");
      Log(kTag, "Using Primary Volume Descriptor.");
      if (PrimaryDescriptor) Descriptor = &PrimaryDescriptor->Descriptor;
    }
  }
  if (Descriptor == nullptr) {
    Log(kTag, "no volume descriptor to start from, nothing to walk");
    return false;
  }
  const auto Root = TDirectoryRecord::FromBytes(SubSpan(
      std::span<const uint8_t>(*Descriptor), vd::RootDirectoryRecord, vd::RootDirectoryRecordSize));
  Log(kTag, "directory sector " + std::to_string(Root.ExtentLocation()));

  WalkState Walk(*this, StreamHandler->ImageFileSize());
  const WalkScope Scope(*this, Walk);
  const TArenaScope Storage(&Tree->Arena());
  if (Walk.Begin(Tree->RootDirectory(), Root)) Walk.Run();
  LastWalkBuffers = Walk.BufferBytes();
  return false;
}

bool TISOImage::ParseDirectoryRecord(TDirectoryEntry* Parent, const std::string& Identifier,
                                     const TDirectoryRecord& Record) {
  // An entry needs a directory to own it.
  if (Parent == nullptr) return true;
  const int32_t Remembered = StreamHandler ? StreamHandler->CurrentSector : 0;
  // Called on its own, outside a walk, the record starts one: the records
  // below it are bounded like those of any other walk.
  WalkState Local(*this, !CurrentWalk && StreamHandler ? StreamHandler->ImageFileSize() : 0);
  WalkState& Walk = CurrentWalk ? *CurrentWalk : Local;
  const WalkScope Scope(*this, Walk);
  // The entries go where the parent's tree keeps its own.
  TImageTree* Owner = Parent->Tree() != nullptr ? Parent->Tree() : Tree.get();
  const TArenaScope Storage(Owner != nullptr ? &Owner->Arena() : nullptr);
  TDirectoryEntry* Directory =
      Walk.AddEntry(Parent,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Identifier.data()),
                                             Identifier.size()),
                    Record);
  if (Directory != nullptr && Walk.Begin(Directory, Record)) Walk.Run();
  if (&Walk == &Local) LastWalkBuffers = Local.BufferBytes();
  if (StreamHandler && Record.IsDirectory()) StreamHandler->SeekSector(Remembered, true);
  return true;
}

namespace {
// Every name of the image passes here: the zero bytes go on the way from the
// record to the tree's storage, with no string in between.
void SetName(TEntryName& Name, std::span<const uint8_t> Identifier) {
  // Identifiers from a walk fit in 255 bytes; one handed in by a caller may not.
  constexpr size_t kOnStack = 256;
  if (Identifier.size() <= kOnStack) {
    char Stripped[kOnStack];
    Name.Assign(std::string_view(Stripped, StripNulCharsInto(Identifier, Stripped)));
    return;
  }
  std::string Stripped(Identifier.size(), '\0');
  Stripped.resize(StripNulCharsInto(Identifier, Stripped.data()));
  Name.Assign(Stripped);
}
}  // namespace

TDirectoryEntry* TISOImage::WalkState::AddEntry(TDirectoryEntry* Parent,
                                                std::span<const uint8_t> Identifier,
                                                const TDirectoryRecord& Record) {
  if (Parent == nullptr) return nullptr;
  if (Record.IsDirectory()) {
    if (Identifier.size() == 1 && (Identifier[0] == 0 || Identifier[0] == 1)) return nullptr;
    auto* Entry = new TDirectoryEntry(Image.Tree.get(), Parent, 0);
    SetName(Entry->Name, Identifier);
    Entry->DirectoryRecord = Record;
    // Its records are read only from sectors of the walk's size.
    const auto& Handler = Image.StreamHandler;
    if (!Handler || Handler->GetSectorDataSize() != kLogicalBlockSize) return nullptr;
    return Entry;
  }
  if (!Identifier.empty() && Record.DataLength() > 0) {
    auto* Entry = new TFileEntry(Parent, 0);
    SetName(Entry->Name, Identifier);
    Entry->DirectoryRecord = Record;
  }
  return nullptr;
}

bool TISOImage::WalkState::Begin(TDirectoryEntry* Entry, const TDirectoryRecord& Record) {
  TImageStreamHandler& Handler = *Image.StreamHandler;
  const uint32_t Extent = Record.ExtentLocation();
  const uint32_t Length = Record.DataLength();
  if (Depth > static_cast<size_t>(kMaxDirectoryDepth)) {
    Image.Log(kTag, "directory at sector " + std::to_string(Extent) + " nests deeper than " +
                        std::to_string(kMaxDirectoryDepth) + " levels, not read");
    return false;
  }
  // A directory of length 0 has no sectors: nothing to read. Nor is there a
  // seek to its extent, so after a root of length 0 the stream handler's
  // CurrentSector stays where the descriptor scan left it (the sector after
  // the last one scanned), not at the root's extent + 1; nothing reads it
  // after the walk.
  if (Length == 0) return false;
  const int32_t ParentSector = Handler.CurrentSector;
  Handler.SeekSector(SectorNumber(Extent), true);
  if (!Handler.SectorInFile(SectorNumber(Extent)) || Extent > INT32_MAX) {
    Image.Log(kTag, "directory at sector " + std::to_string(Extent) +
                        " lies past the end of the image file, not read");
    return false;
  }
  if (WasRead(Extent)) {
    Image.Log(kTag, "directory at sector " + std::to_string(Extent) +
                        " has been read before, not read again");
    return false;
  }
  const uint32_t S = Handler.GetSectorDataSize();
  if (Depth == UnderWay.size()) UnderWay.emplace_back();
  Directory& D = UnderWay[Depth++];
  D.Entry = Entry;
  // In 64 bits: a length near 4 GiB must not wrap round to a handful of sectors.
  D.EndSector = uint64_t{Extent} + (uint64_t{Length} + S - 1) / S;
  D.ParentSector = ParentSector;
  Frontier = std::max(Frontier, D.EndSector);
  LoadSector(D, Extent);
  MarkRead(Extent);
  D.Next = uint64_t{Extent} + 1;  // follows CurrentSector
  D.Position = 0;
  return true;
}

bool TISOImage::WalkState::ReadNextSector(Directory& D) {
  TImageStreamHandler& Handler = *Image.StreamHandler;
  if (D.Next == D.EndSector) return false;
  bool Skipped = false;
  if (WasRead(D.Next)) {
    // Sectors that another directory's walk has read are passed over and
    // the rest of the extent read on, so that what lies behind them is
    // still listed. The passing over is bounded per walk by the size of
    // the file; past that the rest of the directory is given up.
    const uint64_t First = D.Next;
    while (D.Next < D.EndSector && WasRead(D.Next) && SkipBudget > 0) {
      ++D.Next;
      --SkipBudget;
    }
    if (D.Next < D.EndSector && WasRead(D.Next)) {
      Image.Log(kTag, "directory sector " + std::to_string(D.Next) +
                          " has been read before, rest of the directory skipped");
      return false;
    }
    Image.Log(kTag, "directory sectors " + std::to_string(First) + " to " +
                        std::to_string(D.Next - 1) + " have been read before, skipped");
    if (D.Next == D.EndSector) return false;
    Skipped = true;
  }
  if (D.Next > INT32_MAX || !Handler.SectorInFile(SectorNumber(D.Next))) {
    Image.Log(kTag, "directory sector " + std::to_string(D.Next) +
                        " lies past the end of the image file, rest of the directory skipped");
    return false;
  }
  if (Skipped) Handler.SeekSector(SectorNumber(D.Next), true);
  LoadSector(D, D.Next);
  MarkRead(D.Next);
  ++D.Next;
  D.Position = 0;
  return true;
}

size_t TISOImage::WalkState::ReadWindow(const Directory& D, uint64_t Number) {
  // A window no directory under way is reading goes first, then one whose
  // readers want no more of its sectors than the one each is in, and only
  // then the one used longest ago.
  std::array<int, kWindows> Wanted{};
  for (size_t i = 0; i < kWindows; ++i) {
    const Window& W = Windows[i];
    if (W.Users == 0) continue;
    Wanted[i] = 1;
    for (size_t u = 0; u < Depth && Wanted[i] == 1; ++u) {
      const Directory& U = UnderWay[u];
      if (U.Slot == i && U.Next < U.EndSector && U.Next - W.First < W.Sectors) Wanted[i] = 2;
    }
  }
  size_t Slot = 0;
  for (size_t i = 1; i < kWindows; ++i) {
    if (Wanted[i] != Wanted[Slot] ? Wanted[i] < Wanted[Slot]
                                  : Windows[i].LastUse < Windows[Slot].LastUse)
      Slot = i;
  }
  Window& W = Windows[Slot];
  if (W.Users != 0) {
    // Sectors of the window that directories under way are still reading go
    // with them; the rest of their extents come again in a later window.
    const uint8_t* Buffer = W.Buffer.Bytes.get();
    for (size_t i = 0; i < Depth; ++i) {
      Directory& U = UnderWay[i];
      if (U.Slot != Slot) continue;
      if (Buffer != nullptr && U.Current.data() >= Buffer &&
          U.Current.data() < Buffer + W.Buffer.Size) {
        U.Current = KeepOwn(U, U.Current);
      }
      U.Slot = kNoRun;
    }
    W.Users = 0;
  }
  uint64_t End = std::max(D.EndSector, Frontier);
  // Where the walk goes on right behind the last window, as down a chain of
  // directories that each name only the next, it reads ahead blindly.
  if (Number == LastEnd) End = Number + kWindowSectors;
  End = std::min(End, Number + kWindowSectors);
  if (WindowSectorsRead * 2 > SectorsTaken * 3 + kWindows * kWindowSectors) End = D.EndSector;
  End = std::min(End, Number + kWindowSectors);
  // Sectors another window holds are not read twice.
  for (const Window& Other : Windows) {
    if (&Other != &W && Other.Sectors != 0 && Other.First > Number)
      End = std::min(End, Other.First);
  }
  W.Sectors = 0;
  W.Bytes = Image.StreamHandler->ReadSectorRun(SectorNumber(Number),
                                               static_cast<uint32_t>(End - Number), W.Buffer);
  if (W.Bytes.empty()) return kNoRun;
  W.First = Number;
  W.Sectors = W.Bytes.size() / kLogicalBlockSize;
  WindowSectorsRead += W.Sectors;
  LastEnd = W.First + W.Sectors;
  // The whole window at once: the records of a directory's later sectors
  // name where its subdirectories lie before the first of them is read.
  MoveFrontier(W.Bytes.first(W.Sectors * kLogicalBlockSize));
  return Slot;
}

void TISOImage::WalkState::MoveFrontier(std::span<const uint8_t> Sectors) {
  // Only a guess at how far to read ahead, so the records are not checked
  // as the walk checks them: a sector's records end at its first length
  // too short for a record.
  for (size_t At = 0; At + kLogicalBlockSize <= Sectors.size(); At += kLogicalBlockSize) {
    const std::span<const uint8_t> Sector = Sectors.subspan(At, kLogicalBlockSize);
    for (size_t Position = 0; Position + dr::FixedSize <= Sector.size();) {
      const size_t Length = Sector[Position + dr::Length];
      if (Length < dr::FixedSize) break;
      if ((Sector[Position + dr::FileFlags] & dr::DirectoryFlag) != 0) {
        const uint64_t Sectors =
            (uint64_t{GetLE32(Sector, Position + dr::DataLength)} + kLogicalBlockSize - 1) /
            kLogicalBlockSize;
        Frontier = std::max(Frontier, GetLE32(Sector, Position + dr::ExtentLocation) + Sectors);
      }
      Position += Length;
    }
  }
}

std::span<uint8_t> TISOImage::WalkState::OwnSector(Directory& D) {
  if (D.Own.Size < kLogicalBlockSize) {
    D.Own.Bytes.reset();
    D.Own.Bytes = std::make_unique_for_overwrite<uint8_t[]>(kLogicalBlockSize);
    D.Own.Size = kLogicalBlockSize;
  }
  return {D.Own.Bytes.get(), kLogicalBlockSize};
}

std::span<const uint8_t> TISOImage::WalkState::KeepOwn(Directory& D,
                                                       std::span<const uint8_t> Sector) {
  const std::span<uint8_t> Own = OwnSector(D);
  const size_t n = std::min(Sector.size(), Own.size());
  if (n != 0) std::memcpy(Own.data(), Sector.data(), n);
  return Own.first(n);
}

void TISOImage::WalkState::LoadSector(Directory& D, uint64_t Number) {
  TImageStreamHandler& Handler = *Image.StreamHandler;
  size_t Slot = D.Slot != kNoRun && Number - Windows[D.Slot].First < Windows[D.Slot].Sectors
                    ? D.Slot
                    : FindWindow(Number);
  Leave(D);
  if (Slot == kNoRun) Slot = ReadWindow(D, Number);
  if (Slot != kNoRun) {
    Window& W = Windows[Slot];
    D.Current = W.Bytes.subspan(static_cast<size_t>(Number - W.First) * kLogicalBlockSize,
                                kLogicalBlockSize);
    D.Slot = Slot;
    ++W.Users;
    ++SectorsTaken;
    W.LastUse = ++Clock;
    Handler.SeekSector(SectorNumber(Number + 1), true);
  } else {
    // A layout or handler that reads sector by sector: through the stream.
    const std::span<uint8_t> Sector = OwnSector(D);
    Handler.ReadSector_Data(Sector);
    D.Current = Sector;
    MoveFrontier(D.Current);
  }
}

void TISOImage::WalkState::Run() {
  TImageStreamHandler& Handler = *Image.StreamHandler;
  // Only the directories begun by this call are walked here.
  const size_t Outer = Depth - 1;
  while (Depth > Outer) {
    // Looked up once per run of records at one level, not once per record.
    Directory& D = UnderWay[Depth - 1];
    const size_t Level = Depth;
    while (Depth == Level) {
      const TRecordInSector Found = ReadDirectoryRecord(D.Current, D.Position);
      if (Found.Outcome == TRecordOutcome::EndOfSector) {
        if (ReadNextSector(D)) continue;
        // This directory is done: its parent's walk goes on from its own
        // buffer, with the stream back where the parent left it.
        Leave(D);
        --Depth;
        if (Depth > Outer) Handler.SeekSector(D.ParentSector, true);
        continue;
      }
      if (Found.Outcome == TRecordOutcome::Misfit) {
        Image.Log(kTag, "directory record at sector " + std::to_string(D.Next - 1) + ", offset " +
                            std::to_string(D.Position) +
                            " runs past the end of its sector, rest of the sector skipped");
        D.Position = D.Current.size();
        continue;
      }
      D.Position = Found.Next;
      const int32_t Remembered = Handler.CurrentSector;
      TDirectoryEntry* Subdirectory = AddEntry(D.Entry, Found.Identifier, Found.Record);
      // The subdirectory is walked before the next record of this one.
      if (Subdirectory == nullptr || !Begin(Subdirectory, Found.Record)) {
        if (Found.Record.IsDirectory()) Handler.SeekSector(Remembered, true);
      }
    }
  }
}

}  // namespace isotree
