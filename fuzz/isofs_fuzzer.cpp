// libFuzzer target: every input is an image in memory, opened through the
// sector layouts and walked in every namespace its descriptors offer, with
// every file's bytes read back.
//
// Besides the sanitizers' own checks it aborts when an untrusted image makes
// the walk break what it promises: an exception escaping, more entries or
// problems than records can fit in the input, a path that is not one, nesting
// past the limit, or a file that gives more bytes than the input holds or
// other than it says it has.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "containers/RawLayout.h"
#include "isofs/IsoFileSystem.h"
#include "stream/ByteSource.h"

namespace {

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "isofs_fuzzer: invariant violated: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

// Every entry comes from a record of at least 33 bytes in a directory sector
// that one walk reads once; the root comes from its descriptor.
size_t MaxEntries(size_t Size) {
  return Size / 33 + 64;
}

// A few problems per record or directory sector, and a fixed number around them.
size_t MaxProblems(size_t Size) {
  return Size / 8 + 256;
}

// Bytes read back per input before files are only sampled at both ends, so
// that many files claiming the whole image do not make one input take minutes.
constexpr uint64_t kReadBudget = uint64_t{32} << 20;
constexpr size_t kChunk = size_t{64} * 1024;

class Checker final : public isotree::TEntrySink {
 public:
  Checker(isotree::TFileSystem& Walked, size_t InputSize, uint64_t VolumeSize)
      : Fs(Walked), Input(InputSize), Volume(VolumeSize) {}

  isotree::TStep Entry(const isotree::TEntry& E) override {
    if (++Entries > MaxEntries(Input)) Fail("more entries than the input can hold");
    if (E.Path.empty() || E.Path.front() != '/') Fail("path does not start at the root");
    if (E.Depth > isotree::kMaxIsoDepth + 1) Fail("entry nested past the limit");
    if (E.Depth == 0 ? E.Path != "/" : !E.Path.ends_with(E.Name) || E.Name.empty()) {
      Fail("name is not the last part of the path");
    }
    if (E.Kind == isotree::TKind::File) ReadBack(E);
    return isotree::TStep::Continue;
  }

  void Problem(const isotree::TDiagnostic& P) override {
    if (++Problems > MaxProblems(Input)) Fail("more problems than the input can hold");
    if (P.Code.empty()) Fail("problem without a code");
  }

 private:
  void ReadBack(const isotree::TEntry& E) {
    auto Data = Fs.OpenData(E, *this);
    const int64_t Size = Data->Size();
    if (Size < 0 || static_cast<uint64_t>(Size) > E.Size || static_cast<uint64_t>(Size) > Volume) {
      Fail("file data larger than the entry or the volume");
    }
    const auto Length = static_cast<uint64_t>(Size);
    Buffer.resize(kChunk);
    auto ReadRange = [&](uint64_t From, uint64_t To) {
      for (uint64_t At = From; At < To;) {
        const auto Want = static_cast<size_t>(std::min<uint64_t>(kChunk, To - At));
        const size_t Got = Data->ReadAt(static_cast<int64_t>(At), std::span(Buffer).first(Want));
        if (Got != Want) Fail("file gives fewer bytes than its size");
        At += Got;
        Read += Got;
      }
    };
    if (Read + Length <= kReadBudget) {
      ReadRange(0, Length);
    } else {
      ReadRange(0, std::min<uint64_t>(Length, kChunk));
      ReadRange(Length - std::min<uint64_t>(Length, kChunk), Length);
    }
    std::vector<uint8_t> Past(16);
    if (Data->ReadAt(Size, Past) != 0) Fail("file gives bytes past its size");
  }

  isotree::TFileSystem& Fs;
  size_t Input;
  uint64_t Volume;
  size_t Entries = 0;
  size_t Problems = 0;
  uint64_t Read = 0;
  std::vector<uint8_t> Buffer;
};

class Quiet final : public isotree::TEntrySink {
 public:
  isotree::TStep Entry(const isotree::TEntry&) override { return isotree::TStep::Continue; }
  void Problem(const isotree::TDiagnostic&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  try {
    auto Volume = isotree::TRawVolume::Open(
        std::make_unique<isotree::TMemorySource>(std::span<const uint8_t>(Data, Size)));
    const auto VolumeSize = static_cast<uint64_t>(Volume->Size());
    if (VolumeSize > Size) Fail("volume larger than the input");
    Quiet Scan;
    const auto Set = isotree::ScanIsoDescriptors(*Volume, Scan);
    for (const auto Names : {isotree::TNamespace::Primary, isotree::TNamespace::Joliet}) {
      auto Fs = isotree::MakeIsoFileSystem(*Volume, Set, Names);
      if (!Fs) continue;
      Checker Check(*Fs, Size, VolumeSize);
      Fs->Walk(Check);
    }
  } catch (const std::exception& E) {
    Fail(std::string("exception escaped: ") + E.what());
  }
  return 0;
}
