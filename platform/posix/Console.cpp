#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>

#include "platform/Errors.h"
#include "platform/SystemParts.h"

namespace isotree::sys {

bool OutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

bool TerminalIsUtf8() {
  // The character set is the user's locale's. The program otherwise keeps the
  // "C" locale it starts in, so the locale is taken only for the question.
  const char* Current = std::setlocale(LC_CTYPE, nullptr);
  const std::string Previous = Current != nullptr ? Current : "C";
  if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
  const char* Codeset = nl_langinfo(CODESET);
  const bool Utf8 = Codeset != nullptr && std::strcmp(Codeset, "UTF-8") == 0;
  std::setlocale(LC_CTYPE, Previous.c_str());
  return Utf8;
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
