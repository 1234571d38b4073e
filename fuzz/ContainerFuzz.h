#pragma once
// What every container fuzz target does with the source it opened: list the
// tracks and read some of the chosen one's user data, within bounds.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "containers/Tracks.h"

namespace isotree {

inline void ExerciseSectors(TSectorSource& Source) {
  std::vector<uint8_t> Buffer(kUserDataSize);
  for (const TTrack& T : Source.Tracks()) {
    const uint32_t Reads = std::min<uint32_t>(T.Count, 8);
    for (uint32_t i = 0; i < Reads; ++i) {
      const uint32_t Sector = T.Start + i * (T.Count / Reads);
      Source.ReadUserData(T, Sector, Buffer);
      Source.SectorFileOffset(T, Sector);
    }
  }
  try {
    const TTrack& Chosen = ChooseTrack(Source, 0);
    auto Volume = UserData(Source, Chosen);
    std::vector<uint8_t> Read(3 * kUserDataSize);
    const int64_t Size = Volume->Size();
    for (int64_t At : {int64_t{0}, int64_t{16} * kUserDataSize, Size / 2, Size - 100}) {
      if (At >= 0) Volume->ReadAt(At, Read);
      Volume->FileOffset(static_cast<uint64_t>(std::max<int64_t>(At, 0)));
    }
  } catch (const EFormatError&) {
  }
}

}  // namespace isotree
