#include "views/Long.h"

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

void AppendIdColumn(std::string& Out, const std::optional<TPosix>& Posix, bool Group) {
  if (Posix) {
    Out.push_back(' ');
    AppendUnsignedPadded(Out, Group ? Posix->Gid : Posix->Uid, kIdWidth);
  } else {
    Out.append(kIdWidth, ' ');
    Out.push_back('-');
  }
}

}  // namespace

void AppendModeColumn(std::string& Out, const TEntry& Entry) {
  Out.push_back(TypeChar(Entry));
  if (!Entry.Posix) {
    Out.append(9, '-');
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
      Out.push_back(c);
    }
  }
}

TStep TLongListing::Entry(const TEntry& Entry) {
  std::string& Out = Lines.Line();
  AppendModeColumn(Out, Entry);
  AppendIdColumn(Out, Entry.Posix, false);
  AppendIdColumn(Out, Entry.Posix, true);
  Out.push_back(' ');
  AppendUnsignedPadded(Out, Entry.Size, kSizeWidth);
  Out.push_back(' ');
  if (Entry.Times.Modify) {
    Out.append(Dates.Text(*Entry.Times.Modify));
  } else {
    Out.push_back('-');
    Out.append(kListingTimeWidth - 1, ' ');
  }
  Out.push_back(' ');
  if (Entry.Extents.empty()) {
    Out.append(kSectorWidth - 1, ' ');
    Out.push_back('-');
  } else {
    AppendUnsignedPadded(Out, Entry.Extents.front().Block, kSectorWidth);
  }
  Out.append("  ");
  AppendShownText(Out, Entry.Path);
  if (Entry.Kind == TKind::Symlink) {
    Out.append(" -> ");
    AppendShownText(Out, Entry.LinkTarget);
  }
  Out.push_back('\n');
  Lines.LineDone();
  return TStep::Continue;
}

}  // namespace isotree
