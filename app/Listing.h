#pragma once
// The tree listing of the console program.

#include <string>
#include <string_view>

#include "platform/Console.h"
#include "tree/ISO9660ImageTree.h"

namespace isotree {

// The two bytes that begin every listing line (a box-drawing corner in code page 936).
inline constexpr char kListingPrefix[] = "\xA9\xB8";
// The same corner, U+2514, in UTF-8.
inline constexpr char kListingPrefixUtf8[] = "\xE2\x94\x94";

// Where the listing goes, which decides how text from the image is shown.
enum class TShowMode {
  Bytes,               // a file or pipe: every byte unchanged
  Terminal,            // a terminal of a multibyte character set (GBK, Big5,
                       // Shift-JIS): control bytes show as '?', so that an
                       // image cannot send escape sequences to it; bytes from
                       // 0x80 on are parts of characters and stay
  SingleByteTerminal,  // a terminal of one byte a character (ISO 8859, the "C"
                       // locale): as Terminal, and the C1 controls 0x80-0x9F,
                       // which such terminals may act on, show as '?' too
  Utf8Terminal,        // a UTF-8 terminal: as SingleByteTerminal, and the prefix
                       // and the names' ISO 8859-1 bytes are written as UTF-8
};

TShowMode ShowModeFor(bool ToTerminal, TTerminalCharset Charset);
// Utf8 false stands for a multibyte character set, as before there were three.
TShowMode ShowModeFor(bool ToTerminal, bool Utf8);
const char* ListingPrefix(TShowMode Mode);
std::string ShowableName(std::string_view Name, TShowMode Mode);
void AppendShowable(std::string& Line, std::string_view Name, TShowMode Mode);

void PrintRootFiles(const TDirectoryEntry& Root, TShowMode Mode);
// A subdirectory at nesting level Level (1 under the root) and all below it.
void PrintDirectory(const TDirectoryEntry& Directory, int Level, TShowMode Mode);

}  // namespace isotree
