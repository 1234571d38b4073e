#include "views/Long.h"

#include <algorithm>

#include "views/Text.h"

namespace isotree {

namespace {

constexpr size_t kIdWidth = 6;
constexpr size_t kSizeWidth = 12;
constexpr size_t kSectorWidth = 10;

// st_mode's file-type field and the types it names.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kSocket = 0140000;
constexpr uint32_t kBlockDevice = 0060000;
constexpr uint32_t kCharDevice = 0020000;
constexpr uint32_t kFifo = 0010000;
constexpr uint32_t kSetUid = 04000;
constexpr uint32_t kSetGid = 02000;
constexpr uint32_t kSticky = 01000;

char TypeChar(const TEntry& Entry) {
  switch (Entry.Kind) {
    case TKind::File:
      return '-';
    case TKind::Directory:
      return 'd';
    case TKind::Symlink:
      return 'l';
    case TKind::Other:
      break;
  }
  if (!Entry.Posix) return '?';
  switch (Entry.Posix->Mode & kTypeMask) {
    case kSocket:
      return 's';
    case kBlockDevice:
      return 'b';
    case kCharDevice:
      return 'c';
    case kFifo:
      return 'p';
    default:
      return '?';
  }
}

void IdColumn(TPieceWriter& Out, const std::optional<TPosix>& Posix, bool Group) {
  if (Posix) {
    Out.Char(' ');
    Out.UnsignedPadded(Group ? Posix->Gid : Posix->Uid, kIdWidth);
  } else {
    Out.Fill(kIdWidth, ' ');
    Out.Char('-');
  }
}

void ModeColumn(TPieceWriter& Out, const TEntry& Entry) {
  // Built here and handed over whole: ten pieces a line cost more.
  char Column[10];
  Column[0] = TypeChar(Entry);
  if (!Entry.Posix) {
    std::fill(std::begin(Column) + 1, std::end(Column), '-');
    Out.Piece({Column, sizeof Column});
    return;
  }
  const uint32_t Mode = Entry.Posix->Mode;
  constexpr char kLetters[] = "rwx";
  for (int Who = 0; Who < 3; ++Who) {
    for (int Bit = 0; Bit < 3; ++Bit) {
      const uint32_t Mask = 1u << (8 - (Who * 3 + Bit));
      char c = (Mode & Mask) != 0 ? kLetters[Bit] : '-';
      if (Bit == 2) {
        const uint32_t Special = Who == 0 ? kSetUid : Who == 1 ? kSetGid : kSticky;
        if ((Mode & Special) != 0) {
          const char Shown = Who == 2 ? 't' : 's';
          c = (Mode & Mask) != 0 ? Shown : static_cast<char>(Shown - 'a' + 'A');
        }
      }
      Column[1 + Who * 3 + Bit] = c;
    }
  }
  Out.Piece({Column, sizeof Column});
}

}  // namespace

void AppendModeColumn(std::string& Out, const TEntry& Entry) {
  TPieceWriter Pieces(Out);
  ModeColumn(Pieces, Entry);
}

TStep TLongListing::Entry(const TEntry& Entry) {
  TPieceWriter Out(Lines.Line());
  ModeColumn(Out, Entry);
  IdColumn(Out, Entry.Posix, false);
  IdColumn(Out, Entry.Posix, true);
  Out.Char(' ');
  Out.UnsignedPadded(Entry.Size, kSizeWidth);
  Out.Char(' ');
  if (Entry.Times.Modify) {
    Out.Piece(Dates.Text(*Entry.Times.Modify));
  } else {
    Out.Char('-');
    Out.Fill(kListingTimeWidth - 1, ' ');
  }
  Out.Char(' ');
  if (Entry.Extents.empty()) {
    Out.Fill(kSectorWidth - 1, ' ');
    Out.Char('-');
  } else {
    Out.UnsignedPadded(Entry.Extents.front().Block, kSectorWidth);
  }
  Out.Piece("  ");
  AppendShownText(Out.Flush(), Entry.Path);
  if (Entry.Kind == TKind::Symlink) {
    Out.Piece(" -> ");
    AppendShownText(Out.Flush(), Entry.LinkTarget);
  }
  Out.Char('\n');
  Out.Flush();
  Lines.LineDone();
  return TStep::Continue;
}

}  // namespace isotree
