// libFuzzer target: every input is an image, read in place from libFuzzer's
// buffer and walked the way the console program does it.
//
// Besides the sanitizers' own checks it aborts when the outcome breaks what
// an untrusted image may never cause: an exception escaping OpenImage, a tree
// or a log that grows faster than the file, a log line that does not say where
// it comes from, or nesting past the walk's limit.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/ISOImage.h"
#include "stream/ByteSource.h"

namespace {

[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "image_fuzzer: invariant violated: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

// Every listed entry comes from a directory record of at least 33 bytes in a
// sector that the walk reads at most once, so an image of Size bytes lists at
// most ceil(Size / 2048) * 62 <= Size / 33 + 62 entries.
size_t MaxEntries(size_t Size) {
  return Size / 33 + 64;
}

// One line per skipped record or directory, at most two per directory
// sector, one per volume descriptor, and a fixed number around them.
size_t MaxLogLines(size_t Size) {
  return Size / 16 + 256;
}

constexpr size_t kMaxLogLineLength = 4096;

// Every line says which step it comes from.
bool HasKnownTag(const std::string& Line) {
  for (const char* Tag : {"CreateImage : ", "OpenImage : ", "ParseDirectory : "}) {
    if (Line.rfind(Tag, 0) == 0) return true;
  }
  return false;
}

struct WalkResult {
  size_t Entries = 0;
  size_t Depth = 0;
  uint64_t Checksum = 0;
};

// Iterative, as the console program's listing is: a deep hostile tree must
// not exhaust the stack here either.
WalkResult WalkTree(const isotree::TDirectoryEntry& Root) {
  WalkResult R;
  struct Pending {
    const isotree::TDirectoryEntry* Dir;
    size_t Depth;
  };
  std::vector<Pending> Stack{{&Root, 0}};
  while (!Stack.empty()) {
    const Pending P = Stack.back();
    Stack.pop_back();
    if (P.Depth > R.Depth) R.Depth = P.Depth;
    for (int32_t i = 0; i < P.Dir->FileCount(); ++i) {
      const isotree::TFileEntry* F = P.Dir->Files(i);
      if (F == nullptr || F->Directory() != P.Dir)
        Fail("file entry missing or owned by another directory");
      for (char c : F->Name)
        R.Checksum = R.Checksum * 31 + static_cast<unsigned char>(c);
      R.Checksum += F->DirectoryRecord.DataLength();
      ++R.Entries;
    }
    for (int32_t i = 0; i < P.Dir->DirectoryCount(); ++i) {
      const isotree::TDirectoryEntry* D = P.Dir->Directories(i);
      if (D == nullptr || D->Parent() != P.Dir)
        Fail("directory entry missing or owned by another directory");
      for (char c : D->Name)
        R.Checksum = R.Checksum * 31 + static_cast<unsigned char>(c);
      R.Checksum += D->DirectoryRecord.ExtentLocation();
      ++R.Entries;
      Stack.push_back({D, P.Depth + 1});
    }
  }
  return R;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  size_t LogLines = 0;
  size_t LogBytes = 0;
  isotree::TISOImage Image;
  Image.OnLog = [&](const std::string& Line) {
    ++LogLines;
    LogBytes += Line.size();
    if (Line.size() > kMaxLogLineLength)
      Fail("log line of " + std::to_string(Line.size()) + " bytes");
    if (!HasKnownTag(Line)) Fail("log line without a known tag: " + Line);
  };
  try {
    // Borrowed, not copied: libFuzzer keeps the bytes alive for the call, and
    // a copy would also hide reads past the input from AddressSanitizer.
    Image.OpenImage(std::make_unique<isotree::TMemorySource>(std::span(Data, Size)));
  } catch (const std::exception& E) {
    Fail(std::string("exception escaped OpenImage: ") + E.what());
  } catch (...) {
    Fail("unknown exception escaped OpenImage");
  }

  // Comes from a 32-byte field: even converted to UTF-8 it stays far below this.
  if (Image.VolumeName.size() > 128)
    Fail("volume name of " + std::to_string(Image.VolumeName.size()) + " bytes");
  const WalkResult Walk = WalkTree(*Image.Tree->RootDirectory());
  if (Walk.Entries > MaxEntries(Size))
    Fail(std::to_string(Walk.Entries) + " entries from " + std::to_string(Size) + " bytes");
  if (Walk.Depth > static_cast<size_t>(isotree::kMaxDirectoryDepth) + 1)
    Fail("tree " + std::to_string(Walk.Depth) + " levels deep");
  if (LogLines > MaxLogLines(Size))
    Fail(std::to_string(LogLines) + " log lines from " + std::to_string(Size) + " bytes");

  // Keeps the walk from being optimised away.
  [[maybe_unused]] static volatile uint64_t Sink;
  Sink = Walk.Checksum + LogBytes;
  return 0;
}
