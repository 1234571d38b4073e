#pragma once
// What every file-system reader hands out, whatever the format: entries, the
// problems met on the way, and the interfaces between readers and the views
// that print or extract. Values and interfaces only; no reader or view code
// lives here, so every layer above and below can include it.
//
// An entry is borrowed for the duration of one TEntrySink::Entry call: its
// views point into the walk's own buffers, which move on with the walk. A
// sink that keeps anything copies it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream/ByteSource.h"
#include "stream/Notes.h"

namespace isotree {

enum class TKind : uint8_t { File, Directory, Symlink, Other };

// One run of bytes of an entry. Block counts in the file system's own
// blocks (2048 bytes for ISO 9660); FileOffset is where the run's first byte
// lies in the image file as stored (raw sectors and headers included), or -1
// where the bytes are not stored plainly (compressed containers).
struct TExtent {
  uint64_t Block = 0;
  uint64_t Length = 0;
  int64_t FileOffset = -1;
};

// A recorded date and time as the volume keeps it: the local time fields and
// the offset from UTC, in minutes, that they were recorded in.
struct TTimestamp {
  int32_t Year = 0;
  uint8_t Month = 0;
  uint8_t Day = 0;
  uint8_t Hour = 0;
  uint8_t Minute = 0;
  uint8_t Second = 0;
  uint32_t Nanosecond = 0;
  int16_t OffsetMinutes = 0;
  bool operator==(const TTimestamp&) const = default;
};

struct TTimes {
  std::optional<TTimestamp> Modify;
  std::optional<TTimestamp> Access;
  std::optional<TTimestamp> Change;  // attributes changed
  std::optional<TTimestamp> Create;
  std::optional<TTimestamp> Backup;
  std::optional<TTimestamp> Expire;
  std::optional<TTimestamp> Effective;
};

// An owner or group the image does not record: UDF writes it for "none",
// and it is POSIX's "no such id".
constexpr uint32_t kNoOwner = 0xFFFFFFFF;

// What POSIX-minded file systems (Rock Ridge, UDF) record about an entry.
struct TPosix {
  uint32_t Mode = 0;  // st_mode: type and permission bits
  uint32_t Uid = 0;   // kNoOwner where not recorded
  uint32_t Gid = 0;   // kNoOwner where not recorded
  uint32_t Links = 1;
  std::optional<uint64_t> Serial;
  std::optional<uint64_t> Device;
};

enum TEntryFlag : uint32_t {
  efHidden = 1u << 0,       // the existence bit of ISO 9660, UDF's hidden bit
  efAssociated = 1u << 1,   // an associated file (resource fork and the like)
  efMultiExtent = 1u << 2,  // stored in several records of one name
  efRelocated = 1u << 3,    // a directory put back where it belongs (Rock Ridge CL/RE)
  efCompressed = 1u << 4,   // bytes decoded when read (zisofs)
  efEmbedded = 1u << 5,     // bytes kept inside the file's own descriptor (UDF)
  efTruncated = 1u << 6,    // claims more bytes than the image holds
  efNameNotText = 1u << 7,  // the recorded name is not valid text; Path holds U+FFFD
};

struct TEntry {
  // UTF-8, '/'-separated, from the root, starting with '/'; the root is "/".
  std::string_view Path;
  // The last component of Path, UTF-8.
  std::string_view Name;
  // The name exactly as recorded (a Joliet name in UCS-2 big-endian).
  std::span<const uint8_t> RawName;
  TKind Kind = TKind::File;
  uint64_t Size = 0;
  std::span<const TExtent> Extents;
  TTimes Times;
  std::optional<TPosix> Posix;
  std::string_view LinkTarget;  // symlinks only, UTF-8 as written in the image
  uint32_t Flags = 0;
  uint32_t Depth = 0;  // 0 for the root
  // The reader's own handle for OpenData (a record's or descriptor's place);
  // meaningless to anyone else.
  uint64_t Node = 0;
};

// A problem met while reading: what, and where, so that a user can look at
// the bytes. Readers of file systems give a sector of the volume and a byte
// offset inside it; layers below them (decoders, containers) give a byte of
// the image file or a line of a cue sheet in Block, with Place saying which.
struct TDiagnostic {
  TSeverity Level = TSeverity::Warning;
  std::string_view Code;  // stable, dotted: "iso.record.misfit"
  uint64_t Block = 0;
  uint32_t Offset = 0;
  std::string Text;
  TPlace Place = TPlace::Sector;
};

enum class TStep : uint8_t { Continue, SkipChildren, Stop };

class TEntrySink {
 public:
  virtual ~TEntrySink() = default;
  // Directories are handed out before what they hold; SkipChildren on a
  // directory leaves its contents unread.
  virtual TStep Entry(const TEntry& Entry) = 0;
  virtual void Problem(const TDiagnostic& Problem) = 0;
  // False when neither the entry at Path nor anything below it is of use, so
  // that a reader may pass it over before reading its own records (a UDF
  // file entry per name). The entry may still be handed out.
  virtual bool Wants(std::string_view Path) {
    (void)Path;
    return true;
  }
  // False where the sink shows no time but the modification time, so that a
  // reader may leave the others undecoded (unset) for it.
  virtual bool WantsAllTimes() const { return true; }
};

// Which names a reader shows: one image can hold several trees.
enum class TNamespace : uint8_t { Primary, Joliet, RockRidge, Udf };

struct TVolumeInfo {
  std::string_view Format;  // "iso9660", "udf"
  TNamespace Namespace = TNamespace::Primary;
  std::string Label;  // UTF-8
  uint32_t BlockSize = 2048;
  uint64_t Blocks = 0;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;
  virtual TVolumeInfo Volume() const = 0;
  // Streams every entry to Sink, parents before children. Memory grows with
  // the depth of the tree, not with the number of entries.
  virtual void Walk(TEntrySink& Sink) = 0;
  // The bytes of a file entry handed out by Walk (during the Entry call or
  // after it, from a copy of the entry's fields). A file that claims more
  // than the image holds gives what there is, with a problem reported to
  // Problems; the claimed size is never allocated.
  virtual std::unique_ptr<TByteSource> OpenData(const TEntry& Entry, TEntrySink& Problems) = 0;
  // The entries directly inside Directory (the root, or a directory handed
  // out by Walk or List), in the order Walk hands them, with their paths
  // under Directory.Path; what they hold is not read. A reader that can find
  // a directory by its own records reads that one directory and nothing
  // else; this fallback walks down to it. Sink's Stop ends the listing.
  virtual void List(const TEntry& Directory, TEntrySink& Sink) {
    TChildren Children(Directory, Sink);
    Walk(Children);
  }

 protected:
  // Passes on the entries one level below a directory and skips the rest.
  class TChildren final : public TEntrySink {
   public:
    TChildren(const TEntry& Of, TEntrySink& Into) : Parent(Of.Path), Inner(Into) {}
    TStep Entry(const TEntry& Entry) override {
      if (Entry.Path == Parent) return TStep::Continue;
      if (Inside(Entry.Path)) {
        Listed = true;
        const TStep Step = Inner.Entry(Entry);
        return Step == TStep::Stop ? Step : TStep::SkipChildren;
      }
      if (Listed) return TStep::Stop;  // parents come before children: the rest lies elsewhere
      return Ancestor(Entry.Path) ? TStep::Continue : TStep::SkipChildren;
    }
    void Problem(const TDiagnostic& Problem) override { Inner.Problem(Problem); }
    bool Wants(std::string_view Path) override { return Ancestor(Path) || Inside(Path); }

   private:
    // Path names a child of Parent.
    bool Inside(std::string_view Path) const {
      const size_t Prefix = Parent == "/" ? 1 : Parent.size() + 1;
      return Path.size() > Prefix && Path.substr(0, Parent.size()) == Parent &&
             Path[Prefix - 1] == '/' && Path.find('/', Prefix) == std::string_view::npos;
    }
    // Path is Parent or on the way to it.
    bool Ancestor(std::string_view Path) const {
      if (Path == "/" || Path == Parent) return true;
      return Parent.size() > Path.size() && Parent.substr(0, Path.size()) == Path &&
             Parent[Path.size()] == '/';
    }
    std::string_view Parent;
    TEntrySink& Inner;
    bool Listed = false;
  };
};

}  // namespace isotree
