// Preloaded into the program under test: positioned reads that reach beyond
// a file's first 64 KiB fail with an input/output error, as a disc with a
// bad area would. The volume descriptors still read; the directories do not.
//
// Both entry points are defined here, each with its own offset type: with
// 64-bit offsets asked for, the headers would make pread another name of
// pread64.
#undef _FILE_OFFSET_BITS
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr off64_t kReadableBytes = 64 * 1024;

ssize_t ReadOrFail(int Fd, void* Buffer, size_t Count, off64_t Offset) {
  if (Offset + static_cast<off64_t>(Count) > kReadableBytes) {
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pread64, Fd, Buffer, Count, Offset);
}
}  // namespace

extern "C" ssize_t pread64(int Fd, void* Buffer, size_t Count, off64_t Offset) {
  return ReadOrFail(Fd, Buffer, Count, Offset);
}

extern "C" ssize_t pread(int Fd, void* Buffer, size_t Count, off_t Offset) {
  return ReadOrFail(Fd, Buffer, Count, Offset);
}
