#include "containers/SectorCheck.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/ByteView.h"

namespace isotree {

namespace {

constexpr size_t kRawBytes = 2352;
constexpr size_t kMode2Bytes = 2336;
constexpr size_t kHeaderBytes = 16;
constexpr size_t kSubheaderBytes = 8;
constexpr size_t kForm1Covered = kSubheaderBytes + 2048;
constexpr size_t kForm2Covered = kSubheaderBytes + 2324;
constexpr size_t kMode1Covered = kHeaderBytes + 2048;
constexpr uint8_t kSubmodeForm2 = 0x20;

// Four tables, so that a sector's 2 KiB go four bytes a step: every raw
// sector read on the way to a listing passes through here.
using TEdcTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr TEdcTables MakeTables() {
  TEdcTables T{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t C = i;
    for (int b = 0; b < 8; ++b)
      C = (C >> 1) ^ ((C & 1) ? 0xD8018001u : 0);
    T[0][i] = C;
  }
  for (size_t k = 1; k < T.size(); ++k)
    for (uint32_t i = 0; i < 256; ++i)
      T[k][i] = (T[k - 1][i] >> 8) ^ T[0][T[k - 1][i] & 0xFF];
  return T;
}

constexpr TEdcTables kTables = MakeTables();

TEdc Compare(std::span<const uint8_t> Covered, std::span<const uint8_t> Stored) {
  const uint32_t Recorded = GetLE32(Stored, 0);
  if (Recorded == 0) return TEdc::Unchecked;
  return SectorEdc(Covered) == Recorded ? TEdc::Holds : TEdc::Fails;
}

TEdc CheckXa(std::span<const uint8_t> FromSubheader) {
  const bool Form2 = (FromSubheader[2] & kSubmodeForm2) != 0;
  const size_t Covered = Form2 ? kForm2Covered : kForm1Covered;
  return Compare(FromSubheader.first(Covered), FromSubheader.subspan(Covered, 4));
}

// GF(2^8) over x^8+x^4+x^3+x^2+1: Forward[i] is i times x; Backward undoes
// the one step that folds the two parity sums together.
struct TEccTables {
  std::array<uint8_t, 256> Forward{};
  std::array<uint8_t, 256> Backward{};
};

constexpr TEccTables MakeEccTables() {
  TEccTables T{};
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t F = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
    T.Forward[i] = static_cast<uint8_t>(F);
    T.Backward[i ^ F] = static_cast<uint8_t>(i);
  }
  return T;
}

constexpr TEccTables kEcc = MakeEccTables();

constexpr size_t kEccFrom = 12;  // the header on
constexpr size_t kParityP = 0x81C;
constexpr size_t kParityQ = 0x8C8;

// Eight code words at once, a byte each in a 64-bit word: each byte
// times x, as Forward does.
inline uint64_t TimesX(uint64_t Lanes) {
  const uint64_t High = Lanes & 0x8080808080808080u;
  return ((Lanes & 0x7F7F7F7F7F7F7F7Fu) << 1) ^ ((High >> 7) * 0x1D);
}

// The two sums of Words * 8 code words side by side: each new byte of word
// i is added at lane i (A = (A + byte) x, B = B + byte), then each word's
// two parity bytes are written at Into + i and Into + Majors + i.
template <size_t Words>
struct TParityLanes {
  std::array<uint64_t, Words> A{};
  std::array<uint64_t, Words> B{};

  void Add(const uint8_t* Bytes) {
    for (size_t w = 0; w < Words; ++w) {
      uint64_t V;
      std::memcpy(&V, Bytes + 8 * w, sizeof V);
      A[w] = TimesX(A[w] ^ V);
      B[w] ^= V;
    }
  }
  void Write(std::span<uint8_t> Sector, size_t Majors, size_t Into) const {
    std::array<uint8_t, Words * 8> SumA{};
    std::array<uint8_t, Words * 8> SumB{};
    std::memcpy(SumA.data(), A.data(), SumA.size());
    std::memcpy(SumB.data(), B.data(), SumB.size());
    for (size_t Major = 0; Major < Majors; ++Major) {
      const uint8_t Sum = SumB[Major];
      const uint8_t P = kEcc.Backward[kEcc.Forward[SumA[Major]] ^ Sum];
      Sector[Into + Major] = P;
      Sector[Into + Major + Majors] = static_cast<uint8_t>(P ^ Sum);
    }
  }
};

// The bytes from the header on as 26 rows of 86 (the last two rows P's
// parity). P's 86 code words are the columns of the first 24 rows, so a row
// is the next byte of each. Q's 52 are diagonals: word 2k + j takes, as
// its byte n, column 2n + j of row (k + n) mod 26, so its byte n of every
// word is gathered from column pair n, rows rotated by n.
constexpr size_t kRowBytes = 86;
constexpr size_t kRows = 26;

void ParityP(std::span<uint8_t> Sector) {
  // Eleven words read 88 bytes of each row: the two past its end are in
  // lanes no code word uses, and the last row's stay within the sector.
  TParityLanes<11> Lanes;
  for (size_t Row = 0; Row < 24; ++Row)
    Lanes.Add(Sector.data() + kEccFrom + Row * kRowBytes);
  Lanes.Write(Sector, kRowBytes, kParityP);
}

void ParityQ(std::span<uint8_t> Sector) {
  TParityLanes<7> Lanes;
  std::array<uint8_t, 56> Gathered{};
  const uint8_t* Rows = Sector.data() + kEccFrom;
  for (size_t N = 0; N < 43; ++N) {
    // Rows N mod 26 to 25 into the first pairs, then rows 0 on.
    const size_t Turn = kRows - N % kRows;
    const uint8_t* From = Rows + (N % kRows) * kRowBytes + 2 * N;
    for (size_t K = 0; K < Turn; ++K, From += kRowBytes)
      std::memcpy(Gathered.data() + 2 * K, From, 2);
    From = Rows + 2 * N;
    for (size_t K = Turn; K < kRows; ++K, From += kRowBytes)
      std::memcpy(Gathered.data() + 2 * K, From, 2);
    Lanes.Add(Gathered.data());
  }
  Lanes.Write(Sector, 52, kParityQ);
}

}  // namespace

void FillSectorEcc(std::span<uint8_t> Sector) {
  if (Sector.size() < kRawBytes) return;
  // Mode 2 leaves the header out of its parity.
  std::array<uint8_t, 4> Header{};
  const bool Mode2 = Sector[15] == 2;
  if (Mode2) {
    std::copy_n(Sector.begin() + kEccFrom, 4, Header.begin());
    std::fill_n(Sector.begin() + kEccFrom, 4, 0);
  }
  ParityP(Sector);
  ParityQ(Sector);
  if (Mode2) std::copy(Header.begin(), Header.end(), Sector.begin() + kEccFrom);
}

uint32_t SectorEdc(std::span<const uint8_t> Bytes) {
  uint32_t Crc = 0;
  size_t i = 0;
  for (; i + 4 <= Bytes.size(); i += 4) {
    Crc ^= GetLE32(Bytes, i);
    Crc = kTables[3][Crc & 0xFF] ^ kTables[2][(Crc >> 8) & 0xFF] ^ kTables[1][(Crc >> 16) & 0xFF] ^
          kTables[0][Crc >> 24];
  }
  for (; i < Bytes.size(); ++i)
    Crc = (Crc >> 8) ^ kTables[0][(Crc ^ Bytes[i]) & 0xFF];
  return Crc;
}

TEdc CheckRawSector(std::span<const uint8_t> Sector, bool Xa) {
  if (Sector.size() < kRawBytes) return TEdc::Unchecked;
  static constexpr std::array<uint8_t, 12> kSync = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  if (!std::equal(kSync.begin(), kSync.end(), Sector.begin())) return TEdc::Unchecked;
  switch (Sector[15]) {
    case 1:
      return Compare(Sector.first(kMode1Covered), Sector.subspan(kMode1Covered, 4));
    case 2:
      if (!Xa) return TEdc::Unchecked;
      return CheckXa(Sector.subspan(kHeaderBytes, kMode2Bytes));
    default:
      return TEdc::Unchecked;
  }
}

TEdc CheckMode2Sector(std::span<const uint8_t> Sector) {
  if (Sector.size() < kMode2Bytes) return TEdc::Unchecked;
  return CheckXa(Sector.first(kMode2Bytes));
}

}  // namespace isotree
