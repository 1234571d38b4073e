// A tree read one directory at a time must be the tree the walk hands out:
// every reader's List against its own Walk over the corpus, lookups by path
// through the bounded cache, a directory that contains itself, and reads
// from several threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "disc/Disc.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "views/Cat.h"
#include "views/Directories.h"

namespace {

namespace fs = std::filesystem;
using isotest::EntryCollector;
using isotest::KeptEntry;
using isotree::TDirectoryTree;
using isotree::TDisc;
using isotree::TEntry;
using isotree::TKind;

std::vector<fs::path> CorpusImages() {
  std::vector<fs::path> Out;
  for (const fs::path& Dir :
       {fs::path(ISOTREE_CORPUS_DIR), fs::path(ISOTREE_CORPUS_UNPACKED_DIR),
        fs::path(ISOTREE_TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus" / "image"}) {
    if (!fs::is_directory(Dir)) continue;
    for (const auto& E : fs::directory_iterator(Dir)) {
      const auto Name = E.path().filename().string();
      if (E.is_regular_file() && Name != "README.md" && Name != "SHA256SUMS" && Name[0] != '.')
        Out.push_back(E.path());
    }
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

std::string Describe(const KeptEntry& E) {
  std::string Out = E.path + " kind " + std::to_string(static_cast<int>(E.kind)) + " size " +
                    std::to_string(E.size) + " node " + std::to_string(E.node) + " depth " +
                    std::to_string(E.depth) + " flags " + std::to_string(E.flags) + " link " +
                    E.linkTarget + " extents";
  for (const auto& X : E.extents)
    Out += " " + std::to_string(X.Block) + "+" + std::to_string(X.Length) + "@" +
           std::to_string(X.FileOffset);
  if (E.posix)
    Out += " mode " + std::to_string(E.posix->Mode) + " uid " + std::to_string(E.posix->Uid) +
           " links " + std::to_string(E.posix->Links);
  for (const auto* T : {&E.times.Modify, &E.times.Access, &E.times.Change, &E.times.Create})
    Out += *T ? " " + std::to_string((*T)->Year) + "-" + std::to_string((*T)->Second) : " -";
  return Out;
}

// Depth first through List, in the walk's order, going into each directory
// once as the walk does.
void ListDown(isotree::TFileSystem& Fs, const KeptEntry& Directory, std::set<uint64_t>& Seen,
              std::vector<std::string>& Out) {
  if (!Directory.extents.empty() && !Seen.insert(Directory.extents.front().Block).second) return;
  EntryCollector Children;
  Fs.List(Directory.view(), Children);
  for (const KeptEntry& Child : Children.entries) {
    Out.push_back(Describe(Child));
    if (Child.kind == TKind::Directory) ListDown(Fs, Child, Seen, Out);
  }
}

TEST(DirectoryListing, EveryReaderListsWhatItsWalkHandsOut) {
  const auto Images = CorpusImages();
  ASSERT_GT(Images.size(), 50u);
  size_t Trees = 0;
  for (const auto& Path : Images) {
    SCOPED_TRACE(Path.filename().string());
    EntryCollector Problems;
    std::unique_ptr<TDisc> Disc;
    try {
      Disc = TDisc::Open(Path.string(), {}, Problems);
    } catch (const std::exception&) {
      continue;  // not an image at all: other tests say so
    }
    for (const auto& Fs : Disc->FileSystems()) {
      EntryCollector Walked;
      Fs->Walk(Walked);
      // Trees the walk cut short (loops, shared directories, depth) are
      // looked into below, one directory at a time.
      if (Walked.entries.empty() || Walked.hasProblem("iso.dir.loop") ||
          Walked.hasProblem("iso.dir.again") || Walked.hasProblem("iso.dir.depth") ||
          Walked.hasProblem("udf.dir.loop") || Walked.hasProblem("udf.walk.budget"))
        continue;
      std::vector<std::string> Expected;
      for (const auto& E : Walked.entries)
        Expected.push_back(Describe(E));
      std::vector<std::string> Listed{Describe(Walked.entries.front())};
      std::set<uint64_t> Seen;
      ListDown(*Fs, Walked.entries.front(), Seen, Listed);
      EXPECT_EQ(Listed, Expected) << static_cast<int>(Fs->Volume().Namespace);
      ++Trees;
    }
  }
  EXPECT_GT(Trees, 60u);
}

// Each listing's problems go to that listing's sink, also where the reader
// keeps a parser from its first listing: the Rock Ridge entries of
// /sub-directory on this image are malformed.
TEST(DirectoryListing, ProblemsGoToTheListingThatMetThem) {
  const fs::path Image = fs::path(ISOTREE_CORPUS_DIR) / "discutils-apple-test.iso";
  EntryCollector Problems;
  isotree::TDiscOptions Options;
  Options.Names = isotree::TNameChoice::RockRidge;
  auto Disc = TDisc::Open(Image.string(), Options, Problems);
  auto& Fs = *Disc->Chosen();
  EntryCollector Walked;
  Walked.stopAfter = 1;
  Fs.Walk(Walked);
  ASSERT_EQ(Walked.entries.size(), 1u);
  EntryCollector Root;
  Fs.List(Walked.entries.front().view(), Root);
  const KeptEntry* Sub = Root.find("/sub-directory");
  ASSERT_NE(Sub, nullptr);
  const size_t RootProblems = Root.problems.size();
  EntryCollector Inside;
  Fs.List(Sub->view(), Inside);
  EXPECT_EQ(Root.problems.size(), RootProblems);
  EXPECT_TRUE(Inside.hasProblem("susp.entry.misfit")) << Inside.problemText();
}

// A small tree: /A holds a file and /A/B; /A/B/C holds one more file.
isotest::BuiltImage SmallTree() {
  using isotest::Node;
  isotest::ImageRecipe Recipe;
  Recipe.root = {Node::dir("A", {Node::file("F.TXT;1", 5),
                                 Node::dir("B", {Node::dir("C", {Node::file("G.TXT;1", 7)})})}),
                 Node::file("TOP.TXT;1", 3)};
  Recipe.patternContent = true;
  return isotest::buildImage(Recipe);
}

std::unique_ptr<TDisc> OpenBytes(const isotest::Bytes& Bytes, EntryCollector& Problems,
                                 isotree::TNameChoice Names = isotree::TNameChoice::Iso) {
  isotree::TDiscOptions Options;
  Options.Names = Names;
  Options.Shared = true;
  return TDisc::Open(std::make_unique<isotree::TMemorySource>(Bytes), Options, Problems);
}

TEST(DirectoryTree, LooksUpThroughTheDirectoriesOnTheWayOnly) {
  const auto Built = SmallTree();
  EntryCollector Problems;
  auto Disc = OpenBytes(Built.bytes, Problems);
  TDirectoryTree Tree(*Disc->Chosen(), Problems);
  struct Case {
    const char* Path;
    bool Found;
    TKind Kind;
    size_t Reads;  // directories read by then, in this order of lookups
  };
  const Case Cases[] = {
      {"/", true, TKind::Directory, 0},   {"/A/B/C/G.TXT", true, TKind::File, 4},
      {"/A/F.TXT", true, TKind::File, 4}, {"/A/B/C", true, TKind::Directory, 4},
      {"/A/NOPE", false, TKind::File, 4}, {"/TOP.TXT/X", false, TKind::File, 4},
      {"/TOP.TXT", true, TKind::File, 4}, {"/A/B/C/G.TXT/", true, TKind::File, 4},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Path);
    const auto Found = Tree.Lookup(C.Path);
    ASSERT_EQ(Found != nullptr, C.Found);
    if (Found) {
      EXPECT_EQ(Found->Kind, C.Kind);
    }
    EXPECT_EQ(Tree.Reads(), C.Reads);
  }
  EXPECT_EQ(Tree.ListPath("/A")->Entries().size(), 2u);
  EXPECT_EQ(Tree.ListPath("/TOP.TXT"), nullptr);
  // The standalone lookup keeps the entry alive past its own tree.
  const auto Kept = isotree::LookupPath(*Disc->Chosen(), "/A/B/C/G.TXT", Problems);
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Kept->Size, 7u);
  EXPECT_EQ(Kept->Path, "/A/B/C/G.TXT");
}

TEST(DirectoryTree, KeepsListingsWithinItsBound) {
  const auto Built = SmallTree();
  struct Case {
    size_t Bound;
    size_t ReadsAfterTwoLookups;
  };
  // A bound of one byte keeps only the newest listing: the second lookup
  // reads the way again. The default keeps all four.
  for (const Case C : {Case{1, 8}, Case{isotree::kDefaultDirectoryCache, 4}}) {
    SCOPED_TRACE(C.Bound);
    EntryCollector Problems;
    auto Disc = OpenBytes(Built.bytes, Problems);
    TDirectoryTree Tree(*Disc->Chosen(), Problems, C.Bound);
    ASSERT_NE(Tree.Lookup("/A/B/C/G.TXT"), nullptr);
    EXPECT_EQ(Tree.Reads(), 4u);
    ASSERT_NE(Tree.Lookup("/A/B/C/G.TXT"), nullptr);
    EXPECT_EQ(Tree.Reads(), C.ReadsAfterTwoLookups);
    if (C.Bound == 1) {
      EXPECT_LT(Tree.CachedBytes(), 1000u);
    }
  }
}

TEST(DirectoryTree, ADirectoryInsideItselfIsShownEmpty) {
  auto Built = SmallTree();
  // /A/B's record points at /A's own records.
  const auto& A = Built.directory("/A").primary;
  isotest::writeDirectoryRecord(
      Built.bytes, Built.recordOffset("/A/B"),
      isotest::DirRecord::directory(isotest::toBytes("B"), A.lba, A.length));
  EntryCollector Problems;
  auto Disc = OpenBytes(Built.bytes, Problems);
  TDirectoryTree Tree(*Disc->Chosen(), Problems);
  ASSERT_NE(Tree.Lookup("/A/B"), nullptr);
  EXPECT_EQ(Tree.Lookup("/A/B/F.TXT"), nullptr);
  EXPECT_EQ(Tree.Lookup("/A/B/B"), nullptr);
  const auto Listing = Tree.ListPath("/A/B");
  ASSERT_NE(Listing, nullptr);
  EXPECT_TRUE(Listing->Entries().empty());
  EXPECT_TRUE(Problems.hasProblem("mount.dir.loop"));
}

TEST(DirectoryTree, DuplicateAndUnusableNamesAreLeftOut) {
  using isotest::Node;
  isotest::ImageRecipe Recipe;
  Recipe.root = {Node::file("SAME.TXT;1", 1), Node::file("SAME.TXT;1", 2), Node::file(".", 3)};
  Recipe.descriptors = {isotest::Descriptor::primary()};
  const auto Built = isotest::buildImage(Recipe);
  EntryCollector Problems;
  auto Disc = OpenBytes(Built.bytes, Problems);
  TDirectoryTree Tree(*Disc->Chosen(), Problems);
  const auto Root = Tree.ListPath("/");
  ASSERT_EQ(Root->Entries().size(), 1u);
  EXPECT_EQ(Root->Entries()[0]->Get().Size, 1u);
  EXPECT_TRUE(Problems.hasProblem("mount.name.twice"));
  EXPECT_TRUE(Problems.hasProblem("mount.name.unusable"));
}

// Every file of a gzip-compressed image read by eight threads at once, each
// through its own lookup and source, must give what one thread reads alone:
// the decoder below is shared.
TEST(DirectoryTree, ThreadsReadOneCompressedDiscAlike) {
  const fs::path Image = fs::path(ISOTREE_CORPUS_DIR) / "kdomanski-iso9660-test_rockridge.iso.gz";
  EntryCollector Problems;
  isotree::TDiscOptions Options;
  Options.Shared = true;
  auto Disc = TDisc::Open(Image.string(), Options, Problems);
  auto& Fs = *Disc->Chosen();
  EntryCollector Walked;
  Fs.Walk(Walked);
  std::vector<std::pair<std::string, std::string>> Files;  // path, bytes
  for (const auto& E : Walked.entries) {
    if (E.kind != TKind::File) continue;
    std::string Bytes;
    isotree::ReadEntryData(Fs, E.view(), Problems, [&](uint64_t, std::span<const uint8_t> B) {
      Bytes.append(B.begin(), B.end());
    });
    Files.emplace_back(E.path, std::move(Bytes));
  }
  ASSERT_FALSE(Files.empty());
  TDirectoryTree Tree(Fs, Problems);
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  for (int t = 0; t < 8; ++t) {
    Threads.emplace_back([&, t] {
      EntryCollector Quiet;
      for (int Round = 0; Round < 20; ++Round) {
        for (size_t i = 0; i < Files.size(); ++i) {
          const auto& [Path, Expected] = Files[(i + static_cast<size_t>(t)) % Files.size()];
          const auto Entry = Tree.Lookup(Path);
          if (!Entry) {
            ++Wrong;
            continue;
          }
          auto Source = Fs.OpenData(*Entry, Quiet);
          std::string Got(Expected.size(), '\0');
          // Back to front, to make the decoder go back.
          for (size_t At = Got.size(); At > 0;) {
            const size_t From = At > 1000 ? At - 1000 : 0;
            Source->ReadAt(static_cast<int64_t>(From),
                           std::span(reinterpret_cast<uint8_t*>(Got.data()) + From, At - From));
            At = From;
          }
          if (Got != Expected) ++Wrong;
        }
      }
    });
  }
  for (auto& T : Threads)
    T.join();
  EXPECT_EQ(Wrong.load(), 0);
}

}  // namespace
