// The floor of a UDF listing: what any lister must read, read as cheaply as
// the system allows. A lister reads every directory's data and every file
// entry its identifiers point at; this program finds those blocks first
// (untimed, with the reader's own parsing), then times nothing but reading
// them in the order they lie on disk, contiguous blocks in one pread of up
// to a batch's size each, touching one byte per block so that every byte
// has to arrive. No decoding, no output: a listing cannot cost less.
//
// Given a command after "--", it runs that command too, interleaved with
// the floor (stdout to /dev/null), and prints both medians and their ratio.
//
//   udf_floor_bench IMAGE [-n RUNS] [-b BATCH_KIB] [-- COMMAND ARGS...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream/ByteSource.h"
#include "udf/Blocks.h"
#include "udf/Descriptors.h"
#include "udf/FileIdentifier.h"
#include "udf/Icb.h"
#include "udf/Partitions.h"
#include "udf/Tags.h"
#include "udf/VolumeRecognition.h"

namespace {

using namespace isotree;
using namespace isotree::udf;

class TQuiet final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override {
    ++Count;
    (void)Problem;
  }
  size_t Count = 0;
};

// Byte ranges of the volume a lister has to read.
struct TRange {
  uint64_t Offset;
  uint64_t Length;
};

std::vector<TRange> FindRanges(const char* Image, uint32_t& BlockSize, size_t& Files) {
  TFileSource Source(Image, TFileSource::TOpen::Existing);
  TQuiet Quiet;
  auto Anchor = FindAnchor(Source, Quiet);
  if (!Anchor) {
    std::fprintf(stderr, "%s: no UDF anchor\n", Image);
    std::exit(1);
  }
  TBlockReader Reader(Source, Anchor->BlockSize);
  TVolumeSet Set;
  if (!ReadVolumeSet(Reader, *Anchor, Set, Quiet)) std::exit(1);
  TPartitions Partitions;
  Partitions.Build(Reader, Set, Quiet);
  BlockSize = Reader.BlockSize();
  auto Fsd = Partitions.Map(Set.FileSet.Location);
  if (!Fsd) std::exit(1);
  std::vector<TRange> Ranges;
  std::vector<TLbAddr> Directories{ParseLongAd(Reader.Block(*Fsd), 400).Location};
  TFileNode Node;
  std::vector<uint8_t> Data;
  std::vector<TRun> Runs;
  Files = 0;
  while (!Directories.empty()) {
    const TLbAddr Icb = Directories.back();
    Directories.pop_back();
    if (!ReadFileNode(Reader, Partitions, Icb, Node, Quiet)) continue;
    uint64_t Covered = 0;
    BuildRuns(Reader, Partitions, Node, Runs, Covered, Quiet);
    for (const TRun& Run : Runs)
      if (Run.VolumeOffset >= 0)
        Ranges.push_back({static_cast<uint64_t>(Run.VolumeOffset), Run.Length});
    ReadNodeData(Reader, Partitions, Node, Reader.VolumeBytes(), Data, Quiet, true);
    std::string Why;
    TFid Fid;
    for (size_t At = 0; At < Data.size() && ParseFid(Data, At, Fid, Why); At += Fid.Length) {
      if (Fid.Characteristics & (fcDeleted | fcParent)) continue;
      auto Volume = Partitions.Map(Fid.Icb.Location);
      if (!Volume) continue;
      Ranges.push_back({*Volume * BlockSize, BlockSize});
      ++Files;
      if (Fid.Characteristics & fcDirectory) Directories.push_back(Fid.Icb.Location);
    }
  }
  // The root's own file entry.
  ReadFileNode(Reader, Partitions, ParseLongAd(Reader.Block(*Fsd), 400).Location, Node, Quiet);
  Ranges.push_back({Node.VolumeBlock * BlockSize, BlockSize});
  std::sort(Ranges.begin(), Ranges.end(),
            [](const TRange& A, const TRange& B) { return A.Offset < B.Offset; });
  // Contiguous or overlapping ranges become one.
  std::vector<TRange> Merged;
  for (const TRange& R : Ranges) {
    if (!Merged.empty() && R.Offset <= Merged.back().Offset + Merged.back().Length) {
      Merged.back().Length =
          std::max(Merged.back().Length, R.Offset + R.Length - Merged.back().Offset);
    } else {
      Merged.push_back(R);
    }
  }
  return Merged;
}

struct TFloorRun {
  double Seconds;
  size_t Calls;
  uint64_t Bytes;
};

TFloorRun ReadFloor(const char* Image, const std::vector<TRange>& Ranges, uint32_t BlockSize,
                    std::vector<uint8_t>& Buffer) {
  const auto Start = std::chrono::steady_clock::now();
  const int Fd = ::open(Image, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) std::exit(1);
  size_t Calls = 0;
  uint64_t Bytes = 0;
  unsigned Sum = 0;
  for (const TRange& R : Ranges) {
    for (uint64_t Done = 0; Done < R.Length;) {
      const size_t Want = static_cast<size_t>(std::min<uint64_t>(Buffer.size(), R.Length - Done));
      const ssize_t Got = ::pread(Fd, Buffer.data(), Want, static_cast<off_t>(R.Offset + Done));
      ++Calls;
      if (Got <= 0) break;
      for (ssize_t i = 0; i < Got; i += BlockSize)
        Sum += Buffer[static_cast<size_t>(i)];
      Done += static_cast<uint64_t>(Got);
      Bytes += static_cast<uint64_t>(Got);
    }
  }
  ::close(Fd);
  const double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  if (Sum == 0xFFFFFFFFu) std::fputc(' ', stderr);  // keeps the touches
  return {Seconds, Calls, Bytes};
}

double RunCommand(char** Argv) {
  const auto Start = std::chrono::steady_clock::now();
  const pid_t Child = ::fork();
  if (Child == 0) {
    const int Null = ::open("/dev/null", O_WRONLY);
    ::dup2(Null, 1);
    ::execvp(Argv[0], Argv);
    std::_Exit(127);
  }
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    std::fprintf(stderr, "command exited with status %d\n", Status);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const size_t N = Values.size();
  return N % 2 ? Values[N / 2] : (Values[N / 2 - 1] + Values[N / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: udf_floor_bench IMAGE [-n RUNS] [-b BATCH_KIB] [-- COMMAND...]\n");
    return 2;
  }
  const char* Image = argv[1];
  int Runs = 9;
  size_t BatchKib = 512;
  char** Command = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string Arg = argv[i];
    if (Arg == "--") {
      Command = argv + i + 1;
      break;
    }
    if (Arg == "-n" && i + 1 < argc)
      Runs = std::atoi(argv[++i]);
    else if (Arg == "-b" && i + 1 < argc)
      BatchKib = std::strtoul(argv[++i], nullptr, 10);
  }
  uint32_t BlockSize = 0;
  size_t Files = 0;
  const auto Ranges = FindRanges(Image, BlockSize, Files);
  uint64_t Total = 0;
  for (const TRange& R : Ranges)
    Total += R.Length;
  std::printf("%zu entries, %zu contiguous ranges, %.1f MiB to read\n", Files, Ranges.size(),
              static_cast<double>(Total) / (1 << 20));
  std::vector<uint8_t> Buffer(BatchKib * 1024);
  std::vector<double> Floor, Other;
  TFloorRun Last{};
  // One warm-up of each, then the runs in turn.
  ReadFloor(Image, Ranges, BlockSize, Buffer);
  if (Command) RunCommand(Command);
  for (int r = 0; r < Runs; ++r) {
    Last = ReadFloor(Image, Ranges, BlockSize, Buffer);
    Floor.push_back(Last.Seconds);
    if (Command) Other.push_back(RunCommand(Command));
  }
  std::printf("floor (pread, %zu KiB batches): median %.3f s of %d, %zu read calls, %.1f MiB\n",
              BatchKib, Median(Floor), Runs, Last.Calls,
              static_cast<double>(Last.Bytes) / (1 << 20));
  if (Command) {
    std::printf("command: median %.3f s of %d\n", Median(Other), Runs);
    std::printf("ratio: %.2f x the floor\n", Median(Other) / Median(Floor));
  }
  return 0;
}
