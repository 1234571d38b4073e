#include "platform/OutputTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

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

constexpr std::string_view kPartPrefix = ".isotree-";
constexpr std::string_view kPartSuffix = ".part";

std::string TemporaryName() {
  static const std::string Prefix = std::string(kPartPrefix) + std::to_string(::getpid()) + "-";
  static std::atomic<unsigned> Counter = 0;
  return Prefix + std::to_string(++Counter) + std::string(kPartSuffix);
}

// The files being written, where a signal handler can reach them: a slot is
// taken, its name written, and only then its folder published, so that the
// handler never reads a name being written.
struct TPartSlot {
  std::atomic<bool> Taken = false;
  std::atomic<int> Folder = -1;
  std::array<char, 64> Name{};
};
constexpr size_t kPartSlots = 64;
std::array<TPartSlot, kPartSlots> PartSlots;

// The slot that holds Name, or kPartSlots when every one is taken (the
// file is then only left for a later run to remove).
size_t HoldPart(int Folder, const std::string& Name) {
  if (Name.size() >= std::tuple_size_v<decltype(TPartSlot::Name)>) return kPartSlots;
  for (size_t i = 0; i < kPartSlots; ++i) {
    bool Free = false;
    if (!PartSlots[i].Taken.compare_exchange_strong(Free, true)) continue;
    std::copy(Name.begin(), Name.end(), PartSlots[i].Name.begin());
    PartSlots[i].Name[Name.size()] = '\0';
    PartSlots[i].Folder.store(Folder, std::memory_order_release);
    return i;
  }
  return kPartSlots;
}

void DropPart(size_t Slot) {
  if (Slot >= kPartSlots) return;
  PartSlots[Slot].Folder.store(-1, std::memory_order_release);
  PartSlots[Slot].Taken.store(false);
}

// Only calls that are safe in a signal handler: the files go, then the
// signal ends the program as it would have without the handler.
extern "C" void RemovePartsAndExit(int Signal) {
  for (TPartSlot& S : PartSlots) {
    const int Folder = S.Folder.load(std::memory_order_acquire);
    if (Folder >= 0) ::unlinkat(Folder, S.Name.data(), 0);
  }
  ::raise(Signal);
}

// Once, and only for the signals whose handling nobody else took over (a
// shell's nohup, a host program's own handler).
void RemovePartsOnSignals() {
  static std::atomic<bool> Done = false;
  if (Done.exchange(true)) return;
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction Now {};
    if (::sigaction(Signal, nullptr, &Now) != 0 || Now.sa_handler != SIG_DFL) continue;
    struct sigaction Ours {};
    Ours.sa_handler = RemovePartsAndExit;
    sigemptyset(&Ours.sa_mask);
    Ours.sa_flags = SA_RESETHAND;
    ::sigaction(Signal, &Ours, nullptr);
  }
}

// The process number in a temporary name of this program's, or 0.
pid_t PartOwner(std::string_view Name) {
  if (Name.size() <= kPartPrefix.size() + kPartSuffix.size() ||
      Name.substr(0, kPartPrefix.size()) != kPartPrefix ||
      Name.substr(Name.size() - kPartSuffix.size()) != kPartSuffix)
    return 0;
  const std::string_view Middle =
      Name.substr(kPartPrefix.size(), Name.size() - kPartPrefix.size() - kPartSuffix.size());
  const size_t Dash = Middle.find('-');
  if (Dash == 0 || Dash == std::string_view::npos || Dash + 1 == Middle.size()) return 0;
  const auto Digits = [](std::string_view S) {
    return std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
  };
  if (!Digits(Middle.substr(0, Dash)) || !Digits(Middle.substr(Dash + 1)) || Dash > 9) return 0;
  pid_t Pid = 0;
  for (const char C : Middle.substr(0, Dash))
    Pid = Pid * 10 + (C - '0');
  return Pid;
}

// Temporary files that a run killed without a chance to clean up (SIGKILL,
// a crash) left in Folder: removed where they are provably such a run's,
// a plain file of this user's whose writer is no longer running.
void RemoveStaleParts(int Folder) {
  const int Copy = ::dup(Folder);
  if (Copy < 0) return;
  DIR* List = ::fdopendir(Copy);
  if (!List) {
    ::close(Copy);
    return;
  }
  ::rewinddir(List);
  while (const dirent* Item = ::readdir(List)) {
    const pid_t Pid = PartOwner(Item->d_name);
    if (Pid <= 0 || Pid == ::getpid()) continue;
    if (::kill(Pid, 0) == 0 || errno != ESRCH) continue;
    struct stat Info {};
    if (::fstatat(Folder, Item->d_name, &Info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(Info.st_mode) || Info.st_uid != ::geteuid())
      continue;
    ::unlinkat(Folder, Item->d_name, 0);
  }
  ::closedir(List);
}

class TPosixFile final : public TOutputFile {
 public:
  TPosixFile(int FolderFd, std::string TemporaryName, int Descriptor, mode_t Made)
      : Folder(FolderFd),
        Name(std::move(TemporaryName)),
        Fd(Descriptor),
        Mode(Made),
        Slot(HoldPart(Folder, Name)) {}
  ~TPosixFile() override {
    if (Fd >= 0) ::close(Fd);
    if (!Named) ::unlinkat(Folder, Name.c_str(), 0);
    DropPart(Slot);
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
  size_t Slot;  // where a signal handler finds the file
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
  // As tar does: a user's umask holds for the modes an image records too,
  // so that an image cannot hand out files the user's mask keeps private;
  // root gets the modes as recorded.
  TPosixOutputTree(int RootFd, mode_t Mask)
      : RootFolder(RootFd), Umask(Mask), RecordedMask(::geteuid() == 0 ? 0 : Mask) {}

  TOutputFolder& Root() override { return RootFolder; }

  mode_t ModeOf(const TOutputMeta& Meta) const {
    return Meta.Mode ? static_cast<mode_t>(*Meta.Mode & kPermissionBits & ~RecordedMask)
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
        RemoveStaleParts(Fd);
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
    DropPart(F.Slot);
    F.Slot = kPartSlots;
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
    if (Meta.Mode) ::fchmod(Fd, static_cast<mode_t>(*Meta.Mode & kPermissionBits & ~RecordedMask));
    SetTimes(Fd, Meta);
  }

 private:
  TPosixFolder RootFolder;
  mode_t Umask;
  mode_t RecordedMask;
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
  RemoveStaleParts(Fd);
  RemovePartsOnSignals();
  return std::make_unique<TPosixOutputTree>(Fd, Mask);
}

bool TOutputTree::WindowsNames() {
  return false;
}

}  // namespace isotree
