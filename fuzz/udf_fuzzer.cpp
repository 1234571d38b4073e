// libFuzzer target: every input is a UDF volume (block N at N times the block
// size), opened, walked, and every file's bytes read, in place from
// libFuzzer's buffer.
//
// Besides the sanitizers' own checks it aborts where an untrusted volume
// may never lead: an exception out of the reader, more entries than the
// volume has room for, a diagnostic without a code, a file's bytes longer
// than it claims.
//
// The mutator (udf_mutator.cpp) rewrites one field of a descriptor it finds
// and seals the tag again, so that mutations reach past the tag checks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "stream/ByteSource.h"
#include "udf/UdfFileSystem.h"

namespace {

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "udf_fuzzer: invariant violated: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

// Bytes of a file read at most, so that a claimed size costs no time.
constexpr size_t kReadLimit = 1 << 20;

class TSink final : public isotree::TEntrySink {
 public:
  TSink(isotree::TFileSystem* FileSystem, size_t Size) : FileSystem(FileSystem), Size(Size) {}

  isotree::TStep Entry(const isotree::TEntry& Entry) override {
    // Every entry but the root comes from an identifier of 38 bytes or more.
    if (++Entries > Size / 38 + 2) Fail("more entries than the volume has room for");
    if (Entry.Path.empty() || Entry.Path[0] != '/') Fail("a path that does not start at the root");
    if (FileSystem && Entry.Kind == isotree::TKind::File) {
      auto Data = FileSystem->OpenData(Entry, *this);
      const int64_t Length = Data->Size();
      if (Length < 0 || static_cast<uint64_t>(Length) > Entry.Size)
        Fail("file bytes longer than the file claims");
      Buffer.resize(std::min<size_t>(static_cast<size_t>(Length), kReadLimit));
      if (Data->ReadAt(0, Buffer) != Buffer.size()) Fail("a short read inside the file's bytes");
    }
    return isotree::TStep::Continue;
  }
  void Problem(const isotree::TDiagnostic& Problem) override {
    if (Problem.Code.empty() || Problem.Code.substr(0, 4) != "udf.")
      Fail("a diagnostic without a code of its own");
  }

  isotree::TFileSystem* FileSystem;

 private:
  size_t Size;
  size_t Entries = 0;
  std::vector<uint8_t> Buffer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  isotree::TMemorySource Source(std::span<const uint8_t>(Data, Size));
  try {
    TSink Probe(nullptr, Size);
    auto FileSystem = isotree::OpenUdf(Source, Probe);
    if (!FileSystem) return 0;
    (void)FileSystem->Volume();
    TSink Sink(FileSystem.get(), Size);
    FileSystem->Walk(Sink);
  } catch (const std::exception& Error) {
    Fail(std::string("exception escaped: ") + Error.what());
  }
  return 0;
}
