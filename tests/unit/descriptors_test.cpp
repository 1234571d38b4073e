// The boot record, primary and supplementary volume descriptor classes.
//
// Default descriptors are compared byte for byte with sectors written out by
// hand here from ECMA-119 and the Joliet layout, with the clock held at fixed
// readings so that the dated fields are known exactly.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "iso9660/CovertFuncs.h"
#include "iso9660/ISO9660BootClass.h"
#include "iso9660/ISO9660PrimaryVolClass.h"
#include "iso9660/ISO9660SupplementVolClass.h"
#include "platform/Clock.h"

namespace {

using namespace isotree;
using namespace std::string_literals;
using Sector = std::array<uint8_t, 2048>;

// --- Hand-written sector images -------------------------------------------

void Put(Sector& S, size_t Offset, std::initializer_list<uint8_t> Bytes) {
  for (uint8_t b : Bytes)
    S.at(Offset++) = b;
}
void PutText(Sector& S, size_t Offset, std::string_view Text) {
  for (char c : Text)
    S.at(Offset++) = static_cast<uint8_t>(c);
}
// Joliet text: a zero high byte, then the character.
void PutUcs2(Sector& S, size_t Offset, std::string_view Text) {
  for (char c : Text) {
    S.at(Offset++) = 0;
    S.at(Offset++) = static_cast<uint8_t>(c);
  }
}
void Fill(Sector& S, size_t Offset, size_t Count, uint8_t Value) {
  for (size_t i = 0; i < Count; ++i)
    S.at(Offset + i) = Value;
}

// Lists the offsets where two sectors differ, so a failure names the fields.
std::string Differences(const Sector& Actual, const Sector& Expected) {
  std::string Out;
  int Shown = 0;
  for (size_t i = 0; i < Actual.size(); ++i) {
    if (Actual[i] == Expected[i]) continue;
    if (++Shown > 24) {
      Out += " ...";
      break;
    }
    Out += " @" + std::to_string(i) + ":" + std::to_string(Actual[i]) +
           "!=" + std::to_string(Expected[i]);
  }
  return Out;
}

// Every descriptor sector begins with this header.
void PutHeader(Sector& S, uint8_t Type) {
  Put(S, 0, {Type, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01});
}

// Fields that the default primary and supplementary descriptors share.
void PutCommonDefaults(Sector& S, uint8_t Type, uint8_t LPath, uint8_t MPath,
                       std::string_view Created, std::string_view Modified) {
  PutHeader(S, Type);
  Put(S, 88, {0x25, 0x2F, 0x45});
  Put(S, 120, {0x01, 0x00, 0x00, 0x01});
  Put(S, 124, {0x01, 0x00, 0x00, 0x01});
  Put(S, 128, {0x00, 0x08, 0x08, 0x00});
  Put(S, 140, {LPath, 0x00, 0x00, 0x00});
  Put(S, 148, {0x00, 0x00, 0x00, MPath});
  Fill(S, 190, 3 * 128, 0x20);
  PutText(S, 813, Created);  // the offset byte at 829 stays 0
  PutText(S, 830, Modified);
  S[881] = 1;
}

// --- The clock --------------------------------------------------------------

// Hands out the given readings in order, then the last one again.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<TLocalDateTime> Readings)
      : Readings(std::move(Readings)), Guard([this] { return Next(); }) {}

 private:
  TLocalDateTime Next() {
    const TLocalDateTime R = Readings.at(Taken < Readings.size() ? Taken : Readings.size() - 1);
    ++Taken;
    return R;
  }
  std::vector<TLocalDateTime> Readings;
  size_t Taken = 0;
  TClockOverride Guard;
};

const TLocalDateTime kFirst{2008, 6, 19, 22, 22, 17, 345};
const TLocalDateTime kSecond{2009, 1, 5, 7, 3, 9, 7};
const TLocalDateTime kThird{2010, 3, 4, 8, 9, 10, 123};

// --- Boot record ---------------------------------------------------------

TEST(BootRecordDescriptor, DefaultIsTheBareHeader) {
  Sector Expected{};
  PutHeader(Expected, 0);
  TBootRecordVolumeDescriptor D;
  EXPECT_EQ(Differences(D.Descriptor, Expected), "");
  EXPECT_EQ(D.LastErrorString, "");
}

// --- Primary --------------------------------------------------------------

TEST(PrimaryVolumeDescriptor, DefaultIsByteExact) {
  ScriptedClock Clock({kFirst, kSecond});
  Sector Expected{};
  PutCommonDefaults(Expected, 1, 19, 20, "2008061922221734", "2009010507030900");
  PutText(Expected, 8, "WIN32");
  PutText(Expected, 574, "ISOTREE");

  TPrimaryVolumeDescriptor D;
  EXPECT_EQ(Differences(D.Descriptor, Expected), "");
  EXPECT_EQ(D.LastErrorString, "");
}

TEST(PrimaryVolumeDescriptor, DefaultIdentifiers) {
  TPrimaryVolumeDescriptor D;
  const std::string Spaces(128, ' ');
  const std::string kExpected[] = {"WIN32", "", Spaces, Spaces, Spaces, "ISOTREE", "", "", ""};
  for (uint32_t i = 0; i < std::size(kExpected); ++i)
    EXPECT_EQ(D.GetIdentifier(i), kExpected[i]) << "index " << i;
  EXPECT_EQ(D.VolumeIdentifier(), "");
}

TEST(PrimaryVolumeDescriptor, IndexAboveEightGivesEmptyText) {
  // A sector without a zero byte anywhere: any field read would be non-empty.
  Sector S;
  S.fill('X');
  S[0] = 1;
  TPrimaryVolumeDescriptor D(S);
  for (uint32_t Index : {9u, 10u, 255u, 0x80000000u, std::numeric_limits<uint32_t>::max()})
    EXPECT_EQ(D.GetIdentifier(Index), "") << "index " << Index;
}

TEST(PrimaryVolumeDescriptor, EachIndexReadsExactlyItsField) {
  // Every byte non-zero and different from its neighbours, so a field read at
  // the wrong offset or with the wrong length gives other text.
  Sector S;
  for (size_t i = 0; i < S.size(); ++i)
    S[i] = static_cast<uint8_t>(i % 251 + 1);
  S[0] = 1;
  struct {
    uint32_t Index;
    size_t Offset, Size;
  } const kFields[] = {
      {0, 8, 32},    {1, 40, 32},  {2, 190, 128}, {3, 318, 128}, {4, 446, 128},
      {5, 574, 128}, {6, 702, 37}, {7, 739, 37},  {8, 776, 37},
  };
  TPrimaryVolumeDescriptor D(S);
  for (const auto& F : kFields) {
    const std::string Expected(reinterpret_cast<const char*>(S.data()) + F.Offset, F.Size);
    EXPECT_EQ(D.GetIdentifier(F.Index), Expected) << "index " << F.Index;
  }
}

TEST(PrimaryVolumeDescriptor, IdentifierStopsAtTheFirstZeroByteAndKeepsBlanks) {
  struct {
    std::string Field;  // the 32 bytes of the volume identifier
    std::string Expected;
  } const kCases[] = {
      {"CDROM" + std::string(27, ' '), "CDROM" + std::string(27, ' ')},
      {"ABC" + std::string(29, '\0'), "ABC"},
      {std::string(32, 'Z'), std::string(32, 'Z')},
      {"AB\0CD"s + std::string(27, 'E'), "AB"},
      {std::string(32, '\0'), ""},
      {"  LEAD" + std::string(26, '\0'), "  LEAD"},
      {"\xE9t\xE9\x80\xFF" + std::string(27, '\0'), "\xE9t\xE9\x80\xFF"},
  };
  for (const auto& C : kCases) {
    ASSERT_EQ(C.Field.size(), 32u);
    Sector S{};
    S.fill('#');  // the next field holds no zero byte either
    S[0] = 1;
    PutText(S, 40, C.Field);
    TPrimaryVolumeDescriptor D(S);
    EXPECT_EQ(D.VolumeIdentifier(), C.Expected);
    EXPECT_EQ(D.GetIdentifier(1), C.Expected);
  }
}

TEST(PrimaryVolumeDescriptor, TwoDefaultsDifferAtMostInTheirDates) {
  TPrimaryVolumeDescriptor A;
  TPrimaryVolumeDescriptor B;
  for (size_t i = 0; i < A.Descriptor.size(); ++i) {
    if (i >= 813 && i < 847) continue;
    ASSERT_EQ(A.Descriptor[i], B.Descriptor[i]) << "offset " << i;
  }
}

// --- Supplementary -------------------------------------------------------

TEST(SupplementaryVolumeDescriptor, DefaultIsByteExact) {
  ScriptedClock Clock({kFirst, kSecond, kThird});
  Sector Expected{};
  PutCommonDefaults(Expected, 2, 21, 22, "2008061922221734", "2009010507030900");
  PutUcs2(Expected, 8, "WIN32");
  // The third reading, 2010-03-04 08:09:10.123: the last millisecond digit
  // does not fit into 16 characters.
  PutUcs2(Expected, 40, "2010030408091012");
  PutUcs2(Expected, 574, "ISOTREE");

  TSupplementaryVolumeDescriptor D;
  EXPECT_EQ(Differences(D.Descriptor, Expected), "");
  EXPECT_EQ(D.LastErrorString, "");
}

struct VolumeIdCase {
  TLocalDateTime Reading;
  const char* Digits;
};

void PrintTo(const VolumeIdCase& C, std::ostream* Out) {
  *Out << C.Digits;
}

class SupplementaryVolumeIdentifier : public ::testing::TestWithParam<VolumeIdCase> {};

TEST_P(SupplementaryVolumeIdentifier, IsTheThirdClockReadingAsSixteenDigits) {
  const auto& C = GetParam();
  ScriptedClock Clock({kFirst, kSecond, C.Reading});
  TSupplementaryVolumeDescriptor D;

  Sector Expected{};
  PutUcs2(Expected, 40, C.Digits);
  const std::string Field(reinterpret_cast<const char*>(Expected.data()) + 40, 32);
  EXPECT_EQ(D.VolumeIdentifier(), Field);
  EXPECT_EQ(D.VolumeIdentifier().size(), 32u);
  EXPECT_EQ(StripNulChars(D.VolumeIdentifier()), C.Digits);
  // The dates are the first two readings, whatever the third one is.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(D.Descriptor.data()) + 813, 16),
            "2008061922221734");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(D.Descriptor.data()) + 830, 16),
            "2009010507030900");
}

INSTANTIATE_TEST_SUITE_P(
    Milliseconds, SupplementaryVolumeIdentifier,
    ::testing::Values(VolumeIdCase{{2011, 7, 8, 9, 10, 11, 5}, "2011070809101105"},
                      VolumeIdCase{{2011, 7, 8, 9, 10, 11, 45}, "2011070809101145"},
                      VolumeIdCase{{2011, 7, 8, 9, 10, 11, 123}, "2011070809101112"},
                      VolumeIdCase{{2011, 7, 8, 9, 10, 11, 0}, "2011070809101100"},
                      VolumeIdCase{{1999, 12, 31, 23, 59, 59, 999}, "1999123123595999"}));

TEST(SupplementaryVolumeDescriptor, VolumeIdentifierKeepsEveryByte) {
  Sector S{};
  S.fill(0x55);
  S[0] = 2;
  Fill(S, 40, 32, 0);
  PutUcs2(S, 40, "DISC");
  TSupplementaryVolumeDescriptor D(S);
  EXPECT_EQ(D.VolumeIdentifier(), "\0D\0I\0S\0C"s + std::string(24, '\0'));
  EXPECT_EQ(StripNulChars(D.VolumeIdentifier()), "DISC");
}

TEST(SupplementaryVolumeDescriptor, ByteArrayToStringReadsExactlyTheGivenBytes) {
  // Read out of the middle of a larger buffer: nothing before or after counts.
  const uint8_t Buffer[] = {0x7E, 0x41, 0x00, 0x42, 0xFF, 0x00, 0x7E};
  struct {
    size_t From, Count;
    std::string Expected;
  } const kCases[] = {
      {1, 0, ""}, {2, 1, "\0"s}, {1, 3, "A\0B"s}, {1, 5, "A\0B\xFF\0"s}, {0, 7, "~A\0B\xFF\0~"s},
  };
  for (const auto& C : kCases) {
    const auto Text = TSupplementaryVolumeDescriptor::ByteArrayToString(
        std::span<const uint8_t>(Buffer + C.From, C.Count));
    EXPECT_EQ(Text, C.Expected) << C.From << "+" << C.Count;
  }
}

TEST(SupplementaryVolumeDescriptor, TwoDefaultsDifferAtMostInDatesAndVolumeIdentifier) {
  TSupplementaryVolumeDescriptor A;
  TSupplementaryVolumeDescriptor B;
  for (size_t i = 0; i < A.Descriptor.size(); ++i) {
    if ((i >= 813 && i < 847) || (i >= 40 && i < 72)) continue;
    ASSERT_EQ(A.Descriptor[i], B.Descriptor[i]) << "offset " << i;
  }
  // With the real clock the identifier is still sixteen digits.
  const std::string Digits = StripNulChars(A.VolumeIdentifier());
  EXPECT_EQ(Digits.size(), 16u) << Digits;
  EXPECT_EQ(Digits.find_first_not_of("0123456789"), std::string::npos) << Digits;
}

// --- Construction from a sector, for all three classes ---------------------

struct BootTraits {
  using Class = TBootRecordVolumeDescriptor;
  static constexpr uint8_t kOwnType = 0;
  static constexpr const char* kMismatch = "MisMatched Boot record Descriptor";
};
struct PrimaryTraits {
  using Class = TPrimaryVolumeDescriptor;
  static constexpr uint8_t kOwnType = 1;
  static constexpr const char* kMismatch = "MisMatched Primary Volume Descriptor";
};
struct SupplementaryTraits {
  using Class = TSupplementaryVolumeDescriptor;
  static constexpr uint8_t kOwnType = 2;
  // The supplementary class reports a mismatch with the primary class's text.
  static constexpr const char* kMismatch = "MisMatched Primary Volume Descriptor";
};

template <typename Traits>
class DescriptorFromSector : public ::testing::Test {};
using DescriptorKinds = ::testing::Types<BootTraits, PrimaryTraits, SupplementaryTraits>;
TYPED_TEST_SUITE(DescriptorFromSector, DescriptorKinds);

TYPED_TEST(DescriptorFromSector, CopiesEverySectorAndNotesAForeignType) {
  for (int Type : {0, 1, 2, 3, 4, 127, 254, 255}) {
    Sector S;
    for (size_t i = 0; i < S.size(); ++i)
      S[i] = static_cast<uint8_t>(i * 7 + 3);
    S[0] = static_cast<uint8_t>(Type);
    typename TypeParam::Class D(S);
    const bool Foreign = Type != TypeParam::kOwnType;
    EXPECT_EQ(D.LastErrorString, Foreign ? TypeParam::kMismatch : "") << "type " << Type;
    EXPECT_EQ(Differences(D.Descriptor, S), "") << "type " << Type;
  }
}

TYPED_TEST(DescriptorFromSector, OwnTypeIsAcceptedWhateverTheRestHolds) {
  for (uint8_t Rest : {0x00, 0x20, 0xFF}) {
    Sector S;
    S.fill(Rest);
    S[0] = TypeParam::kOwnType;
    typename TypeParam::Class D(S);
    EXPECT_EQ(D.LastErrorString, "") << int(Rest);
    EXPECT_EQ(Differences(D.Descriptor, S), "") << int(Rest);
  }
}

}  // namespace
