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
//
// Files of up to one read chunk are read here and written by a few threads
// of their own, since most of a small file's cost is the system's work of
// making and naming it. What those threads find is reported in the order of
// the entries, as if written one after another, and a folder's times are
// set only once every file in it has its name.

#include <cstdint>
#include <deque>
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
  unsigned Writers = 2;  // threads writing small files; none writes all in turn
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
  void Problem(const TDiagnostic& Problem) override { Report(Problem); }
  // Waits for the files being written and sets the times and modes of the
  // folders still open; call after the walk.
  void Finish();
  const TExtractCounts& Counts() const { return Totals; }
  // Called after each entry written, for a progress display.
  std::function<void(const TExtractCounts&)> OnProgress;

 private:
  // A folder on the way to the entries being written. Only the deepest few
  // keep their handle (Folder); the others hold their name, to be opened
  // again from the nearest one that is open, so that a deep tree needs no
  // more open folders than a shallow one.
  struct TOpenFolder {
    std::unique_ptr<TOutputFolder> Owned;
    TOutputFolder* Folder = nullptr;
    std::string Name;
    TOutputMeta Meta;
    bool SetMeta = false;
    bool Made = false;       // by this run, so nothing else was in it
    uint64_t LastWrite = 0;  // the number of the last file handed to a writer
    std::unordered_set<std::string> Names;
  };
  struct TWrite;
  class TWriters;
  struct TLateProblem {
    uint64_t After;  // shown once the file of this number is reported
    std::string Code;
    TDiagnostic Problem;
  };
  TStep Take(const TEntry& Entry);
  void Report(const TDiagnostic& Problem);
  void Skip(const TEntry& Entry, std::string_view Code, std::string_view Why);
  void Skip(std::string_view Path, uint64_t Block, std::string_view Code, std::string_view Why);
  void CloseFoldersAbove(size_t Depth);
  // Opens Open[Index] again where its handle was let go.
  void Reopen(size_t Index);
  // Lets go of the handles of the shallowest folders over the bound.
  void LetGoOfFolders();
  TStep Folder(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta);
  void File(const TEntry& Entry, TOpenFolder& Parent, const TOutputMeta& Meta);
  void Committed(std::string_view Path, uint64_t Block, uint64_t Size, uint64_t Got,
                 const TOutputStatus& Status);
  // Reports the writes that are done, in order; with Wait, every write.
  void Collect(bool Wait);
  void FinishClosed();

  TFileSystem& FileSystem;
  TOutputTree& Tree;
  TEntrySink& Problems;
  TExtractOptions Options;
  std::vector<TOpenFolder> Open;
  // Folders left whose files are still being written; their times wait.
  std::deque<TOpenFolder> Closed;
  std::deque<TLateProblem> Late;
  std::unique_ptr<TWriters> Writers;
  uint64_t Handed = 0;     // files handed to the writers
  uint64_t Reported = 0;   // of those, reported
  bool Reporting = false;  // what a write came to, in its turn
  TExtractCounts Totals;
};

}  // namespace isotree
