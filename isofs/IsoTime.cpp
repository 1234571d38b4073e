/*
 * Turns the two recorded date forms into TTimestamp. Both functions check length first and then
 * copy the fields without range checks, so a caller may get a month or hour no calendar has. Bytes
 * beyond the fixed size are ignored.
 */
#include "isofs/IsoTime.h"

#include <algorithm>

namespace isotree {

namespace {
// The offset from UTC is kept in 15-minute steps.
constexpr int kOffsetStepMinutes = 15;
constexpr int kRecordYearBase = 1900;
}  // namespace

std::optional<TTimestamp> DecodeRecordDate(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < kRecordDateSize) return std::nullopt;
  const auto Date = Bytes.first(kRecordDateSize);
  if (std::all_of(Date.begin(), Date.end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
  TTimestamp T;
  T.Year = kRecordYearBase + Date[0];
  T.Month = Date[1];
  T.Day = Date[2];
  T.Hour = Date[3];
  T.Minute = Date[4];
  T.Second = Date[5];
  // The byte is taken as signed before scaling: 0xEC is -20 steps, thus -300 minutes, where an
  // unsigned reading would give 236 steps.
  T.OffsetMinutes = static_cast<int16_t>(static_cast<int8_t>(Date[6]) * kOffsetStepMinutes);
  return T;
}

std::optional<TTimestamp> DecodeVolumeDate(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < kVolumeDateSize) return std::nullopt;
  const auto Digits = Bytes.first(kVolumeDateSize - 1);
  // A field of zero bytes ends here too, since byte 0 is not the character '0'. Number relies on
  // this check and subtracts '0' blindly.
  if (!std::all_of(Digits.begin(), Digits.end(), [](uint8_t b) { return b >= '0' && b <= '9'; })) {
    return std::nullopt;
  }
  if (std::all_of(Digits.begin(), Digits.end(), [](uint8_t b) { return b == '0'; }))
    return std::nullopt;
  auto Number = [&](size_t At, size_t Count) {
    uint32_t Value = 0;
    for (size_t i = 0; i < Count; ++i)
      Value = Value * 10 + (Digits[At + i] - '0');
    return Value;
  };
  TTimestamp T;
  T.Year = static_cast<int32_t>(Number(0, 4));
  T.Month = static_cast<uint8_t>(Number(4, 2));
  T.Day = static_cast<uint8_t>(Number(6, 2));
  T.Hour = static_cast<uint8_t>(Number(8, 2));
  T.Minute = static_cast<uint8_t>(Number(10, 2));
  T.Second = static_cast<uint8_t>(Number(12, 2));
  // Hundredths to nanoseconds: "37" becomes 370,000,000.
  T.Nanosecond = Number(14, 2) * 10'000'000u;
  T.OffsetMinutes =
      static_cast<int16_t>(static_cast<int8_t>(Bytes[kVolumeDateSize - 1]) * kOffsetStepMinutes);
  return T;
}

}  // namespace isotree
