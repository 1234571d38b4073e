// The walk and the listing of a large image held in memory: what each entry
// costs without the file system, the peers or process start-up in the way.
//
// The image comes from bench/iso_writer.py (about 400 files a directory, a
// wide directory, a chain of nested ones), written once per size into the
// system's temporary folder and then read into memory; ISOTREE_BENCH_IMAGE
// names another image to use instead. Counters per run:
//   time_per_entry    CPU time per listed entry (directories and files);
//   tree_bytes_per_entry  heap and arena bytes the tree holds, per entry;
//   entries           entries in the tree.
// The listing goes to /dev/null through the program's own console output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/Listing.h"
#include "image/ISOImage.h"
#include "platform/Console.h"
#include "stream/ByteSource.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// The bytes of the image of Files files, written once per size and run.
const std::vector<uint8_t>& ImageBytes(int64_t Files) {
  static std::map<int64_t, std::vector<uint8_t>> Images;
  auto Found = Images.find(Files);
  if (Found != Images.end()) return Found->second;
  if (const char* Given = std::getenv("ISOTREE_BENCH_IMAGE")) {
    return Images[Files] = ReadFile(Given);
  }
  const auto Path =
      std::filesystem::temp_directory_path() /
      ("isotree-walk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(Files) + ".iso");
  const std::string Command = std::string("/usr/bin/python3 ") + ISOTREE_BENCH_DIR +
                              "/iso_writer.py --files " + std::to_string(Files) + " --out " +
                              Path.string();
  if (std::system(Command.c_str()) != 0) throw std::runtime_error("failed: " + Command);
  auto& Bytes = Images[Files] = ReadFile(Path.string());
  std::filesystem::remove(Path);
  return Bytes;
}

size_t HeapInUse() {
  const struct mallinfo2 Info = mallinfo2();
  return Info.uordblks + Info.hblkhd;
}

int64_t CountEntries(const isotree::TDirectoryEntry& Root) {
  int64_t Count = 0;
  std::vector<const isotree::TDirectoryEntry*> Stack{&Root};
  while (!Stack.empty()) {
    const auto* D = Stack.back();
    Stack.pop_back();
    Count += D->FileCount() + D->DirectoryCount();
    for (int32_t i = 0; i < D->DirectoryCount(); ++i)
      Stack.push_back(D->Directories(i));
  }
  return Count;
}

std::unique_ptr<isotree::TISOImage> Open(const std::vector<uint8_t>& Bytes) {
  auto Image = std::make_unique<isotree::TISOImage>();
  Image->FileName = "benchmark image";
  if (!Image->OpenImage(std::make_unique<isotree::TMemorySource>(
          std::span<const uint8_t>(Bytes.data(), Bytes.size())))) {
    throw std::runtime_error("the benchmark image did not open");
  }
  return Image;
}

// Standard output goes to /dev/null while it is alive.
class QuietOutput {
 public:
  QuietOutput() : Saved(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, STDOUT_FILENO);
    ::close(Null);
  }
  ~QuietOutput() {
    isotree::ConsoleFlush();
    ::dup2(Saved, STDOUT_FILENO);
    ::close(Saved);
  }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int Saved;
};

void PrintTree(const isotree::TDirectoryEntry& Root) {
  using namespace isotree;
  const TShowMode Mode = TShowMode::Bytes;
  PrintRootFiles(Root, Mode);
  for (int32_t i = 0; i < Root.DirectoryCount(); ++i)
    PrintDirectory(*Root.Directories(i), 1, Mode);
}

void SetCounters(benchmark::State& State, int64_t Entries, size_t TreeBytes) {
  State.counters["entries"] = static_cast<double>(Entries);
  // Shown in seconds with an SI prefix: "95n" is 95 ns per entry.
  State.counters["time_per_entry"] =
      benchmark::Counter(static_cast<double>(Entries) * static_cast<double>(State.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  State.counters["tree_bytes_per_entry"] =
      static_cast<double>(TreeBytes) / static_cast<double>(Entries);
}

// Opening: the descriptors, the walk that builds the tree, and freeing it.
void BM_Walk(benchmark::State& State) {
  const auto& Bytes = ImageBytes(State.range(0));
  int64_t Entries = 0;
  size_t TreeBytes = 0;
  for (auto _ : State) {
    const size_t Before = HeapInUse();
    auto Image = Open(Bytes);
    TreeBytes = HeapInUse() - Before;
    Entries = CountEntries(*Image->Tree->RootDirectory());
    Image.reset();
  }
  SetCounters(State, Entries, TreeBytes);
}

// The listing of a tree built once, to /dev/null.
void BM_Listing(benchmark::State& State) {
  const auto& Bytes = ImageBytes(State.range(0));
  const size_t Before = HeapInUse();
  const auto Image = Open(Bytes);
  const size_t TreeBytes = HeapInUse() - Before;
  const auto& Root = *Image->Tree->RootDirectory();
  const int64_t Entries = CountEntries(Root);
  {
    const QuietOutput Quiet;
    for (auto _ : State)
      PrintTree(Root);
  }
  SetCounters(State, Entries, TreeBytes);
}

// Both, as the program runs them.
void BM_WalkAndListing(benchmark::State& State) {
  const auto& Bytes = ImageBytes(State.range(0));
  int64_t Entries = 0;
  size_t TreeBytes = 0;
  {
    const QuietOutput Quiet;
    for (auto _ : State) {
      const size_t Before = HeapInUse();
      auto Image = Open(Bytes);
      TreeBytes = HeapInUse() - Before;
      const auto& Root = *Image->Tree->RootDirectory();
      Entries = CountEntries(Root);
      PrintTree(Root);
      Image.reset();
    }
  }
  SetCounters(State, Entries, TreeBytes);
}

}  // namespace

BENCHMARK(BM_Walk)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Listing)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAndListing)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
