#pragma once
// The program's modes beside the classic listing: --long, --json, --cat and
// --extract. They read the image through TDisc, never wait for Enter, write
// data to standard output and messages to standard error.
//
// Exit codes: 0 done; 1 an error ended the run; 2 the command line was not
// understood; 3 done, but something was left out (an entry not extracted, a
// PATH not in the image, a file the image holds only part of). --audit
// replaces them with its grade (0, 1, 2) and 3 for an image it cannot read;
// its usage errors keep 2, and are told from a grade by the report that only
// a run that audited writes to standard output.

#include <string>
#include <string_view>

namespace isotree {

inline constexpr int kExitDone = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIncomplete = 3;

// Whether the command line asks for one of the modes, and so goes to
// RunModes rather than to the classic parser. A mode option with nothing
// after it stays with the classic parser, which refuses it as before.
bool AsksForMode(int argc, const char* const* argv);

// Parses the command line and runs the mode; returns the exit code. Usage
// follows a report of a command line that is not understood. Errors that end
// the run are raised, for the caller to report as the classic run does.
int RunModes(int argc, const char* const* argv, std::string_view Usage);

// The lines that --help adds for the modes, one example each.
std::string ModesHelp();

}  // namespace isotree
