#include "platform/FileSystem.h"

#include <windows.h>

#include <vector>

namespace isotree {

namespace {
// The part after the last folder separator or drive colon.
std::string_view LastPart(const std::string& Name) {
  const auto Separator = Name.find_last_of("\\/:");
  return std::string_view(Name).substr(Separator == std::string::npos ? 0 : Separator + 1);
}
}  // namespace

bool FileExists(const std::string& Name) {
  if (Name.empty()) return false;
  const DWORD Attributes = GetFileAttributesA(Name.c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string ExpandFileName(const std::string& Name) {
  if (Name.empty()) return Name;
  std::vector<char> Full(MAX_PATH);
  for (;;) {
    const DWORD Length =
        GetFullPathNameA(Name.c_str(), static_cast<DWORD>(Full.size()), Full.data(), nullptr);
    if (Length == 0) return Name;
    if (Length < Full.size()) return std::string(Full.data(), Length);
    Full.resize(Length);
  }
}

std::optional<TSearchRec> FindDirectoryEntry(const std::string& Name, uint32_t Mask) {
  // In the last part '*' and '?' would make the search match other entries;
  // in a folder part the system refuses them itself.
  if (Name.empty() || LastPart(Name).find_first_of("*?") != std::string_view::npos) {
    return std::nullopt;
  }
  WIN32_FIND_DATAA Found{};
  const HANDLE Search = FindFirstFileA(Name.c_str(), &Found);
  if (Search == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(Search);
  TSearchRec Rec;
  Rec.Attr = Found.dwFileAttributes & faAnyFile;
  // A file with none of the six bits is a plain file; it matches as one with
  // the archive bit, which is what every file has on POSIX systems.
  const uint32_t Matched = Rec.Attr == 0 ? uint32_t{faArchive} : Rec.Attr;
  if ((Matched & Mask) == 0) return std::nullopt;
  if ((Rec.Attr & faDirectory) == 0) {
    Rec.Size = static_cast<int64_t>((uint64_t{Found.nFileSizeHigh} << 32) | Found.nFileSizeLow);
  }
  return Rec;
}

}  // namespace isotree
