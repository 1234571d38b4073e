// Recorded names and dates into UTF-8 and timestamps: the versions and dots
// dropped, UTF-16 with and without surrogate pairs, and bytes that are not
// text turned into U+FFFD.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "isofs/IsoNames.h"
#include "isofs/IsoTime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text is the decoder's return value: false as soon as something in the recorded bytes had to be
// replaced.
struct NameCase {
  const char* Name;
  bool Joliet;
  bool IsFile;
  Bytes Recorded;
  std::string Expected;
  bool Text;
};

// A literal is taken up to its first NUL, so names with a NUL inside are written as byte lists.
Bytes B(std::string_view S) {
  return Bytes(S.begin(), S.end());
}

// Must stay above kNames, which builds its expected strings from it: the two are initialised in
// order of declaration.
const std::string kFffd(isotree::kReplacementUtf8);

// A version goes only from files and only if it is numeric. A final dot goes from primary names
// but stays in Joliet ones. Bad bytes are replaced one by one, so the overlong C0 AF gives two
// marks. The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200, or U+1F600, while a lone high
// surrogate is replaced without swallowing the unit after it.
const NameCase kNames[] = {
    {"PrimaryVersionDropped", false, true, B("README.TXT;1"), "README.TXT", true},
    {"PrimaryEmptyExtensionDot", false, true, B("NOEXT.;1"), "NOEXT", true},
    {"PrimaryDirectoryKeepsAll", false, false, B("DIR;1"), "DIR;1", true},
    {"PrimaryNonDigitVersionKept", false, true, B("A;B"), "A;B", true},
    {"PrimaryUtf8Kept", false, true, B("\xC3\xA9.TXT;1"), "\xC3\xA9.TXT", true},
    {"PrimaryLatin1NotText", false, true, B("\xE9T\xE9"), kFffd + "T" + kFffd, false},
    {"PrimaryNulNotText", false, true, Bytes{'A', 0, 'B'}, "A" + kFffd + "B", false},
    {"PrimaryOverlongNotText", false, true, Bytes{0xC0, 0xAF}, kFffd + kFffd, false},
    {"JolietAscii", true, true, Bytes{0, 'a', 0, '.', 0, 't', 0, ';', 0, '1'}, "a.t", true},
    {"JolietBmp", true, true, Bytes{0x00, 0xE9, 0x4E, 0x2D}, "\xC3\xA9\xE4\xB8\xAD", true},
    {"JolietSurrogatePair", true, true, Bytes{0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80", true},
    {"JolietLoneHighSurrogate", true, true, Bytes{0xD8, 0x3D, 0x00, 0x41}, kFffd + "A", false},
    {"JolietLoneLowSurrogate", true, true, Bytes{0xDE, 0x00}, kFffd, false},
    {"JolietHighSurrogateAtEnd", true, true, Bytes{0x00, 0x41, 0xD8, 0x3D}, "A" + kFffd, false},
    {"JolietOddLength", true, true, Bytes{0x00, 0x41, 0x42}, "A" + kFffd, false},
    {"JolietNulUnit", true, true, Bytes{0x00, 0x00, 0x00, 0x41}, kFffd + "A", false},
    {"JolietTrailingDotKept", true, true, Bytes{0, 'a', 0, '.'}, "a.", true},
};

void PrintTo(const NameCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, DecodesToUtf8) {
  const NameCase& C = GetParam();
  // The text already in Out shows that the decoders append and leave the caller's path alone.
  std::string Out = "/prefix/";
  const bool Text = C.Joliet ? isotree::AppendJolietName(C.Recorded, C.IsFile, Out)
                             : isotree::AppendPrimaryName(C.Recorded, C.IsFile, Out);
  EXPECT_EQ(Out, "/prefix/" + C.Expected);
  EXPECT_EQ(Text, C.Text);
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, testing::ValuesIn(kNames),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(IsoLabels, BlanksAtTheEndDropped) {
  EXPECT_EQ(isotree::DecodePrimaryLabel(B("CDROM   \0\0")), "CDROM");
  // Two blanks and a NUL unit follow the name, and both kinds of padding have to go.
  EXPECT_EQ(isotree::DecodeJolietLabel(Bytes{0, 'V', 0, 'o', 0, 'l', 0, ' ', 0, ' ', 0, 0}), "Vol");
}

TEST(IsoDates, RecordDateWithItsOffset) {
  // Years count from 1900 and the offset in quarter hours: -48 * 15 is -720 minutes. Seven zero
  // bytes mean no date, and six bytes are too few.
  const Bytes Date = {99, 12, 31, 23, 59, 59, static_cast<uint8_t>(-48)};
  const auto T = isotree::DecodeRecordDate(Date);
  ASSERT_TRUE(T);
  EXPECT_EQ(*T, (isotree::TTimestamp{1999, 12, 31, 23, 59, 59, 0, -720}));
  EXPECT_FALSE(isotree::DecodeRecordDate(Bytes(7, 0)));
  EXPECT_FALSE(isotree::DecodeRecordDate(Bytes(6, 1)));
}

TEST(IsoDates, VolumeDateDigits) {
  // Sixteen digits and an offset byte. The last two digits are hundredths, so 78 becomes 780000000
  // ns, and 8 quarter hours are 120 minutes.
  Bytes Date = B("2024063012345678");
  Date.push_back(8);
  const auto T = isotree::DecodeVolumeDate(Date);
  ASSERT_TRUE(T);
  EXPECT_EQ(*T, (isotree::TTimestamp{2024, 6, 30, 12, 34, 56, 780'000'000, 120}));
  Bytes Unset = B("0000000000000000");
  Unset.push_back(0);
  EXPECT_FALSE(isotree::DecodeVolumeDate(Unset));
  // Only the hundredths are bad, yet the whole date is refused.
  Bytes Junk = B("20240630123456xx");
  Junk.push_back(0);
  EXPECT_FALSE(isotree::DecodeVolumeDate(Junk));
}

}  // namespace
