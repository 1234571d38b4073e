/*
 * Wraps one POSIX file descriptor. Opening replaces a file already held, Read and SeekTo share the
 * file position, and ReadAt brings its own offset. Failed calls raise EInOutError, except for
 * closes in the destructor or when a file is replaced.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"

namespace isotree {

TFileHandle::~TFileHandle() {
  if (Fd >= 0) ::close(Fd);
}

void TFileHandle::OpenExisting(const std::string& Name, bool ReadOnly) {
  int NewFd = ::open(Name.c_str(), (ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (NewFd < 0) throw EInOutError("Opening \"" + Name + "\"", errno);
  // The old file is closed only after the new one has opened, so a failed open leaves the handle
  // as it was.
  if (Fd >= 0) ::close(Fd);
  Fd = NewFd;
}

void TFileHandle::CreateNew(const std::string& Name) {
  // O_EXCL makes the existence check and the creation one step; the process's umask narrows the
  // 0666 permissions.
  int NewFd = ::open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (NewFd < 0) throw EInOutError("Creating \"" + Name + "\"", errno);
  if (Fd >= 0) ::close(Fd);
  Fd = NewFd;
}

size_t TFileHandle::Read(std::span<uint8_t> Destination) {
  size_t Done = 0;
  while (Done < Destination.size()) {
    ssize_t n = ::read(Fd, Destination.data() + Done, Destination.size() - Done);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      throw EInOutError("Reading a file", errno);
    }
    if (n == 0) break;
    Done += static_cast<size_t>(n);
  }
  return Done;
}

size_t TFileHandle::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  size_t Done = 0;
  while (Done < Destination.size()) {
    // Done is added to the offset because pread does not advance the file position.
    ssize_t n = ::pread(Fd, Destination.data() + Done, Destination.size() - Done,
                        static_cast<off_t>(Offset + static_cast<int64_t>(Done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EInOutError("Reading a file", errno);
    }
    if (n == 0) break;
    Done += static_cast<size_t>(n);
  }
  return Done;
}

void TFileHandle::SeekTo(int64_t Offset) {
  if (::lseek(Fd, static_cast<off_t>(Offset), SEEK_SET) < 0) {
    throw EInOutError("Positioning in a file", errno);
  }
}

int64_t TFileHandle::Position() {
  off_t Pos = ::lseek(Fd, 0, SEEK_CUR);
  if (Pos < 0) throw EInOutError("Asking the position in a file", errno);
  return static_cast<int64_t>(Pos);
}

int64_t TFileHandle::Size() {
  struct stat St {};
  if (::fstat(Fd, &St) != 0) throw EInOutError("Asking the size of a file", errno);
  return static_cast<int64_t>(St.st_size);
}

void TFileHandle::Close() {
  if (Fd < 0) return;
  int OldFd = Fd;
  // Marked closed before the call, so that a failing close is not repeated by the destructor on a
  // number that may since belong to another file.
  Fd = -1;
  if (::close(OldFd) != 0) throw EInOutError("Closing a file", errno);
}

}  // namespace isotree
