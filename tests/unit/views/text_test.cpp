// The text the views build: JSON strings for any bytes, dates with their
// offsets, and names made safe for a terminal.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "unit/views/FakeFileSystem.h"
#include "views/Text.h"

namespace {

using isotest::Stamp;

// Compares the exact output of the text helpers for chosen byte strings, dates and numbers. The
// Append functions add to a string the caller owns, so each check begins with an empty one, while
// the Put functions write digits into a char buffer. JSON strings are also read by nlohmann::json,
// both for the table and for random bytes. Text for a terminal has a table of its own, because
// there the control bytes matter more than valid UTF-8.
struct EscapeCase {
  const char* Name;
  std::string Input;
  std::string Json;
};
void PrintTo(const EscapeCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class JsonString : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonString, IsEscapedAndParsesBack) {
  const EscapeCase& C = GetParam();
  std::string Out;
  isotree::AppendJsonString(Out, C.Input);
  EXPECT_EQ(Out, C.Json);
  // An independent parser reads it, and valid text comes back unchanged.
  const auto Parsed = nlohmann::json::parse(Out);
  // Invalid input cannot come back as it was, since its bad bytes were replaced, so only valid
  // input is compared with the parsed string.
  if (isotree::IsValidUtf8(C.Input)) {
    EXPECT_EQ(Parsed.get<std::string>(), C.Input);
  }
}

// Each rejected byte gives its own replacement character: the cut E2 82 gives two, the surrogate
// three and the value above Unicode four. The byte 0x7f stays as it is, because JSON requires
// escapes only below 0x20. The Nul case gives its length, since a string made from the bare
// literal would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Escaping, JsonString,
    testing::Values(
        EscapeCase{"Plain", "grub.cfg", "\"grub.cfg\""}, EscapeCase{"Empty", "", "\"\""},
        EscapeCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"ShortEscapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        EscapeCase{"OtherControls", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        EscapeCase{"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        EscapeCase{"TwoByteLetter", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        EscapeCase{"FourByteEmoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        EscapeCase{"LoneContinuation", "a\x80z", "\"a\\ufffdz\""},
        EscapeCase{"Latin1Byte", "caf\xe9", "\"caf\\ufffd\""},
        EscapeCase{"CutSequenceAtEnd", "ab\xe2\x82", "\"ab\\ufffd\\ufffd\""},
        EscapeCase{"OverlongSlash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const testing::TestParamInfo<EscapeCase>& Info) { return std::string(Info.param.Name); });

TEST(JsonString, AnyBytesGiveJsonThatParses) {
  // The fixed seed makes each run try the same strings, so a failure can be repeated.
  std::mt19937 Random(18);
  for (int Round = 0; Round < 2000; ++Round) {
    // Lengths run from 0 to 39, so the empty string is covered too.
    std::string Bytes(Random() % 40, '\0');
    for (char& c : Bytes)
      c = static_cast<char>(Random());
    std::string Out;
    isotree::AppendJsonString(Out, Bytes);
    // accept returns false for bad JSON where parse would throw, so one failing string does not
    // end the loop.
    EXPECT_TRUE(nlohmann::json::accept(Out)) << Out;
  }
}

TEST(Dates, Iso8601KeepsTheRecordedOffset) {
  // The last argument of Stamp is the offset in minutes: -210 is three and a half hours west,
  // written -03:30 in one form and -0330 in the other.
  struct {
    isotree::TTimestamp Time;
    const char* Iso;
    const char* Listing;
  } Cases[] = {
      {Stamp(2024, 1, 2, 3, 4, 5, 60), "2024-01-02T03:04:05+01:00", "2024-01-02 03:04:05 +0100"},
      {Stamp(1999, 12, 31, 23, 59, 59, -210), "1999-12-31T23:59:59-03:30",
       "1999-12-31 23:59:59 -0330"},
      {Stamp(2000, 2, 29, 0, 0, 0, 0), "2000-02-29T00:00:00+00:00", "2000-02-29 00:00:00 +0000"},
  };
  for (const auto& C : Cases) {
    std::string Iso;
    isotree::AppendIso8601(Iso, C.Time);
    EXPECT_EQ(Iso, C.Iso);
    std::string Listing;
    isotree::AppendListingTime(Listing, C.Time);
    EXPECT_EQ(Listing, C.Listing);
  }
  auto Fine = Stamp(2024, 1, 2, 3, 4, 5, 0);
  // 120000000 nanoseconds are written as .12, without trailing zeros, while the whole seconds
  // above have no fraction at all.
  Fine.Nanosecond = 120000000;
  std::string Iso;
  isotree::AppendIso8601(Iso, Fine);
  EXPECT_EQ(Iso, "2024-01-02T03:04:05.12+00:00");
}

TEST(Dates, UnixTimeCountsTheOffset) {
  EXPECT_EQ(isotree::ToUnixTime(Stamp(1970, 1, 1, 0, 0, 0))->Seconds, 0);
  // 01:00 at +01:00 is midnight UTC.
  EXPECT_EQ(isotree::ToUnixTime(Stamp(1970, 1, 1, 1, 0, 0, 60))->Seconds, 0);
  // Noon at -02:00 is 14:00 UTC, so the offset is subtracted from the local time. The date is also
  // a leap day.
  EXPECT_EQ(isotree::ToUnixTime(Stamp(2024, 2, 29, 12, 0, 0, -120))->Seconds, 1709215200);
  // Dates before 1970 count backwards: 3653 days of 86400 seconds, three leap days among them.
  EXPECT_EQ(isotree::ToUnixTime(Stamp(1960, 1, 1, 0, 0, 0))->Seconds, -315619200);
  // An all-zero date, 29 February in a common year, month 13, hour 24 and an offset of 50 hours.
  // Each must give no value instead of being carried over into a nearby date.
  for (const auto& NoDate :
       {Stamp(0, 0, 0, 0, 0, 0), Stamp(2023, 2, 29, 0, 0, 0), Stamp(2024, 13, 1, 0, 0, 0),
        Stamp(2024, 1, 1, 24, 0, 0), Stamp(2024, 1, 1, 0, 0, 0, 3000)})
    EXPECT_FALSE(isotree::ToUnixTime(NoDate).has_value());
}

TEST(ShownText, ControlBytesAndBackslashAreEscaped) {
  std::string Out;
  // Only the escape byte is rewritten, which leaves [2J as harmless plain text. The backslash is
  // doubled so that a name that really contains \x1b cannot be confused with an escaped byte.
  isotree::AppendShownText(Out, "a\nb\x1b[2J\\c\x7f\xc3\xa9");
  EXPECT_EQ(Out, "a\\nb\\x1b[2J\\\\c\\x7f\xc3\xa9");
}

// Terminals that take 8-bit controls run U+0080-U+009F, and raw bytes
// 0x80-0x9F, as escape sequences; the same bytes inside a character are not
// controls and stay. Long texts take the sixteen-byte path.
struct TShownCase {
  const char* Name;
  std::string In;
  std::string Shown;
};
void PrintTo(const TShownCase& C, std::ostream* Out) {
  *Out << C.Name;
}
class ShownC1 : public testing::TestWithParam<TShownCase> {};
TEST_P(ShownC1, EscapedOnlyWhereTheyAreControls) {
  std::string Out;
  isotree::AppendShownText(Out, GetParam().In);
  EXPECT_EQ(Out, GetParam().Shown);
}
// Some literals are split after \x9b because a hex escape would take the following 2 as another
// digit. In the cut character, E2 lies outside 0x80-0x9F and is kept, but 82 no longer belongs to
// a whole character and is escaped, unlike in the euro sign. LongWithCsiLate has its control at
// byte 18, after the first sixteen.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ShownC1,
    testing::Values(TShownCase{"CsiAsCharacter",
                               "a\xc2\x9b"
                               "2Jb",
                               "a\\xc2\\x9b"
                               "2Jb"},
                    TShownCase{"RawCsi",
                               "a\x9b"
                               "2Jb",
                               "a\\x9b"
                               "2Jb"},
                    TShownCase{"RawFirstAndLast", "\x80\x9f", "\\x80\\x9f"},
                    TShownCase{"EuroSignKept", "\xe2\x82\xac", "\xe2\x82\xac"},
                    TShownCase{"NoBreakSpaceKept", "\xc2\xa0", "\xc2\xa0"},
                    TShownCase{"EmojiKept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                    TShownCase{"Latin1ByteKept", "caf\xe9", "caf\xe9"},
                    TShownCase{"CutCharacterThenC1", "\xe2\x82", "\xe2\\x82"},
                    TShownCase{"LongWithCsiLate", "0123456789abcdefgh\xc2\x9bz",
                               "0123456789abcdefgh\\xc2\\x9bz"},
                    TShownCase{"LongAllText", "r\xc3\xa9sum\xc3\xa9s and caf\xc3\xa9s",
                               "r\xc3\xa9sum\xc3\xa9s and caf\xc3\xa9s"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace

// The digit count comes from the bit count, and is off by one on either
// side of every power of ten if the guess is wrong.
TEST(Numbers, WrittenDigitsMatchTheirDecimalText) {
  std::vector<uint64_t> Values = {0, 1, 7, 8, 9, UINT64_MAX, UINT64_MAX / 10};
  // The bound keeps Power * 10 from overflowing. The last power added here is 10^18. The next,
  // 10^19, still fits in 64 bits but is past the bound, so it is added by hand below.
  for (uint64_t Power = 10; Power <= UINT64_MAX / 10; Power *= 10) {
    Values.push_back(Power - 1);
    Values.push_back(Power);
  }
  Values.push_back(10000000000000000000u);
  for (const uint64_t Value : Values) {
    char Text[32];
    const std::string Expected = std::to_string(Value);
    // The result of PutUnsigned bounds the string, so the check does not rely on a zero after the
    // digits.
    EXPECT_EQ(std::string(Text, isotree::PutUnsigned(Text, Value)), Expected);
    // The width of 6 is a minimum: 999 gets three spaces in front, and 1000000 is written whole.
    // The test on the size keeps the unsigned subtraction from wrapping for longer numbers.
    std::string Padded(Expected.size() < 6 ? 6 - Expected.size() : 0, ' ');
    Padded += Expected;
    EXPECT_EQ(std::string(Text, isotree::PutUnsignedPadded<6>(Text, Value)), Padded);
  }
}
