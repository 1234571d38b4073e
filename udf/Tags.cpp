#include "udf/Tags.h"

#include <array>

#include "support/ByteView.h"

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

}  // namespace

uint16_t Crc16(std::span<const uint8_t> Bytes) {
  uint16_t Crc = 0;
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

bool ParseTag(std::span<const uint8_t> Bytes, TTag& Tag, bool WithCrc) {
  if (Bytes.size() < kTagSize) return false;
  Tag.Id = GetLE16(Bytes, 0);
  Tag.Version = GetLE16(Bytes, 2);
  Tag.Location = GetLE32(Bytes, 12);
  Tag.CrcLength = GetLE16(Bytes, 10);
  uint8_t Sum = 0;
  for (size_t i = 0; i < kTagSize; ++i)
    if (i != 4) Sum = static_cast<uint8_t>(Sum + Bytes[i]);
  Tag.ChecksumOk = Sum == Bytes[4];
  Tag.CrcOk = WithCrc && RangeFits(kTagSize, Tag.CrcLength, Bytes.size()) &&
              Crc16(Bytes.subspan(kTagSize, Tag.CrcLength)) == GetLE16(Bytes, 8);
  return true;
}

bool CheckTag(std::span<const uint8_t> Bytes, uint16_t ExpectedId, uint32_t ExpectedLocation,
              uint64_t Block, TEntrySink& Problems) {
  TTag Tag;
  if (!ParseTag(Bytes, Tag) || Tag.Id != ExpectedId) return false;
  if (!Tag.ChecksumOk)
    Report(Problems, TSeverity::Warning, "udf.tag.checksum", Block, 0,
           "descriptor " + std::to_string(Tag.Id) + ": tag checksum does not match");
  else if (!Tag.CrcOk)
    Report(Problems, TSeverity::Warning, "udf.tag.crc", Block, 0,
           "descriptor " + std::to_string(Tag.Id) + ": CRC does not match");
  if (Tag.Location != ExpectedLocation)
    Report(Problems, TSeverity::Warning, "udf.tag.location", Block, 12,
           "descriptor " + std::to_string(Tag.Id) + " records location " +
               std::to_string(Tag.Location) + ", found at " + std::to_string(ExpectedLocation));
  return true;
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
