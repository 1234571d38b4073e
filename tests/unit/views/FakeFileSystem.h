// A file system held in memory, handing out exactly the entries a test
// lists, in that order, for the views to work on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry/Entry.h"
#include "stream/ByteSource.h"

namespace isotest {

// One entry as a test wants it seen. The optional fields override what would be worked out from
// Path and Data, so a test can state a size, name or depth that disagrees with them.
struct FakeNode {
  std::string Path;
  isotree::TKind Kind = isotree::TKind::File;
  std::string Data{};
  std::optional<uint64_t> Size{};     // default: Data.size()
  std::optional<std::string> Name{};  // default: the part of Path after its last '/'
  std::optional<uint32_t> Depth{};    // default: the number of '/' in Path
  isotree::TTimes Times{};
  std::optional<isotree::TPosix> Posix{};
  std::string Link{};
  uint32_t Flags = 0;
  std::vector<uint8_t> RawName{};
  std::vector<isotree::TExtent> Extents{};
  // Reading the data fails after this many bytes, as a broken device would.
  std::optional<uint64_t> FailAfter{};

  static FakeNode Dir(std::string Path) {
    FakeNode N;
    N.Path = std::move(Path);
    N.Kind = isotree::TKind::Directory;
    return N;
  }
  static FakeNode File(std::string Path, std::string Data) {
    FakeNode N;
    N.Path = std::move(Path);
    N.Data = std::move(Data);
    return N;
  }
};

// Holds data that can be read only up to a limit. Size() still gives the full length, so a caller
// learns of the failure only when it reads.
class FailingSource final : public isotree::TByteSource {
 public:
  FailingSource(std::string Bytes, uint64_t FailAt) : Data(std::move(Bytes)), Limit(FailAt) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    const auto From = static_cast<uint64_t>(Offset);
    // Goes by the bytes asked for, not those present, and delivers nothing on failure: with a
    // limit of 10, four bytes at 6 are read, five throw.
    if (From + Destination.size() > Limit) throw std::runtime_error("the device failed");
    size_t n = 0;
    for (; n < Destination.size() && From + n < Data.size(); ++n)
      Destination[n] = static_cast<uint8_t>(Data[From + n]);
    return n;
  }
  int64_t Size() override { return static_cast<int64_t>(Data.size()); }

 private:
  std::string Data;
  uint64_t Limit;
};

class FakeFileSystem final : public isotree::TFileSystem {
 public:
  explicit FakeFileSystem(std::vector<FakeNode> List) : Nodes(std::move(List)) {
    // The root is put in front, so a test does not list it, and its first node has index 1.
    Nodes.insert(Nodes.begin(), FakeNode::Dir("/"));
  }
  isotree::TVolumeInfo Volume() const override {
    isotree::TVolumeInfo Info;
    Info.Format = "iso9660";
    Info.Namespace = isotree::TNamespace::Joliet;
    Info.Label = "FAKE";
    Info.Blocks = 100;
    return Info;
  }
  // Goes through the list as it stands. Children must directly follow their directory, since depth
  // alone tells what lies below a skipped one.
  void Walk(isotree::TEntrySink& Sink) override {
    Walked.clear();
    // A plain depth rather than an optional one: g++ -m32 -O2 warns that the
    // optional's value may be used uninitialised, and warnings are errors.
    constexpr uint32_t kSkipNone = UINT32_MAX;
    uint32_t SkipBelow = kSkipNone;
    for (size_t i = 0; i < Nodes.size(); ++i) {
      const FakeNode& N = Nodes[i];
      const isotree::TEntry E = EntryOf(N, i);
      // After SkipChildren at depth 1, entries of depth 2 and more are passed over; the next at
      // depth 1 or less ends the skipping.
      if (E.Depth > SkipBelow) continue;
      SkipBelow = kSkipNone;
      // Noted before the sink answers, so the entry it stops at is included and skipped ones are
      // not.
      Walked.push_back(N.Path);
      const isotree::TStep Step = Sink.Entry(E);
      if (Step == isotree::TStep::Stop) return;
      if (Step == isotree::TStep::SkipChildren) SkipBelow = E.Depth;
    }
  }
  std::unique_ptr<isotree::TByteSource> OpenData(const isotree::TEntry& Entry,
                                                 isotree::TEntrySink& Problems) override {
    // Node is the index EntryOf gave out; at() throws for one that is out of range.
    const FakeNode& N = Nodes.at(Entry.Node);
    // Tested first, so a node that also claims too large a size fails without the report below.
    if (N.FailAfter) return std::make_unique<FailingSource>(N.Data, *N.FailAfter);
    if (N.Size && *N.Size > N.Data.size()) {
      isotree::TDiagnostic D;
      D.Code = "fake.data.short";
      D.Text = "claims more than there is";
      Problems.Problem(D);
    }
    // The source gets its own copy of the data, here only as many bytes as there are, whatever
    // Size claims.
    return std::make_unique<isotree::TMemorySource>(
        std::vector<uint8_t>(N.Data.begin(), N.Data.end()));
  }

  std::vector<std::string> Walked;  // the paths of the last walk, in order

 private:
  isotree::TEntry EntryOf(const FakeNode& N, size_t Index) const {
    isotree::TEntry E;
    E.Path = N.Path;
    // For "/a/b" this is "b", for the root it is empty, and a path with no slash is its own name.
    E.Name = N.Name ? std::string_view(*N.Name)
                    : std::string_view(N.Path).substr(N.Path == "/" ? 1 : N.Path.rfind('/') + 1);
    E.RawName = N.RawName;
    E.Kind = N.Kind;
    E.Size = N.Size ? *N.Size : N.Data.size();
    E.Extents = N.Extents;
    E.Times = N.Times;
    E.Posix = N.Posix;
    E.LinkTarget = N.Link;
    E.Flags = N.Flags;
    uint32_t Slashes = 0;
    for (const char c : N.Path)
      Slashes += c == '/' ? 1 : 0;
    // "/a/b" has depth 2. The root contains a slash too, but its depth is 0.
    E.Depth = N.Depth ? *N.Depth : (N.Path == "/" ? 0 : Slashes);
    E.Node = Index;
    return E;
  }
  std::vector<FakeNode> Nodes;
};

// Keeps every problem reported.
class ProblemList final : public isotree::TEntrySink {
 public:
  isotree::TStep Entry(const isotree::TEntry&) override { return isotree::TStep::Continue; }
  void Problem(const isotree::TDiagnostic& P) override {
    // Both lists grow together, so a code and its text share an index.
    Codes.emplace_back(P.Code);
    Texts.push_back(P.Text);
  }
  std::vector<std::string> Codes;
  std::vector<std::string> Texts;
};

// Builds a time to the second; the fields not set here keep their defaults, and an Offset of 0
// means UTC.
inline isotree::TTimestamp Stamp(int32_t Year, uint8_t Month, uint8_t Day, uint8_t Hour,
                                 uint8_t Minute, uint8_t Second, int16_t Offset = 0) {
  isotree::TTimestamp T;
  T.Year = Year;
  T.Month = Month;
  T.Day = Day;
  T.Hour = Hour;
  T.Minute = Minute;
  T.Second = Second;
  T.OffsetMinutes = Offset;
  return T;
}

}  // namespace isotest
