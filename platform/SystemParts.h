#pragma once
// What each operating system supplies to the portable parts of the platform
// layer. One implementation per system lives in platform/posix or
// platform/win32; the build picks one.

#include <string>
#include <string_view>

#include "platform/Clock.h"
#include "platform/Console.h"

namespace isotree::sys {

// The local date and time as the system's clock gives it.
TLocalDateTime LocalNow();

// The system's own wording of one of its error codes.
std::string ErrorText(int ErrorCode);

// Standard output goes to a terminal (a console window on Windows).
bool OutputIsTerminal();
// How the terminal shows text: asked only when OutputIsTerminal().
TTerminalCharset TerminalCharset();
// Writes all of Bytes to standard output unchanged; raises EInOutError.
void WriteOutput(std::string_view Bytes);
// Reads and discards one line of standard input; end of input ends the line.
// Raises EInOutError.
void ReadInputLine();

}  // namespace isotree::sys
