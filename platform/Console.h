#pragma once
// Standard output and input of the console program.

#include <cstddef>
#include <string>
#include <string_view>

namespace isotree {

// Writes Line and a CR LF. On a terminal each line goes out at once; to a file
// or pipe lines are gathered and written in large blocks (ConsoleFlush).
// A failed write raises EInOutError.
void ConsoleWriteLine(std::string_view Line);
// The same for the line made of Blanks spaces, Head and Tail: a listing line
// goes straight into the output, with no line built in between.
void ConsoleWriteLine(size_t Blanks, std::string_view Head, std::string_view Tail);
void ConsoleFlush();
// Reads one line from standard input and discards it; end of input counts as
// the end of the line. A failed read raises EInOutError.
void ConsoleReadLine();
bool ConsoleIsTerminal();
// Standard output is a terminal that shows UTF-8 (the user's locale says so).
bool ConsoleIsUtf8Terminal();

}  // namespace isotree
