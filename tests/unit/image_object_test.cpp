// The image object: its state after construction, its log channel, the
// default header that CreateImage lays out and the order in which it frees
// what it owns.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/ISOImage.h"
#include "platform/Clock.h"
#include "stream/ByteSource.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using namespace isotree;
using isotest::TempDir;

// Default descriptors are compared byte for byte below, so every one of them has to be built under
// this same reading of the clock.
const TLocalDateTime kFixedTime{2008, 6, 19, 22, 22, 17, 345};

// Seven leading bytes followed by 2041 zeros. The vector starts out zeroed, so a stray byte
// anywhere in the rest of the sector fails the comparison too.
std::vector<uint8_t> ExpectedTerminator() {
  std::vector<uint8_t> T(2048, 0);
  const uint8_t Head[] = {0xFF, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01};
  std::copy(std::begin(Head), std::end(Head), T.begin());
  return T;
}

// Copies a fixed array into a vector, so that it can be compared with an expected value whose
// length is given at run time, such as 32768 zeros.
template <size_t N>
std::vector<uint8_t> AsVector(const std::array<uint8_t, N>& A) {
  return std::vector<uint8_t>(A.begin(), A.end());
}

// Exposes the base class's flag, which nothing in the library reads.
class ProbedImage : public TISOImage {
 public:
  uint8_t Flag() const { return ImageFlag; }
};

TEST(ImageObject, FieldsAfterConstruction) {
  // Has to come before the image, whose constructor already builds descriptors. It stays in force
  // to the end of the test and so also covers the temporaries that the image's descriptors are
  // compared with.
  TClockOverride Clock([] { return kFixedTime; });
  ProbedImage Image;
  EXPECT_FALSE(Image.OnLog);
  EXPECT_EQ(Image.FileName, "");
  EXPECT_EQ(Image.VolumeName, "");
  EXPECT_EQ(Image.StreamHandler, nullptr);
  EXPECT_EQ(Image.Flag(), 1);
  EXPECT_EQ(AsVector(Image.ISOHeader), std::vector<uint8_t>(32768, 0));
  EXPECT_EQ(AsVector(Image.SetTerminator), ExpectedTerminator());

  // The three descriptors are the defaults, made with the same clock.
  ASSERT_NE(Image.BootRecordDescriptor, nullptr);
  // These are ASSERTs because the pointers are dereferenced right below; a null one must end the
  // test here.
  ASSERT_NE(Image.PrimaryDescriptor, nullptr);
  ASSERT_NE(Image.SupplementaryDescriptor, nullptr);
  EXPECT_EQ(Image.BootRecordDescriptor->Descriptor, TBootRecordVolumeDescriptor().Descriptor);
  EXPECT_EQ(Image.PrimaryDescriptor->Descriptor, TPrimaryVolumeDescriptor().Descriptor);
  EXPECT_EQ(Image.SupplementaryDescriptor->Descriptor, TSupplementaryVolumeDescriptor().Descriptor);

  ASSERT_NE(Image.Tree, nullptr);
  TDirectoryEntry* Root = Image.Tree->RootDirectory();
  ASSERT_NE(Root, nullptr);
  // The root's name is one zero byte, not an empty string. The count constructor is needed for
  // that: a plain "\0" literal would convert to a string of length 0.
  EXPECT_EQ(Root->Name, std::string(1, '\0'));
  EXPECT_EQ(Root->DirectoryCount(), 0);
  EXPECT_EQ(Root->FileCount(), 0);
}

// Descriptors that note in a shared log when they are freed.
struct Freed {
  // Not owned. The vector has to be alive when the tracked object is destroyed, since the
  // destructor appends to it.
  std::vector<std::string>* Log;
  std::string Label;
};
class TrackedBoot : public TBootRecordVolumeDescriptor {
 public:
  // Inside the parentheses F is the parameter, which hides the member of the same name being
  // initialized.
  explicit TrackedBoot(Freed F) : F(std::move(F)) {}
  // Runs when the owner deletes the object through its base pointer. Members are destroyed only
  // after this body, so F can still be read here.
  ~TrackedBoot() override { F.Log->push_back(F.Label); }
  Freed F;
};
class TrackedPrimary : public TPrimaryVolumeDescriptor {
 public:
  explicit TrackedPrimary(Freed F) : F(std::move(F)) {}
  ~TrackedPrimary() override { F.Log->push_back(F.Label); }
  Freed F;
};
class TrackedSupplementary : public TSupplementaryVolumeDescriptor {
 public:
  explicit TrackedSupplementary(Freed F) : F(std::move(F)) {}
  ~TrackedSupplementary() override { F.Log->push_back(F.Label); }
  Freed F;
};
// A directory that hangs under the tree's root. The test keeps no pointer to it, so its label in
// the log shows that the tree was freed.
class TrackedDirectory : public TDirectoryEntry {
 public:
  TrackedDirectory(TImageTree* Tree, Freed F)
      : TDirectoryEntry(Tree, Tree->RootDirectory(), 0), F(std::move(F)) {}
  ~TrackedDirectory() override { F.Log->push_back(F.Label); }
  Freed F;
};
// Built by the Create template without a label, which the test fills in afterwards. Until then
// F.Log is null, and the destructor checks for that before it writes.
class TrackedHandler : public TImageStreamHandler {
 public:
  TrackedHandler() = default;
  ~TrackedHandler() override {
    if (F.Log != nullptr) F.Log->push_back(F.Label);
  }
  Freed F{};
};

// Compared as a whole vector, so the number of lines and their order count as well as their text.
const std::vector<std::string> kCreateImageLines = {
    "CreateImage : ISO Header Created",
    "CreateImage : Boot Record Volume Descriptor Created",
    "CreateImage : Primary Volume Descriptor Created",
    "CreateImage : Supplementary Volume Descriptor Created",
    "CreateImage : Volume Descriptor Set Terminator Created",
};

TEST(ImageObjectLog, ConstructorDeliversNothingCreateImageDeliversFiveLines) {
  TISOImage Image;
  std::vector<std::string> Lines;
  // The callback can only be attached once the constructor has finished. The check right after it
  // shows that nothing was held back for delivery on attachment.
  Image.OnLog = [&](const std::string& Line) { Lines.push_back(Line); };
  EXPECT_TRUE(Lines.empty());
  Image.CreateImage();
  EXPECT_EQ(Lines, kCreateImageLines);
}

TEST(ImageObjectLog, EachLineIsDeliveredBeforeTheStepItAnnounces) {
  // What the object holds at the moment each line arrives tells which steps
  // have run: the line comes first, then its step.
  TISOImage Image;
  std::vector<std::string> FreedLog;
  Image.BootRecordDescriptor = std::make_unique<TrackedBoot>(Freed{&FreedLog, "boot"});
  Image.PrimaryDescriptor = std::make_unique<TrackedPrimary>(Freed{&FreedLog, "primary"});
  Image.SupplementaryDescriptor =
      std::make_unique<TrackedSupplementary>(Freed{&FreedLog, "supplementary"});
  // The filler must be neither 0 nor 0xFF. Otherwise the snapshot's test of the first byte would
  // report the header as cleared, or the terminator as written, before its step had run.
  Image.ISOHeader.fill(0xAB);
  Image.SetTerminator.fill(0xAB);
  // A descriptor counts as replaced once the tracked one it displaced has logged its label. The
  // log is captured by reference, so each call sees its current contents.
  auto WasFreed = [&](const char* Label) {
    return std::find(FreedLog.begin(), FreedLog.end(), Label) != FreedLog.end();
  };

  // The fields follow the order of the steps in CreateImage. The braced list in the callback and
  // the columns of Expected rely on that same order.
  struct Seen {
    bool HeaderCleared, BootReplaced, PrimaryReplaced, SupplementaryReplaced, TerminatorWritten;
  };
  std::vector<Seen> Snapshots;
  // Called from within CreateImage, once per line, so each snapshot records a state between two
  // steps.
  Image.OnLog = [&](const std::string&) {
    Snapshots.push_back({Image.ISOHeader[0] == 0, WasFreed("boot"), WasFreed("primary"),
                         WasFreed("supplementary"), Image.SetTerminator[0] == 0xFF});
  };
  Image.CreateImage();
  ASSERT_EQ(Snapshots.size(), 5u);
  // Row i is the state when line i arrives, with the first i steps done. Row 2, for the primary
  // descriptor's line, has the header cleared and the boot record replaced but the old primary
  // still in place. The last column stays false throughout because no line follows the
  // terminator's step.
  const bool Expected[5][5] = {
      {false, false, false, false, false}, {true, false, false, false, false},
      {true, true, false, false, false},   {true, true, true, false, false},
      {true, true, true, true, false},
  };
  for (size_t i = 0; i < 5; ++i) {
    const Seen& S = Snapshots[i];
    const bool Actual[5] = {S.HeaderCleared, S.BootReplaced, S.PrimaryReplaced,
                            S.SupplementaryReplaced, S.TerminatorWritten};
    for (size_t Step = 0; Step < 5; ++Step)
      EXPECT_EQ(Actual[Step], Expected[i][Step]) << "line " << i << ", step " << Step;
  }
}

TEST(ImageObjectLog, LineIsTagBlankColonBlankMessage) {
  struct {
    // The separator stays even when the tag or the message is empty, and a colon in the message is
    // passed on as it is. The last case gives lengths explicitly because a plain literal would end
    // at its zero byte: the message has 5 characters, and "T : " adds 4 to make 9.
    std::string Tag, Message, Line;
  } const kCases[] = {
      {"", "", " : "},
      {"OpenImage", "", "OpenImage : "},
      {"", "message", " : message"},
      {"ParseDirectory", "a : b", "ParseDirectory : a : b"},
      {"T", std::string("x\0y\r\n", 5), std::string("T : x\0y\r\n", 9)},
  };
  TISOImage Image;
  std::vector<std::string> Lines;
  Image.OnLog = [&](const std::string& Line) { Lines.push_back(Line); };
  for (const auto& C : kCases) {
    // Without this the lines of earlier cases would pile up, and the count of one would fail from
    // the second case on.
    Lines.clear();
    Image.Log(C.Tag, C.Message);
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0], C.Line);
  }
}

TEST(ImageObjectLog, ClearedCallbackSilencesTheChannel) {
  TISOImage Image;
  std::vector<std::string> Lines;
  Image.OnLog = [&](const std::string& Line) { Lines.push_back(Line); };
  Image.Log("A", "1");
  // Lines logged while no callback is set are dropped, not queued: neither "B : 2" nor the five
  // lines of CreateImage turn up after a callback is attached again.
  Image.OnLog = nullptr;
  Image.Log("B", "2");
  Image.CreateImage();
  Image.OnLog = [&](const std::string& Line) { Lines.push_back("again " + Line); };
  Image.Log("C", "3");
  EXPECT_EQ(Lines, (std::vector<std::string>{"A : 1", "again C : 3"}));
}

// --- CreateImage ------------------------------------------------------------

TEST(CreateImage, AgainFreesTheDescriptorsAndPutsDefaultsInTheirPlace) {
  TClockOverride Clock([] { return kFixedTime; });
  std::vector<std::string> Log;
  TISOImage Image;
  Image.BootRecordDescriptor = std::make_unique<TrackedBoot>(Freed{&Log, "boot"});
  Image.PrimaryDescriptor = std::make_unique<TrackedPrimary>(Freed{&Log, "primary"});
  Image.SupplementaryDescriptor =
      std::make_unique<TrackedSupplementary>(Freed{&Log, "supplementary"});
  // Each buffer gets contents unlike its default, so the comparisons after the call can only hold
  // if CreateImage really replaced or rewrote it.
  Image.BootRecordDescriptor->Descriptor.fill(0x11);
  Image.PrimaryDescriptor->Descriptor.fill(0x22);
  Image.SupplementaryDescriptor->Descriptor.fill(0x33);
  Image.ISOHeader.fill(0x44);
  Image.SetTerminator.fill(0x55);

  Image.CreateImage();
  EXPECT_EQ(Log, (std::vector<std::string>{"boot", "primary", "supplementary"}));
  EXPECT_EQ(Image.BootRecordDescriptor->Descriptor, TBootRecordVolumeDescriptor().Descriptor);
  EXPECT_EQ(Image.PrimaryDescriptor->Descriptor, TPrimaryVolumeDescriptor().Descriptor);
  EXPECT_EQ(Image.SupplementaryDescriptor->Descriptor, TSupplementaryVolumeDescriptor().Descriptor);
  EXPECT_EQ(AsVector(Image.ISOHeader), std::vector<uint8_t>(32768, 0));
  EXPECT_EQ(AsVector(Image.SetTerminator), ExpectedTerminator());

  // Once more: the defaults of the previous call go, nothing else does.
  Image.CreateImage();
  // The tracked descriptors were freed by the first call and the defaults do not log, so the count
  // stays at 3.
  EXPECT_EQ(Log.size(), 3u);
  EXPECT_EQ(AsVector(Image.SetTerminator), ExpectedTerminator());
}

TEST(CreateImage, LeavesNamesTreeAndStreamHandlerAlone) {
  isotest::ImageRecipe Recipe;
  Recipe.root = {isotest::Node::file("A.TXT;1", 10), isotest::Node::dir("SUB")};
  Recipe.descriptors = {isotest::Descriptor::primary("PRIMARYNAME")};
  // No file of this name is opened, as the image is read from memory. The name is only a value
  // that has to survive CreateImage.
  const std::string Path = "image.iso";

  TISOImage Image;
  Image.FileName = Path;
  ASSERT_TRUE(
      Image.OpenImage(std::make_unique<isotree::TMemorySource>(isotest::buildImage(Recipe).bytes)));
  // The builder pads the identifier with blanks, which the name keeps.
  const std::string Name = Image.VolumeName;
  ASSERT_EQ(Name.substr(0, 11), "PRIMARYNAME");
  ASSERT_NE(Image.StreamHandler, nullptr);
  EXPECT_EQ(Image.PrimaryDescriptor->VolumeIdentifier(), Name);
  // Raw pointers taken before the call, to show afterwards that the very same objects are still
  // there and not equal copies. Reading the counts through Tree later depends on the tree having
  // been kept.
  const TImageTree* Tree = Image.Tree.get();
  const TImageStreamHandler* Handler = Image.StreamHandler.get();
  const int32_t Files = Tree->RootDirectory()->FileCount();
  const int32_t Dirs = Tree->RootDirectory()->DirectoryCount();
  // One file and one directory were put in the recipe. With an empty tree, unchanged counts would
  // prove nothing.
  ASSERT_EQ(Files + Dirs, 2);

  std::vector<std::string> Lines;
  // Attached only after OpenImage, so that whatever it logs stays out of the comparison.
  Image.OnLog = [&](const std::string& Line) { Lines.push_back(Line); };
  Image.CreateImage();
  EXPECT_EQ(Lines, kCreateImageLines);
  EXPECT_EQ(Image.FileName, Path);
  EXPECT_EQ(Image.VolumeName, Name);
  EXPECT_EQ(Image.StreamHandler.get(), Handler);
  EXPECT_EQ(Image.Tree.get(), Tree);
  EXPECT_EQ(Tree->RootDirectory()->FileCount(), Files);
  EXPECT_EQ(Tree->RootDirectory()->DirectoryCount(), Dirs);
  // The descriptor read from the image is gone; a default stands in its place.
  EXPECT_EQ(Image.PrimaryDescriptor->VolumeIdentifier(), "");
  // A field that is not empty by default, which tells a default descriptor from one that was
  // merely blanked.
  EXPECT_EQ(Image.PrimaryDescriptor->GetIdentifier(0), "WIN32");
}

// --- Destruction ------------------------------------------------------------

TEST(ImageObjectDestruction, FreesTreeHandlerPrimarySupplementaryBootInThisOrder) {
  // Declared outside the block, so it outlives the image and can be read after the destructor has
  // run.
  std::vector<std::string> Log;
  {
    TISOImage Image;
    Image.BootRecordDescriptor = std::make_unique<TrackedBoot>(Freed{&Log, "boot"});
    Image.PrimaryDescriptor = std::make_unique<TrackedPrimary>(Freed{&Log, "primary"});
    Image.SupplementaryDescriptor =
        std::make_unique<TrackedSupplementary>(Freed{&Log, "supplementary"});
    // No delete follows: the directory is attached to the root on construction, and the tree frees
    // it.
    new TrackedDirectory(Image.Tree.get(), Freed{&Log, "tree"});
    // A handler on no bytes at all: it only has to be freed.
    auto Handler = TImageStreamHandler::Create<TrackedHandler>(
        std::make_unique<isotree::TMemorySource>(std::vector<uint8_t>{}));
    // Must be set before the move, since the image holds the handler through its base type, which
    // has no F.
    Handler->F = Freed{&Log, "handler"};
    Image.StreamHandler = std::move(Handler);
    // Putting the tracked objects in place freed only untracked defaults, so every entry checked
    // below comes from the image's destructor.
    EXPECT_TRUE(Log.empty());
  }
  // Unlike in CreateImage, where the boot record goes first, here it is the last to be freed.
  EXPECT_EQ(Log, (std::vector<std::string>{"tree", "handler", "primary", "supplementary", "boot"}));
}

#ifdef _WIN32
// Under wine the process's descriptors include wine's own, which come and go
// with its threads; Windows itself tells whether the file is open: it is not
// opened again with no sharing while another handle is open on it.
bool FileIsOpen(const std::string& Path) {
  // A share mode of 0 asks for exclusive access, which fails while another handle is open. Any
  // other failure, such as a missing file, counts as not open.
  const HANDLE H = CreateFileA(Path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (H == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  // If the probe kept its own handle, the next call would find the file open because of it.
  CloseHandle(H);
  return false;
}
#else
// Whether one of the process's descriptors is open on the file.
bool FileIsOpen(const std::string& Path) {
  // The links under /proc/self/fd hold absolute, resolved paths, so the path is brought to that
  // form first. This throws if the file does not exist.
  const auto File = std::filesystem::canonical(Path);
  for (const auto& Descriptor : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code NotALink;
    // With the error code argument, an entry that cannot be read yields an empty path instead of
    // an exception, and so matches nothing.
    if (std::filesystem::read_symlink(Descriptor.path(), NotALink) == File) return true;
  }
  return false;
}
#endif

TEST(ImageObjectDestruction, FreeingAnOpenedImageClosesItsFile) {
  TempDir Dir;
  isotest::ImageRecipe Recipe;
  Recipe.root = {isotest::Node::file("A.TXT;1", 10)};
  const auto Built = isotest::buildImage(Recipe);
  const std::string Path = Dir.File("image.iso");
  isotest::WriteFile(Path, std::string(Built.bytes.begin(), Built.bytes.end()));

  // Shows that writing the file left no descriptor open, so that an open one found later belongs
  // to the image.
  ASSERT_FALSE(FileIsOpen(Path));
  {
    auto Image = std::make_unique<TISOImage>();
    Image->FileName = Path;
    ASSERT_TRUE(Image->OpenImage());
    ASSERT_NE(Image->StreamHandler, nullptr);
    // Also proves that the probe can detect an open file; without this, the final check could pass
    // for the wrong reason.
    EXPECT_TRUE(FileIsOpen(Path));
  }
  EXPECT_FALSE(FileIsOpen(Path));
}

}  // namespace
