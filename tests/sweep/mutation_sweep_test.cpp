// Rewrites the volume descriptor and directory sectors of real and built
// images from a fixed seed and opens every variant as the console program
// does. Whatever the bytes say, opening must end, let no exception out, and
// list no more entries and log no more lines than the file's size allows; a
// damaged record may cost what follows it in its sector, never entries that
// are reachable without it.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image/ISOImage.h"
#include "stream/ByteSource.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotest::Bytes;
using isotest::Layout;
namespace fs = std::filesystem;

constexpr size_t kSector = isotest::kSectorSize;
constexpr size_t kRecordFixedSize = isotest::dr::kFixedSize;
// A variant that takes this long has hung; even under the sanitizers one
// opening takes well under a second.
constexpr std::chrono::seconds kHangLimit{60};
// Enough failures to see a pattern, few enough to read.
constexpr int kMaxReportedFailures = 10;

// Aborts the whole program, naming the variant, when one opening does not
// end: a hang would otherwise show only as the test runner's time-out,
// without saying which bytes caused it.
class Watchdog {
 public:
  Watchdog() : Thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard Lock(M);
      Done = true;
    }
    Cv.notify_all();
    Thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Start(const std::string& What) {
    std::lock_guard Lock(M);
    Current = What;
    Since = std::chrono::steady_clock::now();
  }
  void Stop() {
    std::lock_guard Lock(M);
    Since.reset();
  }

 private:
  void Watch() {
    std::unique_lock Lock(M);
    while (!Done) {
      Cv.wait_for(Lock, std::chrono::milliseconds(200));
      if (Since && std::chrono::steady_clock::now() - *Since > kHangLimit) {
        std::fprintf(stderr, "mutation_sweep_test: opening did not end within %lld s: %s\n",
                     static_cast<long long>(kHangLimit.count()), Current.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::mutex M;
  std::condition_variable Cv;
  bool Done = false;
  std::string Current;
  std::optional<std::chrono::steady_clock::time_point> Since;
  std::thread Thread;
};

struct Outcome {
  size_t Entries = 0;
  size_t Depth = 0;
  size_t LogLines = 0;
  std::string BadLogLine;
  std::string Escaped;  // what() of an exception that left OpenImage
  std::map<std::string, int> Names;
  double CpuSeconds = 0;
};

double ThreadCpuSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) * 1e-9;
}

// Iterative: a deep tree must not exhaust the stack here either.
void WalkTree(const isotree::TDirectoryEntry& Root, Outcome& O) {
  std::vector<std::pair<const isotree::TDirectoryEntry*, size_t>> Stack{{&Root, 0}};
  while (!Stack.empty()) {
    const auto [Dir, Depth] = Stack.back();
    Stack.pop_back();
    O.Depth = std::max(O.Depth, Depth);
    for (int32_t i = 0; i < Dir->FileCount(); ++i) {
      ++O.Names[Dir->Files(i)->Name.str()];
      ++O.Entries;
    }
    for (int32_t i = 0; i < Dir->DirectoryCount(); ++i) {
      ++O.Names[Dir->Directories(i)->Name.str()];
      ++O.Entries;
      Stack.push_back({Dir->Directories(i), Depth + 1});
    }
  }
}

bool WellFormedLogLine(const std::string& Line) {
  for (const char* Tag : {"CreateImage : ", "OpenImage : ", "ParseDirectory : "}) {
    if (Line.rfind(Tag, 0) == 0) return Line.size() < 1024;
  }
  return false;
}

Outcome OpenAndWalk(const Bytes& Content) {
  Outcome O;
  isotree::TISOImage Image;
  Image.OnLog = [&O](const std::string& Line) {
    ++O.LogLines;
    if (O.BadLogLine.empty() && !WellFormedLogLine(Line))
      O.BadLogLine = Line.empty() ? "(empty line)" : Line;
  };
  Image.FileName = "demo.iso";
  const double Start = ThreadCpuSeconds();
  try {
    Image.OpenImage(std::make_unique<isotree::TMemorySource>(std::span<const uint8_t>(Content)));
  } catch (const std::exception& E) {
    O.Escaped = E.what();
  } catch (...) {
    O.Escaped = "(not a std::exception)";
  }
  O.CpuSeconds = ThreadCpuSeconds() - Start;
  WalkTree(*Image.Tree->RootDirectory(), O);
  return O;
}

// Every listed entry comes from a record of at least 33 bytes in a sector
// that one walk reads once, so ceil(size / 2048) * 62 <= size / 33 + 62.
size_t MaxEntries(uint64_t FileSize) {
  return static_cast<size_t>(FileSize / 33 + 64);
}
// One line per skipped record or directory, at most two per directory
// sector, one per volume descriptor, and a fixed number around them.
size_t MaxLogLines(uint64_t FileSize) {
  return static_cast<size_t>(FileSize / 16 + 256);
}

#if defined(__SANITIZE_ADDRESS__)
#define ISOTREE_SWEEP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ISOTREE_SWEEP_SANITIZED 1
#endif
#endif

// How much slower than an optimised build this one runs.
#if defined(ISOTREE_SWEEP_SANITIZED)
constexpr double kBuildSlowdown = 20;
#elif !defined(NDEBUG)
constexpr double kBuildSlowdown = 5;
#else
constexpr double kBuildSlowdown = 1;
#endif

// An optimised build opens any of these images in a few milliseconds; a walk
// that reads past the end of the file or revisits sectors takes seconds.
double MaxCpuSeconds(uint64_t FileSize) {
  return kBuildSlowdown * (0.05 + static_cast<double>(FileSize) * 200e-9);
}

// Empty when the outcome is within what any image may cause.
std::string Violation(const Outcome& O, uint64_t FileSize) {
  if (!O.Escaped.empty()) return "exception escaped OpenImage: " + O.Escaped;
  if (O.Entries > MaxEntries(FileSize))
    return std::to_string(O.Entries) + " entries listed from " + std::to_string(FileSize) +
           " bytes";
  if (O.LogLines > MaxLogLines(FileSize))
    return std::to_string(O.LogLines) + " log lines from " + std::to_string(FileSize) + " bytes";
  if (O.Depth > static_cast<size_t>(isotree::kMaxDirectoryDepth) + 1)
    return "tree " + std::to_string(O.Depth) + " levels deep";
  if (O.CpuSeconds > MaxCpuSeconds(FileSize))
    return "took " + std::to_string(O.CpuSeconds) + " s of processor time for " +
           std::to_string(FileSize) + " bytes";
  if (!O.BadLogLine.empty()) return "log line without a known tag: \"" + O.BadLogLine + "\"";
  return {};
}

// An image with 2048-byte sectors and where its metadata lies.
struct Target {
  std::string Name;
  Bytes Image;
  std::vector<uint32_t> Descriptors;  // every sector of the descriptor set
  std::vector<uint32_t> Directories;  // every sector of every directory extent
  uint32_t RootExtent = 0;
};

uint32_t SectorCount(uint32_t Length) {
  return static_cast<uint32_t>((uint64_t{Length} + kSector - 1) / kSector);
}

// Offsets of the records in one directory sector, as a reader that stops at
// a zero length byte sees them.
std::vector<size_t> RecordsInSector(const Bytes& Image, uint32_t Sector) {
  std::vector<size_t> Offsets;
  const size_t Base = Sector * kSector;
  if (Base + kSector > Image.size()) return Offsets;
  for (size_t Pos = 0; Pos + kRecordFixedSize <= kSector;) {
    const uint8_t Length = Image[Base + Pos];
    if (Length == 0) break;
    Offsets.push_back(Base + Pos);
    Pos += Length;
  }
  return Offsets;
}

// Finds the descriptors and, from their root records, every directory sector
// of a well-formed image.
Target DescribeImage(std::string Name, Bytes Image) {
  Target T{std::move(Name), std::move(Image), {}, {}, 0};
  const Bytes& B = T.Image;
  std::vector<std::pair<uint32_t, uint32_t>> Pending;
  for (uint32_t S = isotest::kFirstDescriptorSector; (S + 1) * kSector <= B.size(); ++S) {
    const size_t Base = S * kSector;
    if (std::string(B.begin() + Base + 1, B.begin() + Base + 6) != "CD001") break;
    T.Descriptors.push_back(S);
    const uint8_t Type = B[Base];
    if (Type == isotest::kTypePrimary || Type == isotest::kTypeSupplementary) {
      const size_t Root = Base + isotest::vd::kRootRecord;
      Pending.push_back({isotest::getLE32(B, Root + isotest::dr::kExtent),
                         isotest::getLE32(B, Root + isotest::dr::kDataLength)});
      if (T.RootExtent == 0) T.RootExtent = Pending.back().first;
    }
    if (Type == isotest::kTypeTerminator) break;
  }
  // Only whole sectors: the mutations write anywhere inside them.
  std::vector<bool> Seen(B.size() / kSector);
  while (!Pending.empty()) {
    const auto [Extent, Length] = Pending.back();
    Pending.pop_back();
    for (uint32_t S = Extent; S < uint64_t{Extent} + SectorCount(Length); ++S) {
      if (S >= Seen.size() || Seen[S]) break;
      Seen[S] = true;
      T.Directories.push_back(S);
      for (size_t At : RecordsInSector(B, S)) {
        const bool IsDirectory = (B[At + isotest::dr::kFlags] & isotest::kFlagDirectory) != 0;
        const uint8_t IdLength = B[At + isotest::dr::kIdentifierLength];
        const bool DotOrDotDot = IdLength == 1 && B[At + kRecordFixedSize] <= 1;
        if (IsDirectory && !DotOrDotDot) {
          Pending.push_back({isotest::getLE32(B, At + isotest::dr::kExtent),
                             isotest::getLE32(B, At + isotest::dr::kDataLength)});
        }
      }
    }
  }
  return T;
}

// Rewrites bytes of one target's metadata. Every choice comes from one
// mt19937 of a fixed seed (its output, unlike the standard distributions, is
// the same everywhere), so a failing variant is named by its seed and index.
class Mutator {
 public:
  Mutator(const Target& T, uint32_t Seed) : T(T), Rng(Seed) {}

  // Applies mutation Kind (modulo the number of kinds) to Image; returns
  // what it did. CutAt is set when the file is to end early.
  std::string Apply(Bytes& Image, size_t Kind, std::optional<size_t>& CutAt) {
    std::string What;
    ApplyOne(Image, Kind % kKindCount, CutAt, What);
    return What;
  }

  static constexpr size_t kKindCount = 13;

 private:
  uint32_t Below(uint32_t N) { return N == 0 ? 0 : static_cast<uint32_t>(Rng() % N); }
  template <typename T, size_t N>
  T Pick(const T (&Values)[N]) {
    return Values[Below(N)];
  }
  uint32_t PickSector(const std::vector<uint32_t>& From) {
    return From.empty() ? isotest::kFirstDescriptorSector
                        : From[Below(static_cast<uint32_t>(From.size()))];
  }
  uint32_t ImageSectors(const Bytes& Image) const {
    return static_cast<uint32_t>(Image.size() / kSector);
  }

  // A record in a directory sector, or now and then a root record of a
  // descriptor.
  size_t PickRecord(const Bytes& Image, std::string& What) {
    if (Below(8) == 0 || T.Directories.empty()) {
      const uint32_t S = PickSector(T.Descriptors);
      What += "root record of descriptor " + std::to_string(S);
      return S * kSector + isotest::vd::kRootRecord;
    }
    const uint32_t S = PickSector(T.Directories);
    const auto Records = RecordsInSector(Image, S);
    const size_t At =
        Records.empty() ? S * kSector : Records[Below(static_cast<uint32_t>(Records.size()))];
    What += "record at sector " + std::to_string(S) + " offset " + std::to_string(At % kSector);
    return At;
  }

  uint32_t PickExtent(const Bytes& Image, size_t Record) {
    const uint32_t Sectors = ImageSectors(Image);
    const uint32_t Values[] = {T.RootExtent,
                               static_cast<uint32_t>(Record / kSector),  // itself
                               PickSector(T.Directories),
                               PickSector(T.Descriptors),
                               0,
                               Sectors - 1,
                               Sectors,  // just past the end
                               Sectors + 1,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               static_cast<uint32_t>(Rng())};
    return Pick(Values);
  }

  uint32_t PickDataLength() {
    const uint32_t Values[] = {0,
                               1,
                               2047,
                               2048,
                               2049,
                               4096,
                               65536,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFF800,
                               0xFFFFFFFF,
                               0xFFFFFFFF,
                               static_cast<uint32_t>(Rng())};
    return Pick(Values);
  }

  void SetBoth32(Bytes& Image, size_t At, uint32_t Value) { isotest::putBoth32(Image, At, Value); }
  void MaybeMakeDirectory(Bytes& Image, size_t Record, std::string& What) {
    if (Below(4) != 0) {
      Image[Record + isotest::dr::kFlags] |= isotest::kFlagDirectory;
      What += ", directory flag set";
    }
  }

  void ApplyOne(Bytes& Image, size_t Kind, std::optional<size_t>& CutAt, std::string& What) {
    std::vector<uint32_t> Any = T.Descriptors;
    Any.insert(Any.end(), T.Directories.begin(), T.Directories.end());
    switch (Kind) {
      case 0: {  // a few random bytes anywhere in the metadata
        const uint32_t S = PickSector(Any);
        const uint32_t Count = 1 + Below(16);
        What += std::to_string(Count) + " random bytes in sector " + std::to_string(S);
        for (uint32_t i = 0; i < Count; ++i)
          Image[S * kSector + Below(kSector)] = static_cast<uint8_t>(Rng());
        break;
      }
      case 1: {  // a run of random bytes
        const uint32_t S = PickSector(Any);
        const uint32_t Start = Below(kSector);
        const uint32_t Length = std::min<uint32_t>(1 + Below(96), kSector - Start);
        What += "random run of " + std::to_string(Length) + " at sector " + std::to_string(S) +
                " offset " + std::to_string(Start);
        for (uint32_t i = 0; i < Length; ++i)
          Image[S * kSector + Start + i] = static_cast<uint8_t>(Rng());
        break;
      }
      case 2: {
        const size_t At = PickRecord(Image, What);
        const uint8_t Values[] = {0, 1, 2, 32, 33, 34, 254, 255};
        const uint8_t V = Pick(Values);
        What += ": record length " + std::to_string(V);
        Image[At + isotest::dr::kLength] = V;
        break;
      }
      case 3: {  // identifier lengths that run past the record or the sector
        const size_t At = PickRecord(Image, What);
        const uint8_t Values[] = {0, 1, 2, 100, 221, 222, 223, 254, 255};
        const uint8_t V = Pick(Values);
        What += ": identifier length " + std::to_string(V);
        Image[At + isotest::dr::kIdentifierLength] = V;
        break;
      }
      case 4: {
        const size_t At = PickRecord(Image, What);
        const uint32_t V = PickExtent(Image, At);
        What += ": extent " + std::to_string(V);
        SetBoth32(Image, At + isotest::dr::kExtent, V);
        MaybeMakeDirectory(Image, At, What);
        break;
      }
      case 5: {  // lengths up to 4 GiB
        const size_t At = PickRecord(Image, What);
        const uint32_t V = PickDataLength();
        What += ": data length " + std::to_string(V);
        SetBoth32(Image, At + isotest::dr::kDataLength, V);
        MaybeMakeDirectory(Image, At, What);
        break;
      }
      case 6: {  // a directory that contains itself, or reaches back to the root
        const size_t At = PickRecord(Image, What);
        const uint32_t Self = static_cast<uint32_t>(At / kSector);
        const uint32_t Extent = Below(2) == 0 ? Self : T.RootExtent;
        const uint32_t Length = Below(2) == 0 ? 2048 : PickDataLength();
        What += ": directory at " + std::to_string(Extent) + " length " + std::to_string(Length);
        SetBoth32(Image, At + isotest::dr::kExtent, Extent);
        SetBoth32(Image, At + isotest::dr::kDataLength, Length);
        Image[At + isotest::dr::kFlags] |= isotest::kFlagDirectory;
        const bool IdInSector = At % kSector + kRecordFixedSize < kSector;
        if (IdInSector && Image[At + isotest::dr::kIdentifierLength] == 1 &&
            Image[At + kRecordFixedSize] <= 1)
          Image[At + kRecordFixedSize] = 'X';  // not "." or "..": followed
        break;
      }
      case 7: {  // files turn into directories and back
        const size_t At = PickRecord(Image, What);
        What += ": directory flag toggled";
        Image[At + isotest::dr::kFlags] ^= isotest::kFlagDirectory;
        break;
      }
      case 8: {
        const uint32_t S = PickSector(T.Descriptors);
        const uint8_t Values[] = {0, 1, 2, 3, 4, 254, 255};
        const uint8_t V = Below(4) == 0 ? static_cast<uint8_t>(Rng()) : Pick(Values);
        What += "descriptor " + std::to_string(S) + " type " + std::to_string(V);
        Image[S * kSector + isotest::vd::kType] = V;
        break;
      }
      case 9: {  // the standard identifier or the version
        const uint32_t S = PickSector(T.Descriptors);
        const uint32_t At = isotest::vd::kStandardId + Below(6);
        What += "descriptor " + std::to_string(S) + " byte " + std::to_string(At) + " changed";
        Image[S * kSector + At] ^= static_cast<uint8_t>(1 + Below(255));
        break;
      }
      case 10: {  // the whole sector is noise
        const uint32_t S = PickSector(T.Directories.empty() ? Any : T.Directories);
        What += "sector " + std::to_string(S) + " filled with random bytes";
        for (size_t i = 0; i < kSector; ++i)
          Image[S * kSector + i] = static_cast<uint8_t>(Rng());
        break;
      }
      case 11: {  // the file ends early, possibly inside a sector
        const size_t Min = isotest::kFirstDescriptorSector * kSector;
        const size_t At = Min + Below(static_cast<uint32_t>(Image.size() - Min));
        What += "file cut at byte " + std::to_string(At);
        CutAt = At;
        break;
      }
      default: {  // several of the above at once
        const uint32_t Count = 2 + Below(3);
        What += "combined {";
        for (uint32_t i = 0; i < Count; ++i) {
          What += i == 0 ? "" : "; ";
          ApplyOne(Image, Below(kKindCount - 1), CutAt, What);
        }
        What += "}";
        break;
      }
    }
  }

  const Target& T;
  std::mt19937 Rng;
};

struct SweepContext {
  Watchdog Dog;
  int Failures = 0;
  size_t Variants = 0;
  double SlowestSeconds = 0;
  std::string Slowest;
  ~SweepContext() {
    if (Variants != 0)
      std::printf("%zu variants, slowest %.4f s: %s\n", Variants, SlowestSeconds, Slowest.c_str());
  }
};

// Opens Count variants of T in the given layout and checks each.
void Sweep(SweepContext& C, const Target& T, uint32_t Seed, size_t Count,
           Layout L = Layout::User2048, bool LeadingOffset = false) {
  Mutator M(T, Seed);
  for (size_t i = 0; i < Count && C.Failures < kMaxReportedFailures; ++i) {
    Bytes V = T.Image;
    std::optional<size_t> CutAt;
    const std::string What = M.Apply(V, i, CutAt);
    if (L != Layout::User2048 || LeadingOffset) V = isotest::frameImage(V, L, LeadingOffset);
    if (CutAt) V.resize(std::min(V.size(), isotest::framedOffset(*CutAt, L, LeadingOffset)));
    const std::string Name = T.Name + " layout " + std::to_string(static_cast<int>(L)) +
                             (LeadingOffset ? "+offset" : "") + " seed " + std::to_string(Seed) +
                             " variant " + std::to_string(i) + " (" + What + ")";
    C.Dog.Start(Name);
    const Outcome O = OpenAndWalk(V);
    C.Dog.Stop();
    ++C.Variants;
    if (O.CpuSeconds > C.SlowestSeconds) {
      C.SlowestSeconds = O.CpuSeconds;
      C.Slowest = Name;
    }
    const std::string Problem = Violation(O, V.size());
    if (!Problem.empty()) {
      ++C.Failures;
      ADD_FAILURE() << Name << ": " << Problem;
    }
  }
}

std::optional<Bytes> ReadCorpusImage(const std::string& Name) {
  std::ifstream In(fs::path(ISOTREE_CORPUS_DIR) / Name, std::ios::binary);
  if (!In) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

TEST(MutationSweep, RealImagesSurviveRewrittenMetadata) {
  // Small uncompressed images of different writers and shapes: primary only,
  // Joliet, a directory over several sectors, deep nesting, a boot record, a
  // truncated file, and records shorter than the minimum.
  const char* const Images[] = {
      "util-linux-iso.img",
      "libarchive-test_read_format_iso_joliet.iso",
      "coreos-installer-synthetic.iso",
      "libcdio-deep-directory.iso",
      "coreos-installer-embed-areas-2021-09.iso",
      "isolyzer-iso9660_trunc.iso",
      "hadris-iso_read-fanout_hang.bin",
  };
  SweepContext C;
  uint32_t Seed = 1;
  for (const char* Name : Images) {
    auto Image = ReadCorpusImage(Name);
    ASSERT_TRUE(Image) << "missing corpus image " << Name;
    const Target T = DescribeImage(Name, std::move(*Image));
    ASSERT_FALSE(T.Descriptors.empty()) << Name;
    Sweep(C, T, Seed++, 520);
  }
}

isotest::ImageRecipe NestedRecipe() {
  isotest::ImageRecipe Recipe;
  std::vector<isotest::Node> Wide;
  for (int i = 0; i < 100; ++i)
    Wide.push_back(isotest::Node::file("WIDE" + std::to_string(100 + i) + ".DAT;1", 1 + i));
  Recipe.root = {
      isotest::Node::file("FIRST.TXT;1", 10),
      isotest::Node::dir("WIDE", Wide),
      isotest::Node::dir("A", {isotest::Node::file("A1.TXT;1", 1),
                               isotest::Node::dir("B", {isotest::Node::file("B1.TXT;1", 2),
                                                        isotest::Node::dir("C")}),
                               isotest::Node::file("A2.TXT;1", 3)}),
      isotest::Node::file("LAST.TXT;1", 20),
  };
  Recipe.fileData = isotest::FileData::Shared;
  return Recipe;
}

TEST(MutationSweep, BuiltImagesSurviveRewrittenMetadataInEveryLayout) {
  isotest::ImageRecipe Joliet = NestedRecipe();
  Joliet.descriptors = {isotest::Descriptor::bootRecord(), isotest::Descriptor::primary("NESTED"),
                        isotest::Descriptor::joliet(u"Nested")};
  isotest::ImageRecipe Primary = NestedRecipe();
  Primary.descriptors = {isotest::Descriptor::primary("PRIMARY")};
  const Target Targets[] = {DescribeImage("built joliet", isotest::buildImage(Joliet).bytes),
                            DescribeImage("built primary", isotest::buildImage(Primary).bytes)};
  const struct {
    Layout L;
    bool LeadingOffset;
    size_t Count;
  } Layouts[] = {
      {Layout::User2048, false, 600}, {Layout::User2336, false, 150},
      {Layout::RawMode1, false, 150}, {Layout::RawMode2, false, 150},
      {Layout::User2048, true, 100},  {Layout::RawMode1, true, 100},
  };
  SweepContext C;
  uint32_t Seed = 100;
  for (const Target& T : Targets) {
    ASSERT_GE(T.Directories.size(), 5u) << T.Name;
    for (const auto& Case : Layouts)
      Sweep(C, T, Seed++, Case.Count, Case.L, Case.LeadingOffset);
  }
}

// A chain of directories deeper than the walk follows: rewritten records then
// point back up the chain, past its end or at themselves at every level, and
// the walk still has to stop at the limit without exhausting the stack.
TEST(MutationSweep, ChainDeeperThanTheLimitSurvivesRewrittenRecords) {
  isotest::Node Chain = isotest::Node::file("BOTTOM.TXT;1", 1);
  for (int i = 0; i < isotree::kMaxDirectoryDepth + 10; ++i)
    Chain = isotest::Node::dir("D" + std::to_string(i), {Chain});
  isotest::ImageRecipe Recipe;
  Recipe.descriptors = {isotest::Descriptor::primary("CHAIN")};
  Recipe.root = {Chain};
  Recipe.fileData = isotest::FileData::Shared;
  const Target T = DescribeImage("built chain", isotest::buildImage(Recipe).bytes);
  ASSERT_GT(T.Directories.size(), static_cast<size_t>(isotree::kMaxDirectoryDepth));
  SweepContext C;
  Sweep(C, T, 200, 60);
}

// Every record of a long directory is a directory far from it: the walk
// jumps away and back once per 33 bytes of the file. Each jump may cost a
// seek, but no more: re-reading a large stretch of the file on every jump
// makes the opening slower than the file's size allows.
TEST(MutationSweep, JumpingAwayOnEveryRecordCostsTimeInProportionToSize) {
  constexpr uint32_t kRootExtent = 18;
  constexpr uint32_t kSectors = 512;
  Bytes Image(kSectors * kSector);
  isotest::writeDescriptorHeader(Image, 16, isotest::kTypePrimary);
  isotest::setRootRecord(Image, 16, kRootExtent, (kSectors - kRootExtent) * kSector);
  isotest::writeDescriptorHeader(Image, 17, isotest::kTypeTerminator);
  for (uint32_t S = kRootExtent; S < kSectors; ++S) {
    for (size_t At = 0; At + kRecordFixedSize <= kSector; At += kRecordFixedSize) {
      isotest::DirRecord Record = isotest::DirRecord::directory({}, S % 2 == 0 ? 0 : 17, 2048);
      Record.recordLength = kRecordFixedSize;
      isotest::writeDirectoryRecord(Image, S * kSector + At, Record);
    }
  }
  SweepContext C;
  C.Dog.Start("records that all jump away");
  const Outcome O = OpenAndWalk(Image);
  C.Dog.Stop();
  EXPECT_EQ(Violation(O, Image.size()), "");
  EXPECT_GE(O.Entries, (kSectors - kRootExtent) * (kSector / kRecordFixedSize));
}

std::string Leaf(const std::string& Path) {
  return Path.substr(Path.find_last_of('/') + 1);
}

// A record whose length bytes are wrong may take the rest of its sector with
// it, and whatever lies below the entries it takes. Everything else that the
// walk reaches must still be listed.
TEST(MutationSweep, MalformedRecordCostsNoEntryOutsideTheRestOfItsSector) {
  isotest::ImageRecipe Recipe = NestedRecipe();
  Recipe.descriptors = {isotest::Descriptor::primary("PRIMARY")};
  const isotest::BuiltImage Built = isotest::buildImage(Recipe);
  ASSERT_GE(Built.directory("/WIDE").primary.length, 3 * kSector) << "WIDE spans sectors";

  std::map<std::string, size_t> RecordAt;
  for (const auto& R : Built.records)
    RecordAt[R.path] = R.offset;
  const struct {
    size_t Field;
    uint8_t Value;
  } Damages[] = {
      {isotest::dr::kLength, 0},
      {isotest::dr::kLength, 1},
      {isotest::dr::kLength, 255},
      {isotest::dr::kIdentifierLength, 222},
      {isotest::dr::kIdentifierLength, 255},
  };

  SweepContext C;
  for (const auto& Damaged : Built.records) {
    const size_t From = Damaged.offset;
    const size_t To = (From / kSector + 1) * kSector;
    std::map<std::string, int> Expected;
    for (const auto& R : Built.records) {
      bool Reachable = true;
      // The entry and each directory above it need their records intact.
      for (size_t Slash = R.path.size(); Slash != 0 && Slash != std::string::npos;
           Slash = R.path.find_last_of('/', Slash - 1)) {
        const size_t At = RecordAt.at(R.path.substr(0, Slash));
        if (At >= From && At < To) Reachable = false;
      }
      if (Reachable) ++Expected[Leaf(R.path)];
    }
    for (const auto& Damage : Damages) {
      Bytes V = Built.bytes;
      V[From + Damage.Field] = Damage.Value;
      const std::string Name = Damaged.path + " byte " + std::to_string(Damage.Field) + " = " +
                               std::to_string(Damage.Value);
      C.Dog.Start(Name);
      const Outcome O = OpenAndWalk(V);
      C.Dog.Stop();
      const std::string Problem = Violation(O, V.size());
      EXPECT_EQ(Problem, "") << Name;
      for (const auto& [Entry, Count] : Expected) {
        const auto Found = O.Names.find(Entry);
        EXPECT_GE(Found == O.Names.end() ? 0 : Found->second, Count)
            << Name << ": " << Entry << " no longer listed";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
