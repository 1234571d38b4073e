#pragma once
// A file system read one directory at a time, for front ends that look names
// up instead of walking (a mount, a scripting binding): each directory is
// read when it is first looked into, and what was read is kept within a
// memory bound, the most recently used longest. Safe to use from several
// threads.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entry/Entry.h"
#include "views/Select.h"

namespace isotree {

inline constexpr size_t kDefaultDirectoryCache = size_t{64} << 20;

// One directory's entries, in the image's order. Names that no path can hold
// ("", ".", "..", any with '/' or NUL) are left out, and so is every entry
// after the first of one name: a lookup could never reach them.
class TListing {
 public:
  const std::vector<std::unique_ptr<TOwnedEntry>>& Entries() const { return List; }
  // The entry of that name, or null.
  const TEntry* Find(std::string_view Name) const;
  // Roughly what the listing holds in memory, for the cache's bound.
  size_t Bytes() const { return Weight; }

 private:
  friend class TDirectoryTree;
  std::vector<std::unique_ptr<TOwnedEntry>> List;
  std::unordered_map<std::string_view, size_t> ByName;
  size_t Weight = 0;
};

class TDirectoryTree {
 public:
  // FileSystem and Problems must outlive the tree; Problems is called from
  // whichever thread met the problem.
  TDirectoryTree(TFileSystem& FileSystem, TEntrySink& Problems,
                 size_t CacheBytes = kDefaultDirectoryCache);

  const TEntry& Root() const { return RootEntry->Get(); }
  // The entries inside Directory (the root, or an entry of a listing), read
  // now or kept from before. Empty for anything but a directory.
  std::shared_ptr<const TListing> List(const TEntry& Directory);
  // The entry at a normal path ("/", "/boot/grub"), or null. The pointer
  // keeps the listing that holds it. A directory that is one of its own
  // ancestors (a loop in a hostile image) is not gone into: what lies below
  // it is not found.
  std::shared_ptr<const TEntry> Lookup(std::string_view Path);
  // The entries inside the directory at a normal path; null when there is
  // none there, empty for a directory that is one of its own ancestors.
  std::shared_ptr<const TListing> ListPath(std::string_view Path);
  // What the kept listings hold now, and how many directories were read.
  size_t CachedBytes() const;
  size_t Reads() const;

 private:
  std::shared_ptr<const TListing> Read(const TEntry& Directory);
  std::shared_ptr<const TEntry> Resolve(std::string_view Path, bool& Loop);

  TFileSystem& Fs;
  TEntrySink& Problems;
  size_t Bound;
  std::shared_ptr<TOwnedEntry> RootEntry;
  mutable std::mutex Lock;
  struct TKept {
    std::shared_ptr<const TListing> Listing;
    std::list<uint64_t>::iterator Use;
  };
  std::unordered_map<uint64_t, TKept> Kept;  // by the directory's node
  std::list<uint64_t> Uses;                  // most recent first
  size_t Held = 0;
  size_t ReadCount = 0;
};

// The entry at a normal path, looked up one directory at a time: no more of
// the tree is read than the directories on the way. Null when it is not there.
std::shared_ptr<const TEntry> LookupPath(TFileSystem& FileSystem, std::string_view Path,
                                         TEntrySink& Problems);

}  // namespace isotree
