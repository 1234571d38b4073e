// The mount where libfuse 3 was not found when isotree was built.

#include "mount/Mount.h"
#include "platform/StandardStreams.h"

namespace isotree {

bool MountAvailable() {
  return false;
}

int RunMount(const TMountOptions&) {
  WriteStandardError("isotree: this build has no mount: it was made without libfuse 3\n");
  return 1;
}

}  // namespace isotree
