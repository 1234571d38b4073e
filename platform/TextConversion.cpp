/*
 * Widens bytes to UTF-16 units, stopping at MaxUnits.
 */
#include "platform/TextConversion.h"

namespace isotree {

std::u16string AnsiToUtf16(std::string_view Text, size_t MaxUnits) {
  std::u16string Result;
  const size_t n = Text.size() < MaxUnits ? Text.size() : MaxUnits;
  Result.reserve(n);
  // Without the cast, byte 0xE9 in a signed char would become 0xFFE9.
  for (size_t i = 0; i < n; ++i)
    Result.push_back(static_cast<unsigned char>(Text[i]));
  return Result;
}

}  // namespace isotree
