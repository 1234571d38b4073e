#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Errors.h"
#include "platform/SystemParts.h"

namespace isotree::sys {

bool OutputIsTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

TTerminalCharset TerminalCharset() {
  // The character set is the user's locale's. The program otherwise keeps the
  // "C" locale it starts in, so the locale is taken only for the question.
  // A locale the system does not have leaves the "C" one: one byte a character.
  const char* Current = std::setlocale(LC_CTYPE, nullptr);
  const std::string Previous = Current != nullptr ? Current : "C";
  if (std::setlocale(LC_CTYPE, "") == nullptr) return TTerminalCharset::SingleByte;
  const char* Codeset = nl_langinfo(CODESET);
  TTerminalCharset Charset = TTerminalCharset::MultiByte;
  if (Codeset != nullptr && std::strcmp(Codeset, "UTF-8") == 0) {
    Charset = TTerminalCharset::Utf8;
  } else if (MB_CUR_MAX == 1) {
    Charset = TTerminalCharset::SingleByte;
  }
  std::setlocale(LC_CTYPE, Previous.c_str());
  return Charset;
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
