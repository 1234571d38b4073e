#pragma once
// --long: one line per entry, in columns of fixed width so that each line
// goes out as the walk reaches it:
//
//   drwxr-xr-x   1000   1000         2048 2024-01-02 03:04:05 +0100         23  /boot
//
// mode (permissions where the image records them, '-' otherwise), owner and
// group ('-' where not recorded), size in bytes, the recorded date and time
// with its offset from UTC, the first sector, and the path (a link's target
// after " -> "). Control bytes and '\' in names are shown as escapes.

#include "entry/Entry.h"
#include "views/Output.h"
#include "views/Text.h"

namespace isotree {

class TLongListing final : public TEntrySink {
 public:
  TLongListing(TOutput& Out, TEntrySink& Problems) : Lines(Out), Problems(Problems) {}
  TStep Entry(const TEntry& Entry) override;
  void Problem(const TDiagnostic& Problem) override { Problems.Problem(Problem); }
  bool WantsAllTimes() const override { return false; }
  // Writes what is still held back.
  void Finish() { Lines.Flush(); }

 private:
  // Text at At, escaped where it needs to be; After: room to keep for
  // what follows it on the line.
  char* PutText(char* At, std::string_view Text, size_t After);

  TLineBuffer Lines;
  TEntrySink& Problems;
  TKeptDate Dates{AppendListingTime};
  std::string Scratch;
};

// The ten characters of the mode column.
void AppendModeColumn(std::string& Out, const TEntry& Entry);

}  // namespace isotree
