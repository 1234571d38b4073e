#pragma once
// The two date forms of ISO 9660: the 7-byte binary one of directory records
// and the 17-byte decimal one of volume descriptors.

#include <cstdint>
#include <optional>
#include <span>

#include "entry/Entry.h"

namespace isotree {

constexpr size_t kRecordDateSize = 7;
constexpr size_t kVolumeDateSize = 17;

// Nothing when all seven bytes are zero (no date recorded) or fewer are given.
std::optional<TTimestamp> DecodeRecordDate(std::span<const uint8_t> Bytes);
// Nothing when the digits are all '0' or zero bytes, or are not digits.
std::optional<TTimestamp> DecodeVolumeDate(std::span<const uint8_t> Bytes);

}  // namespace isotree
