// The mount through libfuse 3's high-level interface: paths looked up one
// directory at a time in the library's directory tree, files read through
// the file system's own data sources, on FUSE's threads.

#define FUSE_USE_VERSION 32

#include <dirent.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mount/Mount.h"
#include "mount/MountAttributes.h"
#include "platform/Errors.h"
#include "platform/StandardStreams.h"
#include "views/Text.h"

namespace isotree {

namespace {

// The image does not change under the mount: what the kernel was told once
// holds for as long as it keeps it.
constexpr double kKernelCacheSeconds = 86400;
// The largest read the kernel hands over at once.
constexpr unsigned kLargestRead = 1u << 20;

// One line per problem: standard error in the foreground, syslog behind.
class TMountLog final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override {
    if (Problem.Level == TSeverity::Info) return;
    std::string Line(Problem.Level == TSeverity::Error ? "error: " : "warning: ");
    AppendShownText(Line, Problem.Code);
    Line.append(": ");
    AppendShownText(Line, Problem.Text);
    Write(Line);
  }
  void Write(const std::string& Line) {
    const std::lock_guard Hold(Lock);
    if (Syslog) {
      syslog(LOG_WARNING, "%s", Line.c_str());
    } else {
      WriteStandardError("isotree: " + Line + "\n");
    }
  }
  void ToSyslog() {
    const std::lock_guard Hold(Lock);
    openlog("isotree", LOG_PID, LOG_USER);
    Syslog = true;
  }

 private:
  std::mutex Lock;
  bool Syslog = false;
};

struct TOpenFile {
  std::shared_ptr<const TEntry> Entry;
  std::unique_ptr<TByteSource> Source;
  // One read at a time through one source: it may keep a decoder's state.
  std::mutex Lock;
};

struct TMounted {
  std::unique_ptr<TDisc> Disc;
  TFileSystem* Fs = nullptr;
  std::unique_ptr<TDirectoryTree> Tree;
  TMountOwner Owner;
  TMountLog Log;
  std::atomic<uint64_t> BadReads{0};
};

// libfuse keeps a file's handle as a number and hands it back with every
// call on that file: the address of its TOpenFile.
TOpenFile* OpenFileOf(const fuse_file_info* Info) {
  return reinterpret_cast<TOpenFile*>(Info->fh);  // NOLINT(performance-no-int-to-ptr)
}

TMounted& State() {
  return *static_cast<TMounted*>(fuse_get_context()->private_data);
}

void Fill(struct stat& St, const TEntry& Entry, const TMountOwner& Owner) {
  const TMountAttributes A = MountAttributesOf(Entry, Owner);
  St = {};
  St.st_ino = A.Inode;
  St.st_mode = A.Mode;
  St.st_nlink = A.Links;
  St.st_uid = A.Uid;
  St.st_gid = A.Gid;
  St.st_rdev = makedev(A.DeviceMajor, A.DeviceMinor);
  St.st_size = static_cast<off_t>(A.Size);
  St.st_blksize = 2048;
  St.st_blocks = static_cast<blkcnt_t>((A.Size + 511) / 512);
  St.st_mtim.tv_sec = A.Modify.Seconds;
  St.st_mtim.tv_nsec = A.Modify.Nanoseconds;
  St.st_atim.tv_sec = A.Access.Seconds;
  St.st_atim.tv_nsec = A.Access.Nanoseconds;
  St.st_ctim.tv_sec = A.Change.Seconds;
  St.st_ctim.tv_nsec = A.Change.Nanoseconds;
}

// Every call from the kernel goes through here: whatever a hostile image
// makes a reader throw becomes EIO and one line, never the end of the
// process (which would leave a dead mount point behind).
template <typename TCall>
int Guarded(const char* Path, TCall&& Call) {
  try {
    return Call();
  } catch (const std::bad_alloc&) {
    State().Log.Write(std::string(Path) + ": out of memory");
    return -ENOMEM;
  } catch (const std::exception& E) {
    State().Log.Write(std::string(Path) + ": " + E.what());
    return -EIO;
  } catch (...) {
    State().Log.Write(std::string(Path) + ": an unknown error");
    return -EIO;
  }
}

void* Init(fuse_conn_info* Connection, fuse_config* Config) {
  Config->use_ino = 1;
  Config->entry_timeout = kKernelCacheSeconds;
  Config->attr_timeout = kKernelCacheSeconds;
  Config->negative_timeout = kKernelCacheSeconds;
  Config->kernel_cache = 1;
  Connection->max_read = kLargestRead;
  Connection->max_readahead = kLargestRead;
  // The kernel sizes its requests (reads too) by the largest write.
  Connection->max_write = kLargestRead;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* Path, struct stat* St, fuse_file_info* Info) {
  return Guarded(Path ? Path : "?", [&] {
    TMounted& S = State();
    if (Info != nullptr && Info->fh != 0) {
      Fill(*St, *OpenFileOf(Info)->Entry, S.Owner);
      return 0;
    }
    if (Path == nullptr) return -ENOENT;
    const auto Entry = S.Tree->Lookup(Path);
    if (!Entry) return -ENOENT;
    Fill(*St, *Entry, S.Owner);
    return 0;
  });
}

int ReadLink(const char* Path, char* Buffer, size_t Size) {
  return Guarded(Path, [&] {
    const auto Entry = State().Tree->Lookup(Path);
    if (!Entry) return -ENOENT;
    if (Entry->Kind != TKind::Symlink) return -EINVAL;
    if (Size == 0) return -EINVAL;
    const size_t Count = std::min(Size - 1, Entry->LinkTarget.size());
    std::memcpy(Buffer, Entry->LinkTarget.data(), Count);
    Buffer[Count] = '\0';
    return 0;
  });
}

int Open(const char* Path, fuse_file_info* Info) {
  return Guarded(Path, [&] {
    if ((Info->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    TMounted& S = State();
    auto Entry = S.Tree->Lookup(Path);
    if (!Entry) return -ENOENT;
    if (Entry->Kind == TKind::Directory) return -EISDIR;
    if (Entry->Kind != TKind::File) return -ENXIO;
    auto File = std::make_unique<TOpenFile>();
    File->Source = S.Fs->OpenData(*Entry, S.Log);
    if (!File->Source) return -EIO;
    File->Entry = std::move(Entry);
    Info->fh = reinterpret_cast<uint64_t>(File.release());
    Info->keep_cache = 1;
    return 0;
  });
}

int Read(const char* Path, char* Buffer, size_t Size, off_t Offset, fuse_file_info* Info) {
  return Guarded(Path ? Path : "?", [&] {
    auto& File = *OpenFileOf(Info);
    const uint64_t Length = File.Entry->Size;
    if (Offset < 0) return -EINVAL;
    const auto From = static_cast<uint64_t>(Offset);
    if (From >= Length) return 0;
    const auto Want = static_cast<size_t>(std::min<uint64_t>(Size, Length - From));
    size_t Got = 0;
    {
      const std::lock_guard Hold(File.Lock);
      Got = File.Source->ReadAt(Offset, std::span(reinterpret_cast<uint8_t*>(Buffer), Want));
    }
    if (Got < Want) {
      TMounted& S = State();
      ++S.BadReads;
      S.Log.Write(std::string(File.Entry->Path) + ": bytes " + std::to_string(From + Got) + " to " +
                  std::to_string(From + Want) + " are not in the image; read failed");
      return -EIO;
    }
    return static_cast<int>(Got);
  });
}

int Release(const char*, fuse_file_info* Info) {
  delete OpenFileOf(Info);
  Info->fh = 0;
  return 0;
}

int ReadDir(const char* Path, void* Buffer, fuse_fill_dir_t Filler, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  return Guarded(Path, [&] {
    TMounted& S = State();
    const auto Listing = S.Tree->ListPath(Path);
    if (!Listing) return -ENOENT;
    Filler(Buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    Filler(Buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    struct stat St {};
    std::string Name;
    for (const auto& Owned : Listing->Entries()) {
      const TEntry& Entry = Owned->Get();
      Fill(St, Entry, S.Owner);
      Name.assign(Entry.Name);
      if (Filler(Buffer, Name.c_str(), &St, 0, FUSE_FILL_DIR_PLUS) != 0) break;
    }
    return 0;
  });
}

int StatFs(const char*, struct statvfs* Out) {
  TMounted& S = State();
  const TVolumeInfo Info = S.Fs->Volume();
  *Out = {};
  Out->f_bsize = Info.BlockSize;
  Out->f_frsize = Info.BlockSize;
  Out->f_blocks = Info.Blocks;
  Out->f_namemax = 255;
  Out->f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
  return 0;
}

fuse_operations Operations() {
  fuse_operations Ops{};
  Ops.init = Init;
  Ops.getattr = GetAttr;
  Ops.readlink = ReadLink;
  Ops.open = Open;
  Ops.read = Read;
  Ops.release = Release;
  Ops.readdir = ReadDir;
  Ops.statfs = StatFs;
  return Ops;
}

void Say(const std::string& Text) {
  WriteStandardError("isotree: " + Text + "\n");
}

// The folder to mount on: there, a folder, empty, and one this user may use.
bool UsableFolder(const std::string& Folder) {
  struct stat St {};
  if (stat(Folder.c_str(), &St) != 0) {
    Say(Folder + ": cannot mount here: " + std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(St.st_mode)) {
    Say(Folder + ": cannot mount here: not a folder");
    return false;
  }
  if (geteuid() != 0 && (St.st_uid != geteuid() || access(Folder.c_str(), W_OK) != 0)) {
    Say(Folder + ": cannot mount here: the folder is not yours to write to");
    return false;
  }
  DIR* Dir = opendir(Folder.c_str());
  if (Dir == nullptr) {
    Say(Folder + ": cannot mount here: " + std::strerror(errno));
    return false;
  }
  bool Empty = true;
  while (const dirent* E = readdir(Dir)) {
    const std::string_view Name = E->d_name;
    if (Name != "." && Name != "..") {
      Empty = false;
      break;
    }
  }
  closedir(Dir);
  if (!Empty) {
    Say(Folder + ": cannot mount here: the folder is not empty");
    return false;
  }
  return true;
}

// A value in a -o list: its commas and backslashes escaped.
std::string OptionValue(std::string_view Text) {
  std::string Out;
  for (const char C : Text) {
    if (C == ',' || C == '\\') Out.push_back('\\');
    Out.push_back(C);
  }
  return Out;
}

}  // namespace

bool MountAvailable() {
  return true;
}

int RunMount(const TMountOptions& Options) {
  if (!UsableFolder(Options.Folder)) return 1;
  auto S = std::make_unique<TMounted>();
  TDiscOptions DiscOptions;
  DiscOptions.Names = Options.Names;
  DiscOptions.Track = Options.Track;
  DiscOptions.Shared = true;
  try {
    S->Disc = TDisc::Open(Options.Image, DiscOptions, S->Log);
    S->Fs = S->Disc->Chosen();
    if (S->Fs == nullptr) {
      Say(Options.Image + " holds no file system " +
          (Options.Names == TNameChoice::Auto ? "that isotree reads" : "with the names asked for"));
      return 1;
    }
    S->Tree = std::make_unique<TDirectoryTree>(*S->Fs, S->Log, Options.CacheBytes);
  } catch (const std::exception& E) {
    Say(Options.Image + ": " + E.what());
    return 1;
  }
  S->Owner = TMountOwner{static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())};

  const std::string Program = "isotree";
  const std::string Mount = "-oro,nodev,nosuid,default_permissions,subtype=isotree,max_read=" +
                            std::to_string(kLargestRead) + ",fsname=" + OptionValue(Options.Image);
  const char* Arguments[] = {Program.c_str(), Mount.c_str()};
  fuse_args Args = FUSE_ARGS_INIT(2, const_cast<char**>(Arguments));
  const fuse_operations Ops = Operations();
  fuse* Fuse = fuse_new(&Args, &Ops, sizeof(Ops), S.get());
  // Parsing the options may have copied them into memory of libfuse's; the
  // new handle keeps nothing of it.
  fuse_opt_free_args(&Args);
  if (Fuse == nullptr) {
    Say("libfuse refused the mount options");
    return 1;
  }
  if (fuse_mount(Fuse, Options.Folder.c_str()) != 0) {
    Say(Options.Folder +
        ": cannot mount here (see the line above; without root, fusermount3 "
        "must be installed and /dev/fuse usable)");
    fuse_destroy(Fuse);
    return 1;
  }
  fuse_session* Session = fuse_get_session(Fuse);
  // SIGINT, SIGTERM and SIGHUP end the loop; the unmount follows below.
  if (fuse_set_signal_handlers(Session) != 0) {
    fuse_unmount(Fuse);
    fuse_destroy(Fuse);
    Say("cannot take SIGINT and SIGTERM");
    return 1;
  }
  if (!Options.Foreground) {
    S->Log.ToSyslog();
    if (fuse_daemonize(0) != 0) {
      fuse_remove_signal_handlers(Session);
      fuse_unmount(Fuse);
      fuse_destroy(Fuse);
      return 1;
    }
  }
  fuse_loop_config Loop{};
  Loop.clone_fd = 0;
  Loop.max_idle_threads = 10;
  const int Served = fuse_loop_mt(Fuse, &Loop);
  fuse_remove_signal_handlers(Session);
  fuse_unmount(Fuse);
  fuse_destroy(Fuse);
  // A signal's number when one ended the loop: that is a clean end too.
  return Served >= 0 ? 0 : 1;
}

}  // namespace isotree
