#pragma once
// File-system queries by name.

#include <cstdint>
#include <optional>
#include <string>

namespace isotree {

// True when an entry of that name exists and is not a directory.
bool FileExists(const std::string& Name);

// Name made absolute against the current directory; an absolute name is kept.
std::string ExpandFileName(const std::string& Name);

// Attribute bits of a directory entry, in the traditional layout.
enum : uint32_t {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faSysFile = 0x04,
  faVolumeID = 0x08,
  faDirectory = 0x10,
  faArchive = 0x20,
  faAnyFile = 0x3F,
};

struct TSearchRec {
  uint32_t Attr = 0;
  int64_t Size = 0;
};

// Looks up the directory entry of Name; nothing when there is none, or when
// the entry matches none of the attribute bits in Mask. A name whose last
// part holds wildcard characters ('*', '?') is a search pattern, not a name:
// it finds nothing. Such characters in the folders above are plain.
std::optional<TSearchRec> FindDirectoryEntry(const std::string& Name, uint32_t Mask = faAnyFile);

}  // namespace isotree
