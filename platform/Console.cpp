#include "platform/Console.h"

#include "platform/SystemParts.h"

namespace isotree {

namespace {

// Large enough that a long listing costs few system calls, small enough that
// memory does not grow with the listing.
constexpr size_t kOutputBlock = size_t{64} * 1024;

struct OutputState {
  bool Terminal = sys::OutputIsTerminal();
  bool Utf8Terminal = Terminal && sys::TerminalIsUtf8();
  std::string Pending;
};

OutputState& Output() {
  static OutputState State;
  return State;
}

}  // namespace

bool ConsoleIsTerminal() {
  return Output().Terminal;
}

bool ConsoleIsUtf8Terminal() {
  return Output().Utf8Terminal;
}

void ConsoleWriteLine(std::string_view Line) {
  OutputState& State = Output();
  // One block's room, kept across flushes: a listing of millions of lines
  // would otherwise grow the buffer afresh, copy by copy, after every write.
  if (State.Pending.capacity() < kOutputBlock + 512) State.Pending.reserve(kOutputBlock + 512);
  State.Pending.append(Line);
  State.Pending.append("\r\n");
  if (State.Terminal || State.Pending.size() >= kOutputBlock) ConsoleFlush();
}

void ConsoleFlush() {
  OutputState& State = Output();
  if (State.Pending.empty()) return;
  // The lines are handed over once, written or not: a failed write that is
  // reported must not be followed by the same bytes at the next flush.
  struct Emptied {
    std::string& Text;
    ~Emptied() { Text.clear(); }
  } Guard{State.Pending};
  sys::WriteOutput(State.Pending);
}

void ConsoleReadLine() {
  sys::ReadInputLine();
}

}  // namespace isotree
