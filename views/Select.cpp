/*
 * Narrows a walk to chosen paths. TPathFilter and TFolderFilter stand between the walk and an
 * inner sink: Entry hands an entry on or drops it, and its TStep prunes a branch, goes on down
 * towards a wanted path or ends the walk, while Wants judges a bare path in a similar way. Paths
 * are compared byte by byte, so wanted ones need the form NormalPath gives. FindEntry walks with a
 * TFinder and returns a copy that owns its bytes.
 */
#include "views/Select.h"

namespace isotree {

namespace {

// Inner lies at or below Outer ("/a/b" below "/a", everything below "/").
bool AtOrBelow(std::string_view Inner, std::string_view Outer) {
  // The root needs its own case: in "/a" the byte after "/" is "a", not the slash the last test
  // looks for. That test keeps "/ab" from counting as below "/a".
  if (Outer == "/") return true;
  if (Inner.size() < Outer.size() || Inner.substr(0, Outer.size()) != Outer) return false;
  return Inner.size() == Outer.size() || Inner[Outer.size()] == '/';
}

}  // namespace

// Gives a leading slash and no doubled or trailing ones: "a//b/" becomes "/a/b", and an empty path
// becomes "/".
std::optional<std::string> NormalPath(std::string_view Path) {
  std::string Normal;
  while (!Path.empty()) {
    const size_t Slash = Path.find('/');
    const std::string_view Part = Path.substr(0, Slash);
    // npos + 1 would wrap to 0 and hand back the same Path forever, so the last part is handled
    // apart.
    Path = Slash == std::string_view::npos ? std::string_view() : Path.substr(Slash + 1);
    if (Part.empty()) continue;
    if (Part == "." || Part == "..") return std::nullopt;
    Normal.push_back('/');
    Normal.append(Part);
  }
  if (Normal.empty()) return std::string(1, '/');
  return Normal;
}

TPathFilter::TPathFilter(TEntrySink& InnerSink, std::vector<std::string> NormalPaths,
                         bool PassAncestors)
    : Inner(InnerSink),
      Paths(std::move(NormalPaths)),
      Found(Paths.size(), false),
      Ancestors(PassAncestors) {}

TStep TPathFilter::Entry(const TEntry& Entry) {
  if (Paths.empty()) return Inner.Entry(Entry);
  bool Inside = false;
  bool OnTheWay = false;
  // There is no break after a match: with "/a" and "/a/b" wanted, the entry "/a/b" lies in both
  // and must still mark the second as found.
  for (size_t i = 0; i < Paths.size(); ++i) {
    if (AtOrBelow(Entry.Path, Paths[i])) {
      Inside = true;
      if (Entry.Path.size() == Paths[i].size() || Paths[i] == "/") Found[i] = true;
    } else if (AtOrBelow(Paths[i], Entry.Path)) {
      OnTheWay = true;
    }
  }
  if (Inside) return Inner.Entry(Entry);
  if (!OnTheWay) return TStep::SkipChildren;
  if (Ancestors) {
    const TStep Step = Inner.Entry(Entry);
    // A SkipChildren from Inner is not passed on, since a wanted path still lies below; only Stop
    // counts.
    if (Step == TStep::Stop) return Step;
  }
  return TStep::Continue;
}

bool TPathFilter::Wants(std::string_view Path) {
  if (Paths.empty()) return Inner.Wants(Path);
  for (const std::string& Wanted : Paths)
    if (AtOrBelow(Path, Wanted) || AtOrBelow(Wanted, Path)) return Inner.Wants(Path);
  return false;
}

std::vector<std::string> TPathFilter::Missing() const {
  std::vector<std::string> Result;
  for (size_t i = 0; i < Paths.size(); ++i)
    if (!Found[i]) Result.push_back(Paths[i]);
  return Result;
}

TFolderFilter::TFolderFilter(TEntrySink& InnerSink, std::string NormalPath)
    : Inner(InnerSink),
      Folder(std::move(NormalPath)),
      // Not every reader hands out the root itself.
      Met(Folder == "/" ? TResult::Listed : TResult::Missing) {}

bool TFolderFilter::InsideFolder(std::string_view Path) const {
  if (Path.size() <= Folder.size() || !AtOrBelow(Path, Folder)) return false;
  // Where a child's name begins: at 3 for the folder "/a", so "/a/b" passes and "/a/b/c" fails on
  // its slash at 4.
  const size_t NameStart = Folder == "/" ? 1 : Folder.size() + 1;
  return Path.find('/', NameStart) == std::string_view::npos;
}

TStep TFolderFilter::Entry(const TEntry& Entry) {
  if (Entry.Path == Folder) {
    Met = Entry.Kind == TKind::Directory ? TResult::Listed : TResult::NotAFolder;
    return Met == TResult::Listed ? TStep::Continue : TStep::Stop;
  }
  if (InsideFolder(Entry.Path)) {
    return Inner.Entry(Entry) == TStep::Stop ? TStep::Stop : TStep::SkipChildren;
  }
  return AtOrBelow(Folder, Entry.Path) ? TStep::Continue : TStep::SkipChildren;
}

bool TFolderFilter::Wants(std::string_view Path) {
  // The folder and those above it are wanted without asking Inner, as Entry has to see them to
  // reach the folder and judge its kind.
  if (Path == Folder || AtOrBelow(Folder, Path)) return true;
  return InsideFolder(Path) && Inner.Wants(Path);
}

TOwnedEntry::TOwnedEntry(const TEntry& Entry)
    : Path(Entry.Path),
      Name(Entry.Name),
      RawName(Entry.RawName.begin(), Entry.RawName.end()),
      Extents(Entry.Extents.begin(), Entry.Extents.end()),
      LinkTarget(Entry.LinkTarget),
      View(Entry) {
  // The views now point into this object's own copies, so View holds only while the object stays
  // in place; TFinder keeps it behind a unique_ptr.
  View.Path = Path;
  View.Name = Name;
  View.RawName = RawName;
  View.Extents = Extents;
  View.LinkTarget = LinkTarget;
}

namespace {
class TFinder final : public TEntrySink {
 public:
  TFinder(std::string_view Wanted, TEntrySink& ProblemSink) : Path(Wanted), Problems(ProblemSink) {}
  TStep Entry(const TEntry& Entry) override {
    if (Entry.Path == Path) {
      Found = std::make_unique<TOwnedEntry>(Entry);
      return TStep::Stop;
    }
    return AtOrBelow(Path, Entry.Path) ? TStep::Continue : TStep::SkipChildren;
  }
  void Problem(const TDiagnostic& Problem) override { Problems.Problem(Problem); }
  bool Wants(std::string_view Candidate) override {
    return Candidate == Path || AtOrBelow(Path, Candidate);
  }
  std::string_view Path;
  TEntrySink& Problems;
  std::unique_ptr<TOwnedEntry> Found;
};
}  // namespace

// Returns null where the walk does not hand out Path.
std::unique_ptr<TOwnedEntry> FindEntry(TFileSystem& FileSystem, const std::string& Path,
                                       TEntrySink& Problems) {
  TFinder Finder(Path, Problems);
  FileSystem.Walk(Finder);
  return std::move(Finder.Found);
}

}  // namespace isotree
