#pragma once
// --json: one JSON object per entry and line (NDJSON), written as the walk
// goes, then one {"summary": {...}} line. views/isotree-entry.schema.json
// describes both.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "entry/Entry.h"
#include "views/Output.h"
#include "views/Text.h"

namespace isotree {

// What the summary says about the volume beside the counts.
struct TJsonVolume {
  std::string_view Label;
  std::string_view Format;
  std::string_view Names;   // "joliet", "rockridge", "iso", "udf"
  std::string_view Layout;  // how the image file stores its sectors
  uint32_t BlockSize = 0;
  uint64_t Blocks = 0;
};

std::string_view NamespaceName(TNamespace Names);

// The JSON value of a date: a string, or null where it is no date.
void FormatJsonTime(std::string& Out, const TTimestamp& Time);

// The text of the last date of each kind, kept for the next entry:
// neighbours mostly share their dates kind by kind, and a single kept date
// would be written afresh for every kind of every entry.
struct TJsonDates {
  TKeptDate Modify{FormatJsonTime};
  TKeptDate Access{FormatJsonTime};
  TKeptDate Change{FormatJsonTime};
  TKeptDate Create{FormatJsonTime};
  TKeptDate Backup{FormatJsonTime};
  TKeptDate Expire{FormatJsonTime};
  TKeptDate Effective{FormatJsonTime};
};

class TJsonListing final : public TEntrySink {
 public:
  // A hostile image can raise a problem per record; the summary keeps this
  // many and counts the rest.
  static constexpr size_t kKeptWarnings = 10000;

  TJsonListing(TOutput& Out, TEntrySink& Problems) : Lines(Out), Problems(Problems) {}
  TStep Entry(const TEntry& Entry) override;
  // Passed on, and kept for the summary.
  void Problem(const TDiagnostic& Problem) override;
  // Writes the summary line and what is still held back.
  void Finish(const TJsonVolume& Volume);

 private:
  struct TKept {
    TSeverity Level;
    std::string Code;
    uint64_t Block;
    uint32_t Offset;
    std::string Text;
    TPlace Place;
  };
  TLineBuffer Lines;
  TEntrySink& Problems;
  uint64_t Counts[4] = {};
  uint64_t TotalBytes = 0;
  std::vector<TKept> Warnings;
  uint64_t WarningsNotKept = 0;
  TJsonDates Dates;
  std::string Scratch;
};

// One entry's object, without the line end; Dates keeps the text of the
// last dates for the next entry.
void AppendJsonEntry(std::string& Out, const TEntry& Entry);
void AppendJsonEntry(std::string& Out, const TEntry& Entry, TJsonDates& Dates);

}  // namespace isotree
