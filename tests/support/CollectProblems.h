/*
 * Gathers the problems a reader reports so that a test can ask for their codes afterwards. Entry
 * returns Continue for whatever it is given, so this sink does not cut a walk short, while Problem
 * appends to All, which Codes and Has read.
 */
#pragma once
// A sink for readers' problems in tests: keeps each one's code and place.

#include <algorithm>
#include <string>
#include <vector>

#include "entry/Entry.h"

namespace isotest {

class CollectProblems final : public isotree::TEntrySink {
 public:
  struct Seen {
    std::string Code;
    uint64_t Block = 0;
    uint32_t Offset = 0;
    std::string Text;
  };
  isotree::TStep Entry(const isotree::TEntry&) override { return isotree::TStep::Continue; }
  void Problem(const isotree::TDiagnostic& Problem) override {
    All.push_back({std::string(Problem.Code), Problem.Block, Problem.Offset, Problem.Text});
  }
  // Codes come in the order reported, with repeats kept.
  std::vector<std::string> Codes() const {
    std::vector<std::string> Out;
    for (const auto& P : All)
      Out.push_back(P.Code);
    return Out;
  }
  bool Has(const std::string& Code) const {
    return std::any_of(All.begin(), All.end(), [&](const Seen& P) { return P.Code == Code; });
  }
  std::vector<Seen> All;
};

}  // namespace isotest
