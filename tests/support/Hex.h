#pragma once
// Bytes as "4F 0A ..." so that a mismatch in a test shows where it lies.

#include <cstdint>
#include <span>
#include <string>

namespace isotest {

inline std::string Hex(std::span<const std::uint8_t> Bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string Out;
  for (std::uint8_t b : Bytes) {
    if (!Out.empty()) Out += ' ';
    Out += kDigits[b >> 4];
    Out += kDigits[b & 15];
  }
  return Out;
}

inline std::string Hex(const std::string& Text) {
  return Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(Text.data()),
                                           Text.size()));
}

}  // namespace isotest
