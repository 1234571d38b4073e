#include "views/Long.h"

#include <algorithm>
#include <cstring>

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

constexpr size_t kModeWidth = 10;
// The mode and owner columns of an entry with no POSIX fields, after its
// type letter.
constexpr std::string_view kNoPosix = "---------      -      -";

void ModeColumn(char* Column, const TEntry& Entry) {
  Column[0] = TypeChar(Entry);
  if (!Entry.Posix) {
    std::fill(Column + 1, Column + kModeWidth, '-');
    return;
  }
  const uint32_t Mode = Entry.Posix->Mode;
  if ((Mode & (kSetUid | kSetGid | kSticky)) == 0) {
    // The usual case, three letters at a time.
    static constexpr char kTriplets[8][4] = {"---", "--x", "-w-", "-wx",
                                             "r--", "r-x", "rw-", "rwx"};
    std::memcpy(Column + 1, kTriplets[(Mode >> 6) & 7], 3);
    std::memcpy(Column + 4, kTriplets[(Mode >> 3) & 7], 3);
    std::memcpy(Column + 7, kTriplets[Mode & 7], 3);
    return;
  }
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
}

// An owner or group, or "-" where the image records none.
char* PutOwner(char* At, uint32_t Id) {
  if (Id != kNoOwner) return PutUnsignedPadded<kIdWidth>(At, Id);
  std::memset(At, ' ', kIdWidth - 1);
  At[kIdWidth - 1] = '-';
  return At + kIdWidth;
}

// The columns before the date, with the space that follows them.
char* PutColumns(char* At, const TEntry& Entry) {
  if (Entry.Posix) {
    ModeColumn(At, Entry);
    At += kModeWidth;
    *At++ = ' ';
    At = PutOwner(At, Entry.Posix->Uid);
    *At++ = ' ';
    At = PutOwner(At, Entry.Posix->Gid);
  } else {
    *At++ = TypeChar(Entry);
    std::memcpy(At, kNoPosix.data(), kNoPosix.size());
    At += kNoPosix.size();
  }
  *At++ = ' ';
  At = PutUnsignedPadded<kSizeWidth>(At, Entry.Size);
  *At++ = ' ';
  return At;
}

// Fixed columns and separators of a line at their widest, the date and
// the text fields aside.
constexpr size_t kFixedRoom = 160;
// A text field whose bytes need escapes takes at most this many bytes a byte.
constexpr size_t kEscapeGrowth = 4;

}  // namespace

void AppendModeColumn(std::string& Out, const TEntry& Entry) {
  char Column[kModeWidth];
  ModeColumn(Column, Entry);
  Out.append(Column, kModeWidth);
}

char* TLongListing::PutText(char* At, std::string_view Text, size_t After) {
  if (char* End = PutPlainShown(At, Text)) return End;
  // Room for the worst case, asked for once the line so far is kept.
  Lines.Commit(At);
  At = Lines.Reserve(Text.size() * kEscapeGrowth + After);
  Scratch.clear();
  AppendShownText(Scratch, Text);
  std::memcpy(At, Scratch.data(), Scratch.size());
  return At + Scratch.size();
}

TStep TLongListing::Entry(const TEntry& Entry) {
  const std::string_view Date =
      Entry.Times.Modify ? Dates.Text(*Entry.Times.Modify) : std::string_view();
  const bool Link = Entry.Kind == TKind::Symlink;
  const std::string_view Target = Link ? Entry.LinkTarget : std::string_view();
  char* At =
      Lines.Reserve(kFixedRoom + Date.size() + Entry.Path.size() + Target.size() * kEscapeGrowth);
  At = PutColumns(At, Entry);
  if (Entry.Times.Modify) {
    std::memcpy(At, Date.data(), Date.size());
    At += Date.size();
  } else {
    *At = '-';
    std::memset(At + 1, ' ', kListingTimeWidth - 1);
    At += kListingTimeWidth;
  }
  *At++ = ' ';
  if (Entry.Extents.empty()) {
    std::memset(At, ' ', kSectorWidth - 1);
    At[kSectorWidth - 1] = '-';
    At += kSectorWidth;
  } else {
    At = PutUnsignedPadded<kSectorWidth>(At, Entry.Extents.front().Block);
  }
  *At++ = ' ';
  *At++ = ' ';
  At = PutText(At, Entry.Path, kFixedRoom + Target.size() * kEscapeGrowth);
  if (Link) {
    constexpr std::string_view kArrow = " -> ";
    std::memcpy(At, kArrow.data(), kArrow.size());
    At = PutText(At + kArrow.size(), Target, 1);
  }
  *At++ = '\n';
  Lines.Commit(At);
  Lines.LineDone();
  return TStep::Continue;
}

}  // namespace isotree
