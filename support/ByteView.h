#pragma once
// Bounds-checked reads and writes of little- and big-endian numbers over byte
// buffers. All image bytes are reached through these, never through a cast.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace isotree {

// The one range check: Length bytes at Offset lie inside a buffer of Size
// bytes. Written so that no sum can overflow.
constexpr bool RangeFits(uint64_t Offset, uint64_t Length, uint64_t Size) {
  return Offset <= Size && Length <= Size - Offset;
}

inline std::span<const uint8_t> SubSpan(std::span<const uint8_t> Bytes, size_t Offset,
                                        size_t Length) {
  if (!RangeFits(Offset, Length, Bytes.size()))
    throw std::out_of_range("byte range outside buffer");
  return Bytes.subspan(Offset, Length);
}

inline std::span<uint8_t> SubSpan(std::span<uint8_t> Bytes, size_t Offset, size_t Length) {
  if (!RangeFits(Offset, Length, Bytes.size()))
    throw std::out_of_range("byte range outside buffer");
  return Bytes.subspan(Offset, Length);
}

inline uint8_t GetU8(std::span<const uint8_t> Bytes, size_t Offset) {
  return SubSpan(Bytes, Offset, 1)[0];
}

inline uint16_t GetLE16(std::span<const uint8_t> Bytes, size_t Offset) {
  auto b = SubSpan(Bytes, Offset, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t GetLE32(std::span<const uint8_t> Bytes, size_t Offset) {
  auto b = SubSpan(Bytes, Offset, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline uint32_t GetBE32(std::span<const uint8_t> Bytes, size_t Offset) {
  auto b = SubSpan(Bytes, Offset, 4);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

inline void PutU8(std::span<uint8_t> Bytes, size_t Offset, uint8_t Value) {
  SubSpan(Bytes, Offset, 1)[0] = Value;
}

inline void PutLE32(std::span<uint8_t> Bytes, size_t Offset, uint32_t Value) {
  auto b = SubSpan(Bytes, Offset, 4);
  for (size_t i = 0; i < 4; ++i)
    b[i] = static_cast<uint8_t>(Value >> (8 * i));
}

inline void PutBytes(std::span<uint8_t> Bytes, size_t Offset, std::span<const uint8_t> Source) {
  auto b = SubSpan(Bytes, Offset, Source.size());
  for (size_t i = 0; i < Source.size(); ++i)
    b[i] = Source[i];
}

inline void FillBytes(std::span<uint8_t> Bytes, size_t Offset, size_t Length, uint8_t Value) {
  for (auto& b : SubSpan(Bytes, Offset, Length))
    b = Value;
}

}  // namespace isotree
