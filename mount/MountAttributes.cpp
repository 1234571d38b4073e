#include "mount/MountAttributes.h"

#include "views/Text.h"

namespace isotree {

namespace {

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDirectory = 0040000;
constexpr uint32_t kTypeRegular = 0100000;
constexpr uint32_t kTypeLink = 0120000;
constexpr uint32_t kTypeCharacter = 0020000;
constexpr uint32_t kTypeBlock = 0060000;
constexpr uint32_t kTypeFifo = 0010000;
constexpr uint32_t kTypeSocket = 0140000;
constexpr uint32_t kPermissionMask = 07777;
constexpr uint32_t kUnrecorded = 0xFFFFFFFF;

uint32_t TypeOf(const TEntry& Entry) {
  switch (Entry.Kind) {
    case TKind::Directory:
      return kTypeDirectory;
    case TKind::Symlink:
      return kTypeLink;
    case TKind::File:
      return kTypeRegular;
    case TKind::Other:
      break;
  }
  // The kernel takes a type once for each inode: only the kinds there are.
  const uint32_t Recorded = Entry.Posix ? Entry.Posix->Mode & kTypeMask : 0;
  for (const uint32_t Type : {kTypeCharacter, kTypeBlock, kTypeFifo, kTypeSocket})
    if (Recorded == Type) return Type;
  return kTypeRegular;
}

TMountTime TimeOf(const std::optional<TTimestamp>& Time, const TMountTime& Otherwise) {
  if (!Time) return Otherwise;
  const auto Unix = ToUnixTime(*Time);
  if (!Unix) return Otherwise;
  return TMountTime{Unix->Seconds, Unix->Nanoseconds};
}

}  // namespace

TMountAttributes MountAttributesOf(const TEntry& Entry, const TMountOwner& Owner) {
  TMountAttributes A;
  const uint32_t Type = TypeOf(Entry);
  // Names of one file share its number where the image says they are one:
  // a Rock Ridge serial number on a file of several links (a lone file's
  // serial is not trusted to be unique), a UDF file entry reached by two
  // names (its node). Every other number is the record's own place. The low
  // bit keeps the two kinds of number apart.
  const bool Linked = Entry.Posix && Entry.Posix->Serial && Entry.Posix->Links > 1 &&
                      Entry.Kind != TKind::Directory;
  A.Inode = Linked ? (*Entry.Posix->Serial << 1) | 1 : (Entry.Node + 1) << 1;
  if (Entry.Posix) {
    A.Mode = Type | (Entry.Posix->Mode & kPermissionMask);
    A.Links = Entry.Posix->Links == 0 ? 1 : Entry.Posix->Links;
    // UDF records "nobody in particular" as all ones: the mounting user's.
    A.Uid = Entry.Posix->Uid == kUnrecorded ? Owner.Uid : Entry.Posix->Uid;
    A.Gid = Entry.Posix->Gid == kUnrecorded ? Owner.Gid : Entry.Posix->Gid;
    if (Entry.Posix->Device && (Type == kTypeCharacter || Type == kTypeBlock)) {
      // Rock Ridge keeps a device number as two 32-bit halves; writers on
      // Linux put the whole old-style number in the low half.
      const uint64_t Device = *Entry.Posix->Device;
      const auto High = static_cast<uint32_t>(Device >> 32);
      const auto Low = static_cast<uint32_t>(Device);
      if (High != 0) {
        A.DeviceMajor = High;
        A.DeviceMinor = Low;
      } else {
        A.DeviceMajor = (Low >> 8) & 0xFFF;
        A.DeviceMinor = (Low & 0xFF) | ((Low >> 12) & 0xFFF00);
      }
    }
  } else {
    A.Mode = Type | (Type == kTypeDirectory ? kDefaultDirectoryMode
                     : Type == kTypeLink    ? kDefaultLinkMode
                                            : kDefaultFileMode);
    A.Uid = Owner.Uid;
    A.Gid = Owner.Gid;
  }
  A.Size = Entry.Kind == TKind::Symlink ? Entry.LinkTarget.size() : Entry.Size;
  const TMountTime Never{};
  A.Modify = TimeOf(Entry.Times.Modify, Never);
  A.Access = TimeOf(Entry.Times.Access, A.Modify);
  A.Change = TimeOf(Entry.Times.Change, A.Modify);
  return A;
}

}  // namespace isotree
