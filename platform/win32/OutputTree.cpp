/*
 * Builds a tree of folders and files below one output folder. Open makes or accepts the root;
 * MakeFolder hands out folder objects that serve as parents for further calls. A file is first
 * written under a temporary name by BeginFile and the TWinFile it returns, and gets its real name
 * only in CommitFile, so an unfinished file never stands under that name. Troubles with a single
 * entry come back as a TOutputStatus, while those that would stop the whole run are thrown as
 * EInOutError.
 */
#include "platform/OutputTree.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/Errors.h"
#include "platform/SystemParts.h"

namespace isotree {

namespace {

// FILETIME counts 100-nanosecond steps from 1601-01-01 UTC.
constexpr int64_t kFileTimeOf1970 = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr DWORD kLargestWrite = 1u << 30;
constexpr int kTemporaryNameTries = 100;

int LastError() {
  return static_cast<int>(GetLastError());
}

// Picks the errors that end the run by an exception; any other error concerns one entry and lets
// the caller go on with the next.
bool StopsEverything(int Error) {
  switch (Error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

// Returns only for errors that leave the run going: a name already taken gives Exists, anything
// else Refused with the system's text. Operation is used only when it throws.
TOutputStatus Failed(int Error, const std::string& Operation) {
  if (StopsEverything(Error)) throw EInOutError(Operation, Error);
  TOutputStatus Status;
  Status.Result = Error == ERROR_ALREADY_EXISTS || Error == ERROR_FILE_EXISTS
                      ? TOutputResult::Exists
                      : TOutputResult::Refused;
  Status.Text = sys::ErrorText(Error);
  return Status;
}

TOutputStatus Refused(const char* Why) {
  TOutputStatus Status;
  Status.Result = TOutputResult::Refused;
  Status.Text = Why;
  return Status;
}

// UTF-8 to UTF-16; nothing for bytes that are not UTF-8.
bool Wide(std::string_view Text, std::wstring& Out) {
  Out.clear();
  if (Text.empty()) return true;
  // The first call only measures. As the size is passed explicitly, the length counts no
  // terminating zero, and the flag makes invalid bytes fail here instead of turning into
  // replacement characters.
  const int Length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(),
                                         static_cast<int>(Text.size()), nullptr, 0);
  if (Length <= 0) return false;
  Out.resize(static_cast<size_t>(Length));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), static_cast<int>(Text.size()),
                      Out.data(), Length);
  return true;
}

// The views check names against Windows' rules first; this keeps a name
// with a separator from reaching a path even so.
bool IsPlainName(std::wstring_view Name) {
  // The explicit count of 4 takes the zero character into the set; without it the search would
  // stop at the colon. A zero inside a name would cut the path short at the system call, and a
  // colon could name a drive or a stream.
  return !Name.empty() && Name != L"." && Name != L".." &&
         Name.find_first_of(L"\\/:\0", 0, 4) == std::wstring_view::npos;
}

// One second and 250 nanoseconds after 1970 gives 116444736000000000 + 10000000 + 2 ticks; what is
// below 100 nanoseconds is dropped.
FILETIME FileTimeOf(const TOutputTime& Time) {
  const int64_t Ticks = kFileTimeOf1970 + Time.Seconds * kTicksPerSecond + Time.Nanoseconds / 100;
  FILETIME Result;
  Result.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(Ticks));
  Result.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(Ticks) >> 32);
  return Result;
}

void SetTimes(HANDLE Handle, const TOutputMeta& Meta) {
  if (!Meta.Modify && !Meta.Access) return;
  FILETIME Access{};
  FILETIME Modify{};
  if (Meta.Access) Access = FileTimeOf(*Meta.Access);
  if (Meta.Modify) Modify = FileTimeOf(*Meta.Modify);
  // A null pointer leaves that time as it is, so a missing time is not overwritten with zero. The
  // creation time is never set.
  SetFileTime(Handle, nullptr, Meta.Access ? &Access : nullptr, Meta.Modify ? &Modify : nullptr);
}

// Folders are known by their full path in the \\?\ form, which has no
// length limit of 260 characters and takes every name as it is. Every part
// below the root was checked on the way in.
class TWinFolder final : public TOutputFolder {
 public:
  explicit TWinFolder(std::wstring FullPath) : Path(std::move(FullPath)) {}
  std::wstring Child(std::wstring_view Name) const { return Path + L"\\" + std::wstring(Name); }
  const std::wstring Path;
};

// The cast is unchecked: only folders handed out by this kind of tree may be passed in.
TWinFolder& Of(TOutputFolder& Folder) {
  return static_cast<TWinFolder&>(Folder);
}

// The process number keeps two running programs apart, the counter the files within one, across
// threads too: process 1234 starts with .isotree-1234-1.part.
std::wstring TemporaryName() {
  static std::atomic<unsigned> Counter = 0;
  return L".isotree-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++Counter) +
         L".part";
}

// Owns the open handle and the temporary file on disk. Unless Named was set, destruction deletes
// the file, so dropping the object at any point discards what was written. The handle is closed
// first because it was opened without sharing, and the delete would fail while it is open.
class TWinFile final : public TOutputFile {
 public:
  TWinFile(std::wstring TemporaryPath, HANDLE Opened)
      : Path(std::move(TemporaryPath)), Handle(Opened) {}
  ~TWinFile() override {
    if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
    if (!Named) DeleteFileW(Path.c_str());
  }
  TWinFile(const TWinFile&) = delete;
  TWinFile& operator=(const TWinFile&) = delete;

  // Each write carries its own offset, so pieces may arrive in any order and the handle's position
  // plays no part.
  void WriteAt(uint64_t Offset, std::span<const uint8_t> Bytes) override {
    while (!Bytes.empty()) {
      OVERLAPPED At{};
      At.Offset = static_cast<DWORD>(Offset);
      At.OffsetHigh = static_cast<DWORD>(Offset >> 32);
      const DWORD Chunk = static_cast<DWORD>(std::min<size_t>(Bytes.size(), kLargestWrite));
      DWORD Written = 0;
      if (!WriteFile(Handle, Bytes.data(), Chunk, &Written, &At))
        throw EInOutError("Writing a file taken out of the image", LastError());
      // Success without progress would otherwise repeat this loop forever.
      if (Written == 0) throw EInOutError("Writing a file taken out of the image", ERROR_DISK_FULL);
      Bytes = Bytes.subspan(Written);
      Offset += Written;
    }
  }

  void SetSize(uint64_t Size) override {
    LARGE_INTEGER End;
    End.QuadPart = static_cast<LONGLONG>(Size);
    // SetEndOfFile cuts or extends the file at the current position, hence the move first. Later
    // writes are not disturbed, as they bring their own offsets.
    if (!SetFilePointerEx(Handle, End, nullptr, FILE_BEGIN) || !SetEndOfFile(Handle))
      throw EInOutError("Setting the size of a file taken out of the image", LastError());
  }

  const std::wstring Path;
  HANDLE Handle;
  bool Named = false;
};

class TWinOutputTree final : public TOutputTree {
 public:
  explicit TWinOutputTree(std::wstring RootPath) : RootFolder(std::move(RootPath)) {}

  TOutputFolder& Root() override { return RootFolder; }

  // Tries to create first and looks at what is there only when the name is taken. A real folder is
  // reused whatever Replace says, with Existed set; anything else in the way is removed only with
  // Replace.
  TOutputStatus MakeFolder(TOutputFolder& Parent, std::string_view Name, bool Replace,
                           std::unique_ptr<TOutputFolder>& Made, bool& Existed) override {
    std::wstring W;
    if (!Wide(Name, W) || !IsPlainName(W)) return Refused("not a name Windows takes");
    const std::wstring Path = Of(Parent).Child(W);
    Existed = false;
    if (!CreateDirectoryW(Path.c_str(), nullptr)) {
      const int Error = LastError();
      if (Error != ERROR_ALREADY_EXISTS) return Failed(Error, "Making a folder");
      const DWORD Attributes = GetFileAttributesW(Path.c_str());
      // A junction or link is never entered: it could lead anywhere.
      const bool Folder = Attributes != INVALID_FILE_ATTRIBUTES &&
                          (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      if (Folder) {
        Existed = true;
        Made = std::make_unique<TWinFolder>(Path);
        return {};
      }
      // This code never throws in Failed, so the result is the Exists status and the empty
      // operation text goes unused.
      if (!Replace) return Failed(ERROR_ALREADY_EXISTS, "");
      // What carries the folder bit here is a reparse point, such as a junction. RemoveDirectoryW
      // takes away the link itself and leaves its target alone.
      const bool Removed = (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                               ? RemoveDirectoryW(Path.c_str())
                               : DeleteFileW(Path.c_str());
      if (!Removed || !CreateDirectoryW(Path.c_str(), nullptr))
        return Failed(LastError(), "Replacing something with a folder");
    }
    Made = std::make_unique<TWinFolder>(Path);
    return {};
  }

  bool Exists(TOutputFolder& Parent, std::string_view Name) override {
    std::wstring W;
    // A name that could not be created here counts as absent.
    if (!Wide(Name, W) || !IsPlainName(W)) return false;
    return GetFileAttributesW(Of(Parent).Child(W).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // The temporary file lies in the folder it will end up in, so that naming it later is a rename
  // on the same volume and copies no data. CREATE_NEW never opens a leftover file; a clash takes
  // the next counter value and tries again.
  std::unique_ptr<TOutputFile> BeginFile(TOutputFolder& Parent, const TOutputMeta&) override {
    for (int Try = 0;; ++Try) {
      std::wstring Path = Of(Parent).Child(TemporaryName());
      const HANDLE Handle = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (Handle != INVALID_HANDLE_VALUE)
        return std::make_unique<TWinFile>(std::move(Path), Handle);
      const int Error = LastError();
      if ((Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS) ||
          Try == kTemporaryNameTries)
        throw EInOutError("Creating a file in the output folder", Error);
    }
  }

  // Takes over the file: every return before Named is set destroys it and so deletes the temporary
  // file.
  TOutputStatus CommitFile(TOutputFolder& Parent, std::unique_ptr<TOutputFile> File,
                           std::string_view Name, bool Replace, const TOutputMeta& Meta) override {
    auto& F = static_cast<TWinFile&>(*File);
    std::wstring W;
    if (!Wide(Name, W) || !IsPlainName(W)) return Refused("not a name Windows takes");
    // Set after the last write, which would itself change the modification time, and before the
    // close, as it needs the handle.
    SetTimes(F.Handle, Meta);
    const HANDLE Handle = F.Handle;
    // Cleared before closing, so that the destructor does not close the handle a second time if
    // this fails.
    F.Handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(Handle)) return Failed(LastError(), "Writing a file");
    const std::wstring Path = Of(Parent).Child(W);
    // Works only once the handle is closed, since it was opened without sharing. Without Replace a
    // taken name fails and comes back as Exists.
    if (!MoveFileExW(F.Path.c_str(), Path.c_str(), Replace ? MOVEFILE_REPLACE_EXISTING : 0))
      return Failed(LastError(), "Naming a file");
    F.Named = true;
    return {};
  }

  TOutputStatus MakeLink(TOutputFolder&, std::string_view, std::string_view, bool,
                         const TOutputMeta&) override {
    // Making one takes a privilege most users lack, and Windows reads a
    // link's target by its own rules; the entry is reported instead.
    return Refused("symbolic links are not made on Windows");
  }

  // Belongs after the folder's contents are done, because adding or renaming entries changes its
  // modification time again. A folder that cannot be opened keeps the times it has.
  void FinishFolder(TOutputFolder& Folder, const TOutputMeta& Meta) override {
    if (!Meta.Modify && !Meta.Access) return;
    const HANDLE Handle =
        CreateFileW(Of(Folder).Path.c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return;
    SetTimes(Handle, Meta);
    CloseHandle(Handle);
  }

 private:
  TWinFolder RootFolder;
};

}  // namespace

std::unique_ptr<TOutputTree> TOutputTree::Open(const std::string& Path) {
  std::wstring W;
  if (!Wide(Path, W) || W.empty())
    throw EInOutError("Naming the output folder", ERROR_INVALID_NAME);
  // With no buffer the call returns the length including the terminating zero, on success later
  // without it: for C:\ab first 6, then 5. A second result not below the first means the path did
  // not fit.
  const DWORD Length = GetFullPathNameW(W.c_str(), 0, nullptr, nullptr);
  if (Length == 0) throw EInOutError("Naming the output folder", LastError());
  std::wstring Full(Length, L'\0');
  const DWORD Used = GetFullPathNameW(W.c_str(), Length, Full.data(), nullptr);
  if (Used == 0 || Used >= Length) throw EInOutError("Naming the output folder", LastError());
  Full.resize(Used);
  while (Full.size() > 3 && (Full.back() == L'\\' || Full.back() == L'/'))
    Full.pop_back();
  std::wstring Long;
  // Three forms: a path already prefixed stays, \\server\share becomes \\?\UNC\server\share, and
  // C:\out becomes \\?\C:\out. The full path had to be worked out before, since the system no
  // longer resolves dots or relative parts behind the prefix.
  if (Full.rfind(L"\\\\?\\", 0) == 0) {
    Long = Full;
  } else if (Full.rfind(L"\\\\", 0) == 0) {
    Long = L"\\\\?\\UNC\\" + Full.substr(2);
  } else {
    Long = L"\\\\?\\" + Full;
  }
  if (!CreateDirectoryW(Long.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw EInOutError("Making the output folder \"" + Path + "\"", LastError());
  // The name may have been taken by a file, which the creation step lets through. Only the folder
  // bit is asked for, so the root itself, unlike folders below it, may be a junction.
  const DWORD Attributes = GetFileAttributesW(Long.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES || (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw EInOutError("Opening the output folder \"" + Path + "\"", ERROR_DIRECTORY);
  // Only a root can still end in a separator here; Child adds its own, and a doubled one is not
  // folded in this form.
  if (Long.back() == L'\\') Long.pop_back();
  return std::make_unique<TWinOutputTree>(std::move(Long));
}

bool TOutputTree::WindowsNames() {
  return true;
}

}  // namespace isotree
