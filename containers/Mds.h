#pragma once
// Alcohol 120% images: the .mds descriptor (sessions, then track blocks
// with their sector size, start and byte offset) and the .mdf with the
// sectors, 2448 bytes each where 96 bytes of subchannel follow each sector.

#include <memory>
#include <string>

#include "containers/CueSheet.h"
#include "containers/Tracks.h"

namespace isotree {

constexpr uint32_t kMaxMdsBytes = 1 << 20;

bool IsMds(std::span<const uint8_t> Head);

// Descriptor: the .mds bytes. Open: the .mdf by the name the descriptor
// gives ("*.mdf" for the descriptor's own name with .mdf), already reduced
// to a name in the descriptor's folder.
std::unique_ptr<TStoredTracks> ParseMds(std::span<const uint8_t> Descriptor,
                                        const std::string& OwnName, const TCueOpener& Open);
std::unique_ptr<TStoredTracks> OpenMds(const std::string& Path);

}  // namespace isotree
