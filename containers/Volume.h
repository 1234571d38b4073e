#pragma once
// The boundary between containers (how sectors are stored in a file) and
// file systems (what the sectors hold): the user data of one track, as bytes.
//
// Byte N of a volume is byte N % 2048 of the track's user data in sector
// N / 2048 counted from the start of the disc, since file systems record
// absolute sector numbers; a track that does not start at sector 0 (a second
// session, a data track after audio) reads as zeros before its start.

#include <cstdint>
#include <string_view>

#include "stream/ByteSource.h"

namespace isotree {

constexpr uint32_t kUserDataSize = 2048;

class TVolumeBytes : public TByteSource {
 public:
  // The track's first sector; file systems look for their descriptors from
  // there (sector 16 of the session for ISO 9660).
  virtual uint32_t StartSector() const { return 0; }
  // Where byte VolumeOffset lies in the image file as stored, or -1 when it
  // is not stored plainly (compressed) or not at all.
  virtual int64_t FileOffset(uint64_t VolumeOffset) const = 0;
  // A short name of the stored layout for people: "2048", "raw 2352 @307200".
  virtual std::string_view Layout() const = 0;
};

}  // namespace isotree
