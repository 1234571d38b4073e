#pragma once
// OSTA compressed Unicode: a compression byte (8: Latin-1 bytes, 16: UTF-16
// big-endian) and the characters, as names and labels are recorded.

#include <cstdint>
#include <span>
#include <string>

namespace isotree::udf {

// Appends the UTF-8 of Bytes (compression byte first) to Text; false when
// something could not be decoded, which is then U+FFFD. An empty field is
// an empty name.
bool AppendOsta(std::span<const uint8_t> Bytes, std::string& Text);

// A dstring: a fixed field whose last byte counts the bytes used.
std::string DecodeDString(std::span<const uint8_t> Field);

}  // namespace isotree::udf
