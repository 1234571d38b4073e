#include "containers/SectorCheck.h"

#include <algorithm>
#include <array>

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

// One parity: Majors code words of Minors bytes each, read from Source
// with the stride the layout gives (P runs down columns, Q along
// diagonals), two parity bytes per word written at Into and Into + Majors.
void Parity(std::span<uint8_t> Sector, size_t Majors, size_t Minors, size_t MajorStep,
            size_t MinorStep, size_t Into) {
  const size_t Size = Majors * Minors;
  for (size_t Major = 0; Major < Majors; ++Major) {
    size_t Index = (Major >> 1) * MajorStep + (Major & 1);
    uint8_t A = 0;
    uint8_t B = 0;
    for (size_t Minor = 0; Minor < Minors; ++Minor) {
      const uint8_t Byte = Sector[kEccFrom + Index];
      Index += MinorStep;
      if (Index >= Size) Index -= Size;
      A = kEcc.Forward[A ^ Byte];
      B ^= Byte;
    }
    A = kEcc.Backward[kEcc.Forward[A] ^ B];
    Sector[Into + Major] = A;
    Sector[Into + Major + Majors] = static_cast<uint8_t>(A ^ B);
  }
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
  Parity(Sector, 86, 24, 2, 86, kParityP);
  Parity(Sector, 52, 43, 86, 88, kParityQ);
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
