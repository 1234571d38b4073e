#pragma once
// What a mounted entry shows to stat(): the recorded POSIX fields where the
// image has them, defaults where it has none, and an inode number that is
// the same for every name of one file and stable for the life of a mount.

#include <cstdint>

#include "entry/Entry.h"

namespace isotree {

struct TMountOwner {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};

struct TMountTime {
  int64_t Seconds = 0;
  uint32_t Nanoseconds = 0;
};

struct TMountAttributes {
  uint64_t Inode = 0;
  uint32_t Mode = 0;  // type and permission bits, as st_mode
  uint32_t Links = 1;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t DeviceMajor = 0;
  uint32_t DeviceMinor = 0;
  uint64_t Size = 0;
  TMountTime Modify;
  TMountTime Access;
  TMountTime Change;
};

// Permissions where the image records none.
inline constexpr uint32_t kDefaultDirectoryMode = 0555;
inline constexpr uint32_t kDefaultFileMode = 0444;
inline constexpr uint32_t kDefaultLinkMode = 0777;

// Owner: the user the image says nothing about ownership to (the mounting
// user, as a rule).
TMountAttributes MountAttributesOf(const TEntry& Entry, const TMountOwner& Owner);

}  // namespace isotree
