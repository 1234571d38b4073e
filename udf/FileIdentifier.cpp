/*
 * Decodes one file identifier descriptor out of a directory's bytes, checking first the fixed part
 * and then the full used length against what is left, and gives in Fid.Length the step from this
 * descriptor to the next.
 */
#include "udf/FileIdentifier.h"

#include <algorithm>

#include "support/ByteView.h"
#include "udf/Tags.h"

namespace isotree::udf {

bool ParseFid(std::span<const uint8_t> Directory, size_t Offset, TFid& Fid, std::string& Why) {
  if (!RangeFits(Offset, kFidFixedBytes, Directory.size())) {
    Why = "a file identifier descriptor is cut off by the end of the directory";
    return false;
  }
  auto Fixed = Directory.subspan(Offset, kFidFixedBytes);
  if (GetLE16(Fixed, 0) != tidFileIdentifier) {
    Why = "descriptor " + std::to_string(GetLE16(Fixed, 0)) +
          " where a file identifier descriptor should be";
    return false;
  }
  const uint8_t NameLength = Fixed[19];
  const uint16_t UseLength = GetLE16(Fixed, 36);
  const uint64_t Used = kFidFixedBytes + uint64_t{NameLength} + UseLength;
  // Descriptors are padded to four bytes: a 5 byte name and no implementation use give 43 bytes
  // used, 44 padded.
  const uint64_t Padded = (Used + 3) & ~uint64_t{3};
  if (!RangeFits(Offset, Used, Directory.size())) {
    Why = "file identifier descriptor of " + std::to_string(Used) +
          " bytes runs past the end of the directory";
    return false;
  }
  auto Whole = Directory.subspan(Offset, static_cast<size_t>(Used));
  // The last descriptor's padding may be left out.
  Fid.Length = static_cast<size_t>(std::min<uint64_t>(Padded, Directory.size() - Offset));
  TTag Tag;
  ParseTag(Directory.subspan(Offset, Fid.Length), Tag);
  Fid.TagOk = Tag.ChecksumOk && Tag.CrcOk;
  Fid.TagLocation = Tag.Location;
  Fid.Characteristics = Fixed[18];
  Fid.Icb = ParseLongAd(Fixed, 20);
  // A view into Directory, not a copy, so Fid is good for as long as that buffer is.
  Fid.Name = Whole.subspan(kFidFixedBytes + UseLength, NameLength);
  return true;
}

}  // namespace isotree::udf
