#pragma once
// --cat, and the reading that extraction shares with it: a file's bytes
// through the file system's own data source (so every sector layout and
// encoding works), in chunks of a fixed size, never the whole file at once.

#include <cstdint>
#include <functional>
#include <span>

#include "entry/Entry.h"
#include "views/Output.h"

namespace isotree {

inline constexpr size_t kDataChunk = size_t{1} << 20;

// Hands Take each chunk of Entry's bytes with its offset in the file, and
// returns how many bytes there were: fewer than Entry.Size when the image
// ends early (the file system reports that to Problems).
uint64_t ReadEntryData(TFileSystem& FileSystem, const TEntry& Entry, TEntrySink& Problems,
                       const std::function<void(uint64_t, std::span<const uint8_t>)>& Take);

uint64_t CatEntry(TFileSystem& FileSystem, const TEntry& Entry, TOutput& Out, TEntrySink& Problems);

}  // namespace isotree
