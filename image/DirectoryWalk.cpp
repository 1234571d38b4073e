// The directory walk: depth first, in record order, one sector buffer per
// directory whose walk is under way.
//
// Deliberately lenient where well-formed images never go, so that everything
// reachable is still listed: a record that does not fit in its sector ends
// that sector only; a directory that was read before, lies past the end of
// the file or nests too deep is listed but not walked; sectors inside an
// extent that were read before are passed over. Each of these is logged.
// Every directory sector is read at most once per walk, and passing over is
// bounded by the size of the file, which bounds time and memory by the size
// of the file whatever the records say.

#include <algorithm>
#include <string>
#include <vector>

#include "image/ISOImage.h"
#include "iso9660/CovertFuncs.h"

namespace isotree {

namespace {
constexpr char kTag[] = "ParseDirectory";
}  // namespace

struct TISOImage::WalkState {
  explicit WalkState(uint64_t FileSize) : SkipBudget(FileSize / kLogicalBlockSize + 1) {}

  std::vector<bool> SectorsRead;
  int Depth = 0;
  // How many sectors read before may still be passed over inside extents.
  uint64_t SkipBudget;

  bool WasRead(uint64_t Sector) const {
    return Sector < SectorsRead.size() && SectorsRead[static_cast<size_t>(Sector)];
  }
  // Only sectors inside the file are marked, so this grows with the file.
  void MarkRead(uint64_t Sector) {
    if (Sector >= SectorsRead.size()) SectorsRead.resize(static_cast<size_t>(Sector) + 1);
    SectorsRead[static_cast<size_t>(Sector)] = true;
  }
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

  WalkState Walk(StreamHandler->FileStream()->OpenFileSize());
  const WalkScope Scope(*this, Walk);
  WalkExtent(Walk, Tree->RootDirectory(), Root.ExtentLocation(), Root.DataLength());
  return false;
}

void TISOImage::WalkExtent(WalkState& Walk, TDirectoryEntry* Parent, uint32_t Extent,
                           uint32_t Length) {
  // A directory of length 0 has no sectors: nothing to read. Nor is there a
  // seek to its extent, so after a root of length 0 the stream handler's
  // CurrentSector stays where the descriptor scan left it (the sector after
  // the last one scanned), not at the root's extent + 1; nothing reads it
  // after the walk.
  if (Length == 0) return;
  const uint32_t S = StreamHandler->GetSectorDataSize();
  // In 64 bits: a length near 4 GiB must not wrap round to a handful of sectors.
  const uint64_t EndSector = uint64_t{Extent} + (uint64_t{Length} + S - 1) / S;
  const auto SectorNumber = [](uint64_t Sector) { return static_cast<int32_t>(Sector); };

  StreamHandler->SeekSector(SectorNumber(Extent), true);
  if (!StreamHandler->SectorInFile(SectorNumber(Extent)) || Extent > INT32_MAX) {
    Log(kTag, "directory at sector " + std::to_string(Extent) +
                  " lies past the end of the image file, not read");
    return;
  }
  if (Walk.WasRead(Extent)) {
    Log(kTag,
        "directory at sector " + std::to_string(Extent) + " has been read before, not read again");
    return;
  }
  ++Walk.Depth;
  std::vector<uint8_t> Buffer(S);
  StreamHandler->ReadSector_Data(Buffer);
  Walk.MarkRead(Extent);
  uint64_t Next = uint64_t{Extent} + 1;  // follows CurrentSector
  size_t Position = 0;
  std::string Identifier;  // reused: its storage outlives each record

  while (Next <= EndSector) {
    if (S - Position < dr::FixedSize) {
      if (Next == EndSector) break;
      bool Skipped = false;
      if (Walk.WasRead(Next)) {
        // Sectors that another directory's walk has read are passed over and
        // the rest of the extent read on, so that what lies behind them is
        // still listed. The passing over is bounded per walk by the size of
        // the file; past that the rest of the directory is given up.
        const uint64_t First = Next;
        while (Next < EndSector && Walk.WasRead(Next) && Walk.SkipBudget > 0) {
          ++Next;
          --Walk.SkipBudget;
        }
        if (Next < EndSector && Walk.WasRead(Next)) {
          Log(kTag, "directory sector " + std::to_string(Next) +
                        " has been read before, rest of the directory skipped");
          break;
        }
        Log(kTag, "directory sectors " + std::to_string(First) + " to " + std::to_string(Next - 1) +
                      " have been read before, skipped");
        if (Next == EndSector) break;
        Skipped = true;
      }
      if (Next > INT32_MAX || !StreamHandler->SectorInFile(SectorNumber(Next))) {
        Log(kTag, "directory sector " + std::to_string(Next) +
                      " lies past the end of the image file, rest of the directory skipped");
        break;
      }
      if (Skipped) StreamHandler->SeekSector(SectorNumber(Next), true);
      StreamHandler->ReadSector_Data(Buffer);
      Walk.MarkRead(Next);
      ++Next;
      Position = 0;
      continue;
    }
    const std::span<const uint8_t> Sector(Buffer);
    const auto Record = TDirectoryRecord::FromBytes(SubSpan(Sector, Position, dr::FixedSize));
    const size_t IdLength = Record.FileIdentifierLength();
    const size_t Step = std::max<size_t>(Record.RecordLength(), dr::FixedSize + IdLength);
    if (!RangeFits(Position, Step, S)) {
      Log(kTag, "directory record at sector " + std::to_string(Next - 1) + ", offset " +
                    std::to_string(Position) +
                    " runs past the end of its sector, rest of the sector skipped");
      Position = S;
      continue;
    }
    const auto Id = SubSpan(Sector, Position + dr::FixedSize, IdLength);
    Identifier.assign(Id.begin(), Id.end());
    Position += Step;
    ParseDirectoryRecord(Parent, Identifier, Record);
  }
  --Walk.Depth;
}

bool TISOImage::ParseDirectoryRecord(TDirectoryEntry* Parent, const std::string& Identifier,
                                     const TDirectoryRecord& Record) {
  // An entry needs a directory to own it.
  if (Parent == nullptr) return true;
  if (Record.IsDirectory()) {
    const int32_t Remembered = StreamHandler ? StreamHandler->CurrentSector : 0;
    if (Identifier != std::string(1, '\0') && Identifier != std::string(1, '\1')) {
      auto* Entry = new TDirectoryEntry(Tree.get(), Parent, 0);
      Entry->Name = StripNulChars(Identifier);
      Entry->DirectoryRecord = Record;
      if (StreamHandler && StreamHandler->GetSectorDataSize() == kLogicalBlockSize) {
        // Called on its own, outside a walk, the record starts one: the
        // records below it are bounded like those of any other walk.
        WalkState Local(StreamHandler->FileStream() ? StreamHandler->FileStream()->OpenFileSize()
                                                    : 0);
        WalkState& Walk = CurrentWalk ? *CurrentWalk : Local;
        const WalkScope Scope(*this, Walk);
        if (Walk.Depth > kMaxDirectoryDepth) {
          Log(kTag, "directory at sector " + std::to_string(Record.ExtentLocation()) +
                        " nests deeper than " + std::to_string(kMaxDirectoryDepth) +
                        " levels, not read");
        } else {
          WalkExtent(Walk, Entry, Record.ExtentLocation(), Record.DataLength());
        }
      }
    }
    if (StreamHandler) StreamHandler->SeekSector(Remembered, true);
  } else if (!Identifier.empty() && Record.DataLength() > 0) {
    auto* Entry = new TFileEntry(Parent, 0);
    Entry->Name = StripNulChars(Identifier);
    Entry->DirectoryRecord = Record;
  }
  return true;
}

}  // namespace isotree
