#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/Errors.h"
#include "platform/SystemParts.h"

namespace isotree::sys {

namespace {
// Console writes of more than some tens of kilobytes fail on older systems.
constexpr size_t kLargestWrite = 32 * 1024;

int LastError() {
  return static_cast<int>(GetLastError());
}

// What goes through the C library's streams (usage text, error reports) has
// the same bytes as on other systems: no LF made into CR LF.
struct BinaryStandardStreams {
  BinaryStandardStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
} SetAtStartUp;
}  // namespace

bool OutputIsTerminal() {
  DWORD Mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &Mode) != 0;
}

// The console's output code page says how it shows bytes.
TTerminalCharset TerminalCharset() {
  const UINT CodePage = GetConsoleOutputCP();
  if (CodePage == CP_UTF8) return TTerminalCharset::Utf8;
  CPINFO Info{};
  if (GetCPInfo(CodePage, &Info) && Info.MaxCharSize > 1) return TTerminalCharset::MultiByte;
  return TTerminalCharset::SingleByte;
}

// WriteFile, not the C library's streams: those would turn each LF into
// CR LF a second time.
void WriteOutput(std::string_view Bytes) {
  const HANDLE Output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!Bytes.empty()) {
    const DWORD Chunk = static_cast<DWORD>(std::min(Bytes.size(), kLargestWrite));
    DWORD Written = 0;
    if (!WriteFile(Output, Bytes.data(), Chunk, &Written, nullptr)) {
      throw EInOutError("Writing to standard output", LastError());
    }
    if (Written == 0) throw EInOutError("Writing to standard output", ERROR_WRITE_FAULT);
    Bytes.remove_prefix(Written);
  }
}

// A console in its usual line mode hands out the typed line once Enter is
// pressed; a pipe or file gives what was written to it. Either way bytes are
// taken up to the line feed.
void ReadInputLine() {
  const HANDLE Input = GetStdHandle(STD_INPUT_HANDLE);
  char c = 0;
  for (;;) {
    DWORD Got = 0;
    if (!ReadFile(Input, &c, 1, &Got, nullptr)) {
      const int Error = LastError();
      // The writing end of a pipe was closed: the end of the input.
      if (Error == ERROR_BROKEN_PIPE || Error == ERROR_HANDLE_EOF) return;
      throw EInOutError("Reading from standard input", Error);
    }
    if (Got == 0 || c == '\n') return;
  }
}

}  // namespace isotree::sys
