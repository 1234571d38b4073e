#include "platform/Console.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"

namespace isotree {

namespace {

// Large enough that a long listing costs few system calls, small enough that
// memory does not grow with the listing.
constexpr size_t kOutputBlock = 64 * 1024;

struct OutputState {
  bool Terminal = isatty(STDOUT_FILENO) == 1;
  std::string Pending;
};

OutputState& Output() {
  static OutputState State;
  return State;
}

void WriteAll(std::string_view Bytes) {
  while (!Bytes.empty()) {
    ssize_t n = write(STDOUT_FILENO, Bytes.data(), Bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Writing to standard output", errno);
    }
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool ConsoleIsTerminal() {
  return Output().Terminal;
}

void ConsoleWriteLine(std::string_view Line) {
  OutputState& State = Output();
  State.Pending.append(Line);
  State.Pending.append("\r\n");
  if (State.Terminal || State.Pending.size() >= kOutputBlock) ConsoleFlush();
}

void ConsoleFlush() {
  OutputState& State = Output();
  if (State.Pending.empty()) return;
  std::string Bytes;
  Bytes.swap(State.Pending);
  WriteAll(Bytes);
}

void ConsoleReadLine() {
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

}  // namespace isotree
