#include "iso9660/CovertFuncs.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
// Sixteen bytes that hold eight UCS-2 big-endian characters from U+0001 to
// U+00FF (every even byte zero, every odd byte not): true, with the eight
// low bytes in the low half of Narrow.
bool NarrowUcs2Block(const char* At, __m128i& Narrow) {
  const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
  const __m128i Zero = _mm_setzero_si128();
  // In memory order the odd byte of a pair is the high byte of its lane.
  const __m128i Low = _mm_srli_epi16(Block, 8);
  const __m128i High = _mm_and_si128(Block, _mm_set1_epi16(0x00FF));
  const int LowZero = _mm_movemask_epi8(_mm_cmpeq_epi16(Low, Zero));
  const int HighZero = _mm_movemask_epi8(_mm_cmpeq_epi16(High, Zero));
  if (LowZero != 0 || HighZero != 0xFFFF) return false;
  Narrow = _mm_packus_epi16(Low, Low);
  return true;
}
#endif

size_t StripInto(const char* In, size_t n, char* Out) {
  size_t i = 0;
  size_t Kept = 0;
#if defined(__SSE2__)
  __m128i Narrow;
  for (; i + 16 <= n; i += 16) {
    if (!NarrowUcs2Block(In + i, Narrow)) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + Kept), Narrow);
    Kept += 8;
  }
  // A name narrow up to its last whole block ends, at even length, with one
  // more block that overlaps that one: its first characters are written
  // again, with the same bytes.
  if (i + 16 > n && i != n && i >= 16 && n % 2 == 0 && NarrowUcs2Block(In + n - 16, Narrow)) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + (n - 16) / 2), Narrow);
    return n / 2;
  }
#endif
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
