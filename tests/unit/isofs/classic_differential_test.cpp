// The new walk held against the classic tree: over every real image of the
// corpus and every saved fuzz input, the entries the two list agree, but for
// the differences the new walk is meant to have.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "containers/RawLayout.h"
#include "image/ISOImage.h"
#include "isofs/IsoFileSystem.h"
#include "stream/ByteSource.h"
#include "support/EntryCollector.h"
#include "support/TreeDump.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Lines = std::set<std::string>;

Bytes ReadAll(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The classic tree: files as "/dir/name", directories as "/dir/sub/".
Lines ClassicLines(const Bytes& Image) {
  isotree::TISOImage Classic;
  Classic.FileName = "image";
  Classic.OnLog = [](const std::string&) {};
  Classic.OpenImage(std::make_unique<isotree::TMemorySource>(std::span<const uint8_t>(Image)));
  const auto Dump = isotest::Dump(Classic);
  return Lines(Dump.begin(), Dump.end());
}

// What the classic tree would show of the new walk's entries: names as
// recorded with their zero bytes dropped, versions kept. Two intended
// differences are taken out here: empty files, and files whose record names
// nothing, are listed by the new walk only.
class ClassicForm : public isotree::TEntrySink {
 public:
  isotree::TStep Entry(const isotree::TEntry& E) override {
    if (E.Depth == 0) return isotree::TStep::Continue;
    Ancestors.resize(E.Depth);
    std::string Name;
    for (const uint8_t b : E.RawName) {
      if (b != 0) Name.push_back(static_cast<char>(b));
    }
    Ancestors[E.Depth - 1] = (E.Depth == 1 ? std::string("/") : Ancestors[E.Depth - 2]) + Name;
    if (E.Kind == isotree::TKind::Directory) {
      Ancestors[E.Depth - 1] += "/";
      Out.insert(Ancestors[E.Depth - 1]);
    } else if (E.Size > 0 && !E.RawName.empty()) {
      Out.insert(Ancestors[E.Depth - 1]);
    }
    ++Entries;
    return isotree::TStep::Continue;
  }
  void Problem(const isotree::TDiagnostic& P) override { Codes.insert(std::string(P.Code)); }
  Lines Out;
  std::set<std::string> Codes;
  size_t Entries = 0;

 private:
  std::vector<std::string> Ancestors;
};

struct Walked {
  Lines Classic;
  Lines New;
  std::string Layout;
  std::set<std::string> Codes;  // what the new walk reported
  bool OtherTree = false;       // the classic walk takes a tree the new one would not
};

Walked WalkBoth(const Bytes& Image) {
  Walked W;
  W.Classic = ClassicLines(Image);
  auto Volume = isotree::TRawVolume::Open(
      std::make_unique<isotree::TMemorySource>(std::span<const uint8_t>(Image)));
  W.Layout = Volume->Layout();
  isotest::EntryCollector Problems;
  const auto Set = isotree::ScanIsoDescriptors(*Volume, Problems);
  // The classic walk takes the last supplementary descriptor of any kind, or
  // else the last primary one; the new walk the first Joliet or primary one.
  // The tree the classic walk took is walked here, to compare the walks.
  std::optional<isotree::TIsoTreeRoot> Root;
  bool SawSupplementary = false;
  for (uint64_t Sector = 16;; ++Sector) {
    std::array<uint8_t, 2048> D{};
    if (Volume->ReadAt(static_cast<int64_t>(Sector * 2048), D) != D.size()) break;
    if (D[1] != 'C' || D[2] != 'D' || D[3] != '0' || D[4] != '0' || D[5] != '1') break;
    if (D[0] == 255) break;
    if (D[0] != 1 && D[0] != 2) continue;
    if (D[0] == 1 && SawSupplementary) continue;
    SawSupplementary = SawSupplementary || D[0] == 2;
    Root.emplace();
    Root->DescriptorSector = Sector;
    std::copy_n(D.begin() + 156, 34, Root->RootRecord.begin());
  }
  const auto& Usual = Set.Joliet ? Set.Joliet : Set.Primary;
  W.OtherTree = Root.has_value() != Usual.has_value() ||
                (Root && Root->DescriptorSector != Usual->DescriptorSector);
  if (Root) {
    isotree::TIsoFileSystem Fs(*Volume, *Root, isotree::TNamespace::Primary);
    ClassicForm Form;
    Fs.Walk(Form);
    W.New = std::move(Form.Out);
    W.Codes = std::move(Form.Codes);
  }
  return W;
}

std::string Difference(const Lines& A, const Lines& B) {
  std::vector<std::string> Only;
  std::set_difference(A.begin(), A.end(), B.begin(), B.end(), std::back_inserter(Only));
  std::string Out;
  for (size_t i = 0; i < Only.size() && i < 5; ++i)
    Out += "  [" + Only[i].substr(0, 80) + "]\n";
  if (Only.size() > 5) Out += "  ... " + std::to_string(Only.size() - 5) + " more\n";
  return Out;
}

bool Mode2(const Walked& W) {
  return W.Layout.find("2336") != std::string::npos ||
         W.Layout.find("mode 2") != std::string::npos || W.Layout.find("XA") != std::string::npos;
}

bool PaddingRead(const Walked& W) {
  return W.Codes.count("iso.record.padding") != 0;
}

// Where the two walks are meant to differ, and why. Two more differences
// are taken out by ClassicForm for every image: empty files, and files
// whose record names nothing, are listed by the new walk only.
struct Intended {
  const char* Name;
  const char* Why;
  bool (*Applies)(const Walked&);
  bool ClassicEmpty;  // the classic walk lists nothing at all there
};

const Intended kIntended[] = {
    {"mode 2", "the classic walk reads images of 2048-byte user data only", Mode2, true},
    {"padding",
     "after a zero record length the new walk goes on at the next sector; the classic "
     "one reads the rest of the sector as records",
     PaddingRead, false},
};

std::vector<fs::path> Images() {
  std::vector<fs::path> Out;
  for (const fs::path& Dir :
       {fs::path(ISOTREE_CORPUS_DIR), fs::path(ISOTREE_CORPUS_UNPACKED_DIR),
        fs::path(ISOTREE_TEST_DATA_DIR) / ".." / ".." / "fuzz" / "corpus" / "image"}) {
    if (!fs::is_directory(Dir)) continue;
    for (const auto& E : fs::directory_iterator(Dir)) {
      const auto Name = E.path().filename().string();
      if (!E.is_regular_file() || Name == "README.md" || Name == "SHA256SUMS" || Name[0] == '.' ||
          E.path().extension() == ".gz") {
        continue;
      }
      Out.push_back(E.path());
    }
  }
  std::sort(Out.begin(), Out.end());
  return Out;
}

TEST(ClassicDifferential, SameEntriesButTheIntendedDifferences) {
  const auto All = Images();
  ASSERT_GT(All.size(), 50u);
  size_t Compared = 0;
  for (const auto& Path : All) {
    const auto Name = Path.parent_path().filename().string() + "/" + Path.filename().string();
    SCOPED_TRACE(Name);
    const Walked W = WalkBoth(ReadAll(Path));
    const Intended* Rule = nullptr;
    for (const auto& I : kIntended) {
      if (I.Applies(W)) Rule = &I;
    }
    if (Rule != nullptr) {
      if (Rule->ClassicEmpty) {
        EXPECT_TRUE(W.Classic.empty()) << Rule->Name;
      }
      continue;
    }
    ++Compared;
    std::string Codes;
    for (const auto& C : W.Codes)
      Codes += " " + C;
    EXPECT_TRUE(W.Classic == W.New)
        << "layout " << W.Layout << (W.OtherTree ? ", another tree than the new walk's" : "")
        << ", reported" << Codes << "\nclassic only:\n"
        << Difference(W.Classic, W.New) << "new only:\n"
        << Difference(W.New, W.Classic);
  }
  // Most images are held to the same entries, not explained away.
  EXPECT_GT(Compared, All.size() / 2);
}

}  // namespace
