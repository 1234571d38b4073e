#pragma once
// The audit: every tree one image holds (primary, Joliet, Rock Ridge, UDF)
// walked and compared, so that what one reader shows and another hides comes
// to light, with the extents checked against each other, the descriptors and
// the volume's end.
//
// Names differ between trees by design, so entries are joined on their data:
// a file on its first extent's block and its size, a directory on its extent
// (or, where each tree keeps its own directories, through what they hold),
// an empty file on its path compared without case or version.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "disc/Disc.h"
#include "entry/Entry.h"

namespace isotree {

// Exit codes, worst wins.
enum class TAuditGrade : uint8_t {
  Consistent = 0,
  Mastering = 1,   // what mastering tools do: cut or mapped names, Rock Ridge-only links
  Suspicious = 2,  // data one reader sees and another does not, overlaps, loops
};

struct TAuditFinding {
  TAuditGrade Grade = TAuditGrade::Consistent;
  // Stable, dotted: "entry.missing", "extent.overlap", "walk.iso.dir.loop".
  std::string Kind;
  // Where it is, by the richest name the image holds for it (Rock Ridge or
  // UDF, then Joliet, then primary).
  std::string Path;
  std::string Other;  // the second path or tree it concerns, if any
  uint64_t Block = 0;
  std::string Text;
  std::string Also;  // the same entry's names in the other trees, comma separated
};

struct TAuditTree {
  TNamespace Namespace = TNamespace::Primary;
  std::string Name;  // "primary", "joliet", "rockridge", "udf"
  uint64_t Blocks = 0;
  uint32_t BlockSize = 0;
  uint64_t Entries = 0;
};

struct TAuditReport {
  std::vector<TAuditTree> Trees;
  uint64_t DataBytes = 0;      // what the track's user data holds
  uint64_t DescriptorEnd = 0;  // first block after the descriptor set's terminator
  std::vector<TAuditFinding> Findings;
  TAuditGrade Grade() const;
};

// Walks every file system of Disc. Seed holds findings made before, such as
// the problems opening the disc met; they are kept in the report.
TAuditReport AuditDisc(TDisc& Disc, std::vector<TAuditFinding> Seed = {});

void WriteAuditText(const TAuditReport& Report, std::ostream& Out);
// One JSON object.
void WriteAuditJson(const TAuditReport& Report, std::ostream& Out);

// The exit code when the image could not be read at all: apart from the grades.
constexpr int kAuditFailed = 3;

// Opens Image, audits it, prints the report and gives the exit code.
int RunAudit(const std::string& Image, bool Json, std::ostream& Out, std::ostream& Err);

}  // namespace isotree
