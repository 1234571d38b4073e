/*
 * Writes bytes to the standard streams on Windows and tells whether standard error is a console.
 */
#include "platform/StandardStreams.h"

#include <windows.h>

#include <algorithm>

#include "platform/SystemParts.h"

namespace isotree {

void WriteStandardOutput(std::string_view Bytes) {
  sys::WriteOutput(Bytes);
}

void WriteStandardError(std::string_view Bytes) {
  constexpr size_t kLargestWrite = 32 * 1024;
  const HANDLE Error = GetStdHandle(STD_ERROR_HANDLE);
  while (!Bytes.empty()) {
    DWORD Written = 0;
    const auto Chunk = static_cast<DWORD>(std::min(Bytes.size(), kLargestWrite));
    // Gives up silently, dropping the rest; a write that took nothing would otherwise loop
    // forever.
    if (!WriteFile(Error, Bytes.data(), Chunk, &Written, nullptr) || Written == 0) return;
    Bytes.remove_prefix(Written);
  }
}

bool StandardErrorIsTerminal() {
  DWORD Mode = 0;
  // GetConsoleMode fails on files and pipes, so redirected errors give false.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &Mode) != 0;
}

}  // namespace isotree
