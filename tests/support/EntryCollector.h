// A sink that keeps copies of what a file-system walk hands out, for tests
// to compare, and a printable form of an entry list.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "entry/Entry.h"

namespace isotest {

// Owns its text, raw name and extents, so a test can compare them after the callback that
// delivered the entry has returned.
struct KeptEntry {
  std::string path;
  std::string name;
  std::vector<std::uint8_t> rawName;
  isotree::TKind kind = isotree::TKind::File;
  std::uint64_t size = 0;
  std::vector<isotree::TExtent> extents;
  std::optional<isotree::TTimestamp> modify;
  isotree::TTimes times;
  std::optional<isotree::TPosix> posix;
  std::string linkTarget;
  std::uint32_t flags = 0;
  std::uint32_t depth = 0;
  std::uint64_t node = 0;

  // The entry's fields as OpenData needs them; views point into this copy.
  isotree::TEntry view() const {
    // The result must not outlive this object, nor be used after its strings or vectors change.
    isotree::TEntry e;
    e.Path = path;
    e.Name = name;
    e.RawName = rawName;
    e.Kind = kind;
    e.Size = size;
    e.Extents = extents;
    e.Times = times;
    // Comes after the copy of times, so a test that edits modify alone sees its value win over
    // times.Modify.
    e.Times.Modify = modify;
    e.Posix = posix;
    e.LinkTarget = linkTarget;
    e.Flags = flags;
    e.Depth = depth;
    e.Node = node;
    return e;
  }
};

struct KeptProblem {
  std::string code;
  std::uint64_t block = 0;
  std::uint32_t offset = 0;
  std::string text;
  isotree::TSeverity level = isotree::TSeverity::Warning;
  isotree::TPlace place = isotree::TPlace::Sector;
};

class EntryCollector : public isotree::TEntrySink {
 public:
  isotree::TStep Entry(const isotree::TEntry& e) override {
    KeptEntry k;
    k.path = e.Path;
    k.name = e.Name;
    k.rawName.assign(e.RawName.begin(), e.RawName.end());
    k.kind = e.Kind;
    k.size = e.Size;
    k.extents.assign(e.Extents.begin(), e.Extents.end());
    k.modify = e.Times.Modify;
    k.times = e.Times;
    k.posix = e.Posix;
    k.linkTarget = e.LinkTarget;
    k.flags = e.Flags;
    k.depth = e.Depth;
    k.node = e.Node;
    entries.push_back(std::move(k));
    // Counted after the entry is stored: a limit of 2 keeps two entries, and a limit of 0 still
    // keeps one. Stop is decided before the skip list is looked at.
    if (stopAfter && entries.size() >= *stopAfter) return isotree::TStep::Stop;
    // Paths must match exactly; the entry itself is kept and only its children are skipped.
    for (const auto& p : skipChildrenOf) {
      if (p == e.Path) return isotree::TStep::SkipChildren;
    }
    return isotree::TStep::Continue;
  }
  void Problem(const isotree::TDiagnostic& p) override {
    problems.push_back({std::string(p.Code), p.Block, p.Offset, p.Text, p.Level, p.Place});
  }

  // Gives the first match, or null. The pointer goes stale when a later Entry call makes the
  // vector reallocate.
  const KeptEntry* find(std::string_view path) const {
    for (const auto& e : entries) {
      if (e.path == path) return &e;
    }
    return nullptr;
  }
  bool hasProblem(std::string_view code) const {
    for (const auto& p : problems) {
      if (p.code == code) return true;
    }
    return false;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(e.path);
    return out;
  }
  std::string problemText() const {
    std::string out;
    for (const auto& p : problems)
      out += p.code + " @" + std::to_string(p.block) + ": " + p.text + "\n";
    return out;
  }

  std::vector<KeptEntry> entries;
  std::vector<KeptProblem> problems;
  // Set this and skipChildrenOf before the walk, since Entry consults them as each entry arrives.
  std::optional<std::size_t> stopAfter;
  std::vector<std::string> skipChildrenOf;
};

}  // namespace isotest
