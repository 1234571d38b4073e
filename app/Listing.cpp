#include "app/Listing.h"

#include <vector>

#include "platform/Console.h"

namespace isotree {

TShowMode ShowModeFor(bool ToTerminal, bool Utf8) {
  if (!ToTerminal) return TShowMode::Bytes;
  return Utf8 ? TShowMode::Utf8Terminal : TShowMode::Terminal;
}

const char* ListingPrefix(TShowMode Mode) {
  return Mode == TShowMode::Utf8Terminal ? kListingPrefixUtf8 : kListingPrefix;
}

void AppendShowable(std::string& Line, std::string_view Name, TShowMode Mode) {
  if (Mode == TShowMode::Bytes) {
    Line += Name;
    return;
  }
  for (const char c : Name) {
    const auto b = static_cast<unsigned char>(c);
    // On a UTF-8 terminal the C1 controls of ISO 8859-1 become code points a
    // terminal may act on (U+009B starts an escape sequence on some), so they
    // are no safer than the C0 ones.
    const bool Control = (b >= 0x01 && b <= 0x1F) || b == 0x7F ||
                         (Mode == TShowMode::Utf8Terminal && b >= 0x80 && b <= 0x9F);
    if (Control) {
      Line += '?';
    } else if (b < 0x80 || Mode == TShowMode::Terminal) {
      Line += c;
    } else {
      Line += static_cast<char>(0xC0 | (b >> 6));
      Line += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
}

std::string ShowableName(std::string_view Name, TShowMode Mode) {
  std::string Shown;
  AppendShowable(Shown, Name, Mode);
  return Shown;
}

void PrintRootFiles(const TDirectoryEntry& Root, TShowMode Mode) {
  std::string Line;
  for (int32_t i = 0; i < Root.FileCount(); ++i) {
    Line.assign(ListingPrefix(Mode));
    AppendShowable(Line, Root.Files(i)->Name, Mode);
    ConsoleWriteLine(Line);
  }
}

void PrintDirectory(const TDirectoryEntry& Directory, int Level, TShowMode Mode) {
  // Iterative, with an explicit stack: a deep tree from a hostile image must
  // not exhaust the call stack.
  struct Pending {
    const TDirectoryEntry* Entry;
    int Level;
  };
  std::vector<Pending> Stack{{&Directory, Level}};
  std::string Line;
  while (!Stack.empty()) {
    const Pending Item = Stack.back();
    Stack.pop_back();
    const TDirectoryEntry& D = *Item.Entry;
    const size_t Indent = 2 * static_cast<size_t>(Item.Level);
    Line.assign(Indent, ' ');
    Line += ListingPrefix(Mode);
    Line += " <DIR> ";
    AppendShowable(Line, D.Name, Mode);
    ConsoleWriteLine(Line);
    for (int32_t i = 0; i < D.FileCount(); ++i) {
      Line.assign(2 * Indent, ' ');
      Line += ListingPrefix(Mode);
      Line += ' ';
      AppendShowable(Line, D.Files(i)->Name, Mode);
      ConsoleWriteLine(Line);
    }
    for (int32_t i = D.DirectoryCount(); i-- > 0;) {
      Stack.push_back({D.Directories(i), Item.Level + 1});
    }
  }
}

}  // namespace isotree
