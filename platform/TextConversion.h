#pragma once
// Conversion of single-byte text to UTF-16.

#include <string>
#include <string_view>

namespace isotree {

// At most MaxUnits code units of Text in UTF-16. This system has no active
// code page of its own; each byte is taken as the code point of the same
// value (ISO 8859-1), so the conversion is one unit per byte and total.
std::u16string AnsiToUtf16(std::string_view Text, size_t MaxUnits);

}  // namespace isotree
