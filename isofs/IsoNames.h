#pragma once
// Names and labels as recorded in ISO 9660 and Joliet, turned into UTF-8.
// Every function appends to a caller's buffer, so that the walk decodes a
// million names into one string without allocating per name.

#include <cstdint>
#include <span>
#include <string>

namespace isotree {

// U+FFFD in UTF-8, put wherever recorded bytes are not text.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Appends the code point as UTF-8.
void AppendUtf8(uint32_t CodePoint, std::string& Out);

// Appends bytes that should be UTF-8 (or ASCII); sequences that are not, and
// NUL bytes, become U+FFFD. True when all were text.
bool AppendUtf8Checked(std::span<const uint8_t> Bytes, std::string& Out);

// Appends big-endian UTF-16 (Joliet's UCS-2 with surrogate pairs allowed) as
// UTF-8. A lone surrogate, a NUL code unit or an odd last byte becomes
// U+FFFD. True when all were text.
bool AppendUtf16Be(std::span<const uint8_t> Bytes, std::string& Out);

// The name of a directory record, appended to Out: a file's ";version" and
// then, for primary names, one trailing '.' of an empty extension are left
// out. True when the name was text.
bool AppendPrimaryName(std::span<const uint8_t> Identifier, bool IsFile, std::string& Out);
bool AppendJolietName(std::span<const uint8_t> Identifier, bool IsFile, std::string& Out);

// A volume identifier field, blanks and NULs at the end dropped.
std::string DecodePrimaryLabel(std::span<const uint8_t> Field);
std::string DecodeJolietLabel(std::span<const uint8_t> Field);

}  // namespace isotree
