#pragma once
// Standard output and error as byte streams for the program's data modes:
// no line-end translation, no gathering (the caller writes large blocks).

#include <string_view>

namespace isotree {

// Writes all of Bytes; raises EInOutError.
void WriteStandardOutput(std::string_view Bytes);
// Best effort: a failing standard error has nowhere to be reported.
void WriteStandardError(std::string_view Bytes);
bool StandardErrorIsTerminal();

}  // namespace isotree
