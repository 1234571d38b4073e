#pragma once
// Text building blocks the views share: JSON strings, dates, numbers, hex,
// and names made safe to show on a terminal. Each appends to a string.

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "entry/Entry.h"

namespace isotree {

// Whether Text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view Text);

// Text as a JSON string with its quotes. Bytes that are not well-formed
// UTF-8 become U+FFFD, so the output is valid JSON whatever Text holds;
// returns false when there were such bytes.
bool AppendJsonString(std::string& Out, std::string_view Text);

void AppendUnsigned(std::string& Out, uint64_t Value);
void AppendSigned(std::string& Out, int64_t Value);
// Value right-aligned in Width columns (wider when it needs more).
void AppendUnsignedPadded(std::string& Out, uint64_t Value, size_t Width);

// Lower-case hex, two digits a byte.
void AppendHex(std::string& Out, std::span<const uint8_t> Bytes);

// "2024-01-02T03:04:05+01:00"; fractions of a second when there are any.
void AppendIso8601(std::string& Out, const TTimestamp& Time);
// "2024-01-02 03:04:05 +0100", always 25 columns.
void AppendListingTime(std::string& Out, const TTimestamp& Time);
inline constexpr size_t kListingTimeWidth = 25;

// Writers into room a caller has reserved (TLineBuffer::Reserve); each
// returns the end of what it wrote.

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of Value, written from the right end backwards, two at a time.
inline void PutDigitsBackwards(char* End, uint64_t Value) {
  while (Value >= 100) {
    const auto Pair = static_cast<size_t>(Value % 100) * 2;
    Value /= 100;
    *--End = kDigitPairs[Pair + 1];
    *--End = kDigitPairs[Pair];
  }
  if (Value >= 10) {
    const auto Pair = static_cast<size_t>(Value) * 2;
    *--End = kDigitPairs[Pair + 1];
    *--End = kDigitPairs[Pair];
  } else {
    *--End = static_cast<char>('0' + Value);
  }
}

inline char* PutUnsigned(char* At, uint64_t Value) {
  static constexpr auto kPowers = [] {
    std::array<uint64_t, 20> Powers{};
    uint64_t Power = 1;
    for (auto& P : Powers) {
      P = Power;
      Power *= 10;
    }
    // Values below eight guess no digits at all; zero among them.
    Powers[0] = 0;
    return Powers;
  }();
  // The digit count from the bit count (1233 / 4096 is just over log10 2),
  // one too many when Value lies below the power of ten it suggests.
  const auto Guess = static_cast<size_t>((std::bit_width(Value | 1) * 1233) >> 12);
  const size_t Digits = Guess + 1 - (Value < kPowers[Guess] ? 1 : 0);
  PutDigitsBackwards(At + Digits, Value);
  return At + Digits;
}

// Value right-aligned in Width columns (wider when it needs more); room for
// Width or 20 bytes, whichever is more.
char* PutUnsignedPaddedWide(char* At, uint64_t Value, size_t Width);
template <size_t Width>
char* PutUnsignedPadded(char* At, uint64_t Value) {
  static_assert(Width > 0 && Width < 20);
  constexpr uint64_t kFits = [] {
    uint64_t Power = 1;
    for (size_t k = 0; k < Width; ++k)
      Power *= 10;
    return Power;
  }();
  if (Value >= kFits) return PutUnsignedPaddedWide(At, Value, Width);
  std::memset(At, ' ', Width);
  PutDigitsBackwards(At + Width, Value);
  return At + Width;
}

// Text as it is, when it needs no escape to be shown on a terminal (see
// AppendShownText); nullptr when it does, and then the room holds no
// meaning. Room for Text.size() bytes.
char* PutPlainShown(char* At, std::string_view Text);
// The same for the inside of a JSON string: printable ASCII but '"' and
// '\'; anything else goes through AppendJsonString.
char* PutPlainJson(char* At, std::string_view Text);

// The text of the last date formatted, kept for the next one: a volume's
// entries share few dates, and formatting each again cost as much as
// decoding its name.
class TKeptDate {
 public:
  using TFormat = void (*)(std::string& Out, const TTimestamp& Time);
  explicit TKeptDate(TFormat HowToFormat) : Format(HowToFormat) {}
  std::string_view Text(const TTimestamp& Time) {
    if (!Held || !(Time == Last)) {
      Held = true;
      Last = Time;
      Kept.clear();
      Format(Kept, Time);
    }
    return Kept;
  }

 private:
  TFormat Format;
  bool Held = false;
  TTimestamp Last;
  std::string Kept;
};

// Text for a terminal or a line-based reader: control bytes and the
// backslash as escapes (\n, \t, \\, \x1b), so that no name can end a line
// or steer the terminal.
void AppendShownText(std::string& Out, std::string_view Text);

// The moment Time stands for, in seconds since 1970 UTC; nothing for a date
// that is no date (month 13, year 0...).
struct TUnixTime {
  int64_t Seconds = 0;
  uint32_t Nanoseconds = 0;
};
std::optional<TUnixTime> ToUnixTime(const TTimestamp& Time);

std::string_view KindName(TKind Kind);
// "info", "warning" or "error", as the JSON reports name a problem's level.
std::string_view LevelName(TSeverity Level);

// " at sector 20, byte 34", " at byte 5120 of the file", " at line 7": where
// a problem lies, as its place counts; nothing for a problem of no place.
void AppendProblemPlace(std::string& Out, const TDiagnostic& Problem);

}  // namespace isotree
