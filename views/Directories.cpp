/*
 * Looks up paths and lists directories by reading one directory at a time and keeping the results
 * in a cache, least recently used out first. A path is resolved from the root entry, each step
 * listing the current directory and finding the next name in it. The mutex covers the cache, its
 * order of use and its counters, but not the reading itself. What callers get shares ownership of
 * the listing behind it, so dropping a listing from the cache leaves their entries valid.
 */
#include "views/Directories.h"

#include <utility>

namespace isotree {

namespace {

// What an entry costs besides its strings: the entry, its owner, the index.
constexpr size_t kEntryOverhead = sizeof(TOwnedEntry) + 64;

bool Nameable(std::string_view Name) {
  // The explicit length 2 keeps the NUL in the set of characters; built from the bare literal, the
  // view would end after the slash.
  return !Name.empty() && Name != "." && Name != ".." &&
         Name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Two entries for one directory: a record or file entry met twice, or two
// records pointing at the same directory records.
bool SameDirectory(const TEntry& A, const TEntry& B) {
  // Block 0 doesn't count as a match, so two directories that both give 0 aren't taken for one.
  if (A.Node == B.Node) return true;
  return !A.Extents.empty() && !B.Extents.empty() && A.Extents.front().Block != 0 &&
         A.Extents.front().Block == B.Extents.front().Block;
}

void Report(TEntrySink& Sink, std::string_view Code, std::string Text) {
  TDiagnostic D;
  D.Level = TSeverity::Warning;
  D.Code = Code;
  D.Text = std::move(Text);
  Sink.Problem(D);
}

class TRootFinder final : public TEntrySink {
 public:
  explicit TRootFinder(TEntrySink& Into) : Problems(Into) {}
  TStep Entry(const TEntry& Entry) override {
    Found = std::make_shared<TOwnedEntry>(Entry);
    return TStep::Stop;
  }
  void Problem(const TDiagnostic& Problem) override { Problems.Problem(Problem); }
  bool Wants(std::string_view Path) override { return Path == "/"; }
  TEntrySink& Problems;
  std::shared_ptr<TOwnedEntry> Found;
};

class TCollector final : public TEntrySink {
 public:
  TCollector(std::vector<std::unique_ptr<TOwnedEntry>>& List, TEntrySink& Sink)
      : Entries(List), Problems(Sink) {}
  TStep Entry(const TEntry& Entry) override {
    Entries.push_back(std::make_unique<TOwnedEntry>(Entry));
    // Keeps the collected list to one level: the children of a subdirectory are left for its own
    // listing.
    return TStep::SkipChildren;
  }
  void Problem(const TDiagnostic& Problem) override { Problems.Problem(Problem); }
  std::vector<std::unique_ptr<TOwnedEntry>>& Entries;
  TEntrySink& Problems;
};

}  // namespace

const TEntry* TListing::Find(std::string_view Name) const {
  const auto Found = ByName.find(Name);
  return Found == ByName.end() ? nullptr : &List[Found->second]->Get();
}

TDirectoryTree::TDirectoryTree(TFileSystem& FileSystem, TEntrySink& ProblemSink, size_t CacheBytes)
    : Fs(FileSystem), Problems(ProblemSink), Bound(CacheBytes) {
  TRootFinder Finder(Problems);
  Fs.Walk(Finder);
  RootEntry = std::move(Finder.Found);
  if (!RootEntry) {
    // The walk delivered no root, so an empty-handed directory entry stands in and Root() and
    // Resolve() always have something to start from.
    TEntry Root;
    Root.Path = "/";
    Root.Kind = TKind::Directory;
    RootEntry = std::make_shared<TOwnedEntry>(Root);
  }
}

std::shared_ptr<const TListing> TDirectoryTree::Read(const TEntry& Directory) {
  auto Listing = std::make_shared<TListing>();
  std::vector<std::unique_ptr<TOwnedEntry>> All;
  TCollector Collector(All, Problems);
  Fs.List(Directory, Collector);
  size_t Weight = sizeof(TListing);
  Listing->List.reserve(All.size());
  Listing->ByName.reserve(All.size());
  for (auto& Owned : All) {
    const TEntry& E = Owned->Get();
    if (!Nameable(E.Name)) {
      Report(Problems, "mount.name.unusable",
             std::string(E.Path) + ": a name no path can hold; left out");
      continue;
    }
    // The index is the place the entry is about to take in List, so the push below must follow
    // every successful emplace. The keys are views into the owned entries, which stay put when
    // their pointers move from All to List.
    if (!Listing->ByName.emplace(E.Name, Listing->List.size()).second) {
      Report(Problems, "mount.name.twice",
             std::string(E.Path) + ": a second entry of this name; only the first is shown");
      continue;
    }
    Weight += kEntryOverhead + 2 * E.Path.size() + E.RawName.size() + E.LinkTarget.size() +
              E.Extents.size() * sizeof(TExtent);
    Listing->List.push_back(std::move(Owned));
  }
  Listing->Weight = Weight;
  return Listing;
}

std::shared_ptr<const TListing> TDirectoryTree::List(const TEntry& Directory) {
  if (Directory.Kind != TKind::Directory) return std::make_shared<TListing>();
  const uint64_t Key = Directory.Node;
  {
    const std::lock_guard Hold(Lock);
    const auto Found = Kept.find(Key);
    if (Found != Kept.end()) {
      // Splicing moves the node to the front without invalidating the iterator kept in the map.
      Uses.splice(Uses.begin(), Uses, Found->second.Use);
      return Found->second.Listing;
    }
  }
  // Read without the lock: looking into directories already read need not
  // wait for a wide one.
  auto Listing = Read(Directory);
  const std::lock_guard Hold(Lock);
  ++ReadCount;
  const auto Found = Kept.find(Key);
  // Another thread stored this directory meanwhile; its listing wins, so Held and Uses count it
  // once, though ReadCount counts both reads.
  if (Found != Kept.end()) return Found->second.Listing;  // read twice at once
  Uses.push_front(Key);
  Kept.emplace(Key, TKept{Listing, Uses.begin()});
  Held += Listing->Bytes();
  // The newest stays even when it alone is over the bound: it is in use.
  while (Held > Bound && Uses.size() > 1) {
    const auto Oldest = Kept.find(Uses.back());
    Held -= Oldest->second.Listing->Bytes();
    Kept.erase(Oldest);
    Uses.pop_back();
  }
  return Listing;
}

std::shared_ptr<const TEntry> TDirectoryTree::Resolve(std::string_view Path, bool& Loop) {
  // Shares ownership with RootEntry, so a result for "/" can outlive the tree.
  std::shared_ptr<const TEntry> At(RootEntry, &RootEntry->Get());
  std::vector<std::shared_ptr<const TEntry>> Way;
  Loop = false;
  for (;;) {
    if (At->Kind == TKind::Directory) {
      // Checked on arrival, before the path is tested for its end: a looping directory named last
      // is still returned, with Loop set, while any further name below it gives null.
      for (const auto& Ancestor : Way)
        Loop = Loop || SameDirectory(*Ancestor, *At);
    }
    while (!Path.empty() && Path.front() == '/')
      Path.remove_prefix(1);
    if (Path.empty()) return At;
    const size_t Slash = Path.find('/');
    const std::string_view Part = Path.substr(0, Slash);
    // For "/boot/grub" the first round takes "boot" and leaves "/grub"; the second takes "grub"
    // and leaves nothing.
    Path = Slash == std::string_view::npos ? std::string_view() : Path.substr(Slash);
    if (At->Kind != TKind::Directory || Loop) return nullptr;
    auto Listing = List(*At);
    const TEntry* Child = Listing->Find(Part);
    if (Child == nullptr) return nullptr;
    // Way keeps the ancestors alive for the comparison above, even if the cache has dropped their
    // listings.
    Way.push_back(std::move(At));
    // Points at the child but owns the whole listing.
    At = std::shared_ptr<const TEntry>(std::move(Listing), Child);
  }
}

std::shared_ptr<const TEntry> TDirectoryTree::Lookup(std::string_view Path) {
  bool Loop = false;
  return Resolve(Path, Loop);
}

std::shared_ptr<const TListing> TDirectoryTree::ListPath(std::string_view Path) {
  bool Loop = false;
  const auto Directory = Resolve(Path, Loop);
  if (!Directory || Directory->Kind != TKind::Directory) return nullptr;
  if (Loop) {
    Report(Problems, "mount.dir.loop",
           std::string(Directory->Path) + " is one of its own ancestors; shown empty");
    return std::make_shared<TListing>();
  }
  return List(*Directory);
}

size_t TDirectoryTree::CachedBytes() const {
  const std::lock_guard Hold(Lock);
  return Held;
}

size_t TDirectoryTree::Reads() const {
  const std::lock_guard Hold(Lock);
  return ReadCount;
}

std::shared_ptr<const TEntry> LookupPath(TFileSystem& FileSystem, std::string_view Path,
                                         TEntrySink& Problems) {
  // Nothing need be kept past the lookup but the listing that holds the entry.
  TDirectoryTree Tree(FileSystem, Problems, 0);
  return Tree.Lookup(Path);
}

}  // namespace isotree
