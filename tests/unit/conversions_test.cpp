// Conversions between native values and their on-disc forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "iso9660/CovertFuncs.h"
#include "support/Hex.h"

namespace {

using namespace isotree;
using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

using isotest::Hex;

TEST(StripNulChars, RemovesEveryZeroByteAndKeepsTheRestInOrder) {
  struct {
    std::string In, Out;
  } const kCases[] = {
      {""s, ""s},
      {"\0A\0B"s, "AB"s},
      {"A\0\0B"s, "AB"s},
      {"plain text"s, "plain text"s},
      {"\0\0\0\0"s, ""s},
      {"\0"s, ""s},
      // The scan goes on past a zero byte to the very end.
      {"AB\0"s, "AB"s},
      {"\0\0\0C\0D\0E"s, "CDE"s},
      // Bytes above 0x7F are kept as they are.
      {"\xFF\0\x80"s, "\xFF\x80"s},
      // UCS-2 big-endian above U+00FF keeps its non-zero bytes, high byte first.
      {"\x4E\x2D"s, "\x4E\x2D"s},
      {"\x01\0"s, "\x01"s},
  };
  for (const auto& C : kCases)
    EXPECT_EQ(Hex(StripNulChars(C.In)), Hex(C.Out)) << Hex(C.In);
}

// Joliet names are long runs of zero bytes alternating with characters; these
// cover texts long enough to be taken several bytes at a time.
TEST(StripNulChars, LongUcs2TextsAndMixedRuns) {
  struct {
    std::string In, Out;
  } const kCases[] = {
      {"\0W\0I\0N\0003\0002"s, "WIN32"s},
      {"\0D\0I\0S\0C"s + std::string(24, '\0'), "DISC"s},
      {"\0A\0B\0C\0D\0E\0F\0G\0H"s, "ABCDEFGH"s},
      // A wide character in the middle of a run.
      {"\0A\0B\0C\0D\x4E\x2D\0E\0F\0G"s,
       "ABCD\x4E\x2D"
       "EFG"s},
      {"\0A\x01\0\0B\0C\0D\0E\0F"s,
       "A\x01"
       "BCDEF"s},
      // A zero character inside a run.
      {"\0A\0\0\0B\0C\0D\0E\0F"s, "ABCDEF"s},
      // Little-endian order: the zero bytes come second.
      {"A\0B\0C\0D\0E\0F\0"s, "ABCDEF"s},
      // Odd length, the last character cut in half.
      {"\0A\0B\0C\0D\0"s, "ABCD"s},
      {"no zero bytes in this longer text"s, "no zero bytes in this longer text"s},
      {std::string(64, '\0'), ""s},
  };
  for (const auto& C : kCases)
    EXPECT_EQ(Hex(StripNulChars(C.In)), Hex(C.Out)) << Hex(C.In);
}

TEST(StripNulChars, AgreesWithAByteByByteScanOnManyTexts) {
  // Every one-byte character in UCS-2 big-endian, in one text.
  std::string Every, EveryOut;
  for (int c = 1; c < 256; ++c) {
    Every += '\0';
    Every += static_cast<char>(c);
    EveryOut += static_cast<char>(c);
  }
  EXPECT_EQ(Hex(StripNulChars(Every)), Hex(EveryOut));

  // Texts of every length up to 70 bytes with zero bytes at varying density
  // and positions, from a fixed pseudo-random sequence.
  uint32_t Seed = 12345;
  auto Next = [&Seed] {
    Seed = Seed * 1103515245u + 12345u;
    return Seed >> 16;
  };
  for (int Round = 0; Round < 2000; ++Round) {
    const size_t Length = Round % 71;
    const unsigned ZeroEvery = 1 + Round % 5;
    std::string In;
    for (size_t i = 0; i < Length; ++i) {
      if (i % 2 == 0 && Round % 3 == 0)
        In += '\0';  // mostly well-formed UCS-2 big-endian
      else
        In += (Next() % ZeroEvery == 0) ? '\0' : static_cast<char>(1 + Next() % 255);
    }
    std::string Expected;
    for (char c : In) {
      if (c != '\0') Expected += c;
    }
    ASSERT_EQ(Hex(StripNulChars(In)), Hex(Expected)) << Hex(In);
  }
}

// Names taken many bytes at a time end in a block that may overlap the one
// before it: every length, with a character that breaks the run placed in
// each position of the name.
TEST(StripNulChars, Ucs2NamesOfEveryLengthWithABreakAnywhere) {
  for (size_t Chars = 0; Chars <= 40; ++Chars) {
    std::string Narrow, NarrowOut;
    for (size_t i = 0; i < Chars; ++i) {
      Narrow += '\0';
      Narrow += static_cast<char>('a' + i % 26);
      NarrowOut += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(Hex(StripNulChars(Narrow)), Hex(NarrowOut)) << Chars;
    // Cut in half: an odd length.
    EXPECT_EQ(Hex(StripNulChars(Narrow + '\0')), Hex(NarrowOut)) << Chars;
    for (size_t At = 0; At < Narrow.size(); ++At) {
      for (const char Break : {'\0', '\x4E'}) {
        std::string In = Narrow;
        In[At] = Break;
        std::string Expected;
        for (char c : In) {
          if (c != '\0') Expected += c;
        }
        ASSERT_EQ(Hex(StripNulChars(In)), Hex(Expected)) << Hex(In);
      }
    }
  }
}

TEST(AnsiToWideBuffer, OneLittleEndianUnitPerByteThenAZeroUnit) {
  struct {
    std::string In;
    Bytes Out;
  } const kCases[] = {
      {""s, {0x00, 0x00}},
      {"AB"s, {0x41, 0x00, 0x42, 0x00, 0x00, 0x00}},
      // Single-byte code page: each byte is the code point of the same value.
      {"\xE9"s, {0xE9, 0x00, 0x00, 0x00}},
      {"\xFF\x80"s, {0xFF, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {"A\0B"s, {0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00}},
      {"WIN32"s, {0x57, 0x00, 0x49, 0x00, 0x4E, 0x00, 0x33, 0x00, 0x32, 0x00, 0x00, 0x00}},
  };
  for (const auto& C : kCases) {
    const TWideBuffer Buffer = AnsiToWideBuffer(C.In);
    EXPECT_EQ(Buffer.Size(), 2 * (C.In.size() + 1)) << Hex(C.In);
    EXPECT_EQ(Hex(Buffer.Bytes()), Hex(C.Out)) << Hex(C.In);
  }
}

TEST(SwapWord, ExchangesTheTwoBytes) {
  struct {
    uint16_t In, Out;
  } const kCases[] = {
      {0x0000, 0x0000}, {0xFFFF, 0xFFFF}, {0x1234, 0x3412},
      {0x0001, 0x0100}, {0x0800, 0x0008}, {0x8000, 0x0080},
  };
  for (const auto& C : kCases) {
    EXPECT_EQ(SwapWord(C.In), C.Out) << std::hex << C.In;
    EXPECT_EQ(SwapWord(SwapWord(C.In)), C.In) << std::hex << C.In;
  }
}

TEST(SwapDWord, ReversesTheFourBytes) {
  struct {
    uint32_t In, Out;
  } const kCases[] = {
      {0x00000000u, 0x00000000u}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x12345678u, 0x78563412u},
      {0x00000016u, 0x16000000u}, {0x80000001u, 0x01000080u}, {0x00FF00FFu, 0xFF00FF00u},
  };
  for (const auto& C : kCases) {
    EXPECT_EQ(SwapDWord(C.In), C.Out) << std::hex << C.In;
    EXPECT_EQ(SwapDWord(SwapDWord(C.In)), C.In) << std::hex << C.In;
  }
}

TEST(BothByteOrderWord, LowHalfIsTheValueHighHalfItsSwap) {
  struct {
    uint16_t In;
    uint32_t Out;
    Bytes Stored;
  } const kCases[] = {
      {1, 0x01000001u, {0x01, 0x00, 0x00, 0x01}},
      {2048, 0x00080800u, {0x00, 0x08, 0x08, 0x00}},
      {0, 0u, {0, 0, 0, 0}},
      {0xFFFF, 0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x1234, 0x34121234u, {0x34, 0x12, 0x12, 0x34}},
  };
  for (const auto& C : kCases) {
    const uint32_t V = BothByteOrderWord(C.In);
    EXPECT_EQ(V, C.Out) << C.In;
    const Bytes Stored = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
    EXPECT_EQ(Hex(Stored), Hex(C.Stored)) << C.In;
  }
}

struct DateCase {
  TLocalDateTime When;
  uint8_t Offset;
  const char* Digits;  // the 16 digits of bytes 0 to 15
};

void PrintTo(const DateCase& C, std::ostream* Out) {
  *Out << C.Digits;
}

class VolumeDateTime : public ::testing::TestWithParam<DateCase> {};

TEST_P(VolumeDateTime, SixteenDigitsThenTheOffsetByte) {
  const auto& C = GetParam();
  const TVolumeDateTime Out = DateTimeToVolumeDateTime(C.Offset, C.When);
  std::string Expected = C.Digits;
  ASSERT_EQ(Expected.size(), 16u);
  Expected.push_back(static_cast<char>(C.Offset));
  EXPECT_EQ(Hex(Out), Hex(Expected));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, VolumeDateTime,
    ::testing::Values(DateCase{{2008, 6, 19, 22, 22, 17, 345}, 0, "2008061922221734"},
                      DateCase{{2009, 1, 5, 7, 3, 9, 7}, 0, "2009010507030900"},
                      DateCase{{1999, 12, 31, 23, 59, 59, 999}, 0, "1999123123595999"},
                      // Leading zeros pad every field to its width.
                      DateCase{{999, 1, 1, 0, 0, 0, 0}, 0, "0999010100000000"},
                      DateCase{{1, 2, 3, 4, 5, 6, 9}, 0, "0001020304050600"},
                      DateCase{{2024, 10, 10, 10, 10, 10, 10}, 0, "2024101010101001"},
                      // The offset byte goes through unchanged, negative offsets included.
                      DateCase{{2000, 2, 29, 12, 0, 0, 500}, 0x04, "2000022912000050"},
                      DateCase{{2000, 2, 29, 12, 0, 0, 500}, 0xD0, "2000022912000050"},
                      DateCase{{2000, 2, 29, 12, 0, 0, 500}, 0xFF, "2000022912000050"}));

TEST(WriteShiftedWideText, WritesUcs2BigEndianInsideItsFieldOnly) {
  struct {
    std::string Text;
    size_t FieldSize;
    Bytes Field;
  } const kCases[] = {
      {"WIN32", 32, {0x00, 0x57, 0x00, 0x49, 0x00, 0x4E, 0x00, 0x33, 0x00, 0x32, 0, 0, 0, 0, 0, 0,
                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0}},
      {"", 4, {0, 0, 0, 0}},
      {"A", 2, {0x00, 0x41}},
      // Odd field size: the last character that fits still fits whole.
      {"ABC", 5, {0x00, 0x41, 0x00, 0x42, 0x00}},
      // A text longer than half the field loses the characters that do not fit.
      {"ABCDEFGHIJ", 8, {0x00, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x44}},
  };
  for (const auto& C : kCases) {
    // Guard bytes on both sides of the field; the field itself starts dirty.
    constexpr size_t kAt = 7;
    Bytes Sector(kAt + C.FieldSize + 7, 0xAA);
    const TWideBuffer Wide = AnsiToWideBuffer(C.Text);
    WriteShiftedWideText(Sector, kAt, C.FieldSize, Wide.Bytes(), C.Text.size());
    Bytes Expected(Sector.size(), 0xAA);
    std::copy(C.Field.begin(), C.Field.end(), Expected.begin() + kAt);
    EXPECT_EQ(Hex(Sector), Hex(Expected)) << C.Text << " in " << C.FieldSize;
  }
}

}  // namespace
