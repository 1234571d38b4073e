#include "app/Listing.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Console.h"

namespace isotree {

TShowMode ShowModeFor(bool ToTerminal, TTerminalCharset Charset) {
  if (!ToTerminal) return TShowMode::Bytes;
  switch (Charset) {
    case TTerminalCharset::Utf8:
      return TShowMode::Utf8Terminal;
    case TTerminalCharset::SingleByte:
      return TShowMode::SingleByteTerminal;
    case TTerminalCharset::MultiByte:
      break;
  }
  return TShowMode::Terminal;
}

TShowMode ShowModeFor(bool ToTerminal, bool Utf8) {
  return ShowModeFor(ToTerminal, Utf8 ? TTerminalCharset::Utf8 : TTerminalCharset::MultiByte);
}

const char* ListingPrefix(TShowMode Mode) {
  return Mode == TShowMode::Utf8Terminal ? kListingPrefixUtf8 : kListingPrefix;
}

namespace {

// What becomes of a byte of a name.
enum class TShown : uint8_t {
  Same,      // written as it is
  Question,  // a control code: '?'
  Latin1,    // the ISO 8859-1 character, written in UTF-8
};

constexpr size_t kModes = 4;

// The one table of bytes and modes. The C0 controls and DEL act on every
// terminal; the C1 controls 0x80-0x9F on terminals of a single-byte set and,
// as code points U+0080-U+009F, on some UTF-8 ones; in a multibyte set they
// are lead and trail bytes of characters. A zero byte never reaches a name.
constexpr std::array<std::array<TShown, 256>, kModes> MakeShownTable() {
  std::array<std::array<TShown, 256>, kModes> Table{};
  for (size_t b = 0; b < 256; ++b) {
    const bool C0 = (b >= 0x01 && b <= 0x1F) || b == 0x7F;
    const bool C1 = b >= 0x80 && b <= 0x9F;
    Table[static_cast<size_t>(TShowMode::Bytes)][b] = TShown::Same;
    Table[static_cast<size_t>(TShowMode::Terminal)][b] = C0 ? TShown::Question : TShown::Same;
    Table[static_cast<size_t>(TShowMode::SingleByteTerminal)][b] =
        C0 || C1 ? TShown::Question : TShown::Same;
    Table[static_cast<size_t>(TShowMode::Utf8Terminal)][b] = C0 || C1    ? TShown::Question
                                                             : b >= 0x80 ? TShown::Latin1
                                                                         : TShown::Same;
  }
  return Table;
}

constexpr auto kShownTable = MakeShownTable();

}  // namespace

void AppendShowable(std::string& Line, std::string_view Name, TShowMode Mode) {
  if (Mode == TShowMode::Bytes) {
    Line += Name;
    return;
  }
  const auto& Shown = kShownTable[static_cast<size_t>(Mode)];
  for (const char c : Name) {
    const auto b = static_cast<unsigned char>(c);
    switch (Shown[b]) {
      case TShown::Same:
        Line += c;
        break;
      case TShown::Question:
        Line += '?';
        break;
      case TShown::Latin1:
        Line += static_cast<char>(0xC0 | (b >> 6));
        Line += static_cast<char>(0x80 | (b & 0x3F));
        break;
    }
  }
}

std::string ShowableName(std::string_view Name, TShowMode Mode) {
  std::string Shown;
  AppendShowable(Shown, Name, Mode);
  return Shown;
}

namespace {
// One listing line: Blanks spaces, Head, then the name as the mode shows it.
// A file or pipe gets the name's bytes unchanged, straight into the output;
// only a terminal needs the line built first.
void WriteListingLine(std::string& Line, size_t Blanks, std::string_view Head,
                      std::string_view Name, TShowMode Mode) {
  if (Mode == TShowMode::Bytes) {
    ConsoleWriteLine(Blanks, Head, Name);
    return;
  }
  Line.assign(Blanks, ' ');
  Line += Head;
  AppendShowable(Line, Name, Mode);
  ConsoleWriteLine(Line);
}

// The lines of a directory's files: gathered and written in batches to a
// file or pipe, one by one to a terminal.
void WriteFileLines(const TDirectoryEntry& D, size_t Blanks, std::string_view Head, TShowMode Mode,
                    std::string& Line, std::vector<std::string_view>& Names) {
  if (Mode == TShowMode::Bytes) {
    // A few hundred at a time: a directory may hold a million files.
    constexpr size_t kBatch = 256;
    Names.clear();
    D.ForEachFile([&](const TFileEntry* File) {
      Names.push_back(File->Name);
      if (Names.size() == kBatch) {
        ConsoleWriteLines(Blanks, Head, Names);
        Names.clear();
      }
    });
    ConsoleWriteLines(Blanks, Head, Names);
    return;
  }
  for (int32_t i = 0; i < D.FileCount(); ++i)
    WriteListingLine(Line, Blanks, Head, D.Files(i)->Name, Mode);
}
}  // namespace

void PrintRootFiles(const TDirectoryEntry& Root, TShowMode Mode) {
  std::string Line;
  std::vector<std::string_view> Names;
  WriteFileLines(Root, 0, ListingPrefix(Mode), Mode, Line, Names);
}

void PrintDirectory(const TDirectoryEntry& Directory, int Level, TShowMode Mode) {
  // Iterative, with an explicit stack: a deep tree from a hostile image must
  // not exhaust the call stack.
  struct Pending {
    const TDirectoryEntry* Entry;
    int Level;
  };
  const std::string DirectoryHead = std::string(ListingPrefix(Mode)) + " <DIR> ";
  const std::string FileHead = std::string(ListingPrefix(Mode)) + " ";
  std::vector<Pending> Stack{{&Directory, Level}};
  std::string Line;
  std::vector<std::string_view> Names;
  while (!Stack.empty()) {
    const Pending Item = Stack.back();
    Stack.pop_back();
    const TDirectoryEntry& D = *Item.Entry;
    const size_t Indent = 2 * static_cast<size_t>(Item.Level);
    WriteListingLine(Line, Indent, DirectoryHead, D.Name, Mode);
    WriteFileLines(D, 2 * Indent, FileHead, Mode, Line, Names);
    for (int32_t i = D.DirectoryCount(); i-- > 0;) {
      Stack.push_back({D.Directories(i), Item.Level + 1});
    }
  }
}

}  // namespace isotree
