#include "views/Audit.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <ostream>
#include <string_view>
#include <tuple>
#include <utility>

#include "views/Text.h"

namespace isotree {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kSector = 2048;
// The descriptor set starts 16 sectors into the session.
constexpr uint64_t kFirstDescriptor = 16;
// Sectors of descriptors (ISO 9660 and the UDF recognition sequence after
// them) read before the set is taken to have ended.
constexpr uint64_t kMaxDescriptors = 256;
constexpr uint8_t kTerminatorType = 255;
// Names that differ between trees are what mastering does to nearly every
// entry of some images; past this many they are counted, not listed.
constexpr uint64_t kMaxNameFindings = 50;
constexpr size_t kDescriptorIdAt = 1;
constexpr size_t kDescriptorIdSize = 5;
// Identifiers of the sectors that form the descriptor area: ISO 9660's and
// those of the volume recognition sequence UDF puts after them.
constexpr std::array<std::string_view, 7> kDescriptorIds = {"CD001", "BEA01", "NSR02", "NSR03",
                                                            "TEA01", "BOOT2", "CDW02"};

std::string_view NamespaceName(TNamespace Ns) {
  switch (Ns) {
    case TNamespace::Primary:
      return "primary";
    case TNamespace::Joliet:
      return "joliet";
    case TNamespace::RockRidge:
      return "rockridge";
    case TNamespace::Udf:
      return "udf";
  }
  return "unknown";
}

struct TRun {
  uint64_t Block = 0;
  uint64_t Length = 0;
};

// One entry as the audit keeps it: its own name and runs live in the tree's
// pools and its path is found through its parent, so an entry costs a few
// dozen bytes beside its name however deep it lies.
struct TItem {
  uint64_t Size = 0;
  uint64_t Node = 0;
  uint32_t NameAt = 0;
  uint32_t NameLength = 0;
  uint32_t FirstRun = 0;
  uint32_t Runs = 0;
  uint32_t Parent = kNone;
  uint32_t Flags = 0;
  uint32_t Depth = 0;
  TKind Kind = TKind::File;
  // The file record a Rock Ridge reader reads as a relocated directory.
  bool Placeholder = false;
};

struct TProblem {
  TSeverity Level = TSeverity::Warning;
  std::string Code;
  uint64_t Block = 0;
  std::string Text;
};

// Paths in findings past this many bytes keep their start and end.
constexpr size_t kMaxShownPath = 1024;
constexpr size_t kShownPathHead = 256;

struct TTree : TEntrySink {
  TVolumeInfo Info;
  std::string Names;
  std::vector<TRun> Runs;
  std::vector<TItem> Items;
  std::vector<TProblem> Problems;
  std::vector<uint32_t> DirectoryAt;  // by depth, while walking

  TStep Entry(const TEntry& E) override {
    // Pools are indexed with 32 bits; a tree past that is not kept further.
    if (Names.size() + E.Name.size() > kNone || Runs.size() + E.Extents.size() > kNone ||
        Items.size() >= kNone - 1) {
      Problems.push_back({TSeverity::Error, "audit.tree.large", 0, "tree too large to audit"});
      return TStep::Stop;
    }
    TItem I;
    I.Size = E.Size;
    I.Node = E.Node;
    I.NameAt = static_cast<uint32_t>(Names.size());
    I.NameLength = static_cast<uint32_t>(E.Name.size());
    I.FirstRun = static_cast<uint32_t>(Runs.size());
    I.Runs = static_cast<uint32_t>(E.Extents.size());
    I.Flags = E.Flags;
    I.Depth = E.Depth;
    I.Kind = E.Kind;
    if (E.Depth > 0 && E.Depth <= DirectoryAt.size()) I.Parent = DirectoryAt[E.Depth - 1];
    Names.append(E.Name);
    for (const TExtent& X : E.Extents)
      Runs.push_back({X.Block, X.Length});
    const auto Index = static_cast<uint32_t>(Items.size());
    Items.push_back(I);
    if (E.Kind == TKind::Directory) {
      DirectoryAt.resize(static_cast<size_t>(E.Depth) + 1);
      DirectoryAt[E.Depth] = Index;
    }
    return TStep::Continue;
  }
  void Problem(const TDiagnostic& D) override {
    Problems.push_back({D.Level, std::string(D.Code), D.Block, D.Text});
  }

  std::string_view OwnName(uint32_t I) const {
    return std::string_view(Names).substr(Items[I].NameAt, Items[I].NameLength);
  }
  // The whole path, for a finding; long ones lose their middle.
  std::string Path(uint32_t I) const {
    std::vector<uint32_t> Chain;
    size_t Length = 0;
    for (uint32_t At = I; At != kNone && Items[At].Depth > 0; At = Items[At].Parent) {
      Chain.push_back(At);
      Length += 1 + Items[At].NameLength;
      if (Chain.size() > Items.size()) break;  // parents always come first; a guard all the same
    }
    if (Chain.empty()) return "/";
    std::string Out;
    Out.reserve(std::min(Length, kMaxShownPath + 8));
    for (auto At = Chain.rbegin(); At != Chain.rend(); ++At) {
      Out += '/';
      Out += OwnName(*At);
    }
    if (Out.size() <= kMaxShownPath) return Out;
    // Cut on characters, not inside one.
    size_t Head = kShownPathHead;
    while (Head > 0 && (static_cast<unsigned char>(Out[Head]) & 0xC0) == 0x80)
      --Head;
    size_t Tail = Out.size() - (kMaxShownPath - kShownPathHead);
    while (Tail < Out.size() && (static_cast<unsigned char>(Out[Tail]) & 0xC0) == 0x80)
      ++Tail;
    return Out.substr(0, Head) + "\u2026" + Out.substr(Tail);
  }
  std::span<const TRun> RunsOf(uint32_t I) const {
    return std::span<const TRun>(Runs).subspan(Items[I].FirstRun, Items[I].Runs);
  }
  std::string_view Name() const { return NamespaceName(Info.Namespace); }
  std::string Label(uint32_t I) const { return std::string(Name()) + ":" + Path(I); }
};

// A name as the trees should agree on it: no case, no ";version", no dot
// closing a name without extension.
std::string Normalize(std::string_view Part) {
  const size_t Semicolon = Part.rfind(';');
  if (Semicolon != std::string_view::npos &&
      Part.find_first_not_of("0123456789", Semicolon + 1) == std::string_view::npos) {
    Part = Part.substr(0, Semicolon);
  }
  if (Part.size() > 1 && Part.back() == '.') Part.remove_suffix(1);
  std::string Out;
  Out.reserve(Part.size());
  for (char C : Part)
    Out.push_back(C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C);
  return Out;
}

// The names writers give the folder deep directories are moved to:
// "rr_moved", ".rr_moved", and "_RR_MOVE" where it is to be hidden.
bool IsRelocationFolderName(std::string_view Name) {
  const std::string Folded = Normalize(Name);
  return Folded == "rr_moved" || Folded == ".rr_moved" || Folded == "_rr_move";
}

bool IsRelocationFolder(const TTree& T, uint32_t I) {
  if (I == kNone || T.Items[I].Kind != TKind::Directory || T.Items[I].Depth != 1) return false;
  return IsRelocationFolderName(T.OwnName(I));
}

// Inside the relocation folder, at any depth.
bool UnderRelocationFolder(const TTree& T, uint32_t I) {
  for (uint32_t At = I; At != kNone; At = T.Items[At].Parent) {
    if (IsRelocationFolder(T, At)) return true;
    if (T.Items[At].Depth <= 1) break;
  }
  return false;
}

// Writers leave out of the Joliet tree what its path would take past this
// many bytes, counting each name in UTF-16 and each separator as one.
constexpr size_t kMaxJolietPathBytes = 240;

size_t JolietPathBytes(std::string_view Path) {
  size_t Bytes = 0;
  for (char C : Path) {
    const auto U = static_cast<unsigned char>(C);
    if (C == '/')
      Bytes += 1;
    else if (U >= 0xF0)
      Bytes += 4;  // a surrogate pair
    else if ((U & 0xC0) != 0x80)
      Bytes += 2;
  }
  return Bytes;
}

bool HasData(const TItem& I) {
  return I.Kind == TKind::File && I.Size > 0 && I.Runs > 0;
}

// What the extents hold: a compressed file's size is what it decodes to,
// which other trees do not know.
uint64_t StoredSize(const TTree& T, uint32_t I) {
  const TItem& It = T.Items[I];
  if ((It.Flags & efCompressed) == 0) return It.Size;
  uint64_t Sum = 0;
  for (const TRun& R : T.RunsOf(I))
    Sum += R.Length;
  return Sum;
}

// Each path of two trees as a number, equal where the paths are equal once
// normalised, found component by component so that no whole path is built.
class TPathIds {
 public:
  std::vector<uint32_t> Of(const TTree& T) {
    std::vector<uint32_t> Ids(T.Items.size(), 0);
    for (uint32_t i = 0; i < T.Items.size(); ++i) {
      const TItem& It = T.Items[i];
      if (It.Depth == 0) continue;
      // Parents come before their children in a walk.
      const uint32_t Parent = It.Parent != kNone && It.Parent < i ? Ids[It.Parent] : kNone;
      auto [Where, Added] = Known.try_emplace({Parent, Normalize(T.OwnName(i))},
                                              static_cast<uint32_t>(Known.size()) + 1);
      Ids[i] = Where->second;
    }
    return Ids;
  }

 private:
  std::map<std::pair<uint32_t, std::string>, uint32_t> Known;
};

// How an entry is joined with its counterpart in another tree.
enum class TJoinClass : uint8_t { Directory, Data, Path };

struct TKey {
  TJoinClass Class = TJoinClass::Path;
  uint64_t Block = 0;
  uint64_t Size = 0;
  uint32_t Path = 0;  // for the Path class only
  auto operator<=>(const TKey&) const = default;
};

TKey KeyOf(const TTree& T, uint32_t I, const std::vector<uint32_t>& PathIds) {
  const TItem& It = T.Items[I];
  if (It.Kind == TKind::Directory && It.Runs > 0) {
    return {TJoinClass::Directory, T.Runs[It.FirstRun].Block, 0, 0};
  }
  if (HasData(It)) return {TJoinClass::Data, T.Runs[It.FirstRun].Block, StoredSize(T, I), 0};
  return {TJoinClass::Path, 0, 0, PathIds[I]};
}

std::string Describe(const TTree& T, uint32_t I) {
  std::string Out = "size " + std::to_string(T.Items[I].Size) + " at";
  for (const TRun& R : T.RunsOf(I))
    Out += " block " + std::to_string(R.Block) + "+" + std::to_string(R.Length);
  if (T.Items[I].Runs == 0) Out += " no extent";
  return Out;
}

// How the entries of the first tree and another were paired.
struct TPairing {
  std::vector<uint32_t> PairA;
  std::vector<uint32_t> PairB;
  std::vector<bool> ByPath;
};

class TAuditor {
 public:
  TAuditor(std::vector<TTree>& Trees, TAuditReport& Report) : Trees(Trees), Report(Report) {}

  void MarkPlaceholders();
  void PairAll();
  void CompareAll();
  void CheckExtents();
  void CheckVolumes();
  void PassProblems();

 private:
  void Add(TAuditGrade Grade, std::string Kind, std::string Path, std::string Other, uint64_t Block,
           std::string Text, std::string Also = {}) {
    Report.Findings.push_back({Grade, std::move(Kind), std::move(Path), std::move(Other), Block,
                               std::move(Text), std::move(Also)});
  }
  TPairing Pair(const TTree& A, const TTree& B);
  void Compare(size_t BIndex);
  void Missing(size_t Has, uint32_t I, size_t Lacks);
  // Where an entry of tree T is: by the richest name the image holds for it
  // (Rock Ridge or UDF, then Joliet, then primary), and the other names.
  std::pair<std::string, std::string> Named(size_t T, uint32_t I) const;

  std::vector<TTree>& Trees;
  TAuditReport& Report;
  std::vector<TPairing> Pairings;  // of Trees[0] with each tree, by index
};

void TAuditor::MarkPlaceholders() {
  // A relocated directory's record in the Rock Ridge tree is the file record
  // the other trees show at its first place.
  std::vector<uint64_t> Moved;
  for (const TTree& T : Trees) {
    if (T.Info.Namespace != TNamespace::RockRidge) continue;
    for (const TItem& It : T.Items)
      if ((It.Flags & efRelocated) != 0) Moved.push_back(It.Node);
  }
  if (Moved.empty()) return;
  std::sort(Moved.begin(), Moved.end());
  for (TTree& T : Trees) {
    if (T.Info.Namespace != TNamespace::Primary) continue;
    for (TItem& It : T.Items)
      It.Placeholder = It.Kind != TKind::Directory && It.Size == 0 &&
                       std::binary_search(Moved.begin(), Moved.end(), It.Node);
  }
}

std::pair<std::string, std::string> TAuditor::Named(size_t T, uint32_t I) const {
  if (T != 0 || Pairings.empty()) return {Trees[T].Label(I), {}};
  auto Rank = [](TNamespace Ns) {
    switch (Ns) {
      case TNamespace::RockRidge:
      case TNamespace::Udf:
        return 0;
      case TNamespace::Joliet:
        return 1;
      case TNamespace::Primary:
        return 2;
    }
    return 3;
  };
  std::vector<std::pair<int, std::string>> All;
  All.emplace_back(Rank(Trees[0].Info.Namespace), Trees[0].Label(I));
  for (size_t t = 1; t < Trees.size() && t < Pairings.size(); ++t) {
    const uint32_t Other = Pairings[t].PairA[I];
    if (Other != kNone) All.emplace_back(Rank(Trees[t].Info.Namespace), Trees[t].Label(Other));
  }
  std::stable_sort(All.begin(), All.end(),
                   [](const auto& X, const auto& Y) { return X.first < Y.first; });
  std::string Also;
  for (size_t k = 1; k < All.size(); ++k)
    Also += (k == 1 ? "" : ", ") + All[k].second;
  return {All.front().second, Also};
}

void TAuditor::Missing(size_t HasIndex, uint32_t I, size_t LacksIndex) {
  const TTree& Has = Trees[HasIndex];
  const TTree& Lacks = Trees[LacksIndex];
  const TItem& It = Has.Items[I];
  TAuditGrade Grade = TAuditGrade::Mastering;
  std::string Why;
  if (IsRelocationFolder(Has, I)) {
    Why = "the folder deep directories are relocated to";
  } else if (It.Placeholder) {
    Why = "the record that stands for a relocated directory";
  } else if (It.Kind == TKind::Symlink || It.Kind == TKind::Other) {
    Why = "a kind only some trees can hold";
  } else if ((It.Flags & efAssociated) != 0) {
    Why = "an associated file";
  } else if (It.Kind == TKind::Directory) {
    Why = "a directory";
  } else if (!HasData(It)) {
    Why = "an empty file";
  } else {
    Grade = TAuditGrade::Suspicious;
    Why = "a file with data, " + Describe(Has, I);
  }
  auto [Path, Also] = Named(HasIndex, I);
  if (Grade == TAuditGrade::Suspicious && Lacks.Info.Namespace == TNamespace::Joliet &&
      JolietPathBytes(std::string_view(Path).substr(Path.find(':') + 1)) > kMaxJolietPathBytes) {
    Grade = TAuditGrade::Mastering;
    Why = "a path longer than Joliet's " + std::to_string(kMaxJolietPathBytes) + " bytes, " +
          Describe(Has, I);
  }
  Add(Grade, "entry.missing", std::move(Path), std::string(Lacks.Name()),
      It.Runs > 0 ? Has.Runs[It.FirstRun].Block : 0,
      "present in " + std::string(Has.Name()) + ", missing from " + std::string(Lacks.Name()) +
          ": " + Why,
      std::move(Also));
}

TPairing TAuditor::Pair(const TTree& A, const TTree& B) {
  TPairing P;
  P.PairA.assign(A.Items.size(), kNone);
  P.PairB.assign(B.Items.size(), kNone);
  P.ByPath.assign(A.Items.size(), false);
  auto& PairA = P.PairA;
  auto& PairB = P.PairB;
  std::deque<std::pair<uint32_t, uint32_t>> Work;
  auto Join = [&](uint32_t a, uint32_t b) {
    PairA[a] = b;
    PairB[b] = a;
    Work.emplace_back(a, b);
  };
  if (!A.Items.empty() && !B.Items.empty() && A.Items[0].Depth == 0 && B.Items[0].Depth == 0)
    Join(0, 0);
  // Placeholders stand for directories other trees hold elsewhere; they
  // pair with nothing.
  for (uint32_t i = 0; i < A.Items.size(); ++i)
    if (A.Items[i].Placeholder) PairA[i] = kNone - 1;
  for (uint32_t i = 0; i < B.Items.size(); ++i)
    if (B.Items[i].Placeholder) PairB[i] = kNone - 1;

  TPathIds Ids;
  const std::vector<uint32_t> IdsA = Ids.Of(A);
  const std::vector<uint32_t> IdsB = Ids.Of(B);

  // Joined on the data: both sides sorted by key, equal keys paired in order.
  auto Sorted = [](const TTree& T, const std::vector<uint32_t>& Paired,
                   const std::vector<uint32_t>& PathIds) {
    std::vector<std::pair<TKey, uint32_t>> Out;
    Out.reserve(T.Items.size());
    for (uint32_t i = 0; i < T.Items.size(); ++i) {
      if (Paired[i] == kNone) Out.emplace_back(KeyOf(T, i, PathIds), i);
    }
    std::sort(Out.begin(), Out.end());
    return Out;
  };
  {
    auto KA = Sorted(A, PairA, IdsA);
    auto KB = Sorted(B, PairB, IdsB);
    size_t i = 0;
    size_t j = 0;
    while (i < KA.size() && j < KB.size()) {
      if (KA[i].first < KB[j].first) {
        ++i;
      } else if (KB[j].first < KA[i].first) {
        ++j;
      } else {
        Join(KA[i++].second, KB[j++].second);
      }
    }
  }

  // Trees that keep their own directories: a directory pairs with the one
  // that holds the counterparts of what it holds.
  auto Propagate = [&] {
    while (!Work.empty()) {
      auto [a, b] = Work.front();
      Work.pop_front();
      const uint32_t pa = A.Items[a].Parent;
      const uint32_t pb = B.Items[b].Parent;
      if (pa == kNone || pb == kNone || PairA[pa] != kNone || PairB[pb] != kNone) continue;
      // A relocated directory's parents differ by design; pairing them
      // would tie the relocation folder to the directory it was taken from.
      if (IsRelocationFolder(A, pa) || IsRelocationFolder(B, pb) ||
          ((A.Items[a].Flags | B.Items[b].Flags) & efRelocated) != 0) {
        continue;
      }
      Join(pa, pb);
    }
  };
  Propagate();

  // What is left is joined on its path: the same name with other data.
  {
    std::vector<std::pair<uint32_t, uint32_t>> LA;
    std::vector<std::pair<uint32_t, uint32_t>> LB;
    for (uint32_t i = 0; i < A.Items.size(); ++i) {
      if (PairA[i] == kNone) LA.emplace_back(IdsA[i], i);
    }
    for (uint32_t i = 0; i < B.Items.size(); ++i) {
      if (PairB[i] == kNone) LB.emplace_back(IdsB[i], i);
    }
    std::sort(LA.begin(), LA.end());
    std::sort(LB.begin(), LB.end());
    size_t i = 0;
    size_t j = 0;
    while (i < LA.size() && j < LB.size()) {
      if (LA[i].first < LB[j].first) {
        ++i;
      } else if (LB[j].first < LA[i].first) {
        ++j;
      } else {
        P.ByPath[LA[i].second] = true;
        Join(LA[i++].second, LB[j++].second);
      }
    }
  }
  Propagate();

  // Then by name inside directories already paired, parents first: what a
  // relocation moved keeps its names below the folder it was moved to.
  {
    std::map<std::pair<uint32_t, std::string>, uint32_t> ChildrenB;
    for (uint32_t i = 0; i < B.Items.size(); ++i) {
      if (PairB[i] == kNone && B.Items[i].Parent != kNone)
        ChildrenB.try_emplace({B.Items[i].Parent, Normalize(B.OwnName(i))}, i);
    }
    for (uint32_t a = 0; a < A.Items.size() && !ChildrenB.empty(); ++a) {
      const uint32_t pa = A.Items[a].Parent;
      if (PairA[a] != kNone || pa == kNone || PairA[pa] >= kNone - 1) continue;
      const auto Found = ChildrenB.find({PairA[pa], Normalize(A.OwnName(a))});
      if (Found == ChildrenB.end() || PairB[Found->second] != kNone) continue;
      const bool DirA = A.Items[a].Kind == TKind::Directory;
      const bool DirB = B.Items[Found->second].Kind == TKind::Directory;
      if (DirA != DirB) continue;
      P.ByPath[a] = true;
      PairA[a] = Found->second;
      PairB[Found->second] = a;
    }
  }
  for (uint32_t& Each : PairA)
    if (Each == kNone - 1) Each = kNone;
  for (uint32_t& Each : PairB)
    if (Each == kNone - 1) Each = kNone;
  return P;
}

void TAuditor::PairAll() {
  Pairings.resize(Trees.size());
  for (size_t t = 1; t < Trees.size(); ++t)
    Pairings[t] = Pair(Trees[0], Trees[t]);
}

void TAuditor::CompareAll() {
  for (size_t t = 1; t < Trees.size(); ++t)
    Compare(t);
}

void TAuditor::Compare(size_t BIndex) {
  const TTree& A = Trees[0];
  const TTree& B = Trees[BIndex];
  const TPairing& P = Pairings[BIndex];
  const std::string NameA(A.Name());
  const std::string NameB(B.Name());
  uint64_t Renamed = 0;
  for (uint32_t a = 0; a < A.Items.size(); ++a) {
    const uint32_t b = P.PairA[a];
    if (b == kNone) {
      Missing(0, a, BIndex);
      continue;
    }
    const TItem& IA = A.Items[a];
    const TItem& IB = B.Items[b];
    auto Where = [&] { return Named(0, a); };
    // B's path is among the names Named gives; the tree's name says which.
    auto There = [&] { return std::string(B.Name()); };
    const uint64_t Block = IA.Runs > 0 ? A.Runs[IA.FirstRun].Block : 0;
    if (IA.Kind != IB.Kind && (IA.Kind == TKind::Directory || IB.Kind == TKind::Directory)) {
      auto [Path, Also] = Where();
      Add(TAuditGrade::Suspicious, "entry.kind", std::move(Path), There(), Block,
          "a directory in one tree and not in the other", std::move(Also));
      continue;
    }
    if (IA.Kind == TKind::File && IB.Kind == TKind::File) {
      auto RA = A.RunsOf(a);
      auto RB = B.RunsOf(b);
      const bool SameRuns = std::equal(
          RA.begin(), RA.end(), RB.begin(), RB.end(),
          [](const TRun& X, const TRun& Y) { return X.Block == Y.Block && X.Length == Y.Length; });
      if (StoredSize(A, a) != StoredSize(B, b) || (!SameRuns && (HasData(IA) || HasData(IB)))) {
        auto [Path, Also] = Where();
        Add(TAuditGrade::Suspicious, P.ByPath[a] ? "entry.data" : "entry.extents", std::move(Path),
            There(), Block,
            "the trees give other data: " + Describe(A, a) + " against " + Describe(B, b),
            std::move(Also));
      }
    }
    if ((IA.Flags & efHidden) != (IB.Flags & efHidden)) {
      auto [Path, Also] = Where();
      Add(HasData(IA) ? TAuditGrade::Suspicious : TAuditGrade::Mastering, "entry.hidden",
          std::move(Path), There(), Block, "hidden in one tree only", std::move(Also));
    }
    if (IA.Depth == 0) continue;
    if (IA.Parent != kNone && IB.Parent != kNone && P.PairA[IA.Parent] != IB.Parent) {
      const bool Relocated = UnderRelocationFolder(A, a) || UnderRelocationFolder(B, b) ||
                             (IA.Flags & efRelocated) != 0 || (IB.Flags & efRelocated) != 0;
      auto [Path, Also] = Where();
      Add(Relocated ? TAuditGrade::Mastering : TAuditGrade::Suspicious, "entry.moved",
          std::move(Path), There(), Block,
          Relocated ? "a relocated directory" : "the trees put it in different directories",
          std::move(Also));
    } else if (!P.ByPath[a] && Normalize(A.OwnName(a)) != Normalize(B.OwnName(b))) {
      if (++Renamed <= kMaxNameFindings) {
        auto [Path, Also] = Where();
        Add(TAuditGrade::Mastering, "entry.name", std::move(Path), There(), Block,
            "named differently", std::move(Also));
      }
    }
  }
  if (Renamed > kMaxNameFindings) {
    Add(TAuditGrade::Mastering, "entry.name", NameA, NameB, 0,
        std::to_string(Renamed - kMaxNameFindings) + " more entries named differently");
  }
  for (uint32_t b = 0; b < B.Items.size(); ++b) {
    if (P.PairB[b] == kNone) Missing(BIndex, b, 0);
  }
}

void TAuditor::CheckExtents() {
  // Every extent as a span of blocks; the descriptor area is one more.
  struct TSpan {
    uint64_t Start = 0;
    uint64_t End = 0;
    uint32_t Tree = kNone;  // kNone: the system area and descriptors
    uint32_t Item = 0;
    bool Directory = false;
  };
  std::vector<TSpan> Spans;
  if (Report.DescriptorEnd > 0) Spans.push_back({0, Report.DescriptorEnd, kNone, 0, false});
  auto Label = [&](const TSpan& S) {
    if (S.Tree == kNone) return std::string("system area and volume descriptors");
    return Trees[S.Tree].Label(S.Item);
  };
  for (uint32_t t = 0; t < Trees.size(); ++t) {
    const TTree& T = Trees[t];
    const uint64_t BlockSize = T.Info.BlockSize == 0 ? kSector : T.Info.BlockSize;
    const uint64_t DataBlocks = Report.DataBytes / BlockSize;
    for (uint32_t i = 0; i < T.Items.size(); ++i) {
      const bool Directory = T.Items[i].Kind == TKind::Directory;
      for (const TRun& R : T.RunsOf(i)) {
        if (R.Length == 0) continue;
        const uint64_t Blocks = R.Length / BlockSize + (R.Length % BlockSize != 0 ? 1 : 0);
        const uint64_t End = R.Block > std::numeric_limits<uint64_t>::max() - Blocks
                                 ? std::numeric_limits<uint64_t>::max()
                                 : R.Block + Blocks;
        Spans.push_back({R.Block, End, t, i, Directory});
        if (T.Info.Blocks > 0 && End > T.Info.Blocks) {
          Add(TAuditGrade::Suspicious, "extent.past-volume", T.Label(i), "", R.Block,
              "blocks " + std::to_string(R.Block) + "-" + std::to_string(End - 1) +
                  " run past the volume's " + std::to_string(T.Info.Blocks) + " blocks");
        } else if (End > DataBlocks) {
          Add(TAuditGrade::Suspicious, "extent.past-file", T.Label(i), "", R.Block,
              "blocks " + std::to_string(R.Block) + "-" + std::to_string(End - 1) +
                  " run past the image's " + std::to_string(DataBlocks) + " blocks of data");
        }
      }
    }
  }
  std::sort(Spans.begin(), Spans.end(), [](const TSpan& X, const TSpan& Y) {
    return std::tie(X.Start, Y.End, X.Tree, X.Item) < std::tie(Y.Start, X.End, Y.Tree, Y.Item);
  });
  // One sweep: each span is held against the one reaching furthest before it,
  // so an image of n extents gives at most n findings.
  size_t Reach = 0;
  for (size_t k = 1; k < Spans.size(); ++k) {
    const TSpan& S = Spans[k];
    const TSpan& Previous = Spans[k - 1];
    // The same extent again: one file seen by several trees, or several
    // names of one file in a tree, which the shared check below grades.
    const bool Again = S.Start == Previous.Start && S.End == Previous.End &&
                       S.Directory == Previous.Directory && S.Tree != kNone &&
                       Previous.Tree != kNone;
    const TSpan& R = Spans[Reach];
    if (!Again && S.Start < R.End) {
      const bool Files = !S.Directory && !R.Directory && R.Tree != kNone;
      Add(TAuditGrade::Suspicious, Files ? "extent.overlap" : "extent.overlap-structure", Label(S),
          Label(R), S.Start,
          "blocks " + std::to_string(S.Start) + "-" + std::to_string(S.End - 1) + " overlap " +
              Label(R) + " at blocks " + std::to_string(R.Start) + "-" + std::to_string(R.End - 1));
    }
    if (S.End > R.End) Reach = k;
  }
  // Several names of one extent in one tree: hard links and de-duplicated
  // files when the sizes agree. One finding per extent, however many names
  // it has, so that a sector shared by every file stays one line.
  for (const TTree& T : Trees) {
    std::vector<std::pair<uint64_t, uint32_t>> Starts;
    for (uint32_t i = 0; i < T.Items.size(); ++i) {
      if (HasData(T.Items[i])) Starts.emplace_back(T.Runs[T.Items[i].FirstRun].Block, i);
    }
    std::sort(Starts.begin(), Starts.end());
    for (size_t k = 0; k < Starts.size();) {
      size_t End = k + 1;
      bool SameSize = true;
      while (End < Starts.size() && Starts[End].first == Starts[k].first) {
        SameSize = SameSize && T.Items[Starts[End].second].Size == T.Items[Starts[k].second].Size;
        ++End;
      }
      if (End - k > 1) {
        const uint32_t i = Starts[k].second;
        const uint32_t j = Starts[k + 1].second;
        const std::string Names = std::to_string(End - k) + " names";
        Add(SameSize ? TAuditGrade::Mastering : TAuditGrade::Suspicious,
            SameSize ? "extent.shared" : "extent.overlap", T.Label(i), T.Label(j), Starts[k].first,
            SameSize ? "the same data under " + Names
                     : "one extent, " + Names + " of other sizes: " + Describe(T, i) + " against " +
                           Describe(T, j));
      }
      k = End;
    }
  }
}

void TAuditor::CheckVolumes() {
  for (size_t t = 0; t < Trees.size(); ++t) {
    const TTree& T = Trees[t];
    const uint64_t BlockSize = T.Info.BlockSize == 0 ? kSector : T.Info.BlockSize;
    const uint64_t Claimed = T.Info.Blocks * BlockSize;
    if (T.Info.Blocks > Report.DataBytes / BlockSize + 1) {
      Add(TAuditGrade::Mastering, "volume.truncated", std::string(T.Name()), "", T.Info.Blocks,
          "the volume claims " + std::to_string(Claimed) + " bytes; the image holds " +
              std::to_string(Report.DataBytes));
    } else if (Claimed < Report.DataBytes && Report.DataBytes - Claimed >= BlockSize) {
      Add(TAuditGrade::Mastering, "volume.tail", std::string(T.Name()), "", T.Info.Blocks,
          std::to_string(Report.DataBytes - Claimed) + " bytes follow the volume's end");
    }
    if (t > 0 && T.Info.Blocks != Trees[0].Info.Blocks) {
      Add(TAuditGrade::Mastering, "volume.blocks", std::string(T.Name()),
          std::string(Trees[0].Name()), T.Info.Blocks,
          "volume of " + std::to_string(T.Info.Blocks) + " blocks; " +
              std::string(Trees[0].Name()) + " says " + std::to_string(Trees[0].Info.Blocks));
    }
  }
}

bool SuspiciousCode(std::string_view Code) {
  for (std::string_view Part :
       {".loop", ".again", "extent.outside", "extent.truncated", "data.truncated", "dir.overlap"}) {
    if (Code.find(Part) != std::string_view::npos) return true;
  }
  return false;
}

TAuditGrade GradeOf(TSeverity Level, std::string_view Code) {
  if (Level == TSeverity::Error || SuspiciousCode(Code)) return TAuditGrade::Suspicious;
  return Level == TSeverity::Info ? TAuditGrade::Consistent : TAuditGrade::Mastering;
}

void TAuditor::PassProblems() {
  for (const TTree& T : Trees) {
    for (const TProblem& P : T.Problems) {
      Add(GradeOf(P.Level, P.Code), "walk." + P.Code, std::string(T.Name()), "", P.Block, P.Text);
    }
  }
}

uint64_t DescriptorAreaEnd(TVolumeBytes& Volume) {
  const uint64_t First = Volume.StartSector() + kFirstDescriptor;
  std::array<uint8_t, kSector> Sector{};
  uint64_t End = 0;
  for (uint64_t n = 0; n < kMaxDescriptors; ++n) {
    const uint64_t At = (First + n) * kSector;
    if (At > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        Volume.ReadAt(static_cast<int64_t>(At), Sector) != Sector.size()) {
      break;
    }
    const std::string_view Id(reinterpret_cast<const char*>(Sector.data()) + kDescriptorIdAt,
                              kDescriptorIdSize);
    if (std::find(kDescriptorIds.begin(), kDescriptorIds.end(), Id) == kDescriptorIds.end()) break;
    End = First + n + 1;
    // A terminator ends ISO 9660's set; UDF's sequence may follow it.
    if (Sector[0] == kTerminatorType && Id == "CD001") continue;
  }
  return End;
}

void WriteJsonString(std::ostream& Out, std::string_view S) {
  Out << '"';
  for (char C : S) {
    const auto U = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Out << '\\' << C;
    } else if (U < 0x20) {
      std::array<char, 8> Buffer{};
      std::snprintf(Buffer.data(), Buffer.size(), "\\u%04x", U);
      Out << Buffer.data();
    } else {
      Out << C;
    }
  }
  Out << '"';
}

std::string_view GradeWord(TAuditGrade G) {
  switch (G) {
    case TAuditGrade::Consistent:
      return "consistent";
    case TAuditGrade::Mastering:
      return "mastering";
    case TAuditGrade::Suspicious:
      return "suspicious";
  }
  return "unknown";
}

// Reports problems met while opening, before any tree is walked.
class TOpenProblems final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& D) override {
    Findings.push_back(
        {GradeOf(D.Level, D.Code), "open." + std::string(D.Code), "", "", D.Block, D.Text, ""});
  }
  std::vector<TAuditFinding> Findings;
};

}  // namespace

TAuditGrade TAuditReport::Grade() const {
  TAuditGrade Worst = TAuditGrade::Consistent;
  for (const TAuditFinding& F : Findings)
    Worst = std::max(Worst, F.Grade);
  return Worst;
}

TAuditReport AuditDisc(TDisc& Disc, std::vector<TAuditFinding> Seed) {
  TAuditReport Report;
  Report.Findings = std::move(Seed);
  const int64_t DataSize = Disc.Volume().ExactSize();
  Report.DataBytes = DataSize > 0 ? static_cast<uint64_t>(DataSize) : 0;
  Report.DescriptorEnd = DescriptorAreaEnd(Disc.Volume());
  std::vector<TTree> Trees(Disc.FileSystems().size());
  for (size_t t = 0; t < Trees.size(); ++t) {
    TFileSystem& Fs = *Disc.FileSystems()[t];
    Trees[t].Info = Fs.Volume();
    Fs.Walk(Trees[t]);
    Trees[t].DirectoryAt = {};
  }
  // The primary tree, when there is one, is what the others are held to.
  std::stable_sort(Trees.begin(), Trees.end(), [](const TTree& X, const TTree& Y) {
    return X.Info.Namespace < Y.Info.Namespace;
  });
  for (const TTree& T : Trees) {
    Report.Trees.push_back(
        {T.Info.Namespace, std::string(T.Name()), T.Info.Blocks, T.Info.BlockSize, T.Items.size()});
  }
  TAuditor Auditor(Trees, Report);
  Auditor.PassProblems();
  Auditor.MarkPlaceholders();
  Auditor.PairAll();
  Auditor.CompareAll();
  Auditor.CheckExtents();
  Auditor.CheckVolumes();
  std::stable_sort(
      Report.Findings.begin(), Report.Findings.end(),
      [](const TAuditFinding& X, const TAuditFinding& Y) { return X.Grade > Y.Grade; });
  return Report;
}

namespace {

// Names and texts come from the image, and --audit is for suspect ones.
std::string Shown(std::string_view Text) {
  std::string Out;
  AppendShownText(Out, Text);
  return Out;
}

}  // namespace

void WriteAuditText(const TAuditReport& Report, std::ostream& Out) {
  for (const TAuditTree& T : Report.Trees) {
    Out << "tree " << Shown(T.Name) << ": " << T.Entries << " entries, " << T.Blocks
        << " blocks of " << T.BlockSize << " bytes\n";
  }
  Out << "image: " << Report.DataBytes << " bytes of data, descriptors end at block "
      << Report.DescriptorEnd << "\n";
  for (const TAuditFinding& F : Report.Findings) {
    if (F.Grade == TAuditGrade::Consistent) continue;
    Out << GradeWord(F.Grade) << ' ' << Shown(F.Kind);
    if (!F.Path.empty()) Out << ' ' << Shown(F.Path);
    if (!F.Also.empty()) Out << " [also " << Shown(F.Also) << "]";
    if (!F.Other.empty()) Out << " (" << Shown(F.Other) << ")";
    Out << ": " << Shown(F.Text) << "\n";
  }
  const TAuditGrade G = Report.Grade();
  Out << "grade " << static_cast<int>(G) << ": " << GradeWord(G) << "\n";
}

void WriteAuditJson(const TAuditReport& Report, std::ostream& Out) {
  Out << "{\"grade\":" << static_cast<int>(Report.Grade()) << ",\"verdict\":";
  WriteJsonString(Out, GradeWord(Report.Grade()));
  Out << ",\"data_bytes\":" << Report.DataBytes << ",\"descriptor_end\":" << Report.DescriptorEnd
      << ",\"trees\":[";
  for (size_t i = 0; i < Report.Trees.size(); ++i) {
    const TAuditTree& T = Report.Trees[i];
    Out << (i == 0 ? "" : ",") << "{\"name\":";
    WriteJsonString(Out, T.Name);
    Out << ",\"entries\":" << T.Entries << ",\"blocks\":" << T.Blocks
        << ",\"block_size\":" << T.BlockSize << "}";
  }
  Out << "],\"findings\":[";
  for (size_t i = 0; i < Report.Findings.size(); ++i) {
    const TAuditFinding& F = Report.Findings[i];
    Out << (i == 0 ? "" : ",") << "{\"grade\":" << static_cast<int>(F.Grade) << ",\"kind\":";
    WriteJsonString(Out, F.Kind);
    Out << ",\"path\":";
    WriteJsonString(Out, F.Path);
    Out << ",\"other\":";
    WriteJsonString(Out, F.Other);
    Out << ",\"also\":";
    WriteJsonString(Out, F.Also);
    Out << ",\"block\":" << F.Block << ",\"text\":";
    WriteJsonString(Out, F.Text);
    Out << "}";
  }
  Out << "]}\n";
}

int RunAudit(const std::string& Image, bool Json, std::ostream& Out, std::ostream& Err) {
  try {
    TOpenProblems Problems;
    auto Disc = TDisc::Open(Image, TDiscOptions{}, Problems);
    std::vector<TAuditFinding> Opening;
    Opening.swap(Problems.Findings);
    TAuditReport Report = AuditDisc(*Disc, std::move(Opening));
    // What the layers under the trees met while the walks read them.
    if (!Problems.Findings.empty()) {
      Report.Findings.insert(Report.Findings.end(), Problems.Findings.begin(),
                             Problems.Findings.end());
      std::stable_sort(
          Report.Findings.begin(), Report.Findings.end(),
          [](const TAuditFinding& X, const TAuditFinding& Y) { return X.Grade > Y.Grade; });
    }
    if (Json) {
      WriteAuditJson(Report, Out);
    } else {
      WriteAuditText(Report, Out);
    }
    return static_cast<int>(Report.Grade());
  } catch (const std::exception& E) {
    Err << "isotree: " << E.what() << "\n";
    return kAuditFailed;
  }
}

}  // namespace isotree
