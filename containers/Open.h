#pragma once
// Works out which container a file is, from its bytes (and, for a cue
// sheet, its name), and hands back the chosen track's user data.

#include <memory>
#include <string>
#include <vector>

#include "containers/Tracks.h"

namespace isotree {

struct TContainerVolume {
  // Owns the container and its files; connecting its notes connects theirs.
  std::unique_ptr<TVolumeBytes> Volume;
  std::string Format;  // "cue", "nrg", "chd"; "" for none
  std::vector<TTrack> Tracks;
  TTrack Chosen;            // the track Volume reads
  std::string Compression;  // the codec the file was decoded with; "" for none
};

// Source decoded when compressed (gzip, xz, zstd, bzip2), then opened as a
// CHD or Nero image when it is one; otherwise Format is empty and Source
// comes back (decoded) for the plain sector layouts. Track as in
// ChooseTrack. Throws EFormatError when a container cannot be read.
TContainerVolume OpenContainer(std::unique_ptr<TByteSource>& Source, uint32_t Track);

// A cue sheet, Alcohol descriptor or CloneCD file, by its name's ending
// (.cue, .mds, .ccd); Format empty when Path names none.
TContainerVolume OpenContainerFile(const std::string& Path, uint32_t Track);

}  // namespace isotree
