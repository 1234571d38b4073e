#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"
#include "platform/SystemParts.h"

namespace isotree::sys {

bool OutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

void WriteOutput(std::string_view Bytes) {
  while (!Bytes.empty()) {
    ssize_t n = write(STDOUT_FILENO, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Writing to standard output", errno);
    }
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ReadInputLine() {
  char c = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Reading from standard input", errno);
    }
    if (n == 0 || c == '\n') return;
  }
}

}  // namespace isotree::sys
