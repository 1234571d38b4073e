#include "tree/ISO9660ImageTree.h"

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace isotree {

namespace {
constexpr char kSourceName[] = "ISO9660ImageTree";
// Line numbers that the assertion errors have always carried.
constexpr int kAddDirectoryAssertLine = 186;
constexpr int kAddFileAssertLine = 199;
}  // namespace

TDirectoryEntry::TDirectoryEntry(TImageTree* Tree, TDirectoryEntry* Parent, uint8_t DataSource)
    : OwnerTree(Tree), ParentEntry(Parent) {
  if (Parent != nullptr) Parent->AddDirectory(this);
  Source = DataSource;
}

TDirectoryEntry::~TDirectoryEntry() {
  FileList.Clear();
  // Children go before their parent, so that a derived entry's destructor
  // still finds its parent whole (only this one's own derived part is gone); and in a loop, however
  // deep the tree, where destroying each list in turn would recurse once per level. Each entry is
  // destroyed with no subdirectories left, so its own destructor loops no
  // further.
  std::vector<TDirectoryEntry*> Path{this};
  while (!Path.empty()) {
    TDirectoryEntry* Top = Path.back();
    if (TDirectoryEntry* Below = Top->DirectoryList.TakeLast()) {
      // A directory's files go before its subdirectories.
      Below->FileList.Clear();
      Path.push_back(Below);
      continue;
    }
    Path.pop_back();
    if (Top != this) delete Top;
  }
}

void TDirectoryEntry::AddDirectory(TDirectoryEntry* Entry) {
  // Same answer as a search of the list (see Listed), at no cost per entry.
  if (Entry->Listed && Entry->ParentEntry == this) {
    LastErrorString = "Directory entry already added";
    return;
  }
  if (Entry->ParentEntry != nullptr && Entry->ParentEntry != this) {
    LastErrorString = "Directory entry already added - use MoveDirTo() instead!";
  }
  if (Entry->ParentEntry != this) {
    throw EAssertionFailed(
        "Assertion: directory entry on AddDirectory() has different parent directory", kSourceName,
        kAddDirectoryAssertLine);
  }
  DirectoryList.Add(Entry);
  Entry->Listed = true;
}

void TDirectoryEntry::AddFile(TFileEntry* Entry) {
  if (Entry->Listed && Entry->OwnerDirectory == this) {
    LastErrorString = "File entry already added";
    return;
  }
  if (Entry->Directory() != nullptr && Entry->Directory() != this) {
    LastErrorString = "File entry already listed in different directory";
    return;
  }
  if (Entry->Directory() == nullptr) {
    throw EAssertionFailed("Assertion: file entry on AddFile() has no directory assigned",
                           kSourceName, kAddFileAssertLine);
  }
  FileList.Add(Entry);
  Entry->Listed = true;
}

TFileEntry::TFileEntry(TDirectoryEntry* Directory, uint8_t DataSource) : Source(DataSource) {
  OwnerDirectory = Directory;
  if (Directory == nullptr) {
    throw EAssertionFailed("Assertion: file entry on AddFile() has no directory assigned",
                           kSourceName, kAddFileAssertLine);
  }
  Directory->AddFile(this);
}

static_assert(sizeof(void*) != 8 || sizeof(TFileEntry) == 64,
              "a file entry of a 64-bit build fits in 64 bytes");

int32_t TFileEntry::CalcSectorCount(int32_t Size) {
  if (Size <= 2048) return 1;
  return Size / 2048 + (Size % 2048 != 0 ? 1 : 0);
}

TImageTree::TImageTree() {
  const TArenaScope Scope(&EntryArena);
  Root.reset(new TDirectoryEntry(this, nullptr, 0));
  Root->Name = std::string(1, '\0');
}

TImageTree::~TImageTree() {
  Root.reset();
}

int32_t FileSizeByName(const std::string& FileName) {
  // Every new file entry asks this for an empty name: answer without asking
  // the file system.
  if (FileName.empty()) return 0;
  if (!FileExists(FileName)) return 0;
  auto Entry = FindDirectoryEntry(FileName, faAnyFile);
  if (!Entry) return 0;
  if ((Entry->Attr & (faDirectory | faVolumeID)) != 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Entry->Size)));
}

}  // namespace isotree
