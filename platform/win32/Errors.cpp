#include <windows.h>

#include "platform/SystemParts.h"

namespace isotree::sys {

std::string ErrorText(int ErrorCode) {
  char* Text = nullptr;
  const DWORD Length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(ErrorCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&Text), 0, nullptr);
  if (Length == 0 || Text == nullptr) return "Unknown error";
  std::string Result(Text, Length);
  LocalFree(Text);
  // The system's texts end in a full stop and a line break, which would split
  // the one-line report.
  while (!Result.empty() && (Result.back() == '\r' || Result.back() == '\n' ||
                             Result.back() == ' ' || Result.back() == '.'))
    Result.pop_back();
  return Result;
}

}  // namespace isotree::sys
