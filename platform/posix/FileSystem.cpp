#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace isotree {

// Images of 2 GiB and more are opened, read and sized in 32-bit builds too.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {
// Only the last part of a name can be a search pattern; '*' and '?' in the
// folders above it are ordinary characters of those folders' names.
bool HasWildcard(const std::string& Name) {
  const size_t Slash = Name.find_last_of('/');
  return Name.find_first_of("*?", Slash == std::string::npos ? 0 : Slash + 1) != std::string::npos;
}
}  // namespace

bool FileExists(const std::string& Name) {
  struct stat St {};
  if (Name.empty() || stat(Name.c_str(), &St) != 0) return false;
  return !S_ISDIR(St.st_mode);
}

std::string ExpandFileName(const std::string& Name) {
  if (!Name.empty() && Name.front() == '/') return Name;
  std::vector<char> Cwd(4096);
  while (getcwd(Cwd.data(), Cwd.size()) == nullptr) {
    if (errno != ERANGE) return Name;
    Cwd.resize(Cwd.size() * 2);
  }
  std::string Full(Cwd.data());
  if (Full.empty() || Full.back() != '/') Full.push_back('/');
  return Full + Name;
}

std::optional<TSearchRec> FindDirectoryEntry(const std::string& Name, uint32_t Mask) {
  struct stat St {};
  if (Name.empty() || HasWildcard(Name) || stat(Name.c_str(), &St) != 0) return std::nullopt;
  TSearchRec Rec;
  if (S_ISDIR(St.st_mode)) {
    Rec.Attr = faDirectory;
  } else {
    Rec.Attr = faArchive;
    if (access(Name.c_str(), W_OK) != 0) Rec.Attr |= faReadOnly;
  }
  const auto Slash = Name.find_last_of('/');
  if (Name.compare(Slash == std::string::npos ? 0 : Slash + 1, 1, ".") == 0) Rec.Attr |= faHidden;
  if ((Rec.Attr & Mask) == 0) return std::nullopt;
  Rec.Size = S_ISDIR(St.st_mode) ? 0 : static_cast<int64_t>(St.st_size);
  return Rec;
}

}  // namespace isotree
