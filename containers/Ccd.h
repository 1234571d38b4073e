#pragma once
// CloneCD images: the .ccd text (an INI file: [Disc], [Session n],
// [Entry n] with each table-of-contents entry, [TRACK n] with its mode) and
// the .img with every sector raw, 2352 bytes each, from sector 0 on. The
// .sub file (subchannel) is not needed for the data.

#include <memory>
#include <string>
#include <string_view>

#include "containers/CueSheet.h"
#include "containers/Tracks.h"

namespace isotree {

constexpr size_t kMaxCcdBytes = 1 << 20;
constexpr size_t kMaxCcdEntries = 1024;

bool LooksLikeCcd(std::string_view Head);

// Text: the .ccd; Image: its .img.
std::unique_ptr<TStoredTracks> ParseCcd(std::string_view Text, std::unique_ptr<TByteSource> Image,
                                        bool Plain);
std::unique_ptr<TStoredTracks> OpenCcd(const std::string& Path);

}  // namespace isotree
