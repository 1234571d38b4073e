#include "platform/Console.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/SystemParts.h"

namespace isotree {

namespace {

// Large enough that a long listing costs few system calls, small enough
// that memory does not grow with the listing.
constexpr size_t kOutputBlock = size_t{64} * 1024;

struct OutputState {
  bool Terminal = sys::OutputIsTerminal();
  TTerminalCharset Charset = Terminal ? sys::TerminalCharset() : TTerminalCharset::SingleByte;
  // Lines not yet written: Buffer[0, Used). Made at the first line and kept
  // across flushes.
  std::unique_ptr<char[]> Buffer;
  size_t Used = 0;
};

OutputState& Output() {
  static OutputState State;
  return State;
}

void Flush(OutputState& State) {
  if (State.Used == 0) return;
  // The lines are handed over once, written or not: a failed write that is
  // reported must not be followed by the same bytes at the next flush.
  const std::string_view Lines(State.Buffer.get(), State.Used);
  State.Used = 0;
  sys::WriteOutput(Lines);
}

// Appends Bytes, flushing whenever the buffer fills; a piece larger than
// the buffer goes out in buffer-sized parts.
void Append(OutputState& State, std::string_view Bytes) {
  while (!Bytes.empty()) {
    if (State.Used == kOutputBlock) Flush(State);
    const size_t n = std::min(Bytes.size(), kOutputBlock - State.Used);
    std::memcpy(State.Buffer.get() + State.Used, Bytes.data(), n);
    State.Used += n;
    Bytes.remove_prefix(n);
  }
}

void AppendBlanks(OutputState& State, size_t Count) {
  while (Count > 0) {
    if (State.Used == kOutputBlock) Flush(State);
    const size_t n = std::min(Count, kOutputBlock - State.Used);
    std::memset(State.Buffer.get() + State.Used, ' ', n);
    State.Used += n;
    Count -= n;
  }
}

}  // namespace

bool ConsoleIsTerminal() {
  return Output().Terminal;
}

TTerminalCharset ConsoleTerminalCharset() {
  return Output().Charset;
}

bool ConsoleIsUtf8Terminal() {
  return Output().Terminal && Output().Charset == TTerminalCharset::Utf8;
}

void ConsoleWriteLine(size_t Blanks, std::string_view Head, std::string_view Tail) {
  OutputState& State = Output();
  if (!State.Buffer) State.Buffer = std::make_unique_for_overwrite<char[]>(kOutputBlock);
  const size_t Length = Blanks + Head.size() + Tail.size() + 2;
  // Every write ends at the end of a line, unless a line is longer than the
  // buffer itself.
  if (Length > kOutputBlock - State.Used) Flush(State);
  if (Length <= kOutputBlock) {
    char* At = State.Buffer.get() + State.Used;
    std::memset(At, ' ', Blanks);
    At += Blanks;
    if (!Head.empty()) std::memcpy(At, Head.data(), Head.size());
    At += Head.size();
    if (!Tail.empty()) std::memcpy(At, Tail.data(), Tail.size());
    At += Tail.size();
    At[0] = '\r';
    At[1] = '\n';
    State.Used += Length;
  } else {
    AppendBlanks(State, Blanks);
    Append(State, Head);
    Append(State, Tail);
    Append(State, "\r\n");
  }
  if (State.Terminal) Flush(State);
}

void ConsoleWriteLines(size_t Blanks, std::string_view Head,
                       std::span<const std::string_view> Tails) {
  OutputState& State = Output();
  std::string Start(Blanks, ' ');
  Start += Head;
  if (State.Terminal || Start.size() > kOutputBlock / 4) {
    for (const std::string_view Tail : Tails)
      ConsoleWriteLine(0, Start, Tail);
    return;
  }
  if (!State.Buffer) State.Buffer = std::make_unique_for_overwrite<char[]>(kOutputBlock);
  for (const std::string_view Tail : Tails) {
    const size_t Length = Start.size() + Tail.size() + 2;
    if (Length > kOutputBlock - State.Used) {
      if (Length > kOutputBlock) {
        ConsoleWriteLine(0, Start, Tail);
        continue;
      }
      Flush(State);
    }
    char* At = std::copy(Start.begin(), Start.end(), State.Buffer.get() + State.Used);
    At = std::copy(Tail.begin(), Tail.end(), At);
    At[0] = '\r';
    At[1] = '\n';
    State.Used += Length;
  }
}

void ConsoleWriteLine(std::string_view Line) {
  ConsoleWriteLine(0, {}, Line);
}

void ConsoleFlush() {
  Flush(Output());
}

void ConsoleReadLine() {
  sys::ReadInputLine();
}

}  // namespace isotree
