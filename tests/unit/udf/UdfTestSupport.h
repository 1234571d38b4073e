/*
 * Opens a byte vector as UDF and records the walk in memory, so that tests can compare plain
 * values. WalkImage passes one Collect both to OpenUdf and to Walk, so problems from opening,
 * walking and reading data end up in the same list. For each file entry, Collect calls back into
 * the file system for the bytes, which is why its FileSystem pointer has to be set before the walk
 * starts.
 */
#pragma once
// Reads a UDF image in memory the way a view would and keeps what it saw:
// one line per entry, its bytes, and the codes of the problems reported.

#include <memory>
#include <string>
#include <vector>

#include "entry/Entry.h"
#include "stream/ByteSource.h"
#include "udf/UdfFileSystem.h"

namespace udftest {

struct Seen {
  std::string Path;
  isotree::TKind Kind = isotree::TKind::File;
  uint64_t Size = 0;
  uint32_t Flags = 0;
  std::string Link;
  std::string Data;
  std::optional<isotree::TPosix> Posix;
  isotree::TTimes Times;
  std::vector<isotree::TExtent> Extents;
};

class Collect : public isotree::TEntrySink {
 public:
  std::vector<Seen> Entries;
  std::vector<std::string> Codes;
  isotree::TFileSystem* FileSystem = nullptr;
  bool ReadData = true;

  isotree::TStep Entry(const isotree::TEntry& Entry) override {
    Seen S;
    S.Path = Entry.Path;
    S.Kind = Entry.Kind;
    S.Size = Entry.Size;
    S.Flags = Entry.Flags;
    S.Link = Entry.LinkTarget;
    S.Posix = Entry.Posix;
    S.Times = Entry.Times;
    S.Extents.assign(Entry.Extents.begin(), Entry.Extents.end());
    if (ReadData && FileSystem && Entry.Kind == isotree::TKind::File) {
      // The collector is passed along here too, so it can receive problems met while opening the
      // data.
      auto Source = FileSystem->OpenData(Entry, *this);
      S.Data.resize(static_cast<size_t>(Source->Size()));
      std::span<uint8_t> Into(reinterpret_cast<uint8_t*>(S.Data.data()), S.Data.size());
      // Cut to the count actually read, so a short read shows as Data being smaller than Size.
      S.Data.resize(Source->ReadAt(0, Into));
    }
    Entries.push_back(std::move(S));
    return isotree::TStep::Continue;
  }
  std::vector<isotree::TSeverity> Levels;  // of each of Codes
  void Problem(const isotree::TDiagnostic& Problem) override {
    Codes.emplace_back(Problem.Code);
    Levels.push_back(Problem.Level);
  }
  bool HasError(const std::string& Code) const {
    for (size_t i = 0; i < Codes.size(); ++i)
      if (Codes[i] == Code && Levels[i] == isotree::TSeverity::Error) return true;
    return false;
  }
  bool Has(const std::string& Code) const {
    for (const auto& C : Codes)
      if (C == Code) return true;
    return false;
  }
  // The pointer refers into Entries and is valid only until another entry is added.
  const Seen* Find(const std::string& Path) const {
    for (const auto& S : Entries)
      if (S.Path == Path) return &S;
    return nullptr;
  }
};

// Opens and walks Image; FileSystem is null when no UDF was found.
struct Walked {
  // Declared before FileSystem and so destroyed after it, since the file system was opened on this
  // source.
  std::unique_ptr<isotree::TMemorySource> Source;
  std::unique_ptr<isotree::TFileSystem> FileSystem;
  Collect Seen;
};

inline std::unique_ptr<Walked> WalkImage(std::vector<uint8_t> Image, bool ReadData = true) {
  auto W = std::make_unique<Walked>();
  W->Source = std::make_unique<isotree::TMemorySource>(std::move(Image));
  W->FileSystem = isotree::OpenUdf(*W->Source, W->Seen);
  W->Seen.FileSystem = W->FileSystem.get();
  W->Seen.ReadData = ReadData;
  if (W->FileSystem) W->FileSystem->Walk(W->Seen);
  return W;
}

}  // namespace udftest
