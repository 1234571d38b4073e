#include "udf/Tags.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/ByteView.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define ISOTREE_UDF_CRC_FOLDING 1
#endif

namespace isotree::udf {

namespace {

// Eight tables: Table[k][b] is what byte b followed by k zero bytes adds to
// the CRC, so that eight bytes go in one step. File entries are checked one
// per file, and genisoimage's cover their whole block.
using TCrcTables = std::array<std::array<uint16_t, 256>, 8>;

constexpr TCrcTables MakeCrcTables() {
  TCrcTables Tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t Value = i << 8;
    for (int Bit = 0; Bit < 8; ++Bit)
      Value = (Value & 0x8000) ? ((Value << 1) ^ 0x1021) : (Value << 1);
    Tables[0][i] = static_cast<uint16_t>(Value);
  }
  for (size_t k = 1; k < Tables.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i) {
      const uint16_t Previous = Tables[k - 1][i];
      Tables[k][i] = static_cast<uint16_t>((Previous << 8) ^ Tables[0][Previous >> 8]);
    }
  return Tables;
}

constexpr TCrcTables kCrc = MakeCrcTables();

uint16_t Crc16ByTable(uint16_t Crc, std::span<const uint8_t> Bytes) {
  size_t i = 0;
  for (; i + 8 <= Bytes.size(); i += 8) {
    Crc = static_cast<uint16_t>(
        kCrc[7][Bytes[i] ^ (Crc >> 8)] ^ kCrc[6][Bytes[i + 1] ^ (Crc & 0xff)] ^
        kCrc[5][Bytes[i + 2]] ^ kCrc[4][Bytes[i + 3]] ^ kCrc[3][Bytes[i + 4]] ^
        kCrc[2][Bytes[i + 5]] ^ kCrc[1][Bytes[i + 6]] ^ kCrc[0][Bytes[i + 7]]);
  }
  for (; i < Bytes.size(); ++i)
    Crc = static_cast<uint16_t>((Crc << 8) ^ kCrc[0][((Crc >> 8) ^ Bytes[i]) & 0xff]);
  return Crc;
}

#ifdef ISOTREE_UDF_CRC_FOLDING

// x^N mod the CRC polynomial.
constexpr uint64_t PowerOfX(unsigned N) {
  uint32_t Value = 1;
  for (unsigned i = 0; i < N; ++i) {
    Value <<= 1;
    if (Value & 0x10000) Value ^= 0x11021;
  }
  return Value;
}

// floor(x^N / P), for N of 16 and more.
constexpr uint64_t QuotientOfX(unsigned N) {
  uint64_t Quotient = 1;
  uint32_t Remainder = 0x1021;
  for (unsigned k = 16; k < N; ++k) {
    const uint32_t Carry = (Remainder >> 15) & 1;
    Quotient = (Quotient << 1) | Carry;
    Remainder = ((Remainder << 1) & 0xFFFF) ^ (Carry ? 0x1021 : 0);
  }
  return Quotient;
}

constexpr uint64_t kFoldHigh = PowerOfX(192);
constexpr uint64_t kFoldLow = PowerOfX(128);
constexpr uint64_t kShift80 = PowerOfX(80);
constexpr uint64_t kShift64 = PowerOfX(64);
constexpr uint64_t kBarrett = QuotientOfX(64);
constexpr uint64_t kPolynomial = 0x11021;

// Below this the tables are as quick.
constexpr size_t kFoldingMinimum = 32;

__attribute__((target("ssse3"))) __m128i HighFirst(__m128i Bytes) {
  return _mm_shuffle_epi8(Bytes,
                          _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("ssse3"))) __m128i Load(std::span<const uint8_t, 16> Block) {
  return HighFirst(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Block.data())));
}

// The bytes as one polynomial, first byte highest, are folded sixteen bytes
// at a time into a 128-bit remainder congruent to them: its high and low
// halves times x^192 and x^128 (mod P) are each under 80 bits wide, so the
// next block is added without carrying out. A file entry is checked per
// file, which is why this exists.
__attribute__((target("pclmul,ssse3"))) uint16_t Crc16Folded(std::span<const uint8_t> Bytes) {
  const __m128i Fold =
      _mm_set_epi64x(static_cast<int64_t>(kFoldHigh), static_cast<int64_t>(kFoldLow));
  // Leading zeros leave a polynomial as it is: a short first block is
  // padded in front.
  const size_t Head = Bytes.size() % 16;
  std::array<uint8_t, 16> First{};
  const size_t FirstLength = Head ? Head : 16;
  std::copy_n(Bytes.begin(), FirstLength, First.end() - static_cast<ptrdiff_t>(FirstLength));
  __m128i Remainder = Load(First);
  for (size_t i = FirstLength; i < Bytes.size(); i += 16) {
    const __m128i High = _mm_clmulepi64_si128(Remainder, Fold, 0x11);
    const __m128i Low = _mm_clmulepi64_si128(Remainder, Fold, 0x00);
    Remainder = _mm_xor_si128(_mm_xor_si128(High, Low), Load(Bytes.subspan(i).first<16>()));
  }
  // The CRC is Remainder times x^16 (mod P). Its high half times x^80 and
  // its low half shifted by 16 come to 80 bits; their top 16 times x^64 and
  // the low 64 to 64 bits, which Barrett reduction takes to 16: the
  // quotient is the top 48 bits times floor(x^64 / P), over x^48.
  const __m128i Shifts =
      _mm_set_epi64x(static_cast<int64_t>(kShift64), static_cast<int64_t>(kShift80));
  const __m128i Wide = _mm_xor_si128(_mm_clmulepi64_si128(Remainder, Shifts, 0x01),
                                     _mm_slli_si128(_mm_move_epi64(Remainder), 2));
  const __m128i Narrow = _mm_xor_si128(_mm_clmulepi64_si128(_mm_srli_si128(Wide, 8), Shifts, 0x10),
                                       _mm_move_epi64(Wide));
  const __m128i Reduce =
      _mm_set_epi64x(static_cast<int64_t>(kPolynomial), static_cast<int64_t>(kBarrett));
  const __m128i Quotient =
      _mm_srli_si128(_mm_clmulepi64_si128(_mm_srli_epi64(Narrow, 16), Reduce, 0x00), 6);
  const __m128i Crc = _mm_xor_si128(Narrow, _mm_clmulepi64_si128(Quotient, Reduce, 0x10));
  return static_cast<uint16_t>(_mm_extract_epi16(Crc, 0));
}

bool CanFold() {
  static const bool Can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return Can;
}

#endif

}  // namespace

uint16_t Crc16(std::span<const uint8_t> Bytes) {
#ifdef ISOTREE_UDF_CRC_FOLDING
  if (Bytes.size() >= kFoldingMinimum && CanFold()) return Crc16Folded(Bytes);
#endif
  return Crc16ByTable(0, Bytes);
}

uint16_t Crc16Tables(std::span<const uint8_t> Bytes) {
  return Crc16ByTable(0, Bytes);
}

namespace {
// The sum of the eight bytes of Word, by pairs in 16-bit lanes.
uint32_t ByteSum(uint64_t Word) {
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  const uint64_t Pairs = (Word & kEvenBytes) + ((Word >> 8) & kEvenBytes);
  return static_cast<uint32_t>((Pairs * 0x0001000100010001ull) >> 48);
}

uint64_t Word64(std::span<const uint8_t> Bytes, size_t Offset) {
  uint64_t Word;
  std::memcpy(&Word, SubSpan(Bytes, Offset, 8).data(), 8);
  return Word;
}

bool CrcHolds(std::span<const uint8_t> Bytes, const TTag& Tag) {
  return RangeFits(kTagSize, Tag.CrcLength, Bytes.size()) &&
         Crc16(Bytes.subspan(kTagSize, Tag.CrcLength)) == GetLE16(Bytes, 8);
}
}  // namespace

bool ParseTag(std::span<const uint8_t> Bytes, TTag& Tag, bool WithCrc) {
  if (Bytes.size() < kTagSize) return false;
  Tag.Id = GetLE16(Bytes, 0);
  Tag.Version = GetLE16(Bytes, 2);
  Tag.Location = GetLE32(Bytes, 12);
  Tag.CrcLength = GetLE16(Bytes, 10);
  // Every descriptor read is summed: the fifteen bytes other than the sum.
  const uint32_t Sum = ByteSum(Word64(Bytes, 0)) + ByteSum(Word64(Bytes, 8)) - Bytes[4];
  Tag.ChecksumOk = static_cast<uint8_t>(Sum) == Bytes[4];
  Tag.CrcOk = WithCrc && CrcHolds(Bytes, Tag);
  return true;
}

bool CheckTag(std::span<const uint8_t> Bytes, uint16_t ExpectedId, uint32_t ExpectedLocation,
              uint64_t Block, TEntrySink& Problems) {
  TTag Tag;
  if (!ParseTag(Bytes, Tag, false) || Tag.Id != ExpectedId) return false;
  CheckParsedTag(Bytes, Tag, ExpectedLocation, Block, Problems);
  return true;
}

void CheckParsedTag(std::span<const uint8_t> Bytes, TTag& Tag, uint32_t ExpectedLocation,
                    uint64_t Block, TEntrySink& Problems) {
  Tag.CrcOk = CrcHolds(Bytes, Tag);
  if (!Tag.ChecksumOk)
    Report(Problems, TSeverity::Error, "udf.tag.checksum", Block, 0,
           "descriptor " + std::to_string(Tag.Id) + ": tag checksum does not match");
  else if (!Tag.CrcOk)
    Report(Problems, TSeverity::Error, "udf.tag.crc", Block, 0,
           "descriptor " + std::to_string(Tag.Id) + ": CRC does not match");
  if (Tag.Location != ExpectedLocation)
    Report(Problems, TSeverity::Warning, "udf.tag.location", Block, 12,
           "descriptor " + std::to_string(Tag.Id) + " records location " +
               std::to_string(Tag.Location) + ", found at " + std::to_string(ExpectedLocation));
}

void Report(TEntrySink& Problems, TSeverity Level, std::string_view Code, uint64_t Block,
            uint32_t Offset, std::string Text) {
  TDiagnostic Problem;
  Problem.Level = Level;
  Problem.Code = Code;
  Problem.Block = Block;
  Problem.Offset = Offset;
  Problem.Text = std::move(Text);
  Problems.Problem(Problem);
}

}  // namespace isotree::udf
