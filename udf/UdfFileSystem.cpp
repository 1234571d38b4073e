/*
 * Reads a UDF volume as a tree of entries. Opening goes from the anchor through the volume set and
 * partition maps to the file set descriptor, which names the root's file entry. A walk or listing
 * then loads a directory's bytes into a frame, takes one identifier at a time from it, and
 * describes the file entry it points at to the sink. The file entry last read stays in the shared
 * Node, so entering a directory must follow directly on describing it. Opened file data carries
 * its own runs and reads the byte source without those buffers.
 */
#include "udf/UdfFileSystem.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/ByteView.h"
#include "udf/Blocks.h"
#include "udf/Descriptors.h"
#include "udf/FileIdentifier.h"
#include "udf/Icb.h"
#include "udf/OstaUnicode.h"
#include "udf/Partitions.h"
#include "udf/Tags.h"
#include "udf/VolumeRecognition.h"

namespace isotree {

namespace udf {

namespace {

constexpr uint32_t kIcbSetUid = 0x40;
constexpr uint32_t kIcbSetGid = 0x80;
constexpr uint32_t kIcbSticky = 0x100;

// The partition takes bits 32 to 47 and the block the low 32: partition 1, block 5 gives
// 0x100000005. Entries carry this value so that List and OpenData can find the file entry again.
uint64_t NodeHandle(TLbAddr Address) {
  return (uint64_t{Address.Partition} << 32) | Address.Block;
}

// The inverse of NodeHandle; the casts split the value, block first as TLbAddr has it.
TLbAddr HandleAddress(uint64_t Handle) {
  return {static_cast<uint32_t>(Handle), static_cast<uint16_t>(Handle >> 32)};
}

// Devices, FIFOs, sockets and stream directories all come out as Other, so NextChild has to look
// at Node.FileType itself to tell a stream directory.
TKind KindOf(uint8_t FileType) {
  switch (FileType) {
    case ftDirectory:
      return TKind::Directory;
    case ftFile:
    case ftRealTime:
    case ftUnspecified:
      return TKind::File;
    case ftSymlink:
      return TKind::Symlink;
    default:
      return TKind::Other;
  }
}

// Permissions come in groups of five bits, of which the low three are kept and closed up to
// three-bit groups: 0x1CA5 has 7, 5 and 5 at bits 10, 5 and 0 and gives 0755.
uint32_t ModeOf(const TFileNode& Node) {
  const uint32_t P = Node.Permissions;
  uint32_t Mode = (((P >> 10) & 7) << 6) | (((P >> 5) & 7) << 3) | (P & 7);
  if (Node.IcbFlags & kIcbSetUid) Mode |= 04000;
  if (Node.IcbFlags & kIcbSetGid) Mode |= 02000;
  if (Node.IcbFlags & kIcbSticky) Mode |= 01000;
  switch (Node.FileType) {
    case ftDirectory:
      return Mode | 0040000;
    case ftSymlink:
      return Mode | 0120000;
    case ftBlockDevice:
      return Mode | 0060000;
    case ftCharDevice:
      return Mode | 0020000;
    case ftFifo:
      return Mode | 0010000;
    case ftSocket:
      return Mode | 0140000;
    // A type without a case here gets the regular file bits, even where KindOf says Other.
    default:
      return Mode | 0100000;
  }
}

// A symlink's data: path components, each a type, a length, a version and
// the name in compressed Unicode.
bool DecodeLinkTarget(std::span<const uint8_t> Bytes, std::string& Target) {
  Target.clear();
  bool Absolute = false;
  bool Ok = true;
  std::string Part;
  size_t Offset = 0;
  // Fewer than four bytes cannot hold a component's header, so the loop ends there; bytes left
  // over make the final comparison with the size fail.
  while (RangeFits(Offset, 4, Bytes.size())) {
    const uint8_t Type = Bytes[Offset];
    const uint8_t Length = Bytes[Offset + 1];
    // A component running past the end stops the decoding; Target keeps what the components before
    // it gave.
    if (!RangeFits(Offset + 4, Length, Bytes.size())) return false;
    Part.clear();
    switch (Type) {
      // Either type starts again from the root and drops what was collected. The slash waits until
      // the end: a root component, then "usr" and "lib", collect "usr/lib" and become "/usr/lib",
      // with no doubled slash.
      case 1:
      case 2:
        Target.clear();
        Absolute = true;
        break;
      case 3:
        Part.assign(2, '.');
        break;
      case 4:
        Part.assign(1, '.');
        break;
      case 5:
        // The call stands before Ok so that it runs even after an earlier component failed: the
        // target stays as complete as it can be, while the failure is remembered.
        Ok = AppendOsta(Bytes.subspan(Offset + 4, Length), Part) && Ok;
        break;
      default:
        return false;
    }
    if (!Part.empty()) {
      if (!Target.empty()) Target += '/';
      Target += Part;
    }
    Offset += 4 + size_t{Length};
  }
  if (Absolute) Target.insert(Target.begin(), '/');
  return Ok && Offset == Bytes.size();
}

// A file's contents as a byte source, either from embedded bytes or from runs on the volume. Runs
// must be in ascending order of Offset, which the binary search relies on. Volume is held by
// reference and must outlive this object; the runs and embedded bytes are its own.
class TRunSource final : public TByteSource {
 public:
  TRunSource(TByteSource& Volume, std::vector<TRun> Runs, std::vector<uint8_t> Embedded,
             uint64_t Size)
      : Volume(Volume), Runs(std::move(Runs)), Embedded(std::move(Embedded)), Length(Size) {}

  // The count returned is cut only at Length. Bytes that are not recorded or cannot be read come
  // back as zeros within that count, so a short count means the end of the file and not a bad
  // place in it.
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    if (Offset < 0 || static_cast<uint64_t>(Offset) >= Length) return 0;
    uint64_t At = static_cast<uint64_t>(Offset);
    const size_t Count = static_cast<size_t>(std::min<uint64_t>(Destination.size(), Length - At));
    // With neither embedded bytes nor runs, Have is 0 and the whole answer is zeros.
    if (!Embedded.empty() || Runs.empty()) {
      const size_t Have =
          At < Embedded.size() ? std::min(Count, Embedded.size() - static_cast<size_t>(At)) : 0;
      std::copy_n(Embedded.begin() + static_cast<ptrdiff_t>(At), Have, Destination.begin());
      std::fill(Destination.begin() + static_cast<ptrdiff_t>(Have),
                Destination.begin() + static_cast<ptrdiff_t>(Count), uint8_t{0});
      return Count;
    }
    // Finds the first run starting after At; the step back below gives the last one starting at or
    // before it. With runs at 0 and 4096, At 5000 finds the end and steps back to the run at 4096.
    auto Run = std::upper_bound(Runs.begin(), Runs.end(), At,
                                [](uint64_t o, const TRun& r) { return o < r.Offset; });
    size_t Done = 0;
    if (Run != Runs.begin()) --Run;
    while (Done < Count) {
      auto Target = Destination.subspan(Done, Count - Done);
      if (Run == Runs.end() || At < Run->Offset || At - Run->Offset >= Run->Length) {
        // Not covered: past the runs (the walk reported it) or a gap.
        const uint64_t Gap =
            (Run != Runs.end() && At < Run->Offset) ? Run->Offset - At : Target.size();
        const size_t Zeros = static_cast<size_t>(std::min<uint64_t>(Gap, Target.size()));
        std::fill_n(Target.begin(), Zeros, uint8_t{0});
        Done += Zeros;
        At += Zeros;
        continue;
      }
      const uint64_t Inside = At - Run->Offset;
      const size_t Piece =
          static_cast<size_t>(std::min<uint64_t>(Run->Length - Inside, Target.size()));
      auto Part = Target.first(Piece);
      // A negative VolumeOffset marks a run with no recorded bytes behind it, which reads as
      // zeros.
      if (Run->VolumeOffset < 0) {
        std::fill(Part.begin(), Part.end(), uint8_t{0});
      } else {
        // A short read of the volume is filled up with zeros, so the pieces after it still land at
        // their right offsets.
        const size_t Got = Volume.ReadAt(Run->VolumeOffset + static_cast<int64_t>(Inside), Part);
        std::fill(Part.begin() + static_cast<ptrdiff_t>(Got), Part.end(), uint8_t{0});
      }
      Done += Piece;
      At += Piece;
      // A piece ends with its run or with the request, and in the second case the loop is over
      // too. With runs of 2048 bytes at 0 and 4096, reading 4096 bytes from 1024 takes 1024 from
      // the first, 2048 zeros for the gap, and 1024 from the second.
      ++Run;
    }
    return Count;
  }
  int64_t Size() override { return static_cast<int64_t>(Length); }

 private:
  TByteSource& Volume;
  std::vector<TRun> Runs;
  std::vector<uint8_t> Embedded;
  uint64_t Length;
};

// One open directory on the way down from where the walk began. It holds copies of what is needed
// later, since Node is overwritten by each child described.
struct TFrame {
  std::vector<uint8_t> Data;
  std::vector<TAllocation> Extents;  // of the directory, to check where its FIDs say they are
  bool Embedded = false;
  TLbAddr Icb;
  uint64_t VolumeBlock = 0;
  // Byte offset in Data of the next identifier; at or past the end, the directory is done.
  size_t Position = 0;
  // Length of this directory's path in the shared Path, which is cut back to it before a child's
  // name is added.
  size_t PathLength = 0;
};

// Bytes and Layout are not owned and must outlive the object. Open has to succeed before Walk or
// List, as it fills the partition maps and Root. A null Layout means that volume offsets are
// reported as file offsets.
class TUdfFileSystem final : public TFileSystem {
 public:
  TUdfFileSystem(TByteSource& Bytes, const TVolumeBytes* Layout, const TAnchor& Anchor)
      : Bytes(Bytes), Layout(Layout), Reader(Bytes, Anchor.BlockSize) {}

  // The order is fixed: the volume set supplies the partition maps, and only through these can the
  // file set's address be turned into a volume block.
  bool Open(const TAnchor& Anchor, TEntrySink& Problems) {
    if (!ReadVolumeSet(Reader, Anchor, Set, Problems)) return false;
    // The difference is only reported; block addresses go on being counted in the reader's block
    // size.
    if (Set.LogicalBlockSize != Reader.BlockSize())
      Report(Problems, TSeverity::Info, "udf.lvd.blocksize", Anchor.Main.Location, 212,
             "logical block size " + std::to_string(Set.LogicalBlockSize) +
                 " read as the sector size " + std::to_string(Reader.BlockSize()));
    Partitions.Build(Reader, Set, Problems);
    auto Where = Partitions.Map(Set.FileSet.Location);
    auto Fsd = Where ? Reader.Block(*Where) : std::span<const uint8_t>{};
    // Where is tested first, as it is dereferenced in the same condition. The root's address is a
    // 16-byte descriptor at byte 400, hence the 416. CheckTag fails only on a short buffer or
    // another identifier, so a bad checksum is reported but does not prevent opening.
    if (!Where || !CheckTag(Fsd, tidFileSet, Set.FileSet.Location.Block, *Where, Problems) ||
        Fsd.size() < 416) {
      Report(Problems, TSeverity::Error, "udf.fsd.missing", Where.value_or(0), 0,
             "no file set descriptor where the logical volume says it is");
      return false;
    }
    Root = ParseLongAd(Fsd, 400).Location;
    Info.Format = "udf";
    Info.Namespace = TNamespace::Udf;
    Info.Label = Set.LogicalVolumeId.empty() ? Set.VolumeId : Set.LogicalVolumeId;
    Info.BlockSize = Reader.BlockSize();
    Info.Blocks = Reader.Blocks();
    return true;
  }

  TVolumeInfo Volume() const override { return Info; }
  TFacts Facts() const { return {Partitions.Kinds, Reader.BlockSize(), Set.DomainRevision}; }

  void Walk(TEntrySink& Sink) override;
  std::unique_ptr<TByteSource> OpenData(const TEntry& Entry, TEntrySink& Problems) override;
  void List(const TEntry& Directory, TEntrySink& Sink) override;

 private:
  // Directory asks the caller to enter the child just described. After Skipped or Entry the same
  // directory goes on, None means it is used up, and Stop ends the whole walk.
  enum class TChild : uint8_t { None, Skipped, Entry, Directory, Stop };
  // The next entry of the directory in frame Depth - 1 into Entry, handed to
  // Sink: whether there was one, and whether it is a directory to go into.
  TChild NextChild(size_t Depth, TEntry& Entry, uint64_t& Budget, TEntrySink& Sink);
  // Fills the entry's fields that come from its file entry; false when it
  // has none.
  bool Describe(TLbAddr Icb, TEntry& Entry, TEntrySink& Sink);
  // Depth here is the index of the frame to fill, while NextChild takes the number of open frames:
  // Enter(0) is followed by NextChild(1).
  bool Enter(size_t Depth, TEntrySink& Sink);

  TByteSource& Bytes;
  const TVolumeBytes* Layout;
  TBlockReader Reader;
  TVolumeSet Set;
  TPartitions Partitions;
  TLbAddr Root;
  TVolumeInfo Info;

  // The walk's buffers, kept from entry to entry.
  TFileNode Node;
  std::vector<TRun> Runs;
  std::vector<TExtent> Extents;
  std::vector<TFrame> Frames;
  std::vector<uint8_t> LinkBytes;
  std::string Link;
  std::string Path;
  std::string Name;
  uint32_t DepthBase = 0;  // of the directory in frame 0
  bool AllTimes = true;    // what the sink of the walk or listing under way shows
  // What one walk or listing may read and build: its blocks, each about
  // once, and the extents they describe. A directory or file named many
  // times costs each time it is reached; the slack leaves room for hard links.
  uint64_t WorkStart = 0;
  uint64_t WorkBudget = 0;
  uint64_t ExtentsBuilt = 0;
  void StartWorkBudget() {
    // The reader's count is not reset here, so what this walk has read is the difference from
    // WorkStart.
    WorkStart = Reader.Asked();
    WorkBudget = 2 * Reader.VolumeBytes() + kWalkSlackBytes;
    ExtentsBuilt = 0;
  }
  // The walk's buffers and the block reader's window are shared: one call
  // at a time. Recursive, since a sink may open a file from inside the walk.
  std::recursive_mutex Lock;
};

// Clears the fields first, so that a failed read leaves nothing of an earlier entry. On success
// Node and Runs belong to this entry, which Enter and the extent count in NextChild depend on.
bool TUdfFileSystem::Describe(TLbAddr Icb, TEntry& Entry, TEntrySink& Sink) {
  Entry.Extents = {};
  Entry.Times = TTimes{};
  Entry.Posix.reset();
  Entry.LinkTarget = {};
  Entry.Size = 0;
  Entry.Node = NodeHandle(Icb);
  if (!ReadFileNode(Reader, Partitions, Icb, Node, Sink, AllTimes)) return false;
  Entry.Kind = KindOf(Node.FileType);
  Entry.Size = Node.Size;
  Entry.Times = Node.Times;
  TPosix Posix;
  Posix.Mode = ModeOf(Node);
  Posix.Uid = Node.Uid;
  Posix.Gid = Node.Gid;
  Posix.Links = Node.Links;
  Entry.Posix = Posix;
  uint64_t Covered = 0;
  // A file with less recorded than claimed is still described: Size keeps the claimed value and
  // the flag tells the sink that the data falls short.
  if (!BuildRuns(Reader, Partitions, Node, Runs, Covered, Sink)) {
    Entry.Flags |= efTruncated;
    Report(Sink, TSeverity::Warning, "udf.data.short", Node.VolumeBlock, 56,
           std::string(Entry.Path) + ": " + std::to_string(Node.Size) + " bytes claimed, " +
               std::to_string(Covered) + " recorded");
  }
  if (Node.Embedded) {
    Entry.Flags |= efEmbedded;
  }
  Extents.clear();
  for (const TRun& Run : Runs) {
    // Unrecorded runs have no place on the volume and are left out, so the extents' lengths may
    // add up to less than Size.
    if (Run.VolumeOffset < 0) continue;
    const uint64_t At = static_cast<uint64_t>(Run.VolumeOffset);
    // With 2048-byte blocks, volume offset 526336 is block 257. The last field is the place in the
    // image file, which Layout works out where the two differ.
    Extents.push_back({At / Reader.BlockSize(), Run.Length,
                       Layout ? Layout->FileOffset(At) : static_cast<int64_t>(At)});
  }
  Entry.Extents = Extents;
  if (Entry.Kind == TKind::Symlink) {
    ReadNodeData(Reader, Partitions, Node, kMaxLinkBytes, LinkBytes, Sink);
    // The target is set even when decoding fails, so the sink still gets the part that could be
    // read.
    if (!DecodeLinkTarget(LinkBytes, Link))
      Report(Sink, TSeverity::Warning, "udf.symlink.components", Node.VolumeBlock, 0,
             "symbolic link's path components do not decode cleanly");
    Entry.LinkTarget = Link;
  }
  return true;
}

// Reads the directory described by Node into frame Depth.
bool TUdfFileSystem::Enter(size_t Depth, TEntrySink& Sink) {
  // Only ancestors count as a loop. A directory shared between two branches is entered each time
  // it is reached, and the budgets in NextChild bound that.
  for (size_t i = 0; i < Depth; ++i) {
    if (Frames[i].Icb == Node.Location) {
      Report(Sink, TSeverity::Error, "udf.dir.loop", Node.VolumeBlock, 0,
             "directory " + Path + " is one of its own ancestors; not entered again");
      return false;
    }
  }
  if (Depth >= kMaxDepth) {
    Report(Sink, TSeverity::Error, "udf.dir.depth", Node.VolumeBlock, 0,
           "directory " + Path + " lies deeper than " + std::to_string(kMaxDepth) +
               " levels; not entered");
    return false;
  }
  // Growing may move the frames, so a reference into Frames must not be held across this call.
  // Frames are not removed when the walk comes back up, which lets their buffers be used again.
  if (Frames.size() <= Depth) Frames.resize(Depth + 1);
  TFrame& Frame = Frames[Depth];
  Frame.Icb = Node.Location;
  Frame.VolumeBlock = Node.VolumeBlock;
  Frame.Embedded = Node.Embedded;
  Frame.Extents.assign(Node.Extents.begin(), Node.Extents.end());
  Frame.Position = 0;
  Frame.PathLength = Path.size();
  // An extent allocated but not recorded holds no identifiers, only the
  // promise of zeros: reading it would hold up to a volume's worth of them
  // for every level below.
  if (ReadNodeData(Reader, Partitions, Node, std::min(kMaxDirectoryBytes, Reader.VolumeBytes()),
                   Frame.Data, Sink, true))
    Report(Sink, TSeverity::Warning, "udf.dir.unrecorded", Node.VolumeBlock, 0,
           "directory " + Path + " goes on in an extent that is not recorded; read up to it");
  return true;
}

// Hands over each directory before its children and keeps the open ones in Frames rather than
// recursing, so a deep tree does not use up the call stack.
void TUdfFileSystem::Walk(TEntrySink& Sink) {
  const std::lock_guard Hold(Lock);
  AllTimes = Sink.WantsAllTimes();
  // Filled with a character, not copied from a literal: GCC 12 at -O3 takes
  // the copy for an overlapping one once it is inlined here.
  Path.assign(1, '/');
  DepthBase = 0;
  TEntry Entry;
  Entry.Path = Path;
  Entry.Name = {};
  Entry.Kind = TKind::Directory;
  // The sink gets a root entry even when its file entry cannot be read; nothing is entered then.
  if (!Describe(Root, Entry, Sink)) {
    Report(Sink, TSeverity::Error, "udf.root.missing", Partitions.Map(Root).value_or(0), 0,
           "the root directory's file entry cannot be read");
    Entry.Kind = TKind::Directory;
    Sink.Entry(Entry);
    return;
  }
  // A root of the wrong type is reported and then treated as a directory all the same, its data
  // being parsed as identifiers.
  if (Entry.Kind != TKind::Directory) {
    Report(Sink, TSeverity::Error, "udf.root.type", Node.VolumeBlock, 27,
           "the root's file entry is no directory");
    Entry.Kind = TKind::Directory;
  }
  const TStep First = Sink.Entry(Entry);
  if (First != TStep::Continue || !Enter(0, Sink)) return;
  // A tree whose directories are not shared cannot name more files than its
  // descriptors have room for.
  uint64_t Budget = Reader.VolumeBytes() / kFidFixedBytes + 1;
  // Nor make the walk read more than its blocks, each once, and build more
  // extents than they describe. A directory or file named many times costs
  // each time it is reached; the slack leaves room for hard links.
  StartWorkBudget();
  // The number of open frames, the root's being frame 0; it is therefore also the index of the
  // next frame to fill.
  size_t Depth = 1;
  while (Depth > 0) {
    switch (NextChild(Depth, Entry, Budget, Sink)) {
      case TChild::None:
        // The parent goes on from its own saved Position.
        --Depth;
        break;
      case TChild::Stop:
        return;
      case TChild::Directory:
        // A directory that Enter refuses is not counted as open, and the walk goes on with its
        // next sibling.
        if (Enter(Depth, Sink)) ++Depth;
        break;
      case TChild::Skipped:
      case TChild::Entry:
        break;
    }
  }
}

TUdfFileSystem::TChild TUdfFileSystem::NextChild(size_t Depth, TEntry& Entry, uint64_t& Budget,
                                                 TEntrySink& Sink) {
  TFrame& Frame = Frames[Depth - 1];
  if (Frame.Position >= Frame.Data.size()) return TChild::None;
  const size_t At = Frame.Position;
  TFid Fid;
  std::string Why;
  // Without a valid identifier there is no length to find the next one by, so Position goes to the
  // end and the next call returns None.
  if (!ParseFid(Frame.Data, At, Fid, Why)) {
    Report(Sink, TSeverity::Warning, "udf.fid.bad", Frame.VolumeBlock, static_cast<uint32_t>(At),
           Why + "; the rest of the directory is passed over");
    Frame.Position = Frame.Data.size();
    return TChild::Skipped;
  }
  // Moved on before any of the returns below, so that a skipped child is not met again.
  Frame.Position += Fid.Length;
  if (!Fid.TagOk)
    Report(Sink, TSeverity::Error, "udf.fid.tag", Frame.VolumeBlock, static_cast<uint32_t>(At),
           "file identifier descriptor's tag checksum or CRC does not match");
  // Left out before the budget is charged, as these entries lead to no reading of a file entry.
  if (Fid.Characteristics & (fcDeleted | fcParent | fcMetadata)) return TChild::Skipped;
  // Tested before it is lowered: a budget of 3 lets three children through and stops at the
  // fourth. The wrapped value is not used, since both callers return on Stop.
  if (Budget-- == 0) {
    Report(Sink, TSeverity::Error, "udf.walk.budget", Frame.VolumeBlock, static_cast<uint32_t>(At),
           "more entries than the volume has room for: directories are shared; the walk stops");
    return TChild::Stop;
  }
  // Bytes asked of the reader and memory for extents are charged to one sum, so a small volume
  // cannot make the walk build without end by naming the same fragmented file again and again.
  if (Reader.Asked() - WorkStart + ExtentsBuilt * sizeof(TExtent) > WorkBudget) {
    Report(Sink, TSeverity::Error, "udf.walk.budget", Frame.VolumeBlock, static_cast<uint32_t>(At),
           "the walk has read " + std::to_string(Reader.Asked() - WorkStart) + " bytes and built " +
               std::to_string(ExtentsBuilt) +
               " extents, more than the volume holds: entries are named many times; the walk "
               "stops");
    return TChild::Stop;
  }
  Name.clear();
  Entry = TEntry{};
  if (!AppendOsta(Fid.Name, Name)) {
    Entry.Flags |= efNameNotText;
    Report(Sink, TSeverity::Warning, "udf.name.text", Frame.VolumeBlock, static_cast<uint32_t>(At),
           "file name is not valid text; shown with U+FFFD");
  }
  // An empty name would leave a path ending in a slash, the same for each such child, so U+FFFD
  // stands in for it.
  if (Name.empty()) {
    Name = "\xEF\xBF\xBD";
    Entry.Flags |= efNameNotText;
  }
  // Removes what the previous child, or anything below it, had added. The root's path is its slash
  // alone and gets no second one: "/" becomes "/a", and below that "/a/b", whose name starts at 3.
  Path.resize(Frame.PathLength);
  if (Path.size() > 1) Path += '/';
  const size_t NameStart = Path.size();
  Path += Name;
  // Looking up one path in a wide directory would otherwise read every
  // sibling's file entry.
  if (!Sink.Wants(Path)) return TChild::Skipped;
  Entry.Path = Path;
  Entry.Name = std::string_view(Path).substr(NameStart);
  Entry.RawName = Fid.Name;
  // A walk starts from 0, so the root's children are at 1; listing a directory at depth 3 gives
  // its children 4.
  Entry.Depth = DepthBase + static_cast<uint32_t>(Depth);
  if (Fid.Characteristics & fcHidden) Entry.Flags |= efHidden;
  const bool Described = Describe(Fid.Icb.Location, Entry, Sink);
  ExtentsBuilt += Runs.size();
  if (!Described) {
    Report(Sink, TSeverity::Warning, "udf.fid.icb", Frame.VolumeBlock, static_cast<uint32_t>(At),
           Path + ": no file entry where its identifier points");
    // With no file entry to go by, the identifier's directory flag decides the kind. The entry is
    // still handed over, so the name is not lost.
    Entry.Kind = (Fid.Characteristics & fcDirectory) ? TKind::Directory : TKind::File;
  } else if (Node.FileType == ftStreamDirectory) {
    return TChild::Skipped;
  }
  const TStep Step = Sink.Entry(Entry);
  if (Step == TStep::Stop) return TChild::Stop;
  // Described matters here: without it Node does not hold this directory, and Enter would read
  // from the wrong file entry.
  if (Step == TStep::Continue && Described && Entry.Kind == TKind::Directory)
    return TChild::Directory;
  return TChild::Entry;
}

// Hands over the direct children only; a child that is a directory is reported like the others and
// not entered. Directory must come from this volume, as its Node is taken as an address.
void TUdfFileSystem::List(const TEntry& Directory, TEntrySink& Sink) {
  const std::lock_guard Hold(Lock);
  if (Directory.Kind != TKind::Directory) return;
  AllTimes = Sink.WantsAllTimes();
  if (!ReadFileNode(Reader, Partitions, HandleAddress(Directory.Node), Node, Sink)) return;
  Path.assign(Directory.Path);
  // Checked here because Enter is called with depth 0 below and would not notice how deep the
  // directory really lies.
  if (Directory.Depth >= kMaxDepth) {
    Report(Sink, TSeverity::Warning, "udf.dir.depth", Node.VolumeBlock, 0,
           "directory " + Path + " lies deeper than " + std::to_string(kMaxDepth) +
               " levels; not entered");
    return;
  }
  DepthBase = Directory.Depth;
  // Depth 0 of the frames, whatever the directory's own depth: a listing
  // goes into none of them, so their own ancestors are no concern here.
  if (!Enter(0, Sink)) return;
  uint64_t Budget = Reader.VolumeBytes() / kFidFixedBytes + 1;
  StartWorkBudget();
  TEntry Entry;
  for (;;) {
    const TChild Child = NextChild(1, Entry, Budget, Sink);
    if (Child == TChild::None || Child == TChild::Stop) return;
  }
}

// The source returned refers to the byte source and not to this object, and its reads do not take
// the lock.
std::unique_ptr<TByteSource> TUdfFileSystem::OpenData(const TEntry& Entry, TEntrySink& Problems) {
  const std::lock_guard Hold(Lock);
  // Locals instead of the walk's buffers: a sink may call this in the middle of a walk, which
  // still needs its Node and Runs afterwards.
  TFileNode File;
  std::vector<TRun> FileRuns;
  uint64_t Covered = 0;
  if (!ReadFileNode(Reader, Partitions, HandleAddress(Entry.Node), File, Problems)) {
    Report(Problems, TSeverity::Error, "udf.data.entry",
           Partitions.Map(HandleAddress(Entry.Node)).value_or(0), 0,
           std::string(Entry.Path) + ": its file entry cannot be read");
    // An empty source rather than null, so callers can read from the result without a test.
    return std::make_unique<TRunSource>(Bytes, std::move(FileRuns), std::vector<uint8_t>{}, 0);
  }
  if (!BuildRuns(Reader, Partitions, File, FileRuns, Covered, Problems))
    Report(Problems, TSeverity::Warning, "udf.data.short", File.VolumeBlock, 0,
           std::string(Entry.Path) + ": " + std::to_string(File.Size) + " bytes claimed, " +
               std::to_string(Covered) + " recorded");
  std::vector<uint8_t> Embedded;
  // Needs Covered to be no larger than File.Data.
  if (File.Embedded)
    Embedded.assign(File.Data.begin(), File.Data.begin() + static_cast<ptrdiff_t>(Covered));
  // The source ends at Covered, not at the claimed size: with 10000 bytes claimed and 8192
  // covered, reading ends at 8192.
  return std::make_unique<TRunSource>(Bytes, std::move(FileRuns), std::move(Embedded), Covered);
}

// Null when there is no anchor or the volume's structures do not lead to a root address. The
// anchor comes first because the reader is built with its block size.
std::unique_ptr<TFileSystem> Open(TByteSource& Bytes, const TVolumeBytes* Layout,
                                  TEntrySink& Problems) {
  auto Anchor = FindAnchor(Bytes, Problems);
  if (!Anchor) return nullptr;
  auto FileSystem = std::make_unique<TUdfFileSystem>(Bytes, Layout, *Anchor);
  if (!FileSystem->Open(*Anchor, Problems)) return nullptr;
  return FileSystem;
}

}  // namespace

// Nothing for a file system of another kind, which the cast tells apart.
std::optional<TFacts> Facts(const TFileSystem& FileSystem) {
  if (auto* Udf = dynamic_cast<const TUdfFileSystem*>(&FileSystem)) return Udf->Facts();
  return std::nullopt;
}

}  // namespace udf

// The volume serves as both the byte source and the layout, so extents are given as offsets in the
// image file.
std::unique_ptr<TFileSystem> OpenUdf(TVolumeBytes& Volume, TEntrySink& Problems) {
  return udf::Open(Volume, &Volume, Problems);
}

// Without a layout, an extent's file offset equals its volume offset.
std::unique_ptr<TFileSystem> OpenUdf(TByteSource& Bytes, TEntrySink& Problems) {
  return udf::Open(Bytes, nullptr, Problems);
}

}  // namespace isotree
