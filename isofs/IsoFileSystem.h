#pragma once
// ISO 9660 and Joliet as TFileSystems over the user data of a track: the
// volume descriptor set, then one streaming walk of a directory hierarchy
// that hands out every entry (empty files and directories, hidden and
// associated ones too) without keeping what it has handed out.
//
// Rock Ridge and the like ride on the system-use bytes of each directory
// record: a TRecordExtension given to the file system sees every record and
// may change the entry it makes (name, kind, POSIX fields, times, link
// target, flags), leave it out, or point a directory at another extent. The
// walk itself knows nothing of what those bytes hold.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/Volume.h"
#include "entry/Entry.h"

namespace isotree {

// Descriptors read after sector 16 before the set is given up on without a
// terminator.
constexpr uint32_t kMaxIsoDescriptors = 256;
// Directories nested deeper than this are listed but not walked. Real images
// stay far below it (ISO 9660 allows 8 levels; Joliet and Rock Ridge trees a
// few hundred).
constexpr uint32_t kMaxIsoDepth = 1000;

// What one primary, supplementary or enhanced volume descriptor says about
// the hierarchy it starts.
struct TIsoTreeRoot {
  uint64_t DescriptorSector = 0;
  uint8_t Type = 0;
  uint8_t Version = 0;
  uint8_t JolietLevel = 0;  // 1, 2 or 3 from the escape sequence; 0 when none
  std::array<uint8_t, 34> RootRecord{};
  std::string Label;  // UTF-8
  uint64_t Blocks = 0;
  uint16_t BlockSize = 0;
  std::optional<TTimestamp> Created;
  std::optional<TTimestamp> Modified;
};

struct TIsoVolumeSet {
  std::optional<TIsoTreeRoot> Primary;
  std::optional<TIsoTreeRoot> Joliet;    // the first supplementary descriptor with a Joliet escape
  std::optional<TIsoTreeRoot> Enhanced;  // the first of version 2 (ISO 9660:1999)
  std::vector<uint64_t> BootRecords;     // sectors of boot record descriptors
  bool Terminated = false;
  bool Found() const { return Primary.has_value() || Joliet.has_value(); }
};

// Reads the descriptors from Volume.StartSector() + 16 to the terminator.
// Problems (a missing terminator, a descriptor that is not one) go to Problems.
TIsoVolumeSet ScanIsoDescriptors(TVolumeBytes& Volume, TEntrySink& Problems);

// One directory record as the walk met it.
struct TIsoRecord {
  std::span<const uint8_t> Bytes;       // the whole record
  std::span<const uint8_t> Identifier;  // as recorded
  std::span<const uint8_t> SystemUse;   // after the identifier and its pad byte
  uint64_t Block = 0;                   // where the record lies
  uint32_t Offset = 0;
  uint32_t Depth = 0;  // of the entry it makes (0: the root's own "." record)
};

// The fields of the entry a record makes, as an extension may change them.
// The walk fills them from the record, the extension changes what it knows
// better, and the walk hands out the result.
struct TIsoEntryFields {
  TKind Kind = TKind::File;
  TTimes Times;
  std::optional<TPosix> Posix;
  uint32_t Flags = 0;
  // A UTF-8 name to use instead of the recorded one; empty keeps that.
  std::string Name;
  std::string LinkTarget;
  // Leave the entry (and anything below it) out of the walk.
  bool Skip = false;
  // Walk the directory whose records start at this block instead: the entry
  // becomes a directory, its length read from that directory's "." record.
  std::optional<uint32_t> DirectoryAt;
  // The size to show instead of the extents' sum: a compressed file's
  // decoded size (with efCompressed, whose stored bytes are the extents').
  std::optional<uint64_t> Size;
};

class TRecordExtension {
 public:
  virtual ~TRecordExtension() = default;
  // Called with the root directory's own "." record before any entry goes
  // out; Root holds the root's fields and may be changed. False: the
  // extension has nothing on this volume and is not called again.
  virtual bool Begin(TVolumeBytes& Volume, const TIsoRecord& RootSelf, TIsoEntryFields& Root,
                     TEntrySink& Problems) = 0;
  // Called for each record that makes an entry (the last record of a
  // multi-extent file), before the entry goes out.
  virtual void Apply(TVolumeBytes& Volume, const TIsoRecord& Record, TIsoEntryFields& Fields,
                     TEntrySink& Problems) = 0;
  // The bytes of a file as they are to be read, given the bytes stored
  // (zisofs decompression, for one).
  virtual std::unique_ptr<TByteSource> OpenData(const TEntry& Entry,
                                                std::unique_ptr<TByteSource> Stored,
                                                TEntrySink& Problems) {
    (void)Entry;
    (void)Problems;
    return Stored;
  }
};

class TIsoFileSystem final : public TFileSystem {
 public:
  // Walks the hierarchy Root starts; Names says which namespace it is
  // shown as (Joliet names are decoded from UTF-16 when Root carries a
  // Joliet level). Volume must outlive the file system.
  TIsoFileSystem(TVolumeBytes& Volume, const TIsoTreeRoot& Root, TNamespace Names,
                 std::unique_ptr<TRecordExtension> Extension = nullptr);
  ~TIsoFileSystem() override;

  TVolumeInfo Volume() const override;
  void Walk(TEntrySink& Sink) override;
  std::unique_ptr<TByteSource> OpenData(const TEntry& Entry, TEntrySink& Problems) override;
  void List(const TEntry& Directory, TEntrySink& Sink) override;

  void SetMaxDepth(uint32_t Depth) { MaxDepth = Depth; }
  const TIsoTreeRoot& Root() const { return TreeRoot; }

 private:
  class TWalk;
  TVolumeBytes& Bytes;
  TIsoTreeRoot TreeRoot;
  TNamespace Names;
  std::unique_ptr<TRecordExtension> Extension;
  uint32_t MaxDepth = kMaxIsoDepth;
  // Whether the extension began on this volume, for listings. It keeps the
  // sink it began with, which must outlive it: listings hand it this relay,
  // pointed at each listing's own sink in turn.
  std::optional<bool> ListExtension;
  class TRelay final : public TEntrySink {
   public:
    TStep Entry(const TEntry&) override { return TStep::Continue; }
    void Problem(const TDiagnostic& Problem) override {
      if (To != nullptr) To->Problem(Problem);
    }
    TEntrySink* To = nullptr;
  };
  TRelay ListRelay;
  // Walks, listings and opens share the extension's parser: one at a time.
  // Recursive, since a sink may open a file from inside the walk.
  std::recursive_mutex Lock;
};

// The file system of one namespace (Primary or Joliet) from a scanned set,
// or null when the set has no such tree.
std::unique_ptr<TIsoFileSystem> MakeIsoFileSystem(TVolumeBytes& Volume, const TIsoVolumeSet& Set,
                                                  TNamespace Names);

// The bytes of a list of extents of Volume, back to back, Size bytes in all,
// cut short where an extent leaves the volume. Volume must outlive it.
class TExtentSource final : public TByteSource {
 public:
  TExtentSource(TVolumeBytes& Volume, std::span<const TExtent> Extents, uint64_t Size);
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override;
  int64_t Size() override { return static_cast<int64_t>(Available); }
  // True when the extents claim more than the volume holds.
  bool Short() const { return Available < Claimed; }

 private:
  struct TRun {
    uint64_t VolumeOffset;
    uint64_t Length;
    uint64_t Start;  // offset of the run's first byte in the file's data
  };
  TVolumeBytes& Volume;
  std::vector<TRun> Runs;
  uint64_t Claimed = 0;
  uint64_t Available = 0;
};

}  // namespace isotree
