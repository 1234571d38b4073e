#pragma once
// Text building blocks the views share: JSON strings, dates, numbers, hex,
// and names made safe to show on a terminal. Each appends to a string.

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

// Short pieces of a line gathered on the stack and appended to Out in one
// go (when the room is used up, and at the end): an append to the string per
// piece cost more than the pieces themselves.
class TPieceWriter {
 public:
  explicit TPieceWriter(std::string& Into) : Out(Into) {}
  TPieceWriter(const TPieceWriter&) = delete;
  TPieceWriter& operator=(const TPieceWriter&) = delete;
  ~TPieceWriter() { Flush(); }

  void Char(char c) {
    Room(1);
    Text[Used++] = c;
  }
  void Fill(size_t Count, char c) {
    if (Count > kRoom) {
      Flush();
      Out.append(Count, c);
      return;
    }
    Room(Count);
    std::memset(Text + Used, c, Count);
    Used += Count;
  }
  void Piece(std::string_view Bytes) {
    if (Bytes.size() > kRoom) {
      Flush();
      Out.append(Bytes);
      return;
    }
    Room(Bytes.size());
    std::memcpy(Text + Used, Bytes.data(), Bytes.size());
    Used += Bytes.size();
  }
  void Unsigned(uint64_t Value) {
    Room(kMaxDigits);
    Used = static_cast<size_t>(std::to_chars(Text + Used, Text + kRoom, Value).ptr - Text);
  }
  void Signed(int64_t Value) {
    Room(kMaxDigits + 1);
    Used = static_cast<size_t>(std::to_chars(Text + Used, Text + kRoom, Value).ptr - Text);
  }
  // Value right-aligned in Width columns (wider when it needs more).
  void UnsignedPadded(uint64_t Value, size_t Width) {
    char Digits[kMaxDigits];
    const auto End = std::to_chars(Digits, Digits + kMaxDigits, Value).ptr;
    const auto Length = static_cast<size_t>(End - Digits);
    if (Length < Width) Fill(Width - Length, ' ');
    Piece({Digits, Length});
  }
  // Everything so far into Out, for a caller that appends to it directly.
  std::string& Flush() {
    Out.append(Text, Used);
    Used = 0;
    return Out;
  }

 private:
  static constexpr size_t kRoom = 256;
  static constexpr size_t kMaxDigits = 20;
  void Room(size_t Bytes) {
    if (Used + Bytes > kRoom) Flush();
  }
  std::string& Out;
  char Text[kRoom];
  size_t Used = 0;
};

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

}  // namespace isotree
