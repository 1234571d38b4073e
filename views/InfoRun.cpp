// The program's side of --info: the image opened through TDisc, and boot
// images written out. Apart from the report itself, which the fuzz target
// takes alone.

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "disc/Disc.h"
#include "isofs/Descriptors.h"
#include "isofs/ElTorito.h"
#include "views/Info.h"

namespace isotree {

namespace {

// List and Prefix are only referred to, so what they refer to must outlive the sink.
class TProblemList final : public TEntrySink {
 public:
  // Only problems whose code starts with Prefix, when one is given: the
  // extraction reads the catalog again and would repeat the report's.
  TProblemList(TField& List, std::string_view Prefix = {}) : List(List), Prefix(Prefix) {}
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override {
    // substr stops at the end of a short code, which then differs from Prefix; an empty Prefix
    // lets everything through.
    if (Problem.Code.substr(0, Prefix.size()) != Prefix) return;
    AddProblem(List, Problem);
  }

 private:
  TField& List;
  std::string_view Prefix;
};

// The one place boot images reach the disk.
bool WriteBootFile(const std::string& Folder, const std::string& Name, TByteSource& Source,
                   uint64_t Offset, uint64_t Bytes, std::string& Error) {
  namespace fs = std::filesystem;
  std::error_code Code;
  // The error is not looked at here: without the folder the file cannot be opened below, and that
  // is what gets reported.
  fs::create_directories(fs::path(Folder), Code);
  const fs::path Path = fs::path(Folder) / Name;
  // symlink_status looks at the link itself, so a link to nothing also counts as existing; opening
  // it could create a file wherever it points.
  if (fs::exists(fs::symlink_status(Path, Code))) {
    Error = "exists; left alone";
    return false;
  }
  std::ofstream Out(Path, std::ios::binary);
  if (!Out) {
    Error = "cannot be created";
    return false;
  }
  // At most 1 MiB is held at once: with full reads, an image of 1474560 bytes is copied as 1048576
  // and then 425984.
  std::vector<uint8_t> Buffer(std::min<uint64_t>(Bytes, uint64_t{1} << 20));
  uint64_t Done = 0;
  while (Done < Bytes) {
    const auto Chunk = std::span(Buffer).first(
        static_cast<size_t>(std::min<uint64_t>(Buffer.size(), Bytes - Done)));
    const size_t Got = Source.ReadAt(static_cast<int64_t>(Offset + Done), Chunk);
    if (Got == 0) break;
    Out.write(reinterpret_cast<const char*>(Chunk.data()), static_cast<std::streamsize>(Got));
    // Counts what was read, not what was asked for, so a short read goes on from where it ended.
    Done += Got;
  }
  if (!Out) {
    Error = "could not be written";
    return false;
  }
  return true;
}

}  // namespace

// Gives one result per catalog entry, in order, unwritten ones included; when a file is refused,
// the next entry is still tried.
std::vector<TExtractedBoot> ExtractBootImages(TVolumeBytes& Volume, const std::string& Folder,
                                              TEntrySink& Problems) {
  std::vector<TExtractedBoot> Done;
  const auto Set = ReadDescriptorSet(Volume, Problems);
  // No folder is made in this case, since only WriteBootFile makes it.
  if (!Set.BootCatalog) return Done;
  const auto Catalog = ReadBootCatalog(Volume, *Set.BootCatalog, Problems);
  for (size_t i = 0; i < Catalog.Entries.size(); ++i) {
    const auto& Entry = Catalog.Entries[i];
    const auto Span = BootImageSpan(Volume, Entry, Problems);
    TExtractedBoot File;
    // The index keeps the names apart when two entries share platform and emulation.
    File.Name = "boot-" + std::to_string(i) + "-" + std::string(PlatformName(Entry.Platform)) +
                "-" + std::string(EmulationName(Entry.Emulation())) + ".img";
    File.Bytes = Span.Bytes;
    if (Span.Bytes == 0) {
      File.Error = "no bytes to take";
    } else {
      File.Written = WriteBootFile(Folder, File.Name, Volume, Span.Offset, Span.Bytes, File.Error);
    }
    // The code must start with the prefix that RunInfo filters by, or the warning would be dropped
    // there.
    if (!File.Written)
      Problems.Problem(TDiagnostic{TSeverity::Warning, "eltorito.extract.skipped", Entry.LoadRba, 0,
                                   File.Name + ": " + File.Error});
    Done.push_back(std::move(File));
  }
  return Done;
}

TInfoResult RunInfo(const std::string& Image, bool Json, const std::string& BootFolder,
                    const TInfoOptions& Options) {
  TInfoResult Result;
  TField OpenProblems;
  // What opening meets is gathered apart, as there is no report to hold it until CollectInfo
  // returns.
  OpenProblems.Shape = TField::TShape::List;
  TProblemList Opening(OpenProblems);
  auto Disc = TDisc::Open(Image, TDiscOptions{}, Opening);
  auto Report = CollectInfo(Disc->Volume(), Options);
  // Beside the layout: what the file was found to be before its sectors.
  TField Container;
  Container.Name = "container";
  Container.Value = std::string(Disc->Container().empty() ? "none" : Disc->Container());
  TField Compression;
  Compression.Name = "compression";
  Compression.Value = std::string(Disc->Compression().empty() ? "none" : Disc->Compression());
  std::vector<TField> Opened{std::move(Container), std::move(Compression)};
  if (!Disc->Tracks().empty()) {
    TField Tracks;
    Tracks.Name = "tracks";
    Tracks.Shape = TField::TShape::List;
    for (const TTrack& Track : Disc->Tracks()) {
      auto& T = Tracks.Element();
      T.Number("number", Track.Number);
      T.Number("session", Track.Session);
      T.Text("mode", SectorModeName(Track.Mode));
      T.Number("first_sector", Track.Start);
      T.Number("sectors", Track.Count);
      T.Number("stored_sector_bytes", Track.SectorSize);
      T.Flag("read", Track.Number == Disc->ChosenTrack());
    }
    Opened.push_back(std::move(Tracks));
  }
  // These go in front, ahead of the layout, so the problem list stays last.
  Report.Children.insert(Report.Children.begin(), Opened.begin(), Opened.end());
  // Taken after the insertion above, which may move the children. Opening came first, so its
  // problems are put before the others.
  auto& Problems = Report.Children.back();
  Problems.Children.insert(Problems.Children.begin(), OpenProblems.Children.begin(),
                           OpenProblems.Children.end());
  if (!BootFolder.empty()) {
    TField Extracted;
    Extracted.Name = "extracted_boot_images";
    Extracted.Shape = TField::TShape::List;
    TProblemList More(Problems, "eltorito.extract.");
    for (const auto& File : ExtractBootImages(Disc->Volume(), BootFolder, More)) {
      auto& F = Extracted.Element();
      F.Text("name", File.Name);
      F.Number("bytes", File.Bytes);
      F.Flag("written", File.Written);
      if (!File.Written) {
        F.Text("error", File.Error);
        ++Result.BootImagesSkipped;
      }
    }
    // Placed just before the problem list, to keep that last. The insertion may move the list, so
    // it waits until Problems and More are no longer used.
    Report.Children.insert(Report.Children.end() - 1, std::move(Extracted));
  }
  Result.Output = Json ? InfoJson(Report) : InfoText(Report);
  return Result;
}

}  // namespace isotree
