#pragma once
// Conversions between the native forms of values and their on-disc forms.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "iso9660/ISO9660ClassTypes.h"
#include "platform/Clock.h"

namespace isotree {

// Text with every zero byte removed; the scan does not stop at a zero byte.
std::string StripNulChars(const std::string& Text);
// The same into Out, which has room for Text.size() bytes; returns the
// number of bytes kept. For callers that keep the result in storage of
// their own, without a std::string in between.
size_t StripNulCharsInto(std::span<const uint8_t> Text, char* Out);

// A caller-owned block of 2 x (n + 1) bytes: UTF-16 little-endian code units
// of an n-byte text, then a 16-bit zero.
class TWideBuffer {
 public:
  explicit TWideBuffer(size_t ByteCount) : Data(ByteCount, 0) {}
  std::span<const uint8_t> Bytes() const { return Data; }
  std::span<uint8_t> Bytes() { return Data; }
  size_t Size() const { return Data.size(); }

 private:
  std::vector<uint8_t> Data;
};

TWideBuffer AnsiToWideBuffer(const std::string& Text);

uint16_t SwapWord(uint16_t Value);
uint32_t SwapDWord(uint32_t Value);
// Stored little-endian, the four bytes are the both-byte-order form of Value.
uint32_t BothByteOrderWord(uint16_t Value);

TVolumeDateTime DateTimeToVolumeDateTime(uint8_t Offset, const TLocalDateTime& DateTime);

// Writes Text as UCS-2 big-endian into the FieldSize bytes at Offset: clears
// the field and copies the first 2n - 1 bytes of the little-endian form, at
// most FieldSize - 1, to Offset + 1. Right for characters below U+0100 only.
void WriteShiftedWideText(std::span<uint8_t> Sector, size_t Offset, size_t FieldSize,
                          std::span<const uint8_t> LittleEndianText, size_t CharCount);

}  // namespace isotree
