#include "platform/OutputTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Errors.h"

namespace isotree {

namespace {

// The system's defaults for what the image gives no mode for, as a shell's
// cp or tar would make them.
constexpr mode_t kFileDefault = 0666;
constexpr mode_t kFolderDefault = 0777;
constexpr mode_t kPermissionBits = 0777;
constexpr int kTemporaryNameTries = 100;

// Errors after which no further file could be written either.
bool StopsEverything(int Error) {
  switch (Error) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

TOutputStatus Failed(int Error, const std::string& Operation) {
  if (StopsEverything(Error)) throw EInOutError(Operation, Error);
  TOutputStatus Status;
  Status.Result = Error == EEXIST ? TOutputResult::Exists : TOutputResult::Refused;
  Status.Text = std::strerror(Error);
  return Status;
}

// The views refuse such names first; this keeps a call with one from
// reaching anything but the folder it names.
bool IsPlainName(std::string_view Name) {
  return !Name.empty() && Name != "." && Name != ".." &&
         Name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

TOutputStatus NotAName() {
  TOutputStatus Status;
  Status.Result = TOutputResult::Refused;
  Status.Text = "not a plain name";
  return Status;
}

class TPosixFolder final : public TOutputFolder {
 public:
  explicit TPosixFolder(int Descriptor) : Fd(Descriptor) {}
  ~TPosixFolder() override { ::close(Fd); }
  TPosixFolder(const TPosixFolder&) = delete;
  TPosixFolder& operator=(const TPosixFolder&) = delete;
  const int Fd;
};

int FdOf(TOutputFolder& Folder) {
  return static_cast<TPosixFolder&>(Folder).Fd;
}

std::string TemporaryName() {
  static const std::string Prefix = ".isotree-" + std::to_string(::getpid()) + "-";
  static std::atomic<unsigned> Counter = 0;
  return Prefix + std::to_string(++Counter) + ".part";
}

class TPosixFile final : public TOutputFile {
 public:
  TPosixFile(int FolderFd, std::string TemporaryName, int Descriptor, mode_t Made)
      : Folder(FolderFd), Name(std::move(TemporaryName)), Fd(Descriptor), Mode(Made) {}
  ~TPosixFile() override {
    if (Fd >= 0) ::close(Fd);
    if (!Named) ::unlinkat(Folder, Name.c_str(), 0);
  }
  TPosixFile(const TPosixFile&) = delete;
  TPosixFile& operator=(const TPosixFile&) = delete;

  void WriteAt(uint64_t Offset, std::span<const uint8_t> Bytes) override {
    while (!Bytes.empty()) {
      const ssize_t n = ::pwrite(Fd, Bytes.data(), Bytes.size(), static_cast<off_t>(Offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw EInOutError("Writing a file taken out of the image", errno);
      if (n == 0) throw EInOutError("Writing a file taken out of the image", ENOSPC);
      Bytes = Bytes.subspan(static_cast<size_t>(n));
      Offset += static_cast<uint64_t>(n);
    }
    End = std::max(End, Offset);
  }

  void SetSize(uint64_t Size) override {
    // The file was made empty: only holes at its end need the call.
    if (Size == End) return;
    if (::ftruncate(Fd, static_cast<off_t>(Size)) != 0)
      throw EInOutError("Setting the size of a file taken out of the image", errno);
  }

  const int Folder;
  const std::string Name;
  int Fd;
  const mode_t Mode;  // as the file was made
  uint64_t End = 0;   // of the bytes written
  bool Named = false;
};

// Best effort: a time the file system cannot hold leaves the file as it is.
bool MakeTimes(const TOutputMeta& Meta, timespec (&Times)[2]) {
  if (!Meta.Modify && !Meta.Access) return false;
  for (int i = 0; i < 2; ++i) {
    const auto& Time = i == 0 ? Meta.Access : Meta.Modify;
    Times[i].tv_sec = Time ? static_cast<time_t>(Time->Seconds) : 0;
    Times[i].tv_nsec = Time ? static_cast<long>(Time->Nanoseconds) : UTIME_OMIT;
  }
  return true;
}

void SetTimes(int Fd, const TOutputMeta& Meta) {
  timespec Times[2];
  if (MakeTimes(Meta, Times)) ::futimens(Fd, Times);
}

void SetTimes(int Folder, const char* Name, const TOutputMeta& Meta) {
  timespec Times[2];
  if (MakeTimes(Meta, Times)) ::utimensat(Folder, Name, Times, AT_SYMLINK_NOFOLLOW);
}

// Gives From the name To in one folder unless To exists. Where the system or
// the file system has no such rename, a hard link does the same; where it
// has no hard links either, a look first leaves only a narrow race.
int RenameNoReplace(int Folder, const char* From, const char* To) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(Folder, From, Folder, To, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  if (::linkat(Folder, From, Folder, To, 0) == 0) {
    ::unlinkat(Folder, From, 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return -1;
  struct stat Info {};
  if (::fstatat(Folder, To, &Info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(Folder, From, Folder, To);
}

int Rename(int Folder, const char* From, const char* To, bool Replace) {
  return Replace ? ::renameat(Folder, From, Folder, To) : RenameNoReplace(Folder, From, To);
}

class TPosixOutputTree final : public TOutputTree {
 public:
  TPosixOutputTree(int RootFd, mode_t Mask) : RootFolder(RootFd), Umask(Mask) {}

  TOutputFolder& Root() override { return RootFolder; }

  mode_t ModeOf(const TOutputMeta& Meta) const {
    return Meta.Mode ? static_cast<mode_t>(*Meta.Mode & kPermissionBits)
                     : static_cast<mode_t>(kFileDefault & ~Umask);
  }

  TOutputStatus MakeFolder(TOutputFolder& Parent, std::string_view Name, bool Replace,
                           std::unique_ptr<TOutputFolder>& Made, bool& Existed) override {
    if (!IsPlainName(Name)) return NotAName();
    const int P = FdOf(Parent);
    const std::string N(Name);
    Existed = false;
    if (::mkdirat(P, N.c_str(), kFolderDefault) != 0) {
      if (errno != EEXIST) return Failed(errno, "Making the folder \"" + N + "\"");
      const int Fd = ::openat(P, N.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (Fd >= 0) {
        Existed = true;
        Made = std::make_unique<TPosixFolder>(Fd);
        return {};
      }
      if (errno != ENOTDIR && errno != ELOOP)
        return Failed(errno, "Opening the folder \"" + N + "\"");
      if (!Replace) return Failed(EEXIST, "");
      if (::unlinkat(P, N.c_str(), 0) != 0 || ::mkdirat(P, N.c_str(), kFolderDefault) != 0)
        return Failed(errno, "Replacing \"" + N + "\" with a folder");
    }
    const int Fd = ::openat(P, N.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) return Failed(errno, "Opening the folder \"" + N + "\"");
    Made = std::make_unique<TPosixFolder>(Fd);
    return {};
  }

  bool Exists(TOutputFolder& Parent, std::string_view Name) override {
    if (!IsPlainName(Name)) return false;
    struct stat Info {};
    return ::fstatat(FdOf(Parent), std::string(Name).c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0;
  }

  std::unique_ptr<TOutputFile> BeginFile(TOutputFolder& Parent, const TOutputMeta& Meta) override {
    const int P = FdOf(Parent);
    // Made with the mode it will have, less what the mask takes away, so
    // that the usual case needs no change of mode later.
    const mode_t Wanted = ModeOf(Meta);
    for (int Try = 0;; ++Try) {
      std::string Name = TemporaryName();
      const int Fd =
          ::openat(P, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Wanted);
      if (Fd >= 0)
        return std::make_unique<TPosixFile>(P, std::move(Name), Fd,
                                            static_cast<mode_t>(Wanted & ~Umask));
      if (errno != EEXIST || Try == kTemporaryNameTries)
        throw EInOutError("Creating a file in the output folder", errno);
    }
  }

  TOutputStatus CommitFile(TOutputFolder& Parent, std::unique_ptr<TOutputFile> File,
                           std::string_view Name, bool Replace, const TOutputMeta& Meta) override {
    auto& F = static_cast<TPosixFile&>(*File);
    if (!IsPlainName(Name)) return NotAName();
    const std::string N(Name);
    const mode_t Mode = ModeOf(Meta);
    if (Mode != F.Mode) ::fchmod(F.Fd, Mode);
    SetTimes(F.Fd, Meta);
    const int Fd = F.Fd;
    F.Fd = -1;
    // Some file systems report a full disk only when the file is closed.
    if (::close(Fd) != 0 && errno != EINTR) return Failed(errno, "Writing \"" + N + "\"");
    if (Rename(FdOf(Parent), F.Name.c_str(), N.c_str(), Replace) != 0)
      return Failed(errno, "Naming \"" + N + "\"");
    F.Named = true;
    return {};
  }

  TOutputStatus MakeLink(TOutputFolder& Parent, std::string_view Name, std::string_view Target,
                         bool Replace, const TOutputMeta& Meta) override {
    if (!IsPlainName(Name)) return NotAName();
    if (Target.empty() || Target.find('\0') != std::string_view::npos) return NotAName();
    const int P = FdOf(Parent);
    const std::string N(Name);
    const std::string T(Target);
    std::string Temporary;
    for (int Try = 0;; ++Try) {
      Temporary = TemporaryName();
      if (::symlinkat(T.c_str(), P, Temporary.c_str()) == 0) break;
      if (errno != EEXIST || Try == kTemporaryNameTries)
        return Failed(errno, "Making the link \"" + N + "\"");
    }
    SetTimes(P, Temporary.c_str(), Meta);
    if (Rename(P, Temporary.c_str(), N.c_str(), Replace) != 0) {
      const int Error = errno;
      ::unlinkat(P, Temporary.c_str(), 0);
      return Failed(Error, "Naming the link \"" + N + "\"");
    }
    return {};
  }

  void FinishFolder(TOutputFolder& Folder, const TOutputMeta& Meta) override {
    const int Fd = FdOf(Folder);
    if (Meta.Mode) ::fchmod(Fd, static_cast<mode_t>(*Meta.Mode & kPermissionBits));
    SetTimes(Fd, Meta);
  }

 private:
  TPosixFolder RootFolder;
  mode_t Umask;
};

}  // namespace

std::unique_ptr<TOutputTree> TOutputTree::Open(const std::string& Path) {
  if (::mkdir(Path.c_str(), kFolderDefault) != 0 && errno != EEXIST)
    throw EInOutError("Making the folder \"" + Path + "\"", errno);
  // The user's own folder may be reached through a link; nothing below it is.
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) throw EInOutError("Opening the folder \"" + Path + "\"", errno);
  const mode_t Mask = ::umask(0);
  ::umask(Mask);
  return std::make_unique<TPosixOutputTree>(Fd, Mask);
}

bool TOutputTree::WindowsNames() {
  return false;
}

}  // namespace isotree
