#include "isofs/IsoNames.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace isotree {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Cuts a ";version" (digits, or none) from the end of a decoded name,
// looking only at the version's own bytes.
void DropVersion(std::string& Out, size_t Start) {
  size_t i = Out.size();
  while (i > Start && Out[i - 1] >= '0' && Out[i - 1] <= '9')
    --i;
  if (i > Start && Out[i - 1] == ';') Out.resize(i - 1);
}

// Length of the UTF-8 sequence starting at Bytes[i] when it is well formed
// (shortest form, no surrogates, at most U+10FFFF), else 0.
size_t Utf8SequenceLength(std::span<const uint8_t> Bytes, size_t i) {
  const uint8_t b0 = Bytes[i];
  size_t Need = 0;
  uint32_t Min = 0;
  uint32_t Value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    Need = 1;
    Min = 0x80;
    Value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    Need = 2;
    Min = 0x800;
    Value = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    Need = 3;
    Min = 0x10000;
    Value = b0 & 0x07u;
  } else {
    return 0;
  }
  if (Bytes.size() - i <= Need) return 0;
  for (size_t k = 1; k <= Need; ++k) {
    const uint8_t b = Bytes[i + k];
    if ((b & 0xC0u) != 0x80u) return 0;
    Value = (Value << 6) | (b & 0x3Fu);
  }
  if (Value < Min || Value > 0x10FFFF || (Value >= 0xD800 && Value <= 0xDFFF)) return 0;
  return Need + 1;
}

}  // namespace

void AppendUtf8(uint32_t c, std::string& Out) {
  if (c < 0x80) {
    Out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    Out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool AppendUtf8Checked(std::span<const uint8_t> Bytes, std::string& Out) {
  // Nearly every name is plain ASCII: one pass to see, one append.
  const bool Ascii =
      std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b != 0 && b < 0x80; });
  if (Ascii) {
    Out.append(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
    return true;
  }
  bool Text = true;
  size_t i = 0;
  while (i < Bytes.size()) {
    const uint8_t b = Bytes[i];
    if (b != 0 && b < 0x80) {
      Out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t Length = b == 0 ? 0 : Utf8SequenceLength(Bytes, i);
    if (Length == 0) {
      Out.append(kReplacementUtf8);
      Text = false;
      ++i;
      continue;
    }
    Out.append(reinterpret_cast<const char*>(Bytes.data() + i), Length);
    i += Length;
  }
  return Text;
}

namespace {

// Encodes one code point into Buffer at At; returns the new end.
size_t PutUtf8(uint32_t c, std::span<char> Buffer, size_t At) {
  if (c < 0x80) {
    Buffer[At] = static_cast<char>(c);
    return At + 1;
  }
  if (c < 0x800) {
    Buffer[At] = static_cast<char>(0xC0 | (c >> 6));
    Buffer[At + 1] = static_cast<char>(0x80 | (c & 0x3F));
    return At + 2;
  }
  if (c < 0x10000) {
    Buffer[At] = static_cast<char>(0xE0 | (c >> 12));
    Buffer[At + 1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    Buffer[At + 2] = static_cast<char>(0x80 | (c & 0x3F));
    return At + 3;
  }
  Buffer[At] = static_cast<char>(0xF0 | (c >> 18));
  Buffer[At + 1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  Buffer[At + 2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  Buffer[At + 3] = static_cast<char>(0x80 | (c & 0x3F));
  return At + 4;
}

// Code units decoded per pass into a buffer on the stack: a record's name
// (at most 127 units) in one pass, and one append to the caller's string.
constexpr size_t kUnitsPerPass = 128;
// Units looked at together by the ASCII fast path.
constexpr size_t kAsciiBlockUnits = 8;

// Eight big-endian units from U+0001 to U+007F (every high byte zero, every
// low byte 0x01 to 0x7F) written as eight bytes to Out; false, and nothing
// written, otherwise. Nearly every Joliet name is such text, and unit by
// unit decoding of it was most of a long listing's time.
bool AsciiBlock(std::span<const uint8_t> Units16, char* Out) {
#if defined(__SSE2__)
  const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Units16.data()));
  // Loaded little-endian, a lane holds the high byte below the low one: an
  // ASCII unit is a lane of 0x0100 to 0x7F00 with nothing in bits 0-7 and 15.
  const __m128i Zero = _mm_setzero_si128();
  const __m128i Outside = _mm_and_si128(Block, _mm_set1_epi16(static_cast<int16_t>(0x80FF)));
  const int Clean = _mm_movemask_epi8(_mm_cmpeq_epi16(Outside, Zero));
  const int Nul = _mm_movemask_epi8(_mm_cmpeq_epi16(Block, Zero));
  if (Clean != 0xFFFF || Nul != 0) return false;
  const __m128i Low = _mm_srli_epi16(Block, 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(Out), _mm_packus_epi16(Low, Low));
  return true;
#else
  char Text[kAsciiBlockUnits];
  for (size_t k = 0; k < kAsciiBlockUnits; ++k) {
    const uint8_t High = Units16[2 * k];
    const uint8_t Low = Units16[2 * k + 1];
    if (High != 0 || Low == 0 || Low >= 0x80) return false;
    Text[k] = static_cast<char>(Low);
  }
  std::memcpy(Out, Text, kAsciiBlockUnits);
  return true;
#endif
}

}  // namespace

bool AppendUtf16Be(std::span<const uint8_t> Bytes, std::string& Out) {
  bool Text = true;
  const size_t Units = Bytes.size() / 2;
  std::array<char, kUnitsPerPass * 3 + 4> Buffer;
  size_t u = 0;
  while (u < Units) {
    size_t n = 0;
    const size_t PassStart = u;
    // Units left to decode one by one after a block that was not all ASCII.
    size_t Slow = 0;
    // A pair adds 4 bytes for 2 units, any other unit at most 3.
    while (u < Units && n + 4 <= Buffer.size() - 3) {
      if (Slow == 0 && n + kAsciiBlockUnits <= Buffer.size() - 3) {
        if (u + kAsciiBlockUnits <= Units) {
          if (AsciiBlock(Bytes.subspan(2 * u, 2 * kAsciiBlockUnits), Buffer.data() + n)) {
            u += kAsciiBlockUnits;
            n += kAsciiBlockUnits;
            continue;
          }
          Slow = kAsciiBlockUnits;
        } else if (u - PassStart + Units - u >= kAsciiBlockUnits) {
          // The last few units as the end of a block that overlaps units
          // already decoded in this pass: when the block is ASCII so were
          // they, one byte each, and the same bytes are written again.
          const size_t Back = kAsciiBlockUnits - (Units - u);
          if (AsciiBlock(Bytes.subspan(2 * (Units - kAsciiBlockUnits), 2 * kAsciiBlockUnits),
                         Buffer.data() + n - Back)) {
            n += Units - u;
            u = Units;
            continue;
          }
          Slow = kAsciiBlockUnits;
        }
      }
      if (Slow != 0) --Slow;
      const uint32_t c = (uint32_t{Bytes[2 * u]} << 8) | Bytes[2 * u + 1];
      ++u;
      if (c < 0x80 && c != 0) {
        Buffer[n++] = static_cast<char>(c);
        continue;
      }
      if (c >= 0xD800 && c <= 0xDBFF && u < Units) {
        const uint32_t Low = (uint32_t{Bytes[2 * u]} << 8) | Bytes[2 * u + 1];
        if (Low >= 0xDC00 && Low <= 0xDFFF) {
          n = PutUtf8(0x10000 + ((c - 0xD800) << 10) + (Low - 0xDC00), Buffer, n);
          ++u;
          continue;
        }
      }
      if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) {
        n = PutUtf8(kReplacement, Buffer, n);
        Text = false;
        continue;
      }
      n = PutUtf8(c, Buffer, n);
    }
    Out.append(Buffer.data(), n);
  }
  if (Bytes.size() % 2 != 0) {
    Out.append(kReplacementUtf8);
    Text = false;
  }
  return Text;
}

bool AppendPrimaryName(std::span<const uint8_t> Identifier, bool IsFile, std::string& Out) {
  const size_t Start = Out.size();
  const bool Text = AppendUtf8Checked(Identifier, Out);
  if (IsFile) {
    DropVersion(Out, Start);
    if (Out.size() > Start + 1 && Out.back() == '.') Out.pop_back();
  }
  return Text;
}

bool AppendJolietName(std::span<const uint8_t> Identifier, bool IsFile, std::string& Out) {
  // Names of eight to 127 ASCII units (nearly all) block by block, the last
  // block overlapping the one before.
  const size_t Start = Out.size();
  const size_t Units = Identifier.size() / 2;
  if (Identifier.size() % 2 == 0 && Units >= kAsciiBlockUnits && Units <= kUnitsPerPass) {
    std::array<char, kUnitsPerPass> Text;
    bool Ascii = true;
    for (size_t u = 0; Ascii && u < Units; u += kAsciiBlockUnits) {
      const size_t At = std::min(u, Units - kAsciiBlockUnits);
      Ascii = AsciiBlock(Identifier.subspan(2 * At, 2 * kAsciiBlockUnits), Text.data() + At);
    }
    if (Ascii) {
      Out.append(Text.data(), Units);
      if (IsFile) DropVersion(Out, Start);
      return true;
    }
  }
  const bool Text = AppendUtf16Be(Identifier, Out);
  if (IsFile) DropVersion(Out, Start);
  return Text;
}

namespace {
std::string TrimLabel(std::string Label) {
  while (!Label.empty() && (Label.back() == ' ' || Label.back() == '\0'))
    Label.pop_back();
  return Label;
}
}  // namespace

std::string DecodePrimaryLabel(std::span<const uint8_t> Field) {
  size_t End = Field.size();
  while (End > 0 && (Field[End - 1] == ' ' || Field[End - 1] == 0))
    --End;
  std::string Out;
  AppendUtf8Checked(Field.first(End), Out);
  return Out;
}

std::string DecodeJolietLabel(std::span<const uint8_t> Field) {
  size_t End = Field.size() - Field.size() % 2;
  while (End >= 2 && Field[End - 2] == 0 && (Field[End - 1] == ' ' || Field[End - 1] == 0))
    End -= 2;
  std::string Out;
  AppendUtf16Be(Field.first(End), Out);
  return TrimLabel(std::move(Out));
}

}  // namespace isotree
