/*
 * Reads a file's data through the file system's own source and hands it on piece by piece; the cat
 * function is the same loop with a callback that writes each piece to the output.
 */
#include "views/Cat.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace isotree {

uint64_t ReadEntryData(TFileSystem& FileSystem, const TEntry& Entry, TEntrySink& Problems,
                       const std::function<void(uint64_t, std::span<const uint8_t>)>& Take) {
  std::unique_ptr<TByteSource> Source = FileSystem.OpenData(Entry, Problems);
  if (!Source) return 0;
  // A file of 2.5 MiB gets a 1 MiB buffer and, if reads come back full, three rounds; an empty
  // file gets an empty buffer and skips the loop.
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::min<uint64_t>(Entry.Size, kDataChunk)));
  uint64_t Done = 0;
  while (Done < Entry.Size) {
    const auto Want = static_cast<size_t>(std::min<uint64_t>(Entry.Size - Done, Buffer.size()));
    const size_t Got =
        Source->ReadAt(static_cast<int64_t>(Done), std::span<uint8_t>(Buffer).first(Want));
    // Without this a source that ends early would loop forever.
    if (Got == 0) break;
    Take(Done, std::span<const uint8_t>(Buffer).first(std::min(Got, Want)));
    Done += std::min(Got, Want);
  }
  return Done;
}

uint64_t CatEntry(TFileSystem& FileSystem, const TEntry& Entry, TOutput& Out,
                  TEntrySink& Problems) {
  return ReadEntryData(
      FileSystem, Entry, Problems, [&Out](uint64_t, std::span<const uint8_t> Bytes) {
        Out.Write(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
      });
}

}  // namespace isotree
