// What stat() shows of a mounted entry: recorded fields where the image has
// them, the documented defaults where it has none, and inode numbers that
// join hard links without joining files that merely look alike.

#include <gtest/gtest.h>

#include "mount/MountAttributes.h"

namespace {

using isotree::MountAttributesOf;
using isotree::TEntry;
using isotree::TKind;
using isotree::TPosix;

constexpr isotree::TMountOwner kOwner{1000, 100};

TEntry Make(TKind Kind, uint64_t Node, std::optional<TPosix> Posix = std::nullopt) {
  TEntry E;
  E.Kind = Kind;
  E.Node = Node;
  E.Size = 10;
  E.Posix = Posix;
  return E;
}

TPosix Posix(uint32_t Mode, uint32_t Links, std::optional<uint64_t> Serial,
             std::optional<uint64_t> Device = std::nullopt) {
  TPosix P;
  P.Mode = Mode;
  P.Uid = 7;
  P.Gid = 8;
  P.Links = Links;
  P.Serial = Serial;
  P.Device = Device;
  return P;
}

TEST(MountAttributes, DefaultsWhereTheImageRecordsNothing) {
  struct Case {
    TKind Kind;
    uint32_t Mode;
  };
  for (const Case C : {Case{TKind::Directory, 040555}, Case{TKind::File, 0100444},
                       Case{TKind::Symlink, 0120777}}) {
    const auto A = MountAttributesOf(Make(C.Kind, 4096), kOwner);
    EXPECT_EQ(A.Mode, C.Mode);
    EXPECT_EQ(A.Uid, 1000u);
    EXPECT_EQ(A.Gid, 100u);
    EXPECT_EQ(A.Links, 1u);
  }
}

TEST(MountAttributes, RecordedFieldsWin) {
  const auto A =
      MountAttributesOf(Make(TKind::File, 4096, Posix(0104751, 1, std::nullopt)), kOwner);
  EXPECT_EQ(A.Mode, 0104751u);
  EXPECT_EQ(A.Uid, 7u);
  EXPECT_EQ(A.Gid, 8u);
  // A mode whose type bits disagree with the kind keeps the kind's type:
  // the kernel takes one type per inode.
  EXPECT_EQ(MountAttributesOf(Make(TKind::File, 1, Posix(040644, 1, {})), kOwner).Mode, 0100644u);
  // UDF's "no owner recorded" is the mounting user.
  TPosix Nobody = Posix(0100644, 1, {});
  Nobody.Uid = Nobody.Gid = 0xFFFFFFFF;
  const auto B = MountAttributesOf(Make(TKind::File, 1, Nobody), kOwner);
  EXPECT_EQ(B.Uid, 1000u);
  EXPECT_EQ(B.Gid, 100u);
}

TEST(MountAttributes, DevicesKeepTheirNumbers) {
  struct Case {
    uint32_t Mode;
    uint64_t Device;
    uint32_t Major, Minor;
  };
  const Case Cases[] = {
      {020666, (uint64_t{4} << 32) | 64, 4, 64},  // high and low halves
      {060660, (8u << 8) | 1u, 8, 1},             // an old-style number in the low half
      {0010644, 0, 0, 0},                         // a FIFO has none
  };
  for (const Case& C : Cases) {
    const auto A = MountAttributesOf(Make(TKind::Other, 1, Posix(C.Mode, 1, {}, C.Device)), kOwner);
    EXPECT_EQ(A.Mode, C.Mode);
    EXPECT_EQ(A.DeviceMajor, C.Major);
    EXPECT_EQ(A.DeviceMinor, C.Minor);
  }
}

TEST(MountAttributes, InodeNumbersJoinOnlyWhatTheImageJoins) {
  struct Case {
    const char* What;
    TEntry A, B;
    bool Same;
  };
  const Case Cases[] = {
      {"two names of one linked file", Make(TKind::File, 100, Posix(0100644, 2, 55)),
       Make(TKind::File, 200, Posix(0100644, 2, 55)), true},
      {"one file entry reached twice", Make(TKind::File, 300), Make(TKind::File, 300), true},
      {"lone files sharing a serial", Make(TKind::File, 100, Posix(0100644, 1, 0)),
       Make(TKind::File, 200, Posix(0100644, 1, 0)), false},
      {"directories sharing a serial", Make(TKind::Directory, 100, Posix(040755, 2, 9)),
       Make(TKind::Directory, 200, Posix(040755, 2, 9)), false},
      {"a serial equal to another's node", Make(TKind::File, 100, Posix(0100644, 2, 200)),
       Make(TKind::File, 200), false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(MountAttributesOf(C.A, kOwner).Inode == MountAttributesOf(C.B, kOwner).Inode, C.Same);
    EXPECT_NE(MountAttributesOf(C.A, kOwner).Inode, 0u);
  }
}

}  // namespace
