#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Errors.h"

namespace isotree {

// Images of 2 GiB and more are opened, read and sized in 32-bit builds too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {
int AsFd(intptr_t Native) {
  return static_cast<int>(Native);
}
}  // namespace

TFileHandle::~TFileHandle() {
  if (IsOpen()) ::close(AsFd(Native));
}

namespace {
// With standard input, output or error closed, the system hands out their
// numbers to the next file opened: the console would then read or write the
// image. Files are moved above them.
int AboveStandardStreams(int Fd) {
  if (Fd < 0 || Fd > STDERR_FILENO) return Fd;
  const int Moved = ::fcntl(Fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int Error = errno;
  ::close(Fd);
  errno = Error;
  return Moved;
}
}  // namespace

void TFileHandle::OpenExisting(const std::string& Name, bool ReadOnly) {
  // Not blocking: a FIFO of that name would otherwise wait for a writer forever.
  int NewFd = AboveStandardStreams(
      ::open(Name.c_str(), (ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK));
  if (NewFd < 0) throw EInOutError("Opening \"" + Name + "\"", errno);
  if (IsOpen()) ::close(AsFd(Native));
  Native = NewFd;
}

void TFileHandle::CreateNew(const std::string& Name) {
  int NewFd =
      AboveStandardStreams(::open(Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (NewFd < 0) throw EInOutError("Creating \"" + Name + "\"", errno);
  if (IsOpen()) ::close(AsFd(Native));
  Native = NewFd;
}

size_t TFileHandle::Read(std::span<uint8_t> Destination) {
  size_t Done = 0;
  while (Done < Destination.size()) {
    ssize_t n = ::read(AsFd(Native), Destination.data() + Done, Destination.size() - Done);
    if (n < 0) {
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
    ssize_t n = ::pread(AsFd(Native), Destination.data() + Done, Destination.size() - Done,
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
  if (::lseek(AsFd(Native), static_cast<off_t>(Offset), SEEK_SET) < 0) {
    throw EInOutError("Positioning in a file", errno);
  }
}

int64_t TFileHandle::Position() {
  off_t Pos = ::lseek(AsFd(Native), 0, SEEK_CUR);
  if (Pos < 0) throw EInOutError("Asking the position in a file", errno);
  return static_cast<int64_t>(Pos);
}

int64_t TFileHandle::Size() {
  struct stat St {};
  if (::fstat(AsFd(Native), &St) != 0) throw EInOutError("Asking the size of a file", errno);
  return static_cast<int64_t>(St.st_size);
}

void TFileHandle::Close() {
  if (!IsOpen()) return;
  const int OldFd = AsFd(Native);
  Native = kClosed;
  if (::close(OldFd) != 0) throw EInOutError("Closing a file", errno);
}

}  // namespace isotree
