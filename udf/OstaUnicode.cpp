#include "udf/OstaUnicode.h"

#include <cstring>

namespace isotree::udf {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

void AppendUtf8(uint32_t Code, std::string& Text) {
  if (Code < 0x80) {
    Text.push_back(static_cast<char>(Code));
  } else if (Code < 0x800) {
    Text.push_back(static_cast<char>(0xC0 | (Code >> 6)));
    Text.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
  } else if (Code < 0x10000) {
    Text.push_back(static_cast<char>(0xE0 | (Code >> 12)));
    Text.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
    Text.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
  } else {
    Text.push_back(static_cast<char>(0xF0 | (Code >> 18)));
    Text.push_back(static_cast<char>(0x80 | ((Code >> 12) & 0x3F)));
    Text.push_back(static_cast<char>(0x80 | ((Code >> 6) & 0x3F)));
    Text.push_back(static_cast<char>(0x80 | (Code & 0x3F)));
  }
}

// A byte that stands for itself in UTF-8 and in a path.
bool IsPlainAscii(uint8_t b) {
  return b != 0 && b != '/' && b < 0x80;
}

// Where the run of plain ASCII from From on ends, eight bytes at a time: a
// byte is not plain when its high bit is set or it is zero or '/'.
size_t PlainRunEnd(std::span<const uint8_t> Bytes, size_t From) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  size_t i = From;
  for (; i + 8 <= Bytes.size(); i += 8) {
    uint64_t Word;
    std::memcpy(&Word, Bytes.subspan(i, 8).data(), 8);
    const uint64_t Slash = Word ^ (kOnes * '/');
    const uint64_t Special = ((Word - kOnes) & ~Word) | ((Slash - kOnes) & ~Slash) | Word;
    if (Special & kHighs) break;
  }
  while (i < Bytes.size() && IsPlainAscii(Bytes[i]))
    ++i;
  return i;
}

}  // namespace

bool AppendOsta(std::span<const uint8_t> Bytes, std::string& Text) {
  if (Bytes.empty()) return true;
  // 254 and 255 mark the names of deleted files, with 8 and 16 bit characters.
  const uint8_t Compression = Bytes[0];
  const auto Characters = Bytes.subspan(1);
  if (Compression == 8 || Compression == 254) {
    bool Text8Ok = true;
    size_t i = 0;
    while (i < Characters.size()) {
      // ASCII runs go out whole: a character at a time was most of a
      // listing's cost of a name.
      const size_t Run = PlainRunEnd(Characters, i);
      Text.append(reinterpret_cast<const char*>(Characters.data()) + i, Run - i);
      if (Run == Characters.size()) break;
      const uint8_t b = Characters[Run];
      i = Run + 1;
      // A NUL or a slash would cut the path where the volume has no cut.
      if (b == 0 || b == '/') {
        AppendUtf8(kReplacement, Text);
        Text8Ok = false;
      } else {
        AppendUtf8(b, Text);
      }
    }
    return Text8Ok;
  }
  if (Compression == 16 || Compression == 255) {
    bool Ok = true;
    size_t i = 0;
    for (; i + 1 < Characters.size(); i += 2) {
      uint32_t Unit = (static_cast<uint32_t>(Characters[i]) << 8) | Characters[i + 1];
      if (Unit >= 0xD800 && Unit < 0xDC00 && i + 3 < Characters.size()) {
        uint32_t Low = (static_cast<uint32_t>(Characters[i + 2]) << 8) | Characters[i + 3];
        if (Low >= 0xDC00 && Low < 0xE000) {
          AppendUtf8(0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00), Text);
          i += 2;
          continue;
        }
      }
      if ((Unit >= 0xD800 && Unit < 0xE000) || Unit == 0 || Unit == '/') {
        AppendUtf8(kReplacement, Text);
        Ok = false;
      } else {
        AppendUtf8(Unit, Text);
      }
    }
    if (i < Characters.size()) {
      AppendUtf8(kReplacement, Text);
      Ok = false;
    }
    return Ok;
  }
  AppendUtf8(kReplacement, Text);
  return false;
}

std::string DecodeDString(std::span<const uint8_t> Field) {
  std::string Text;
  if (Field.empty()) return Text;
  size_t Used = Field.back();
  if (Used > Field.size() - 1) Used = Field.size() - 1;
  AppendOsta(Field.first(Used), Text);
  return Text;
}

}  // namespace isotree::udf
