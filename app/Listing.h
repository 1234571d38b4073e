#pragma once
// The tree listing of the console program.

#include <string>

#include "tree/ISO9660ImageTree.h"

namespace isotree {

// The two bytes that begin every listing line (a box-drawing corner in code page 936).
inline constexpr char kListingPrefix[] = "\xA9\xB8";

// Text from the image as it goes to the console: on a terminal every control
// byte shows as '?', so that an image cannot send escape sequences to it;
// to a file or pipe the bytes go out unchanged.
std::string ShowableName(const std::string& Name, bool ToTerminal);
void AppendShowable(std::string& Line, const std::string& Name, bool ToTerminal);

void PrintRootFiles(const TDirectoryEntry& Root, bool ToTerminal);
// A subdirectory at nesting level Level (1 under the root) and all below it.
void PrintDirectory(const TDirectoryEntry& Directory, int Level, bool ToTerminal);

}  // namespace isotree
