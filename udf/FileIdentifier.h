#pragma once
// File identifier descriptors: the entries of a directory's data, each
// naming a file and pointing at its ICB. They may straddle block bounds.

#include <cstdint>
#include <span>
#include <string>

#include "udf/Descriptors.h"

namespace isotree::udf {

enum TFidCharacteristic : uint8_t {
  fcHidden = 1,
  fcDirectory = 2,
  fcDeleted = 4,
  fcParent = 8,
  fcMetadata = 16,
};

constexpr size_t kFidFixedBytes = 38;

struct TFid {
  uint8_t Characteristics = 0;
  TLongAd Icb;
  std::span<const uint8_t> Name;
  size_t Length = 0;   // the whole descriptor with its padding
  bool TagOk = false;  // checksum and CRC
  uint32_t TagLocation = 0;
};

// The descriptor at Offset of a directory's data; false, with Why, when it
// is none or does not fit in what is left.
bool ParseFid(std::span<const uint8_t> Directory, size_t Offset, TFid& Fid, std::string& Why);

}  // namespace isotree::udf
