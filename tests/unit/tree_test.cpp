// The image tree: ordered owning lists of directory and file entries, the
// checks of the add operations, and the local file-size query.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "support/RunProgram.h"
#include "tree/ISO9660ImageTree.h"

namespace {

using namespace isotree;
using isotest::TempDir;
using isotest::WriteFile;

// --- A new tree and new entries ---------------------------------------------

TEST(ImageTree, NewTreeHasAnEmptyRootNamedByOneZeroByte) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  ASSERT_NE(Root, nullptr);
  // Built from a count and a character, because the literal "\0" would convert to an empty string
  // and the comparison would then accept a root without a name.
  EXPECT_EQ(Root->Name, std::string(1, '\0'));
  EXPECT_EQ(Root->Name.size(), 1u);
  EXPECT_EQ(Root->Parent(), nullptr);
  EXPECT_EQ(Root->Tree(), &Tree);
  EXPECT_EQ(Root->DataSource(), 0);
  EXPECT_EQ(Root->DirectoryCount(), 0);
  EXPECT_EQ(Root->FileCount(), 0);
  EXPECT_EQ(Root->DirectoryRecord, TDirectoryRecord{});
  EXPECT_EQ(Root->LastErrorString, "");
}

TEST(ImageTree, EntriesAreListedInTheOrderTheyWereCreated) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  std::vector<TDirectoryEntry*> Dirs;
  std::vector<TFileEntry*> Files;
  // Interleaved creation: each list keeps its own order.
  for (int i = 0; i < 5; ++i) {
    // The constructors enter each new entry in its parent's list, and the tree frees it when the
    // tree itself goes. The pointers kept here are borrowed, so nothing in the test deletes them.
    Dirs.push_back(new TDirectoryEntry(&Tree, Root, 0));
    Files.push_back(new TFileEntry(Root, 0));
    Files.push_back(new TFileEntry(Root, 0));
  }
  // Turn i adds directory i and then files 2i and 2i+1. Directory 2 is therefore made between
  // files 3 and 4, yet keeps index 2 in its own list.
  ASSERT_EQ(Root->DirectoryCount(), 5);
  ASSERT_EQ(Root->FileCount(), 10);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Root->Directories(i), Dirs[i]) << i;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Root->Files(i), Files[i]) << i;
  // Entries of a subdirectory go to that subdirectory only.
  auto* Nested = new TFileEntry(Dirs[2], 0);
  EXPECT_EQ(Dirs[2]->FileCount(), 1);
  EXPECT_EQ(Dirs[2]->Files(0), Nested);
  EXPECT_EQ(Root->FileCount(), 10);
  EXPECT_EQ(Root->LastErrorString, "");
}

TEST(ImageTree, NewDirectoryEntryKeepsWhatItWasGiven) {
  TImageTree Tree;
  // The list holds ints that convert to uint8_t on each turn. 0 and 255 are the ends of that
  // range, so a source number stored as a signed byte would come back as -1 for 255 and fail.
  for (uint8_t Source : {0, 1, 7, 255}) {
    auto* D = new TDirectoryEntry(&Tree, Tree.RootDirectory(), Source);
    EXPECT_EQ(D->DataSource(), Source);
    EXPECT_EQ(D->Parent(), Tree.RootDirectory());
    EXPECT_EQ(D->Tree(), &Tree);
    EXPECT_EQ(D->Name, "");
    EXPECT_EQ(D->DirectoryRecord, TDirectoryRecord{});
    EXPECT_EQ(D->DirectoryCount(), 0);
    EXPECT_EQ(D->FileCount(), 0);
  }
}

TEST(ImageTree, NewFileEntryCountsOneSectorAndHasNoSourceFile) {
  TImageTree Tree;
  for (uint8_t Source : {0, 1, 255}) {
    auto* F = new TFileEntry(Tree.RootDirectory(), Source);
    EXPECT_EQ(F->Directory(), Tree.RootDirectory());
    EXPECT_EQ(F->DataSource(), Source);
    // One sector is the count before any size is known, the same value that CalcSectorCount gives
    // for a size of 0.
    EXPECT_EQ(F->SectorCount(), 1);
    EXPECT_EQ(F->SourceFileName, "");
    EXPECT_EQ(F->Name, "");
    EXPECT_EQ(F->DirectoryRecord, TDirectoryRecord{});
  }
}

TEST(ImageTree, NameAndRecordAreKeptAsGiven) {
  TImageTree Tree;
  auto* F = new TFileEntry(Tree.RootDirectory(), 0);
  // The bytes get consecutive values from 0xA0 upward, so a copy that shifts or drops one of them
  // no longer compares equal.
  TDirectoryRecord Record;
  for (size_t i = 0; i < Record.Bytes.size(); ++i)
    Record.Bytes[i] = static_cast<uint8_t>(0xA0 + i);
  // The length of 4 is needed because the name contains a zero byte: without it the string would
  // end after "R". The bytes are 'R', 0, 'E' and 0xFF, and the name must come back without being
  // cut or converted.
  F->Name = std::string("R\0E\xFF", 4);
  F->DirectoryRecord = Record;
  EXPECT_EQ(Tree.RootDirectory()->Files(0)->Name, std::string("R\0E\xFF", 4));
  EXPECT_EQ(Tree.RootDirectory()->Files(0)->DirectoryRecord, Record);
}

TEST(ImageTree, DirectoryWithoutParentIsListedNowhere) {
  TImageTree Tree;
  // No list owns this entry, so it can live on the stack. It is declared after Tree and thus
  // destroyed before the tree it points to.
  TDirectoryEntry Orphan(&Tree, nullptr, 0);
  EXPECT_EQ(Orphan.Parent(), nullptr);
  EXPECT_EQ(Tree.RootDirectory()->DirectoryCount(), 0);
}

// --- Messages and assertion errors of the add operations --------------------

TEST(ImageTreeAdd, AddingAListedDirectoryAgainIsRecordedAndIgnored) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  auto* Sub = new TDirectoryEntry(&Tree, Root, 0);
  // The constructor has already listed Sub, so this explicit call is the second add.
  Root->AddDirectory(Sub);
  EXPECT_EQ(Root->LastErrorString, "Directory entry already added");
  EXPECT_EQ(Root->DirectoryCount(), 1);
  // The message is kept by the directory that was asked to add, not by the entry that was offered.
  EXPECT_EQ(Sub->LastErrorString, "");
  // A later successful add keeps the message.
  new TDirectoryEntry(&Tree, Root, 0);
  EXPECT_EQ(Root->DirectoryCount(), 2);
  EXPECT_EQ(Root->LastErrorString, "Directory entry already added");
}

TEST(ImageTreeAdd, AddingAListedFileAgainIsRecordedAndIgnored) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  auto* F = new TFileEntry(Root, 0);
  // As with directories, the TFileEntry constructor has listed F already, which makes this the
  // repeated add.
  Root->AddFile(F);
  EXPECT_EQ(Root->LastErrorString, "File entry already added");
  EXPECT_EQ(Root->FileCount(), 1);
  new TFileEntry(Root, 0);
  EXPECT_EQ(Root->FileCount(), 2);
  EXPECT_EQ(Root->LastErrorString, "File entry already added");
}

TEST(ImageTreeAdd, FileOfAnotherDirectoryStaysThere) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  auto* Other = new TDirectoryEntry(&Tree, Root, 0);
  auto* F = new TFileEntry(Other, 0);
  // A file that belongs elsewhere leads only to a message, and the call returns normally. The same
  // mistake with a directory also raises an assertion error, so callers can't treat the two add
  // operations alike.
  Root->AddFile(F);
  EXPECT_EQ(Root->LastErrorString, "File entry already listed in different directory");
  EXPECT_EQ(Root->FileCount(), 0);
  EXPECT_EQ(Other->LastErrorString, "");
  ASSERT_EQ(Other->FileCount(), 1);
  EXPECT_EQ(Other->Files(0), F);
  EXPECT_EQ(F->Directory(), Other);
}

// Runs Action and passes only when it raises EAssertionFailed with exactly this message, source
// name and line. A normal return is reported as a failure, and an exception of another type leaves
// this function and fails the calling test. Line is the number carried inside the error, so it has
// to match the value the tree code puts there.
void ExpectAssertion(const std::function<void()>& Action, const std::string& Message, int Line) {
  try {
    Action();
    ADD_FAILURE() << "no assertion error raised";
  } catch (const EAssertionFailed& E) {
    EXPECT_EQ(E.AssertionMessage(), Message);
    EXPECT_EQ(E.SourceName(), "ISO9660ImageTree");
    EXPECT_EQ(E.Line(), Line);
    // Compared as C strings, since a plain equality check on two char pointers would compare
    // addresses.
    EXPECT_STREQ(E.Kind(), "EAssertionFailed");
  }
}

// Shared by two cases: a directory whose parent is another one, and a directory that has no parent
// at all.
const char kDirectoryAssertion[] =
    "Assertion: directory entry on AddDirectory() has different parent directory";
const char kFileAssertion[] = "Assertion: file entry on AddFile() has no directory assigned";

TEST(ImageTreeAdd, DirectoryOfAnotherParentIsRecordedThenRefused) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  auto* Other = new TDirectoryEntry(&Tree, Root, 0);
  auto* Sub = new TDirectoryEntry(&Tree, Other, 0);
  // Two effects are expected from one call: the message is stored first, then the error is raised.
  // Both lists must stay as they were, with Other as the only child of Root and Sub still below
  // Other.
  ExpectAssertion([&] { Root->AddDirectory(Sub); }, kDirectoryAssertion, 186);
  EXPECT_EQ(Root->LastErrorString, "Directory entry already added - use MoveDirTo() instead!");
  EXPECT_EQ(Root->DirectoryCount(), 1);
  EXPECT_EQ(Root->Directories(0), Other);
  ASSERT_EQ(Other->DirectoryCount(), 1);
  EXPECT_EQ(Other->Directories(0), Sub);
  EXPECT_EQ(Sub->Parent(), Other);
}

TEST(ImageTreeAdd, DirectoryWithoutParentIsRefusedWithoutMessage) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  auto* Sub = new TDirectoryEntry(&Tree, Root, 0);
  Root->AddDirectory(Sub);  // leaves a message behind that must survive
  TDirectoryEntry Orphan(&Tree, nullptr, 0);
  // Having no parent raises the same error as having a different one, but stores no message. The
  // text left by the repeated add above is what shows this, since an empty string would not reveal
  // whether something had been overwritten with nothing.
  ExpectAssertion([&] { Root->AddDirectory(&Orphan); }, kDirectoryAssertion, 186);
  EXPECT_EQ(Root->LastErrorString, "Directory entry already added");
  EXPECT_EQ(Root->DirectoryCount(), 1);
}

TEST(ImageTreeAdd, FileEntryWithoutDirectoryIsRefused) {
  // A file entry can only come to be without a directory by being created
  // with none; that is where the check bites.
  TImageTree Tree;
  // The constructor itself throws, so Loose never comes into being and its destructor doesn't run.
  // Tree takes no part in the call and only shows that nothing reached its root.
  ExpectAssertion([] { TFileEntry Loose(nullptr, 0); }, kFileAssertion, 199);
  EXPECT_EQ(Tree.RootDirectory()->FileCount(), 0);
  EXPECT_EQ(Tree.RootDirectory()->LastErrorString, "");
}

// --- Indexed access ---------------------------------------------------------

TEST(ImageTreeIndex, IndexOutsideTheListRaisesTheListError) {
  TImageTree Tree;
  TDirectoryEntry* Root = Tree.RootDirectory();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // Checked on empty lists, then on lists of three.
  for (int Round = 0; Round < 2; ++Round) {
    // The counts are read again in each round: 0 in the first, 3 in the second. An index equal to
    // the count is the first one past the end, so the second round tries -1, 3, 4 and both ends of
    // the int32_t range.
    const int32_t Dirs = Root->DirectoryCount();
    const int32_t Files = Root->FileCount();
    for (int32_t Index : {-1, Dirs, Dirs + 1, kMin, kMax})
      EXPECT_THROW(Root->Directories(Index), EListError) << Index << " of " << Dirs;
    for (int32_t Index : {-1, Files, Files + 1, kMin, kMax})
      EXPECT_THROW(Root->Files(Index), EListError) << Index << " of " << Files;
    // A refused access must leave the lists as they were.
    EXPECT_EQ(Root->DirectoryCount(), Dirs);
    EXPECT_EQ(Root->FileCount(), Files);
    // This runs at the end of both rounds, so each list holds six entries once the loop is over
    // and the indices used below are valid.
    for (int i = 0; i < 3; ++i) {
      new TDirectoryEntry(&Tree, Root, 0);
      new TFileEntry(Root, 0);
    }
  }
  EXPECT_NO_THROW(Root->Directories(0));
  EXPECT_NO_THROW(Root->Directories(2));
  EXPECT_NO_THROW(Root->Files(2));
}

// --- CalcSectorCount --------------------------------------------------------

TEST(CalcSectorCount, WholeSectorsRoundedUpAndAtLeastOne) {
  // A sector holds 2048 bytes: 2048 bytes fill one, 2049 need two, and 5000 need three. Zero and
  // negative sizes still count one. The largest int32_t must give 1048576, a result that adding
  // 2047 in 32 bits before dividing would miss through overflow.
  struct {
    int32_t Size, Sectors;
  } const kCases[] = {
      {0, 1},    {-5, 1},   {std::numeric_limits<int32_t>::min(), 1},
      {1, 1},    {2047, 1}, {2048, 1},
      {2049, 2}, {4096, 2}, {4097, 3},
      {5000, 3}, {6144, 3}, {std::numeric_limits<int32_t>::max(), 1048576},
  };
  for (const auto& C : kCases)
    EXPECT_EQ(TFileEntry::CalcSectorCount(C.Size), C.Sectors) << C.Size;
}

// --- FileSizeByName ---------------------------------------------------------

void MakeSparseFile(const std::string& Path, int64_t Size) {
  // The file has to exist before resize_file can extend it. The added range reads as zeros and,
  // where the file system supports sparse files, takes up hardly any disk space, which makes sizes
  // above 4 GiB practical here.
  WriteFile(Path, "");
  std::filesystem::resize_file(Path, static_cast<std::uintmax_t>(Size));
}

#ifdef _WIN32
// Windows allows neither '*' in a name nor, without a privilege, symbolic links.
constexpr bool kPosixNames = false;
#else
// A constant in place of a second preprocessor block, so that the code depending on it is compiled
// on every platform.
constexpr bool kPosixNames = true;
#endif

// A result of 0 stands for an empty file as well as for a missing one, a folder or a pattern, so a
// caller can't tell these apart by the size alone.
TEST(FileSizeByName, SizeOfExistingFilesAndZeroForEverythingElse) {
  TempDir Dir;
  WriteFile(Dir.File("five-thousand.bin"), std::string(5000, 'x'));
  WriteFile(Dir.File("empty.bin"), "");
  WriteFile(Dir.File("one.bin"), "1");
  std::filesystem::create_directory(Dir.File("folder"));
  struct Case {
    std::string Name;
    int32_t Size;
  };
  // The patterns would match five-thousand.bin if they were expanded, so their expected 0 shows
  // that no search takes place. The vector is not const because the link case is added only where
  // links can be made.
  std::vector<Case> Cases = {
      {"", 0},
      {Dir.File("five-thousand.bin"), 5000},
      {Dir.File("one.bin"), 1},
      {Dir.File("empty.bin"), 0},
      {Dir.File("missing.bin"), 0},
      {Dir.File("folder"), 0},
      {Dir.File("folder/"), 0},
      {Dir.Path(), 0},
      {Dir.File("five-thousand.*"), 0},
      {Dir.File("five-thousand.bi?"), 0},
      {Dir.File("*"), 0},
      {Dir.File("w*ld"), 0},
      {Dir.File("missing-folder/five-thousand.bin"), 0},
  };
  if (kPosixNames) {
    // The table expects 0 for this name although the file now exists with 10 bytes: a name
    // containing a wildcard is refused even when it is real. The link, in contrast, is followed
    // and reports the 5000 bytes of its target.
    WriteFile(Dir.File("w*ld"), std::string(10, 'w'));  // a real name with a wildcard in it
    std::filesystem::create_symlink(Dir.File("five-thousand.bin"), Dir.File("link"));
    Cases.push_back({Dir.File("link"), 5000});
  }
  for (const auto& C : Cases)
    EXPECT_EQ(FileSizeByName(C.Name), C.Size) << C.Name;
}

TEST(FileSizeByName, SizesOfTwoGibibytesAndMoreWrapToThirtyTwoBits) {
  TempDir Dir;
  // The result is the low 32 bits of the size read as a signed number. 0x80000005 becomes
  // -2147483643, 0xFFFFFFFF becomes -1, and 0x100000000 + 5000 loses its upper part and looks like
  // an ordinary file of 5000 bytes.
  struct {
    int64_t Size;
    int32_t Reported;
  } const kCases[] = {
      {int64_t{0x7FFFFFFF}, 0x7FFFFFFF},
      {int64_t{0x80000000} + 5, std::numeric_limits<int32_t>::min() + 5},
      {int64_t{0xFFFFFFFF}, -1},
      {int64_t{0x100000000} + 5000, 5000},
  };
  for (const auto& C : kCases) {
    const std::string Path = Dir.File("sparse.bin");
    MakeSparseFile(Path, C.Size);
    EXPECT_EQ(FileSizeByName(Path), C.Reported) << C.Size;
  }
}

// --- Destruction order ------------------------------------------------------

// Entries that write their name into a shared log when they are freed.
class LoggedDirectory : public TDirectoryEntry {
 public:
  LoggedDirectory(TImageTree* Tree, TDirectoryEntry* Parent, std::vector<std::string>& Log,
                  std::string Label)
      : TDirectoryEntry(Tree, Parent, 0), Log(Log), Label(std::move(Label)) {
    // Listed by the base constructor, before the creator gets to it.
    ListedOnConstruction = Parent != nullptr && Parent->DirectoryCount() > 0 &&
                           Parent->Directories(Parent->DirectoryCount() - 1) == this;
  }
  // This body runs before the base destructor. The label can follow those of the children only if
  // they are freed before this entry's own destruction begins, not from within ~TDirectoryEntry.
  ~LoggedDirectory() override { Log.push_back(Label); }
  bool ListedOnConstruction = false;

 private:
  // Held by reference, so the vector must outlive the tree that frees the entry.
  std::vector<std::string>& Log;
  std::string Label;
};

class LoggedFile : public TFileEntry {
 public:
  LoggedFile(TDirectoryEntry* Directory, std::vector<std::string>& Log, std::string Label)
      : TFileEntry(Directory, 0), Log(Log), Label(std::move(Label)) {}
  ~LoggedFile() override { Log.push_back(Label); }

 private:
  std::vector<std::string>& Log;
  std::string Label;
};

TEST(ImageTreeDestruction, ChildrenBeforeTheirParentFilesFirstLastAddedFirst) {
  // Declared outside the inner block, because the destructors write to it when Tree goes at the
  // closing brace.
  std::vector<std::string> Log;
  {
    TImageTree Tree;
    TDirectoryEntry* Root = Tree.RootDirectory();
    new LoggedFile(Root, Log, "/f1");
    auto* A = new LoggedDirectory(&Tree, Root, Log, "/A");
    new LoggedFile(Root, Log, "/f2");
    auto* B = new LoggedDirectory(&Tree, Root, Log, "/B");
    auto* A1 = new LoggedDirectory(&Tree, A, Log, "/A/A1");
    new LoggedFile(A, Log, "/A/a1");
    new LoggedDirectory(&Tree, A, Log, "/A/A2");
    new LoggedFile(A, Log, "/A/a2");
    new LoggedFile(A1, Log, "/A/A1/x");
    new LoggedDirectory(&Tree, A1, Log, "/A/A1/deep");
    new LoggedFile(B, Log, "/B/b1");
    EXPECT_TRUE(A->ListedOnConstruction);
    EXPECT_TRUE(B->ListedOnConstruction);
    EXPECT_TRUE(A1->ListedOnConstruction);
    // Nothing may be freed while the tree is still alive.
    EXPECT_TRUE(Log.empty());
  }
  // Every entry goes while its parent is whole: a derived directory's
  // destructor runs after everything below it is gone.
  const std::vector<std::string> Expected = {
      "/f2",   "/f1",     "/B/b1",      "/B",    "/A/a2", "/A/a1",
      "/A/A2", "/A/A1/x", "/A/A1/deep", "/A/A1", "/A",
  };
  // In each directory the files go first, newest to oldest, then the subdirectories, newest to
  // oldest, then the directory itself. At the root that gives f2 and f1, then B after its b1, then
  // A. Inside A, a2 and a1 go before A2, and A1 follows once x and deep are gone.
  EXPECT_EQ(Log, Expected);
}

TEST(ImageTreeDestruction, DeepAndWideTreesAreFreedOnce) {
  std::vector<std::string> Log;
  constexpr int kDepth = 2000;
  constexpr int kWidth = 3000;
  {
    TImageTree Tree;
    // At moves down to the directory just made, so the first loop builds a single chain of 2000
    // levels, while the second puts 3000 files side by side in the root.
    TDirectoryEntry* At = Tree.RootDirectory();
    for (int i = 0; i < kDepth; ++i)
      At = new LoggedDirectory(&Tree, At, Log, "d");
    for (int i = 0; i < kWidth; ++i)
      new LoggedFile(Tree.RootDirectory(), Log, "f");
  }
  // Each entry logs once when freed, so 5000 lines are expected. Fewer would mean a leak, more a
  // double free.
  EXPECT_EQ(Log.size(), size_t{kDepth + kWidth});
}

}  // namespace
