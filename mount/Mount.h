#pragma once
// isotree --mount: an image shown as a read-only folder through the kernel's
// FUSE, read through the library's readers like every other mode.

#include <cstddef>
#include <cstdint>
#include <string>

#include "disc/Disc.h"
#include "views/Directories.h"

namespace isotree {

struct TMountOptions {
  std::string Image;
  std::string Folder;
  TNameChoice Names = TNameChoice::Auto;
  uint32_t Track = 0;
  // Stay attached to the terminal and log to standard error; otherwise the
  // mount goes to the background once it is up and logs to syslog.
  bool Foreground = false;
  size_t CacheBytes = kDefaultDirectoryCache;
};

// False where the program was built without libfuse 3.
bool MountAvailable();

// Mounts and serves until unmounted (fusermount3 -u, SIGINT, SIGTERM). The
// exit code: 0 after a clean unmount, 1 when the image or the folder cannot
// be used (said on standard error), or when this build has no mount.
int RunMount(const TMountOptions& Options);

}  // namespace isotree
