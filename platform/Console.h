#pragma once
// Standard output and input of the console program.

#include <string>
#include <string_view>

namespace isotree {

// Writes Line and a CR LF. On a terminal each line goes out at once; to a file
// or pipe lines are gathered and written in large blocks (ConsoleFlush).
// A failed write raises EInOutError.
void ConsoleWriteLine(std::string_view Line);
void ConsoleFlush();
// Reads one line from standard input and discards it; end of input counts as
// the end of the line. A failed read raises EInOutError.
void ConsoleReadLine();
bool ConsoleIsTerminal();
// Standard output is a terminal that shows UTF-8 (the user's locale says so).
bool ConsoleIsUtf8Terminal();

}  // namespace isotree
