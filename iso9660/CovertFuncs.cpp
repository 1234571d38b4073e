#include "iso9660/CovertFuncs.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/TextConversion.h"

namespace isotree {

namespace {
// True when the eight bytes hold four UCS-2 big-endian characters from
// U+0001 to U+00FF: every even byte zero, every odd byte not.
bool IsNarrowUcs2Block(uint64_t Block) {
  constexpr uint64_t kHighBytes = 0x00FF00FF00FF00FFull;  // bytes 0, 2, 4, 6
  const uint64_t Low = (Block >> 8) & kHighBytes;         // bytes 1, 3, 5, 7
  // A 16-bit lane of Low is zero exactly when its byte is zero.
  const uint64_t ZeroLanes = (Low - 0x0001000100010001ull) & ~Low & 0x8000800080008000ull;
  return (Block & kHighBytes) == 0 && ZeroLanes == 0;
}
}  // namespace

namespace {
size_t StripInto(const char* In, size_t n, char* Out) {
  size_t i = 0;
  size_t Kept = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t Block;
      std::memcpy(&Block, In + i, 8);
      if (!IsNarrowUcs2Block(Block)) break;
      uint64_t Low = (Block >> 8) & 0x00FF00FF00FF00FFull;
      Low = (Low | (Low >> 8)) & 0x0000FFFF0000FFFFull;
      Low = (Low | (Low >> 16)) & 0x00000000FFFFFFFFull;
      const uint32_t Four = static_cast<uint32_t>(Low);
      std::memcpy(Out + Kept, &Four, 4);
      Kept += 4;
    }
  }
  for (; i < n; ++i) {
    const char c = In[i];
    Out[Kept] = c;
    Kept += c != '\0' ? 1 : 0;
  }
  return Kept;
}
}  // namespace

size_t StripNulCharsInto(std::span<const uint8_t> Text, char* Out) {
  if (Text.empty()) return 0;
  return StripInto(reinterpret_cast<const char*>(Text.data()), Text.size(), Out);
}

std::string StripNulChars(const std::string& Text) {
  // Every name of the image passes here, and Joliet names are half zero
  // bytes: take eight bytes at a time while they are plain UCS-2 of one-byte
  // characters, byte by byte (branch-free) otherwise. Names are kept for the
  // life of the tree, so the result gets exactly the storage it needs.
  constexpr size_t kOnStack = 256;  // a directory record's identifier always fits
  if (Text.size() <= kOnStack) {
    char Stripped[kOnStack];
    return std::string(Stripped, StripInto(Text.data(), Text.size(), Stripped));
  }
  std::string Result(Text.size(), '\0');
  Result.resize(StripInto(Text.data(), Text.size(), Result.data()));
  Result.shrink_to_fit();
  return Result;
}

TWideBuffer AnsiToWideBuffer(const std::string& Text) {
  const size_t n = Text.size();
  TWideBuffer Buffer(2 * (n + 1));
  const std::u16string Units = AnsiToUtf16(Text, n);
  auto Out = Buffer.Bytes();
  for (size_t i = 0; i < Units.size(); ++i) {
    PutU8(Out, 2 * i, static_cast<uint8_t>(Units[i] & 0xFF));
    PutU8(Out, 2 * i + 1, static_cast<uint8_t>(Units[i] >> 8));
  }
  PutU8(Out, 2 * Units.size(), 0);
  PutU8(Out, 2 * Units.size() + 1, 0);
  return Buffer;
}

uint16_t SwapWord(uint16_t Value) {
  return static_cast<uint16_t>((Value << 8) | (Value >> 8));
}

uint32_t SwapDWord(uint32_t Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) |
         ((Value & 0x00FF0000u) >> 8) | ((Value & 0xFF000000u) >> 24);
}

uint32_t BothByteOrderWord(uint16_t Value) {
  return static_cast<uint32_t>(Value) | (static_cast<uint32_t>(SwapWord(Value)) << 16);
}

namespace {
// Writes Value as exactly Width decimal digits, keeping the lowest ones.
void PutDigits(TVolumeDateTime& Out, size_t Offset, unsigned Value, size_t Width) {
  for (size_t i = Width; i-- > 0;) {
    Out.at(Offset + i) = static_cast<uint8_t>('0' + Value % 10);
    Value /= 10;
  }
}
unsigned NonNegative(int Value) {
  return Value < 0 ? 0u : static_cast<unsigned>(Value);
}
}  // namespace

TVolumeDateTime DateTimeToVolumeDateTime(uint8_t Offset, const TLocalDateTime& DateTime) {
  TVolumeDateTime Out{};
  PutDigits(Out, 0, NonNegative(DateTime.Year), 4);
  PutDigits(Out, 4, NonNegative(DateTime.Month), 2);
  PutDigits(Out, 6, NonNegative(DateTime.Day), 2);
  PutDigits(Out, 8, NonNegative(DateTime.Hour), 2);
  PutDigits(Out, 10, NonNegative(DateTime.Minute), 2);
  PutDigits(Out, 12, NonNegative(DateTime.Second), 2);
  PutDigits(Out, 14, NonNegative(DateTime.Millisecond) / 10, 2);
  Out[16] = Offset;
  return Out;
}

void WriteShiftedWideText(std::span<uint8_t> Sector, size_t Offset, size_t FieldSize,
                          std::span<const uint8_t> LittleEndianText, size_t CharCount) {
  FillBytes(Sector, Offset, FieldSize, 0);
  if (CharCount == 0 || FieldSize == 0) return;
  size_t Count = std::min({2 * CharCount - 1, FieldSize - 1, LittleEndianText.size()});
  PutBytes(Sector, Offset + 1, LittleEndianText.first(Count));
}

}  // namespace isotree
