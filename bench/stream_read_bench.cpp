// Reading an image sector by sector through the stream handler, as the
// descriptor scan and the directory walk do, with the file in the page cache.
// Besides the speed, each run reports file_bytes_per_delivered_byte: how many
// bytes the stream asked of the file for every byte of user data it handed
// out (1.0 would be each byte read once).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "stream/ISO9660StreamHandler.h"

namespace {

constexpr int32_t kSectorBytes = 2048;
constexpr int32_t kSectors = 32768;  // 64 MiB
constexpr int64_t kImageBytes = int64_t{kSectors} * kSectorBytes;

void WriteAll(int Fd, const uint8_t* Data, size_t Count) {
  while (Count > 0) {
    const ssize_t N = ::write(Fd, Data, Count);
    if (N < 0) throw std::runtime_error("writing the benchmark image failed");
    Data += N;
    Count -= static_cast<size_t>(N);
  }
}

// A 2048-byte-sector image with a volume descriptor header at sector 16, so
// the handler detects its layout as it would a real one. Written once per
// process to a fresh temporary file, read once so that every run finds it in
// the page cache, and removed at exit.
class BenchImage {
 public:
  BenchImage() {
    std::string Pattern =
        (std::filesystem::temp_directory_path() / "isotree-stream-bench-XXXXXX").string();
    const int Fd = ::mkstemp(Pattern.data());
    if (Fd < 0) throw std::runtime_error("cannot create the benchmark image");
    Path = Pattern;
    std::vector<uint8_t> Chunk(1 << 20);
    std::mt19937 Rng(42);
    for (int64_t Done = 0; Done < kImageBytes; Done += static_cast<int64_t>(Chunk.size())) {
      for (auto& B : Chunk)
        B = static_cast<uint8_t>(Rng());
      if (Done == 0) {
        const uint8_t Header[] = {1, 'C', 'D', '0', '0', '1', 1};
        std::copy(std::begin(Header), std::end(Header), Chunk.begin() + 16 * kSectorBytes);
      }
      WriteAll(Fd, Chunk.data(), Chunk.size());
    }
    ::close(Fd);

    const int In = ::open(Path.c_str(), O_RDONLY);
    while (In >= 0 && ::read(In, Chunk.data(), Chunk.size()) > 0) {
    }
    if (In >= 0) ::close(In);
  }
  ~BenchImage() { std::remove(Path.c_str()); }
  BenchImage(const BenchImage&) = delete;
  BenchImage& operator=(const BenchImage&) = delete;

  std::string Path;
};

const std::string& ImagePath() {
  static BenchImage Image;
  return Image.Path;
}

void Report(benchmark::State& State, uint64_t FileBytes, uint64_t Delivered) {
  State.SetBytesProcessed(static_cast<int64_t>(Delivered));
  State.counters["file_bytes_per_delivered_byte"] =
      Delivered == 0 ? 0.0 : static_cast<double>(FileBytes) / static_cast<double>(Delivered);
}

// Opening (layout detection included) and every sector from 0 to the end.
void BM_ReadEverySector(benchmark::State& State) {
  const std::string& Path = ImagePath();
  std::vector<uint8_t> Sector(kSectorBytes);
  uint64_t FileBytes = 0;
  uint64_t Delivered = 0;
  for (auto _ : State) {
    auto Handler = isotree::TImageStreamHandler::Create(Path);
    if (Handler->GetSectorDataSize() != kSectorBytes) {
      State.SkipWithError("the benchmark image was not detected as 2048-byte sectors");
      return;
    }
    Handler->SeekSector(0, true);
    for (int32_t S = 0; S < kSectors; ++S) {
      Handler->ReadSector_Data(Sector);
      benchmark::DoNotOptimize(Sector.data());
    }
    benchmark::ClobberMemory();
    FileBytes += Handler->FileStream()->BytesReadFromFile();
    Delivered += static_cast<uint64_t>(kImageBytes);
  }
  Report(State, FileBytes, Delivered);
}
BENCHMARK(BM_ReadEverySector)->Unit(benchmark::kMillisecond)->UseRealTime();

// A directory walk's pattern: a jump to an extent, a few sectors read there,
// then the next extent somewhere else. Shows what a jump costs.
void BM_ReadScatteredExtents(benchmark::State& State) {
  const std::string& Path = ImagePath();
  constexpr int kExtents = 2000;
  std::mt19937 Rng(7);
  std::uniform_int_distribution<int32_t> Start(0, kSectors - 4);
  std::uniform_int_distribution<int32_t> Length(1, 4);
  std::vector<std::pair<int32_t, int32_t>> Extents;
  for (int I = 0; I < kExtents; ++I)
    Extents.emplace_back(Start(Rng), Length(Rng));

  std::vector<uint8_t> Sector(kSectorBytes);
  uint64_t FileBytes = 0;
  uint64_t Delivered = 0;
  for (auto _ : State) {
    auto Handler = isotree::TImageStreamHandler::Create(Path);
    const uint64_t AfterOpening = Handler->FileStream()->BytesReadFromFile();
    for (const auto& [First, Count] : Extents) {
      Handler->SeekSector(First, true);
      for (int32_t S = 0; S < Count; ++S) {
        Handler->ReadSector_Data(Sector);
        benchmark::DoNotOptimize(Sector.data());
      }
      Delivered += static_cast<uint64_t>(Count) * kSectorBytes;
    }
    benchmark::ClobberMemory();
    FileBytes += Handler->FileStream()->BytesReadFromFile() - AfterOpening;
  }
  Report(State, FileBytes, Delivered);
}
BENCHMARK(BM_ReadScatteredExtents)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
