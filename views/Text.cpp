#include "views/Text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace isotree {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";
constexpr uint8_t kFirstContinuation = 0x80;
constexpr uint8_t kLastContinuation = 0xBF;

uint8_t ByteAt(std::string_view Text, size_t i) {
  return static_cast<uint8_t>(Text[i]);
}

// Length of the well-formed UTF-8 sequence at Text[i] (1 to 4), or 0.
size_t SequenceLength(std::string_view Text, size_t i) {
  const uint8_t Lead = ByteAt(Text, i);
  if (Lead < 0x80) return 1;
  size_t Length = 0;
  uint8_t Low = kFirstContinuation;
  uint8_t High = kLastContinuation;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    if (Lead == 0xE0) Low = 0xA0;   // overlong
    if (Lead == 0xED) High = 0x9F;  // surrogates
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    if (Lead == 0xF0) Low = 0x90;   // overlong
    if (Lead == 0xF4) High = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (Text.size() - i < Length) return 0;
  const uint8_t Second = ByteAt(Text, i + 1);
  if (Second < Low || Second > High) return 0;
  for (size_t k = 2; k < Length; ++k) {
    const uint8_t Next = ByteAt(Text, i + k);
    if (Next < kFirstContinuation || Next > kLastContinuation) return 0;
  }
  return Length;
}

// Bytes that a JSON string can hold as they are: printable ASCII but the
// quote and the backslash. Everything else takes a closer look.
constexpr std::array<bool, 256> PlainJsonBytes() {
  std::array<bool, 256> Plain{};
  for (int c = 0x20; c < 0x80; ++c)
    Plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return Plain;
}
constexpr std::array<bool, 256> kPlainJson = PlainJsonBytes();

// Bytes a shown name keeps as they are without a look at their neighbours:
// printable ASCII but '\'. A byte from 0x80 up may be part of a C1 control
// (U+0080-U+009F, or a raw 0x80-0x9F that is no part of a character), which
// terminals that take 8-bit controls run as an escape sequence.
constexpr std::array<bool, 256> PlainShownBytes() {
  std::array<bool, 256> Plain{};
  for (int c = 0x20; c < 0x7F; ++c)
    Plain[static_cast<size_t>(c)] = c != '\\';
  return Plain;
}
constexpr std::array<bool, 256> kPlainShown = PlainShownBytes();

constexpr size_t kScanBlock = 16;

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at i that a JSON string cannot hold
// as it is.
int JsonStops(std::string_view Text, size_t i) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text.data() + i));
  // Signed: bytes from 0x80 up are below 0x20 too, and need a look.
  const __m128i Stop = _mm_or_si128(
      _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
  return _mm_movemask_epi8(Stop);
}
bool JsonBlockPlain(std::string_view Text, size_t i) {
  return JsonStops(Text, i) == 0;
}

// The same for a name shown on a terminal.
int ShownStops(std::string_view Text, size_t i) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text.data() + i));
  const __m128i Control = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
  const __m128i Stop = _mm_or_si128(Control, _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)),
                                                          _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))));
  // The sign bit of every byte from 0x80 up stops the run as well.
  return _mm_movemask_epi8(_mm_or_si128(Stop, b));
}
bool ShownBlockPlain(std::string_view Text, size_t i) {
  return ShownStops(Text, i) == 0;
}
#endif

// Where the run of plain bytes from i ends. Paths are nearly all plain, and
// looking at them sixteen bytes at a time takes most of the cost of a
// listing line's text away.
size_t JsonPlainEnd(std::string_view Text, size_t i) {
#if defined(__SSE2__)
  for (; i + kScanBlock <= Text.size(); i += kScanBlock) {
    const int Mask = JsonStops(Text, i);
    if (Mask != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(Mask)));
  }
  // The tail as the last sixteen bytes, which overlap bytes already passed.
  if (i != Text.size() && Text.size() >= kScanBlock &&
      JsonBlockPlain(Text, Text.size() - kScanBlock))
    return Text.size();
#endif
  while (i < Text.size() && kPlainJson[ByteAt(Text, i)])
    ++i;
  return i;
}

size_t ShownPlainEnd(std::string_view Text, size_t i) {
#if defined(__SSE2__)
  for (; i + kScanBlock <= Text.size(); i += kScanBlock) {
    const int Mask = ShownStops(Text, i);
    if (Mask != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(Mask)));
  }
  if (i != Text.size() && Text.size() >= kScanBlock &&
      ShownBlockPlain(Text, Text.size() - kScanBlock))
    return Text.size();
#endif
  while (i < Text.size() && kPlainShown[ByteAt(Text, i)])
    ++i;
  return i;
}

// Copies Text to At while every sixteen bytes pass Stops; false at the first
// block that does not. The last few bytes are taken as the end of a block
// that overlaps bytes already copied, which are written again as they were.
template <int (*Stops)(std::string_view, size_t), const std::array<bool, 256>& Plain>
bool CopyPlain(char* At, std::string_view Text) {
  size_t i = 0;
#if defined(__SSE2__)
  if (Text.size() >= kScanBlock) {
    for (; i + kScanBlock <= Text.size(); i += kScanBlock) {
      if (Stops(Text, i) != 0) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(At + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text.data() + i)));
    }
    if (i == Text.size()) return true;
    const size_t Last = Text.size() - kScanBlock;
    if (Stops(Text, Last) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(At + Last),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text.data() + Last)));
    return true;
  }
#endif
  for (; i < Text.size(); ++i) {
    if (!Plain[ByteAt(Text, i)]) return false;
    At[i] = Text[i];
  }
  return true;
}

#if !defined(__SSE2__)
int JsonStops(std::string_view, size_t) {
  return 0;
}
int ShownStops(std::string_view, size_t) {
  return 0;
}
#endif

// Dates are built in a small buffer and appended at once: a million lines
// of character-by-character appends cost more than the walk.
class TDateText {
 public:
  void Two(unsigned Value) {
    Text[Used++] = static_cast<char>('0' + (Value / 10) % 10);
    Text[Used++] = static_cast<char>('0' + Value % 10);
  }
  void Char(char c) { Text[Used++] = c; }
  std::string_view View() const { return {Text, Used}; }

 private:
  char Text[32] = {};
  size_t Used = 0;
};

// Month to second, after the year.
void PutDateAfterYear(TDateText& D, const TTimestamp& Time, char Between) {
  D.Char('-');
  D.Two(Time.Month);
  D.Char('-');
  D.Two(Time.Day);
  D.Char(Between);
  D.Two(Time.Hour);
  D.Char(':');
  D.Two(Time.Minute);
  D.Char(':');
  D.Two(Time.Second);
}

bool FourDigitYear(const TTimestamp& Time) {
  return Time.Year >= 0 && Time.Year <= 9999;
}

void PutYear(TDateText& D, const TTimestamp& Time) {
  const auto Year = static_cast<unsigned>(Time.Year);
  D.Two(Year / 100);
  D.Two(Year % 100);
}

void PutOffset(TDateText& D, int16_t Minutes, bool Colon) {
  const int Value = Minutes;
  D.Char(Value < 0 ? '-' : '+');
  const auto Magnitude = static_cast<unsigned>(Value < 0 ? -Value : Value);
  D.Two(Magnitude / 60);
  if (Colon) D.Char(':');
  D.Two(Magnitude % 60);
}

void AppendDate(std::string& Out, const TTimestamp& Time, char Between) {
  TDateText D;
  if (FourDigitYear(Time)) {
    PutYear(D, Time);
  } else {
    AppendSigned(Out, Time.Year);
  }
  PutDateAfterYear(D, Time, Between);
  Out.append(D.View());
}

void AppendOffset(std::string& Out, int16_t Minutes, bool Colon) {
  TDateText D;
  PutOffset(D, Minutes, Colon);
  Out.append(D.View());
}

}  // namespace

char* PutUnsignedPaddedWide(char* At, uint64_t Value, size_t Width) {
  constexpr size_t kMaxDigits = 20;
  char Digits[kMaxDigits];
  const auto Length =
      static_cast<size_t>(std::to_chars(Digits, Digits + kMaxDigits, Value).ptr - Digits);
  if (Length < Width) {
    std::memset(At, ' ', Width - Length);
    At += Width - Length;
  }
  std::memcpy(At, Digits, Length);
  return At + Length;
}

char* PutPlainShown(char* At, std::string_view Text) {
  if (!CopyPlain<ShownStops, kPlainShown>(At, Text)) return nullptr;
  return At + Text.size();
}

char* PutPlainJson(char* At, std::string_view Text) {
  if (!CopyPlain<JsonStops, kPlainJson>(At, Text)) return nullptr;
  return At + Text.size();
}

bool IsValidUtf8(std::string_view Text) {
  for (size_t i = 0; i < Text.size();) {
    const size_t Length = SequenceLength(Text, i);
    if (Length == 0) return false;
    i += Length;
  }
  return true;
}

bool AppendJsonString(std::string& Out, std::string_view Text) {
  bool Clean = true;
  Out.push_back('"');
  size_t i = 0;
  while (i < Text.size()) {
    const size_t Run = JsonPlainEnd(Text, i);
    Out.append(Text.substr(i, Run - i));
    if (Run == Text.size()) break;
    i = Run;
    const uint8_t c = ByteAt(Text, i);
    if (c >= 0x80) {
      const size_t Length = SequenceLength(Text, i);
      if (Length == 0) {
        Out.append(kReplacement);
        Clean = false;
        ++i;
      } else {
        Out.append(Text.substr(i, Length));
        i += Length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        Out.append("\\\"");
        break;
      case '\\':
        Out.append("\\\\");
        break;
      case '\n':
        Out.append("\\n");
        break;
      case '\r':
        Out.append("\\r");
        break;
      case '\t':
        Out.append("\\t");
        break;
      case '\b':
        Out.append("\\b");
        break;
      case '\f':
        Out.append("\\f");
        break;
      default:
        Out.append("\\u00");
        Out.push_back(kHexDigits[c >> 4]);
        Out.push_back(kHexDigits[c & 0xF]);
    }
  }
  Out.push_back('"');
  return Clean;
}

void AppendUnsigned(std::string& Out, uint64_t Value) {
  char Digits[24];
  const auto Result = std::to_chars(std::begin(Digits), std::end(Digits), Value);
  Out.append(std::begin(Digits), Result.ptr);
}

void AppendSigned(std::string& Out, int64_t Value) {
  char Digits[24];
  const auto Result = std::to_chars(std::begin(Digits), std::end(Digits), Value);
  Out.append(std::begin(Digits), Result.ptr);
}

void AppendUnsignedPadded(std::string& Out, uint64_t Value, size_t Width) {
  constexpr size_t kMaxDigits = 20;
  constexpr size_t kMaxPadded = 32;
  char Digits[kMaxDigits];
  const auto Result = std::to_chars(std::begin(Digits), std::end(Digits), Value);
  const auto Length = static_cast<size_t>(Result.ptr - std::begin(Digits));
  const size_t Shown = std::max(Width, Length);
  if (Shown > kMaxPadded) {
    Out.append(Shown - Length, ' ');
    Out.append(std::begin(Digits), Result.ptr);
    return;
  }
  // Padding and digits in one append: the long listing has three such
  // columns a line.
  char Text[kMaxPadded];
  std::fill(Text, Text + (Shown - Length), ' ');
  std::copy(std::begin(Digits), Result.ptr, Text + (Shown - Length));
  Out.append(Text, Shown);
}

void AppendHex(std::string& Out, std::span<const uint8_t> Bytes) {
  for (const uint8_t b : Bytes) {
    Out.push_back(kHexDigits[b >> 4]);
    Out.push_back(kHexDigits[b & 0xF]);
  }
}

void AppendIso8601(std::string& Out, const TTimestamp& Time) {
  AppendDate(Out, Time, 'T');
  if (Time.Nanosecond != 0 && Time.Nanosecond < 1000000000) {
    uint32_t Fraction = Time.Nanosecond;
    int Digits = 9;
    while (Fraction % 10 == 0) {
      Fraction /= 10;
      --Digits;
    }
    char Text[9];
    for (int k = Digits - 1; k >= 0; --k) {
      Text[k] = static_cast<char>('0' + Fraction % 10);
      Fraction /= 10;
    }
    Out.push_back('.');
    Out.append(Text, static_cast<size_t>(Digits));
  }
  AppendOffset(Out, Time.OffsetMinutes, true);
}

void AppendListingTime(std::string& Out, const TTimestamp& Time) {
  if (FourDigitYear(Time)) {
    // Every field two digits wide: the whole column in one append.
    TDateText D;
    PutYear(D, Time);
    PutDateAfterYear(D, Time, ' ');
    D.Char(' ');
    PutOffset(D, Time.OffsetMinutes, false);
    Out.append(D.View());
    return;
  }
  const size_t Start = Out.size();
  AppendDate(Out, Time, ' ');
  Out.push_back(' ');
  AppendOffset(Out, Time.OffsetMinutes, false);
  // Years beyond four digits or offsets beyond 99 hours widen the field;
  // the columns after it stay in place for every date a volume can hold.
  const size_t Used = Out.size() - Start;
  if (Used < kListingTimeWidth) Out.append(kListingTimeWidth - Used, ' ');
}

namespace {

// The length of the UTF-8 character at i, 0 when none begins there.
size_t Utf8Length(std::string_view Text, size_t i) {
  const uint8_t Lead = ByteAt(Text, i);
  size_t Length = 0;
  uint32_t Code = 0;
  uint32_t Least = 0;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
    Code = Lead & 0x1Fu;
    Least = 0x80;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    Code = Lead & 0x0Fu;
    Least = 0x800;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    Code = Lead & 0x07u;
    Least = 0x10000;
  } else {
    return 0;
  }
  if (Text.size() - i < Length) return 0;
  for (size_t k = 1; k < Length; ++k) {
    const uint8_t Next = ByteAt(Text, i + k);
    if ((Next & 0xC0u) != 0x80u) return 0;
    Code = (Code << 6) | (Next & 0x3Fu);
  }
  if (Code < Least || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;
  return Length;
}

void AppendByteEscape(std::string& Out, uint8_t c) {
  Out.push_back('\\');
  Out.push_back('x');
  Out.push_back(kHexDigits[c >> 4]);
  Out.push_back(kHexDigits[c & 0xF]);
}

}  // namespace

void AppendShownText(std::string& Out, std::string_view Text) {
  size_t i = 0;
  while (i < Text.size()) {
    const size_t Run = ShownPlainEnd(Text, i);
    Out.append(Text.substr(i, Run - i));
    if (Run == Text.size()) break;
    const uint8_t c = ByteAt(Text, Run);
    if (c >= 0x80) {
      const size_t Length = Utf8Length(Text, Run);
      if (Length == 2 && c == 0xC2 && ByteAt(Text, Run + 1) < 0xA0) {
        // U+0080-U+009F: a C1 control written as a character.
        AppendByteEscape(Out, c);
        AppendByteEscape(Out, ByteAt(Text, Run + 1));
        i = Run + 2;
      } else if (Length != 0) {
        Out.append(Text.substr(Run, Length));
        i = Run + Length;
      } else {
        // A byte that begins no character: as it was, but a raw C1 control.
        if (c < 0xA0)
          AppendByteEscape(Out, c);
        else
          Out.push_back(static_cast<char>(c));
        i = Run + 1;
      }
      continue;
    }
    i = Run + 1;
    Out.push_back('\\');
    switch (c) {
      case '\\':
        Out.push_back('\\');
        break;
      case '\n':
        Out.push_back('n');
        break;
      case '\t':
        Out.push_back('t');
        break;
      case '\r':
        Out.push_back('r');
        break;
      default:
        Out.push_back('x');
        Out.push_back(kHexDigits[c >> 4]);
        Out.push_back(kHexDigits[c & 0xF]);
    }
  }
}

std::optional<TUnixTime> ToUnixTime(const TTimestamp& Time) {
  using namespace std::chrono;
  constexpr int kLastYear = 9999;
  constexpr unsigned kSecondsInDay = 86400;
  constexpr int kLargestOffsetMinutes = 24 * 60;
  if (Time.Year < 1 || Time.Year > kLastYear || Time.Hour > 23 || Time.Minute > 59 ||
      Time.Second > 60 || Time.Nanosecond >= 1000000000 ||
      Time.OffsetMinutes > kLargestOffsetMinutes || Time.OffsetMinutes < -kLargestOffsetMinutes)
    return std::nullopt;
  const year_month_day Date{year{Time.Year}, month{Time.Month}, day{Time.Day}};
  if (!Date.ok()) return std::nullopt;
  const int64_t Days = sys_days(Date).time_since_epoch().count();
  constexpr int64_t kMinute = 60;
  constexpr int64_t kHour = 60 * kMinute;
  const int64_t Seconds = Days * kSecondsInDay + Time.Hour * kHour + Time.Minute * kMinute +
                          Time.Second - Time.OffsetMinutes * kMinute;
  return TUnixTime{Seconds, Time.Nanosecond};
}

void AppendProblemPlace(std::string& Out, const TDiagnostic& Problem) {
  switch (Problem.Place) {
    case TPlace::Sector:
      // Block and byte 0 is what a reader leaves when it has no place to give.
      if (Problem.Block == 0 && Problem.Offset == 0) return;
      Out.append(" at sector ");
      AppendUnsigned(Out, Problem.Block);
      Out.append(", byte ");
      AppendUnsigned(Out, Problem.Offset);
      return;
    case TPlace::FileByte:
      Out.append(" at byte ");
      AppendUnsigned(Out, Problem.Block);
      Out.append(" of the file");
      return;
    case TPlace::Line:
      Out.append(" at line ");
      AppendUnsigned(Out, Problem.Block);
      return;
    case TPlace::None:
      return;
  }
}

std::string_view LevelName(TSeverity Level) {
  switch (Level) {
    case TSeverity::Info:
      return "info";
    case TSeverity::Warning:
      return "warning";
    case TSeverity::Error:
      break;
  }
  return "error";
}

std::string_view KindName(TKind Kind) {
  switch (Kind) {
    case TKind::File:
      return "file";
    case TKind::Directory:
      return "directory";
    case TKind::Symlink:
      return "symlink";
    case TKind::Other:
      break;
  }
  return "other";
}

}  // namespace isotree
