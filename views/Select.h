#pragma once
// Picking entries by path, and keeping an entry past the call that lent it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/Entry.h"

namespace isotree {

// A user's path as the entries spell theirs: one leading '/', no empty or
// trailing parts ("boot//grub/" is "/boot/grub"). Nothing when it holds a
// "." or ".." part, which no entry's path does.
std::optional<std::string> NormalPath(std::string_view Path);

// Passes on the entries at or below any of Paths (all of them when Paths is
// empty), and, when asked, the folders on the way to them. The directories
// beside the way are not read at all.
class TPathFilter final : public TEntrySink {
 public:
  TPathFilter(TEntrySink& Inner, std::vector<std::string> NormalPaths, bool PassAncestors);
  TStep Entry(const TEntry& Entry) override;
  void Problem(const TDiagnostic& Problem) override { Inner.Problem(Problem); }
  bool Wants(std::string_view Path) override;
  // The paths that matched no entry, after the walk.
  std::vector<std::string> Missing() const;

 private:
  TEntrySink& Inner;
  std::vector<std::string> Paths;
  std::vector<bool> Found;
  bool Ancestors;
};

// Passes on the entries directly inside the folder at Path (normal), not the
// folder itself, and leaves their own folders unread: one folder's listing.
class TFolderFilter final : public TEntrySink {
 public:
  enum class TResult : uint8_t { Missing, NotAFolder, Listed };
  TFolderFilter(TEntrySink& Inner, std::string NormalPath);
  TStep Entry(const TEntry& Entry) override;
  void Problem(const TDiagnostic& Problem) override { Inner.Problem(Problem); }
  bool Wants(std::string_view Path) override;
  // What the walk found at the path.
  TResult Result() const { return Met; }

 private:
  bool InsideFolder(std::string_view Path) const;
  TEntrySink& Inner;
  std::string Folder;
  TResult Met;
};

// An entry's fields with storage of their own.
class TOwnedEntry {
 public:
  explicit TOwnedEntry(const TEntry& Entry);
  TOwnedEntry(const TOwnedEntry&) = delete;
  TOwnedEntry& operator=(const TOwnedEntry&) = delete;
  const TEntry& Get() const { return View; }

 private:
  std::string Path;
  std::string Name;
  std::vector<uint8_t> RawName;
  std::vector<TExtent> Extents;
  std::string LinkTarget;
  TEntry View;
};

// The entry at Path (normal), or nothing; the walk stops once it is found.
std::unique_ptr<TOwnedEntry> FindEntry(TFileSystem& FileSystem, const std::string& Path,
                                       TEntrySink& Problems);

}  // namespace isotree
