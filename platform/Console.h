#pragma once
// Standard output and input of the console program.

#include <cstddef>
#include <span>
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
// One such line per tail, the start formatted once: a directory's files.
void ConsoleWriteLines(size_t Blanks, std::string_view Head,
                       std::span<const std::string_view> Tails);
void ConsoleFlush();
// Reads one line from standard input and discards it; end of input counts as
// the end of the line. A failed read raises EInOutError.
void ConsoleReadLine();
bool ConsoleIsTerminal();
// How the terminal shows bytes, by the user's locale (the console's output
// code page on Windows): in UTF-8; in a character set of one byte per
// character (ISO 8859, the "C" locale), where bytes 0x80-0x9F are control
// codes; or in one of several bytes per character (GBK, Big5, Shift-JIS),
// where they are parts of characters. Asked only of a terminal.
enum class TTerminalCharset { Utf8, SingleByte, MultiByte };
TTerminalCharset ConsoleTerminalCharset();
// Standard output is a terminal that shows UTF-8 (the user's locale says so).
bool ConsoleIsUtf8Terminal();

}  // namespace isotree
