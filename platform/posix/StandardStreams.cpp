/*
 * Writes bytes to standard output, where errors are left to the system layer, and to standard
 * error, where a failed write silently drops the rest.
 */
#include "platform/StandardStreams.h"

#include <unistd.h>

#include <cerrno>

#include "platform/SystemParts.h"

namespace isotree {

void WriteStandardOutput(std::string_view Bytes) {
  sys::WriteOutput(Bytes);
}

void WriteStandardError(std::string_view Bytes) {
  while (!Bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, Bytes.data(), Bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write leaves the rest for the next round.
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool StandardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace isotree
