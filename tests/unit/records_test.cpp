// Byte layouts of the on-disc records and the byte forms of their numbers.
// Expected offsets and byte strings are written out from ECMA-119, never
// derived from the library's own constants.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "iso9660/CovertFuncs.h"
#include "iso9660/DirectoryRecordReader.h"
#include "iso9660/ISO9660ClassTypes.h"
#include "support/ByteView.h"
#include "support/Hex.h"

namespace {

using namespace isotree;
using Bytes = std::vector<uint8_t>;

using isotest::Hex;

// Checks the ISO 9660 record layouts and number helpers against literal values. Sizes and field
// offsets come first, then TDirectoryRecord copies made from hand-written bytes, then
// ReadDirectoryRecord on whole sectors, and last the byte-order and range helpers under them. Each
// test builds its own bytes, so none depends on another having run. Reading a sector in sequence
// means starting at 0 and passing each Next back as the position until the outcome is no longer
// Found.
TEST(RecordSizes, RecordsHaveTheirOnDiscSizes) {
  EXPECT_EQ(sizeof(TVolumeDescriptorRecord), 2048u);
  EXPECT_EQ(sizeof(TDirectoryRecord), 33u);
  EXPECT_EQ(sizeof(TVolumeDateTime), 17u);
  EXPECT_EQ(sizeof(TRecordingDateTime), 7u);
  EXPECT_EQ(kLogicalBlockSize, 2048u);
  EXPECT_EQ(kSystemAreaSize, 32768u);
  EXPECT_EQ(kFirstDescriptorSector, 16u);
}

TEST(RecordSizes, StandardIdentifierAndDescriptorTypes) {
  EXPECT_EQ(Bytes(kStandardIdentifier.begin(), kStandardIdentifier.end()),
            (Bytes{0x43, 0x44, 0x30, 0x30, 0x31}));
  EXPECT_EQ(vdtBootRecord, 0);
  EXPECT_EQ(vdtPrimary, 1);
  EXPECT_EQ(vdtSupplementary, 2);
  EXPECT_EQ(vdtSetTerminator, 255);
}

// Actual is the library's constant and Expected the literal from the standard. Some cases hold a
// field size or a flag mask instead of an offset.
struct FieldCase {
  const char* Name;
  size_t Actual;
  size_t Expected;
};

void PrintTo(const FieldCase& C, std::ostream* Os) {
  *Os << C.Name;
}

class DescriptorFieldOffset : public ::testing::TestWithParam<FieldCase> {};

TEST_P(DescriptorFieldOffset, MatchesEcma119) {
  EXPECT_EQ(GetParam().Actual, GetParam().Expected) << GetParam().Name;
}

// The offsets can be checked against the sizes: the root record at 156 is 34 bytes, so the next
// field starts at 190; four identifiers of 128 bytes lead to 702, three of 37 to 813, and four
// dates of 17 to 881.
INSTANTIATE_TEST_SUITE_P(
    VolumeDescriptor, DescriptorFieldOffset,
    ::testing::Values(
        FieldCase{"Type", vd::Type, 0}, FieldCase{"StandardIdentifier", vd::StandardIdentifier, 1},
        FieldCase{"Version", vd::Version, 6}, FieldCase{"VolumeFlags", vd::VolumeFlags, 7},
        FieldCase{"SystemIdentifier", vd::SystemIdentifier, 8},
        FieldCase{"SystemIdentifierSize", vd::SystemIdentifierSize, 32},
        FieldCase{"VolumeIdentifier", vd::VolumeIdentifier, 40},
        FieldCase{"VolumeIdentifierSize", vd::VolumeIdentifierSize, 32},
        FieldCase{"VolumeSpaceSize", vd::VolumeSpaceSize, 80},
        FieldCase{"EscapeSequences", vd::EscapeSequences, 88},
        FieldCase{"EscapeSequencesSize", vd::EscapeSequencesSize, 32},
        FieldCase{"VolumeSetSize", vd::VolumeSetSize, 120},
        FieldCase{"VolumeSequenceNumber", vd::VolumeSequenceNumber, 124},
        FieldCase{"LogicalBlockSize", vd::LogicalBlockSize, 128},
        FieldCase{"PathTableSize", vd::PathTableSize, 132},
        FieldCase{"TypeLPathTable", vd::TypeLPathTable, 140},
        FieldCase{"OptionalTypeLPathTable", vd::OptionalTypeLPathTable, 144},
        FieldCase{"TypeMPathTable", vd::TypeMPathTable, 148},
        FieldCase{"OptionalTypeMPathTable", vd::OptionalTypeMPathTable, 152},
        FieldCase{"RootDirectoryRecord", vd::RootDirectoryRecord, 156},
        FieldCase{"RootDirectoryRecordSize", vd::RootDirectoryRecordSize, 34},
        FieldCase{"VolumeSetIdentifier", vd::VolumeSetIdentifier, 190},
        FieldCase{"PublisherIdentifier", vd::PublisherIdentifier, 318},
        FieldCase{"DataPreparerIdentifier", vd::DataPreparerIdentifier, 446},
        FieldCase{"ApplicationIdentifier", vd::ApplicationIdentifier, 574},
        FieldCase{"LongIdentifierSize", vd::LongIdentifierSize, 128},
        FieldCase{"CopyrightFileIdentifier", vd::CopyrightFileIdentifier, 702},
        FieldCase{"AbstractFileIdentifier", vd::AbstractFileIdentifier, 739},
        FieldCase{"BibliographicFileIdentifier", vd::BibliographicFileIdentifier, 776},
        FieldCase{"FileIdentifierSize", vd::FileIdentifierSize, 37},
        FieldCase{"CreationDateTime", vd::CreationDateTime, 813},
        FieldCase{"ModificationDateTime", vd::ModificationDateTime, 830},
        FieldCase{"ExpirationDateTime", vd::ExpirationDateTime, 847},
        FieldCase{"EffectiveDateTime", vd::EffectiveDateTime, 864},
        FieldCase{"FileStructureVersion", vd::FileStructureVersion, 881},
        FieldCase{"ApplicationUse", vd::ApplicationUse, 883},
        FieldCase{"ApplicationUseSize", vd::ApplicationUseSize, 512},
        FieldCase{"Size", vd::Size, 2048}));

// Two 32-byte identifiers follow the seven common bytes: 7 + 32 = 39 and 39 + 32 = 71.
INSTANTIATE_TEST_SUITE_P(BootRecord, DescriptorFieldOffset,
                         ::testing::Values(FieldCase{"BootSystemIdentifier",
                                                     boot::BootSystemIdentifier, 7},
                                           FieldCase{"BootIdentifier", boot::BootIdentifier, 39},
                                           FieldCase{"BootSystemUse", boot::BootSystemUse, 71}));

// FixedSize is also the offset where the identifier starts. DirectoryFlag is a mask for the flags
// byte, not an offset, and equals ExtentLocation only by chance.
INSTANTIATE_TEST_SUITE_P(
    DirectoryRecord, DescriptorFieldOffset,
    ::testing::Values(FieldCase{"Length", dr::Length, 0},
                      FieldCase{"ExtendedAttributeLength", dr::ExtendedAttributeLength, 1},
                      FieldCase{"ExtentLocation", dr::ExtentLocation, 2},
                      FieldCase{"DataLength", dr::DataLength, 10},
                      FieldCase{"RecordingDateTime", dr::RecordingDateTime, 18},
                      FieldCase{"FileFlags", dr::FileFlags, 25},
                      FieldCase{"FileUnitSize", dr::FileUnitSize, 26},
                      FieldCase{"InterleaveGapSize", dr::InterleaveGapSize, 27},
                      FieldCase{"VolumeSequenceNumber", dr::VolumeSequenceNumber, 28},
                      FieldCase{"FileIdentifierLength", dr::FileIdentifierLength, 32},
                      FieldCase{"FixedSize", dr::FixedSize, 33},
                      FieldCase{"DirectoryFlag", dr::DirectoryFlag, 2}));

// A directory record whose both-byte-order halves disagree, so a reader that
// took the big-endian half would be caught.
std::array<uint8_t, 34> SampleDirectoryRecord(uint8_t Flags) {
  // Zero-initialised, so the bytes not set below, such as the unit size and gap size, are zero.
  std::array<uint8_t, 34> R{};
  R[0] = 34;  // record length
  R[1] = 0;   // extended attribute length
  // The big-endian half would read as 0x99, which is 153 instead of 23.
  const uint8_t Extent[8] = {0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99};  // LE 23
  const uint8_t Length[8] = {0x00, 0x28, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44};  // LE 0x012800
  for (int i = 0; i < 8; ++i) {
    R[2 + i] = Extent[i];
    R[10 + i] = Length[i];
  }
  const uint8_t Date[7] = {108, 6, 19, 22, 22, 17, 4};
  for (int i = 0; i < 7; ++i)
    R[18 + i] = Date[i];
  // The only byte that differs between two samples.
  R[25] = Flags;
  R[28] = 0x01;
  R[31] = 0x01;
  R[32] = 1;     // identifier length
  R[33] = 0x00;  // identifier: the directory itself
  return R;
}

TEST(DirectoryRecord, ReadsLittleEndianHalvesAndFixedFields) {
  const auto Raw = SampleDirectoryRecord(0x02);
  // Raw is 34 bytes long; FromBytes takes the first 33 and leaves the identifier byte behind.
  const auto Record = TDirectoryRecord::FromBytes(Raw);
  EXPECT_EQ(Record.RecordLength(), 34);
  EXPECT_EQ(Record.ExtentLocation(), 23u);
  EXPECT_EQ(Record.DataLength(), 0x012800u);
  EXPECT_EQ(Record.FileFlags(), 0x02);
  EXPECT_EQ(Record.FileIdentifierLength(), 1);
  // The identifier after the fixed part is not part of the copy.
  EXPECT_EQ(Bytes(Record.Bytes.begin(), Record.Bytes.end()), Bytes(Raw.begin(), Raw.begin() + 33));
}

// The cases rule out near misses: 0x01 fails a test for any set flag, 0x03 fails a comparison with
// the whole byte, and 0xFD has every bit but the right one.
TEST(DirectoryRecord, DirectoryIsBitOneOfTheFlagsOnly) {
  struct {
    uint8_t Flags;
    bool IsDirectory;
  } const kCases[] = {
      {0x00, false}, {0x01, false}, {0x02, true},  {0x03, true},
      {0xFD, false}, {0xFF, true},  {0x80, false}, {0x82, true},
  };
  for (const auto& C : kCases) {
    const auto Raw = SampleDirectoryRecord(C.Flags);
    EXPECT_EQ(TDirectoryRecord::FromBytes(Raw).IsDirectory(), C.IsDirectory)
        << "flags " << int(C.Flags);
  }
}

// 32 and 33 bytes are the two sides of the limit, so an off-by-one in the length check shows up
// here.
TEST(DirectoryRecord, CopyFromFewerThan33BytesIsRefused) {
  const auto Raw = SampleDirectoryRecord(0);
  EXPECT_THROW(TDirectoryRecord::FromBytes(std::span<const uint8_t>(Raw.data(), 32)),
               std::out_of_range);
  EXPECT_NO_THROW(TDirectoryRecord::FromBytes(std::span<const uint8_t>(Raw.data(), 33)));
}

TEST(DirectoryRecord, NewRecordIsAllZeroAndComparesByBytes) {
  TDirectoryRecord Empty;
  EXPECT_EQ(Bytes(Empty.Bytes.begin(), Empty.Bytes.end()), Bytes(33, 0));
  const auto A = TDirectoryRecord::FromBytes(SampleDirectoryRecord(0));
  auto B = A;
  EXPECT_EQ(A, B);
  // Byte 32 is the last one of the record, so a comparison that stops early would still call the
  // two equal.
  B.Bytes[32] ^= 1;
  EXPECT_NE(A, B);
}

TEST(DirectoryRecord, RootRecordIsTheThirtyFourBytesAtOffset156) {
  TVolumeDescriptorRecord Sector{};
  // With 0xEE around the record, a read at a wrong offset cannot find plausible zeros.
  Sector.fill(0xEE);
  const auto Raw = SampleDirectoryRecord(0x02);
  for (size_t i = 0; i < Raw.size(); ++i)
    Sector[156 + i] = Raw[i];
  // SubSpan hands over all 34 bytes of the root field, of which the record keeps 33.
  const auto Root = TDirectoryRecord::FromBytes(SubSpan(std::span<const uint8_t>(Sector), 156, 34));
  EXPECT_EQ(Root.ExtentLocation(), 23u);
  EXPECT_EQ(Root.DataLength(), 0x012800u);
  EXPECT_TRUE(Root.IsDirectory());
}

// Records read out of one 2048-byte sector. Each case writes the record's
// length byte, identifier length and identifier at Position of a sector of
// 0xEE fill (zeros where the case says so) and reads there.
struct RecordInSectorCase {
  const char* Name;
  size_t Position;
  uint8_t RecordLength;
  std::string Identifier;  // its length is the identifier length written
  TRecordOutcome Outcome;
  size_t Next;  // for Found
};

void PrintTo(const RecordInSectorCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// For a found record, Next is Position plus the larger of the length byte and 33 plus the
// identifier length: 120 beats 36 in one case, and 41 beats 34 in another. A record is a Misfit
// when either end lies past the sector: 40 bytes are left at 2008, but a length of 41 or an
// identifier of 8 needs 41.
const RecordInSectorCase kRecordInSectorCases[] = {
    {"FileWithPaddedIdentifier", 0, 36, "A;1", TRecordOutcome::Found, 36},
    {"DirectoryItself", 100, 34, std::string(1, '\0'), TRecordOutcome::Found, 134},
    {"SystemUseAreaPassedOver", 0, 120, "B;1", TRecordOutcome::Found, 120},
    // A length below the fixed part and identifier steps over those instead.
    {"LengthZeroStepsOverFixedPart", 40, 0, "", TRecordOutcome::Found, 73},
    {"LengthShortOfIdentifier", 0, 34, "LONGER;1", TRecordOutcome::Found, 41},
    {"LastRecordEndsAtTheEnd", 2048 - 36, 36, "A;1", TRecordOutcome::Found, 2048},
    {"FixedPartJustFits", 2048 - 33, 0, "", TRecordOutcome::Found, 2048},
    {"FewerThan33BytesLeft", 2048 - 32, 34, "", TRecordOutcome::EndOfSector, 0},
    {"AtTheEnd", 2048, 0, "", TRecordOutcome::EndOfSector, 0},
    {"PastTheEnd", 5000, 0, "", TRecordOutcome::EndOfSector, 0},
    {"LengthRunsPastTheEnd", 2048 - 40, 41, "A;1", TRecordOutcome::Misfit, 0},
    {"IdentifierRunsPastTheEnd", 2048 - 40, 34, "EIGHT;12", TRecordOutcome::Misfit, 0},
};

class RecordInSector : public testing::TestWithParam<RecordInSectorCase> {};

TEST_P(RecordInSector, FoundOrWhyNot) {
  const auto& C = GetParam();
  std::vector<uint8_t> Sector(2048, 0xEE);
  // Positions with no room for the fixed part leave the sector as fill, which also keeps the
  // writes below inside it: 2016 + 33 = 2049 is already too far.
  if (C.Position + 33 <= Sector.size()) {
    std::fill(Sector.begin() + static_cast<std::ptrdiff_t>(C.Position),
              Sector.begin() + static_cast<std::ptrdiff_t>(C.Position + 33), uint8_t{0});
    Sector[C.Position] = C.RecordLength;
    Sector[C.Position + 2] = 0x17;  // extent 23
    Sector[C.Position + 25] = C.Identifier.size() == 1 ? 0x02 : 0x00;
    Sector[C.Position + 32] = static_cast<uint8_t>(C.Identifier.size());
    // The second bound cuts off an identifier that runs over the end: at 2008 its text starts at
    // 2041, so only seven of the eight characters are written.
    for (size_t i = 0; i < C.Identifier.size() && C.Position + 33 + i < Sector.size(); ++i)
      Sector[C.Position + 33 + i] = static_cast<uint8_t>(C.Identifier[i]);
  }
  const auto Got = ReadDirectoryRecord(Sector, C.Position);
  ASSERT_EQ(Got.Outcome, C.Outcome);
  // For the other outcomes nothing beyond the outcome itself is checked, so the zero Next in the
  // table is only a filler.
  if (C.Outcome != TRecordOutcome::Found) return;
  EXPECT_EQ(Got.Next, C.Next);
  EXPECT_EQ(std::string(Got.Identifier.begin(), Got.Identifier.end()), C.Identifier);
  // The identifier is a view of the sector's own bytes, not a copy.
  EXPECT_EQ(Got.Identifier.data(), Sector.data() + C.Position + 33);
  EXPECT_EQ(Got.Record.RecordLength(), C.RecordLength);
  EXPECT_EQ(Got.Record.ExtentLocation(), 23u);
  EXPECT_EQ(Got.Record.FileIdentifierLength(), C.Identifier.size());
}

// gtest uses this name as the test's suffix, so a new case needs a unique name made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, RecordInSector, testing::ValuesIn(kRecordInSectorCases),
                         [](const testing::TestParamInfo<RecordInSectorCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// A sector as a writer leaves it: records one after the other, then zeros.
// Reading from 0 and on from each Next visits every record in order, and
// the zeros behind them as 33-byte steps that name nothing.
TEST(RecordInSector, WalkThroughAWrittenSector) {
  std::vector<uint8_t> Sector(2048, 0);
  // The one-byte identifiers 0 and 1 stand for the directory itself and its parent.
  const std::string Ids[] = {std::string(1, '\0'), std::string(1, '\1'), "A;1", "LONGNAME.TXT;1"};
  size_t At = 0;
  for (const auto& Id : Ids) {
    // Rounds up to an even length, as the format demands: 1 character gives 34, 3 give 36 and 14
    // give 48, so the four records end at 152.
    const size_t Length = (33 + Id.size() + 1) / 2 * 2;
    Sector[At] = static_cast<uint8_t>(Length);
    Sector[At + 32] = static_cast<uint8_t>(Id.size());
    std::copy(Id.begin(), Id.end(), Sector.begin() + static_cast<std::ptrdiff_t>(At + 33));
    At += Length;
  }
  std::vector<std::string> Seen;
  size_t Padding = 0;
  size_t Position = 0;
  for (;;) {
    const auto Got = ReadDirectoryRecord(Sector, Position);
    if (Got.Outcome != TRecordOutcome::Found) {
      // The walk must end because too few bytes are left, not because a record failed to fit.
      EXPECT_EQ(Got.Outcome, TRecordOutcome::EndOfSector);
      break;
    }
    // Zero bytes have an identifier length of 0 and so are read as an empty record of 33 bytes. A
    // caller that lists names has to skip these.
    if (Got.Identifier.empty()) {
      ++Padding;
      EXPECT_EQ(Got.Record, TDirectoryRecord{});
    } else {
      Seen.emplace_back(Got.Identifier.begin(), Got.Identifier.end());
    }
    // Without progress the loop would never end, so this is an ASSERT, which leaves the test at
    // once.
    ASSERT_GT(Got.Next, Position);
    Position = Got.Next;
  }
  EXPECT_EQ(Seen, std::vector<std::string>(std::begin(Ids), std::end(Ids)));
  // Here (2048 - 152) / 33 = 57 steps, which stop at 2033 with 15 bytes left over.
  EXPECT_EQ(Padding, (2048 - At) / 33);
  EXPECT_GT(2048 - Position, 0u);
  EXPECT_LT(2048 - Position, 33u);
}

// The on-disc byte forms of numbers, as the system writes them.
struct NumberForm {
  const char* What;
  Bytes Written;
  Bytes Expected;
};

// The 0xEE fill makes a byte that PutLE32 failed to write visible in the comparison.
Bytes StoredLE32(uint32_t Value) {
  Bytes B(4, 0xEE);
  PutLE32(B, 0, Value);
  return B;
}

TEST(NumberForms, WrittenBytesMatchEcma119) {
  // BothByteOrderWord builds a 32-bit value whose little-endian store gives both halves: 2048 is
  // 0x0800 and becomes 0x00080800, stored as 00 08 08 00. SwapDWord does the same for a big-endian
  // field: 20 becomes 0x14000000, stored as 00 00 00 14.
  const NumberForm kCases[] = {
      {"16-bit both-byte-order 1", StoredLE32(BothByteOrderWord(1)), {0x01, 0x00, 0x00, 0x01}},
      {"16-bit both-byte-order 2048",
       StoredLE32(BothByteOrderWord(2048)),
       {0x00, 0x08, 0x08, 0x00}},
      {"16-bit both-byte-order 0xABCD",
       StoredLE32(BothByteOrderWord(0xABCD)),
       {0xCD, 0xAB, 0xAB, 0xCD}},
      {"32-bit little-endian 19", StoredLE32(19), {0x13, 0x00, 0x00, 0x00}},
      {"32-bit little-endian 0x12345678", StoredLE32(0x12345678), {0x78, 0x56, 0x34, 0x12}},
      {"32-bit big-endian 20", StoredLE32(SwapDWord(20)), {0x00, 0x00, 0x00, 0x14}},
      {"32-bit big-endian 22", StoredLE32(SwapDWord(22)), {0x00, 0x00, 0x00, 0x16}},
      {"32-bit big-endian 0x12345678", StoredLE32(SwapDWord(0x12345678)), {0x12, 0x34, 0x56, 0x78}},
  };
  // Compared as hex text, so a failure shows the bytes in readable form.
  for (const auto& C : kCases)
    EXPECT_EQ(Hex(C.Written), Hex(C.Expected)) << C.What;
}

TEST(NumberForms, ReadersTakeTheNamedByteOrder) {
  const Bytes B = {0x00, 0x08, 0x08, 0x00, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(GetLE16(B, 0), 2048);
  // The big-endian half of 2048 read as little-endian gives 8, so taking the wrong half does not
  // go unnoticed.
  EXPECT_EQ(GetLE16(B, 2), 0x0008);
  EXPECT_EQ(GetLE32(B, 4), 0x12345678u);
  EXPECT_EQ(GetBE32(B, 4), 0x78563412u);
  EXPECT_EQ(GetU8(B, 7), 0x12);
  // Both halves of a both-byte-order 16-bit field name the same value.
  const Bytes Both = StoredLE32(BothByteOrderWord(0x1234));
  EXPECT_EQ(GetLE16(Both, 0), 0x1234);
  // Assembled by hand, so the check of the big-endian half does not lean on a library reader.
  EXPECT_EQ((Both[2] << 8) | Both[3], 0x1234);
}

TEST(NumberForms, AccessOutsideTheBufferIsRefused) {
  Bytes B(8, 0);
  // A four-byte read at 5 would need byte 8, one past the end.
  EXPECT_THROW(GetLE32(B, 5), std::out_of_range);
  EXPECT_THROW(GetBE32(B, 8), std::out_of_range);
  EXPECT_THROW(GetLE16(B, 7), std::out_of_range);
  EXPECT_THROW(GetU8(B, 8), std::out_of_range);
  // Bytes 6 and 7 exist, so a writer that checked byte by byte would change them before failing.
  // The whole range has to be checked first.
  EXPECT_THROW(PutLE32(B, 6, 1), std::out_of_range);
  // Adding 4 to this offset wraps round to 2, so a check of offset plus length against the size
  // would let it through.
  EXPECT_THROW(GetLE32(B, std::numeric_limits<size_t>::max() - 1), std::out_of_range);
  EXPECT_EQ(B, Bytes(8, 0)) << "a refused write must not write part of the value";
  EXPECT_NO_THROW(GetLE32(B, 4));
}

// A sum that wraps looks small: kMax + 1 is 0, and kMax + kMax is kMax - 1, which would pass as
// within kMax. An empty range fits right at the end, 10 in 10, but not beyond it at 11.
TEST(NumberForms, RangeCheckCannotOverflow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct {
    uint64_t Offset, Length, Size;
    bool Fits;
  } const kCases[] = {
      {0, 0, 0, true},      {10, 0, 10, true},         {11, 0, 10, false},
      {6, 4, 10, true},     {7, 4, 10, false},         {kMax, 1, 10, false},
      {1, kMax, 10, false}, {kMax, kMax, kMax, false}, {0, kMax, kMax, true},
  };
  for (const auto& C : kCases)
    EXPECT_EQ(RangeFits(C.Offset, C.Length, C.Size), C.Fits)
        << C.Offset << "+" << C.Length << " in " << C.Size;
}

}  // namespace
