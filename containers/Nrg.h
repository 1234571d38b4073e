#pragma once
// Nero images (.nrg): the sectors first, then a chain of chunks that
// describe the tracks (DAOI/DAOX for disc-at-once, ETNF/ETN2 for
// track-at-once, SINF for sessions, CUES/CUEX, END!), found through a
// footer: "NERO" with a 32-bit offset, or "NER5" with a 64-bit one.

#include <memory>

#include "containers/Tracks.h"

namespace isotree {

constexpr size_t kMaxNrgChunks = 1024;
constexpr uint32_t kMaxNrgChunkBytes = 1 << 20;

// Whether the file ends in a Nero footer.
bool IsNrg(TByteSource& File);

// Throws EFormatError when no track can be read; what is skipped (chunks
// past the end, tracks over the chunk table, unknown modes) is in Notes.
std::unique_ptr<TStoredTracks> OpenNrg(std::unique_ptr<TByteSource> File, bool Plain);

}  // namespace isotree
