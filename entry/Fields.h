#pragma once
// What a reader found, as named values for people: a small tree that the
// info view prints as text or JSON. Readers fill it and never print; the view
// never looks into a format. A group's children are named members; a list's
// children are its elements, in order.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace isotree {

struct TField {
  enum class TShape : uint8_t { Value, Group, List };

  std::string Name;
  TShape Shape = TShape::Value;
  std::variant<std::string, uint64_t, int64_t, bool> Value;
  // A deque, so that a reference to one child stays good while siblings are
  // added after it.
  std::deque<TField> Children;

  TField& Text(std::string_view Key, std::string_view Text) {
    return Push(Key, TShape::Value).SetValue(std::string(Text));
  }
  TField& Number(std::string_view Key, uint64_t Number) {
    return Push(Key, TShape::Value).SetValue(Number);
  }
  TField& Signed(std::string_view Key, int64_t Number) {
    return Push(Key, TShape::Value).SetValue(Number);
  }
  TField& Flag(std::string_view Key, bool Flag) { return Push(Key, TShape::Value).SetValue(Flag); }
  TField& Group(std::string_view Key) { return Push(Key, TShape::Group); }
  TField& List(std::string_view Key) { return Push(Key, TShape::List); }
  // A group as the next element of this list.
  TField& Element() { return Push({}, TShape::Group); }

  // The first child of that name, or null.
  const TField* Find(std::string_view Key) const {
    for (const auto& Child : Children)
      if (Child.Name == Key) return &Child;
    return nullptr;
  }

 private:
  TField& Push(std::string_view Key, TShape How) {
    auto& Child = Children.emplace_back();
    Child.Name = Key;
    Child.Shape = How;
    return Child;
  }
  template <typename T>
  TField& SetValue(T V) {
    Value = std::move(V);
    return *this;
  }
};

// Text for fields from what images record. Each is total: any bytes give
// valid UTF-8.

inline void AppendUtf8(std::string& Out, uint32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string Utf16ToUtf8(const std::vector<uint16_t>& Units) {
  std::string Out;
  for (size_t i = 0; i < Units.size(); ++i) {
    const uint32_t Unit = Units[i];
    if (Unit >= 0xD800 && Unit < 0xDC00 && i + 1 < Units.size() && Units[i + 1] >= 0xDC00 &&
        Units[i + 1] < 0xE000) {
      AppendUtf8(Out, 0x10000 + ((Unit - 0xD800) << 10) + (Units[i + 1] - 0xDC00));
      ++i;
    } else if (Unit >= 0xD800 && Unit < 0xE000) {
      AppendUtf8(Out, 0xFFFD);
    } else {
      AppendUtf8(Out, Unit);
    }
  }
  return Out;
}

// One byte a character, each the code point of its value (ISO 8859-1).
inline std::string Latin1ToUtf8(std::span<const uint8_t> Bytes) {
  std::string Out;
  for (uint8_t Byte : Bytes)
    AppendUtf8(Out, Byte);
  return Out;
}

inline std::string HexBytes(std::span<const uint8_t> Bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (uint8_t Byte : Bytes) {
    Out += kDigits[Byte >> 4];
    Out += kDigits[Byte & 0xF];
  }
  return Out;
}

}  // namespace isotree
