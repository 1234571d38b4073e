#include "disc/Disc.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>

#include "containers/Open.h"
#include "containers/RawLayout.h"
#include "filters/Filters.h"
#include "iso9660/ISO9660ClassTypes.h"
#include "isofs/IsoFileSystem.h"
#include "isofs/RockRidgeTree.h"
#include "platform/Errors.h"
#include "support/ByteView.h"
#include "udf/UdfFileSystem.h"

namespace isotree {

namespace {

void Report(TEntrySink& Sink, TSeverity Level, std::string_view Code, std::string Text) {
  TDiagnostic D;
  D.Level = Level;
  D.Code = Code;
  D.Text = std::move(Text);
  Sink.Problem(D);
}

// The road from the layers under the file systems to the caller's sink.
class TNotesToProblems final : public TNoteSink {
 public:
  explicit TNotesToProblems(TEntrySink& Into) : Problems(Into) {}
  void Note(const TNote& Note) override {
    TDiagnostic D;
    D.Level = Note.Level;
    D.Code = Note.Code;
    D.Block = Note.Offset;
    D.Place = Note.Place;
    D.Text = Note.Text;
    Problems.Problem(D);
  }

 private:
  TEntrySink& Problems;
};

// What the probes share: the volume, and what one reader's probe found that
// another builds on (the ISO 9660 descriptor set, read once).
class TProbeContext {
 public:
  TProbeContext(TVolumeBytes& Of, TEntrySink& Into) : Volume(Of), Problems(Into) {}
  const TIsoVolumeSet& Iso() {
    if (!IsoSet) IsoSet = ScanIsoDescriptors(Volume, Problems);
    return *IsoSet;
  }
  TVolumeBytes& Volume;
  TEntrySink& Problems;

 private:
  std::optional<TIsoVolumeSet> IsoSet;
};

using TProbeOpen = std::unique_ptr<TFileSystem> (*)(TProbeContext&);

struct TProbe {
  TNameChoice Names;
  TProbeOpen Open;
};

std::unique_ptr<TFileSystem> OpenRockRidge(TProbeContext& C) {
  return MakeRockRidgeFileSystem(C.Volume, C.Iso());
}

std::unique_ptr<TFileSystem> OpenUdfTree(TProbeContext& C) {
  return OpenUdf(C.Volume, C.Problems);
}

std::unique_ptr<TFileSystem> OpenJoliet(TProbeContext& C) {
  return MakeIsoFileSystem(C.Volume, C.Iso(), TNamespace::Joliet);
}

std::unique_ptr<TFileSystem> OpenPrimary(TProbeContext& C) {
  return MakeIsoFileSystem(C.Volume, C.Iso(), TNamespace::Primary);
}

// Every reader, in the order Auto prefers their trees; a reader adds its line.
constexpr std::array kProbes = {
    TProbe{TNameChoice::Udf, OpenUdfTree},
    TProbe{TNameChoice::RockRidge, OpenRockRidge},
    TProbe{TNameChoice::Joliet, OpenJoliet},
    TProbe{TNameChoice::Iso, OpenPrimary},
};

// A volume that takes one read at a time. Bytes already in memory are handed
// out as they are: reading them needs no turn.
class TLockedVolume final : public TVolumeBytes {
 public:
  explicit TLockedVolume(std::unique_ptr<TVolumeBytes> Of) : Inner(std::move(Of)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    const std::lock_guard Hold(Lock);
    return Inner->ReadAt(Offset, Destination);
  }
  int64_t Size() override {
    const std::lock_guard Hold(Lock);
    return Inner->Size();
  }
  std::optional<std::span<const uint8_t>> View() const override { return Inner->View(); }
  bool CheapToSeek() const override {
    const std::lock_guard Hold(Lock);
    return Inner->CheapToSeek();
  }
  uint32_t StartSector() const override { return Inner->StartSector(); }
  int64_t FileOffset(uint64_t VolumeOffset) const override {
    return Inner->FileOffset(VolumeOffset);
  }
  std::string_view Layout() const override { return Inner->Layout(); }
  bool SizeKnown() const override { return Inner->SizeKnown(); }
  int64_t ExactSize() override {
    const std::lock_guard Hold(Lock);
    return Inner->ExactSize();
  }
  void ConnectNotes(TNoteSink* Sink) override { Inner->ConnectNotes(Sink); }

 private:
  std::unique_ptr<TVolumeBytes> Inner;
  mutable std::mutex Lock;
};

std::unique_ptr<TVolumeBytes> MaybeLocked(std::unique_ptr<TVolumeBytes> Volume, bool Shared) {
  if (!Shared) return Volume;
  return std::make_unique<TLockedVolume>(std::move(Volume));
}

class TStackedDisc final : public TDisc {
 public:
  TStackedDisc(std::unique_ptr<TVolumeBytes> Volume, const TDiscOptions& Options,
               TEntrySink& Problems, std::string Container = {}, std::string Compression = {})
      : Notes(Problems),
        Bytes(std::move(Volume)),
        Wanted(Options.Names),
        ContainerName(std::move(Container)),
        CompressionName(std::move(Compression)) {
    Bytes->ConnectNotes(&Notes);
  }
  ~TStackedDisc() override { Bytes->ConnectNotes(nullptr); }
  TStackedDisc(const TStackedDisc&) = delete;
  TStackedDisc& operator=(const TStackedDisc&) = delete;

  void Probe(TEntrySink& Problems) {
    TProbeContext Context(*Bytes, Problems);
    for (const TProbe& P : kProbes) {
      auto Found = P.Open(Context);
      if (!Found) continue;
      Systems.push_back(std::move(Found));
      Kinds.push_back(P.Names);
    }
  }

  TVolumeBytes& Volume() override { return *Bytes; }
  const std::vector<std::unique_ptr<TFileSystem>>& FileSystems() const override { return Systems; }
  TFileSystem* Chosen() override {
    for (size_t i = 0; i < Systems.size(); ++i) {
      if (Wanted == TNameChoice::Auto || Kinds[i] == Wanted) return Systems[i].get();
    }
    return nullptr;
  }
  std::string_view Container() const override { return ContainerName; }
  std::string_view Compression() const override { return CompressionName; }
  std::span<const TTrack> Tracks() const override { return TrackList; }
  uint32_t ChosenTrack() const override { return ChosenNumber; }

  void SetTracks(std::vector<TTrack> Tracks, uint32_t Chosen) {
    TrackList = std::move(Tracks);
    ChosenNumber = Chosen;
  }

 private:
  TNotesToProblems Notes;
  std::unique_ptr<TVolumeBytes> Bytes;
  TNameChoice Wanted;
  std::string ContainerName;
  std::string CompressionName;
  std::vector<std::unique_ptr<TFileSystem>> Systems;
  std::vector<TNameChoice> Kinds;
  std::vector<TTrack> TrackList;
  uint32_t ChosenNumber = 0;
};

// A track's user data numbered from the track's own first sector, for a
// volume mastered as if its track began the disc.
class TOwnStartVolume final : public TVolumeBytes {
 public:
  TOwnStartVolume(std::unique_ptr<TVolumeBytes> Disc, uint32_t Start)
      : Inner(std::move(Disc)), Shift(uint64_t{Start} * kUserDataSize) {
    LayoutName = std::string(Inner->Layout()) + ", numbered from the track's start";
  }
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    if (Offset < 0) return 0;
    return Inner->ReadAt(Offset + static_cast<int64_t>(Shift), Destination);
  }
  int64_t Size() override {
    return std::max<int64_t>(0, Inner->Size() - static_cast<int64_t>(Shift));
  }
  int64_t FileOffset(uint64_t VolumeOffset) const override {
    return Inner->FileOffset(VolumeOffset + Shift);
  }
  std::string_view Layout() const override { return LayoutName; }
  bool SizeKnown() const override { return Inner->SizeKnown(); }
  int64_t ExactSize() override {
    return std::max<int64_t>(0, Inner->ExactSize() - static_cast<int64_t>(Shift));
  }
  void ConnectNotes(TNoteSink* Sink) override { Inner->ConnectNotes(Sink); }
  std::unique_ptr<TVolumeBytes> Release() { return std::move(Inner); }

 private:
  std::unique_ptr<TVolumeBytes> Inner;
  uint64_t Shift;
  std::string LayoutName;
};

class TQuiet final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic&) override {}
};

enum class TRootPlace : uint8_t { NoVolume, Fits, Misfit };

// Whether an ISO 9660 volume's root directory lies where its descriptor
// says, as a "." record naming its own extent.
TRootPlace RootPlace(TVolumeBytes& Volume) {
  TQuiet Quiet;
  const TIsoVolumeSet Set = ScanIsoDescriptors(Volume, Quiet);
  const auto& Root = Set.Primary ? Set.Primary : Set.Joliet;
  if (!Root) return TRootPlace::NoVolume;
  const std::span<const uint8_t> Record(Root->RootRecord);
  const uint32_t Block = GetLE32(Record, dr::ExtentLocation);
  std::array<uint8_t, dr::FixedSize + 1> Self{};
  if (Volume.ReadAt(static_cast<int64_t>(uint64_t{Block} * kUserDataSize), Self) != Self.size())
    return TRootPlace::Misfit;
  const bool Dot = Self[dr::Length] >= Self.size() && (Self[dr::FileFlags] & dr::DirectoryFlag) &&
                   Self[dr::FileIdentifierLength] == 1 && Self[dr::FixedSize] == 0 &&
                   GetLE32(Self, dr::ExtentLocation) == Block;
  return Dot ? TRootPlace::Fits : TRootPlace::Misfit;
}

// A data track after others holds a volume numbered from the disc's first
// sector, as a drive reads it, or, as some tools master it, from the
// track's own first sector: the disc's numbering is tried first.
std::unique_ptr<TVolumeBytes> PlaceTrack(std::unique_ptr<TVolumeBytes> Volume, const TTrack& Track,
                                         TEntrySink& Problems) {
  if (Track.Start == 0 || !Track.IsData() || RootPlace(*Volume) != TRootPlace::Misfit)
    return Volume;
  auto Own = std::make_unique<TOwnStartVolume>(std::move(Volume), Track.Start);
  if (RootPlace(*Own) == TRootPlace::Fits) {
    Report(Problems, TSeverity::Info, "disc.track.own-start",
           "track " + std::to_string(Track.Number) + " holds a volume numbered from its own " +
               "first sector, not the disc's; read that way");
    return Own;
  }
  Report(Problems, TSeverity::Error, "disc.track.placement",
         "track " + std::to_string(Track.Number) + " starts at sector " +
             std::to_string(Track.Start) +
             ", and the root directory of its volume lies neither where the disc's numbering "
             "puts it nor where the track's own does; the sheet places the track elsewhere than "
             "it was mastered");
  return Own->Release();
}

}  // namespace

// A disc inside a container (cue sheet, Nero, CHD, compressed or not): the
// chosen track's user data, with what opening it met.
static std::unique_ptr<TDisc> OpenContained(TContainerVolume Container, const TDiscOptions& Options,
                                            TEntrySink& Problems) {
  auto Volume = PlaceTrack(std::move(Container.Volume), Container.Chosen, Problems);
  auto Disc = std::make_unique<TStackedDisc>(MaybeLocked(std::move(Volume), Options.Shared),
                                             Options, Problems, std::move(Container.Format),
                                             std::move(Container.Compression));
  if (!Container.Tracks.empty())
    Disc->SetTracks(std::move(Container.Tracks), Container.Chosen.Number);
  Disc->Probe(Problems);
  if (Disc->FileSystems().empty()) {
    Report(Problems, TSeverity::Error, "disc.filesystem.none", "no file system found on the image");
  }
  return Disc;
}

std::unique_ptr<TDisc> TDisc::Open(const std::string& Path, const TDiscOptions& Options,
                                   TEntrySink& Problems) {
  if (Path == "-") return Open(ReadStandardInput(), Options, Problems);
  // A pipe cannot be read at an offset: read whole, as standard input is.
  std::error_code Ignored;
  const auto Kind = std::filesystem::status(Path, Ignored).type();
  if (Kind == std::filesystem::file_type::fifo || Kind == std::filesystem::file_type::character ||
      Kind == std::filesystem::file_type::socket)
    return Open(ReadWholeFile(Path), Options, Problems);
  auto Container = OpenContainerFile(Path, Options.Track);
  if (!Container.Format.empty()) return OpenContained(std::move(Container), Options, Problems);
  return Open(std::make_unique<TFileSource>(Path, TFileSource::TOpen::Existing), Options, Problems);
}

std::unique_ptr<TDisc> TDisc::Open(std::unique_ptr<TByteSource> Source, const TDiscOptions& Options,
                                   TEntrySink& Problems) {
  auto Container = OpenContainer(Source, Options.Track);
  if (!Container.Format.empty()) return OpenContained(std::move(Container), Options, Problems);
  // A plain sector dump holds one data track; another track's bytes would be
  // some other data than was asked for.
  if (Options.Track > 1)
    throw EFormatError(
        "track.missing", 0,
        "there is no track " + std::to_string(Options.Track) + " (the image holds one track)");
  auto Volume = TRawVolume::Open(std::move(Source));
  const bool Detected = Volume->Detected();
  auto Disc =
      std::make_unique<TStackedDisc>(MaybeLocked(std::move(Volume), Options.Shared), Options,
                                     Problems, std::string(), std::move(Container.Compression));
  Disc->Probe(Problems);
  // A UDF volume found by its anchor alone, with no recognition sequence at
  // sector 16, was read in the layout guessed: saying that none was found
  // would mislead.
  if (!Detected && Disc->FileSystems().empty()) {
    Report(
        Problems, TSeverity::Warning, "disc.layout.unknown",
        "no volume descriptor at sector 16 in any known sector layout; read as 2048-byte sectors");
  }
  if (Disc->FileSystems().empty()) {
    Report(Problems, TSeverity::Error, "disc.filesystem.none", "no file system found on the image");
  }
  return Disc;
}

}  // namespace isotree
