#pragma once
// --extract: the entries written under a folder of the user's, through
// platform/OutputTree.h.
//
// Names come from the image and are not trusted: each is checked before it
// reaches the system (RefusedNameReason), and folders are entered one name
// at a time, so nothing lands outside the folder. What cannot be written (a
// refused name, two entries of one name, something already there, a kind of
// entry that is not made) is reported to Problems and counted in Skipped;
// the rest goes on. Errors that would fail every further write (a full disk,
// a folder that may not be written) raise EInOutError.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "entry/Entry.h"
#include "platform/OutputTree.h"

namespace isotree {

// Why Name may not be a file's or folder's name; empty when it may. With
// WindowsNames, Windows' rules on top of the common ones.
std::string_view RefusedNameReason(std::string_view Name, bool WindowsNames);

struct TExtractOptions {
  bool Replace = false;  // --force
  bool WindowsNames = TOutputTree::WindowsNames();
};

struct TExtractCounts {
  uint64_t Files = 0;
  uint64_t Folders = 0;
  uint64_t Links = 0;
  uint64_t Bytes = 0;
  uint64_t Skipped = 0;
};

class TExtractor final : public TEntrySink {
 public:
  TExtractor(TFileSystem& FileSystem, TOutputTree& Tree, TEntrySink& Problems,
             const TExtractOptions& Options);
  ~TExtractor() override;
  TStep Entry(const TEntry& Entry) override;
  void Problem(const TDiagnostic& Problem) override { Problems.Problem(Problem); }
  // Sets the times and modes of the folders still open; call after the walk.
  void Finish();
  const TExtractCounts& Counts() const { return Totals; }
  // Called after each entry written, for a progress display.
  std::function<void(const TExtractCounts&)> OnProgress;

 private:
  struct TOpenFolder {
    std::unique_ptr<TOutputFolder> Owned;
    TOutputFolder* Folder = nullptr;
    TOutputMeta Meta;
    bool SetMeta = false;
    std::unordered_set<std::string> Names;
  };
  void Skip(const TEntry& Entry, std::string_view Code, std::string_view Why);
  void CloseFoldersAbove(size_t Depth);
  TStep Folder(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta);
  void File(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta);

  TFileSystem& FileSystem;
  TOutputTree& Tree;
  TEntrySink& Problems;
  TExtractOptions Options;
  std::vector<TOpenFolder> Open;
  TExtractCounts Totals;
};

}  // namespace isotree
