// How a name's bytes are shown in each output mode: one row per byte, one
// column per mode.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "app/Listing.h"

namespace {

using isotree::TShowMode;
using isotree::TTerminalCharset;

// The strings are built from plain literals, which end at the first NUL, so a row for byte 0 would
// need an explicit length.
struct ByteRow {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits or underscores.
  const char* Name;
  std::string Bytes;
  std::string File;        // TShowMode::Bytes
  // Bytes 0x80 to 0x9F stay here, since one may be the second half of a two-byte character;
  // replacing it would break that character.
  std::string MultiByte;   // TShowMode::Terminal
  std::string SingleByte;  // TShowMode::SingleByteTerminal
  // Bytes from 0xA0 up are taken as code points and encoded in two bytes: 0xE9 gives 0xC3 0xA9.
  std::string Utf8;        // TShowMode::Utf8Terminal
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of dumping
// the object's memory.
void PrintTo(const ByteRow& Row, std::ostream* Out) {
  *Out << Row.Name;
}

class ShowableBytes : public testing::TestWithParam<ByteRow> {};

TEST_P(ShowableBytes, ShownByTheMode) {
  const ByteRow& Row = GetParam();
  EXPECT_EQ(isotree::ShowableName(Row.Bytes, TShowMode::Bytes), Row.File);
  EXPECT_EQ(isotree::ShowableName(Row.Bytes, TShowMode::Terminal), Row.MultiByte);
  EXPECT_EQ(isotree::ShowableName(Row.Bytes, TShowMode::SingleByteTerminal), Row.SingleByte);
  EXPECT_EQ(isotree::ShowableName(Row.Bytes, TShowMode::Utf8Terminal), Row.Utf8);
}

// A hex escape takes in every hex digit after it, so a literal such as "\x1B" followed by a letter
// A to F must be split in two. In "Mixed" the escape ends at the bracket.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ShowableBytes,
    testing::Values(ByteRow{"Letter", "A", "A", "A", "A", "A"},
                    ByteRow{"FirstControl", "\x01", "\x01", "?", "?", "?"},
                    ByteRow{"Escape", "\x1B", "\x1B", "?", "?", "?"},
                    ByteRow{"LastControl", "\x1F", "\x1F", "?", "?", "?"},
                    ByteRow{"Blank", " ", " ", " ", " ", " "},
                    ByteRow{"Tilde", "~", "~", "~", "~", "~"},
                    ByteRow{"Delete", "\x7F", "\x7F", "?", "?", "?"},
                    ByteRow{"FirstC1", "\x80", "\x80", "\x80", "?", "?"},
                    ByteRow{"C1Csi", "\x9B", "\x9B", "\x9B", "?", "?"},
                    ByteRow{"C1Osc", "\x9D", "\x9D", "\x9D", "?", "?"},
                    ByteRow{"LastC1", "\x9F", "\x9F", "\x9F", "?", "?"},
                    ByteRow{"NoBreakSpace", "\xA0", "\xA0", "\xA0", "\xA0", "\xC2\xA0"},
                    ByteRow{"LastByte", "\xFF", "\xFF", "\xFF", "\xFF", "\xC3\xBF"},
                    // A GBK character whose second byte lies in the C1 range.
                    ByteRow{"GbkTrailInC1", "\x81\x9B", "\x81\x9B", "\x81\x9B", "??", "??"},
                    ByteRow{"Mixed", "a\x1B[2J\x9B\xE9", "a\x1B[2J\x9B\xE9", "a?[2J\x9B\xE9",
                            "a?[2J?\xE9", "a?[2J?\xC3\xA9"}),
    [](const testing::TestParamInfo<ByteRow>& Info) { return std::string(Info.param.Name); });

TEST(ShowModeFor, FilesKeepTheBytesTerminalsGoByTheirCharacterSet) {
  // With false as first argument the character set makes no difference.
  for (const auto Charset :
       {TTerminalCharset::Utf8, TTerminalCharset::SingleByte, TTerminalCharset::MultiByte})
    EXPECT_EQ(isotree::ShowModeFor(false, Charset), TShowMode::Bytes);
  EXPECT_EQ(isotree::ShowModeFor(true, TTerminalCharset::Utf8), TShowMode::Utf8Terminal);
  EXPECT_EQ(isotree::ShowModeFor(true, TTerminalCharset::SingleByte),
            TShowMode::SingleByteTerminal);
  EXPECT_EQ(isotree::ShowModeFor(true, TTerminalCharset::MultiByte), TShowMode::Terminal);
}

}  // namespace
