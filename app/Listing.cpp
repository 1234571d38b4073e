#include "app/Listing.h"

#include <vector>

#include "platform/Console.h"

namespace isotree {

void AppendShowable(std::string& Line, const std::string& Name, bool ToTerminal) {
  const size_t Start = Line.size();
  Line += Name;
  if (!ToTerminal) return;
  for (size_t i = Start; i < Line.size(); ++i) {
    const auto b = static_cast<unsigned char>(Line[i]);
    if ((b >= 0x01 && b <= 0x1F) || b == 0x7F) Line[i] = '?';
  }
}

std::string ShowableName(const std::string& Name, bool ToTerminal) {
  std::string Shown;
  AppendShowable(Shown, Name, ToTerminal);
  return Shown;
}

void PrintRootFiles(const TDirectoryEntry& Root, bool ToTerminal) {
  std::string Line;
  for (int32_t i = 0; i < Root.FileCount(); ++i) {
    Line.assign(kListingPrefix);
    AppendShowable(Line, Root.Files(i)->Name, ToTerminal);
    ConsoleWriteLine(Line);
  }
}

void PrintDirectory(const TDirectoryEntry& Directory, int Level, bool ToTerminal) {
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
    Line += kListingPrefix;
    Line += " <DIR> ";
    AppendShowable(Line, D.Name, ToTerminal);
    ConsoleWriteLine(Line);
    for (int32_t i = 0; i < D.FileCount(); ++i) {
      Line.assign(2 * Indent, ' ');
      Line += kListingPrefix;
      Line += ' ';
      AppendShowable(Line, D.Files(i)->Name, ToTerminal);
      ConsoleWriteLine(Line);
    }
    for (int32_t i = D.DirectoryCount(); i-- > 0;) {
      Stack.push_back({D.Directories(i), Item.Level + 1});
    }
  }
}

}  // namespace isotree
