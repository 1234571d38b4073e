#include "app/ClassicOpen.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codecs/Codec.h"
#include "containers/Open.h"
#include "containers/RawLayout.h"
#include "filters/Filters.h"
#include "iso9660/ISO9660ClassTypes.h"
#include "platform/FileSystem.h"
#include "udf/UdfFileSystem.h"
#include "udf/VolumeRecognition.h"

namespace isotree {

namespace {

const std::string kTag = "OpenImage";

// Bytes that the classic handler and the probes beside it read in turn:
// the handler's stream owns one share, the caller keeps another.
class TSharedSource final : public TByteSource {
 public:
  explicit TSharedSource(std::shared_ptr<TByteSource> Of) : Inner(std::move(Of)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    return Inner->ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Inner->Size(); }
  bool SizeKnown() const override { return Inner->SizeKnown(); }
  int64_t ExactSize() override { return Inner->ExactSize(); }
  std::optional<std::span<const uint8_t>> View() const override { return Inner->View(); }

 private:
  std::shared_ptr<TByteSource> Inner;
};

// A mode 2 track read from a container: the handler reports it as the
// classic run reports a mode 2 image, which it does not walk, rather than
// finding the form 1 user data the container hands out and walking that.
class TModeTwoTrackHandler final : public TImageStreamHandler {
 public:
  static std::unique_ptr<TImageStreamHandler> Open(std::unique_ptr<TByteSource> Source) {
    std::unique_ptr<TModeTwoTrackHandler> Handler(new TModeTwoTrackHandler());
    Handler->OpenSource(std::move(Source));
    return Handler;
  }
  void DetectImageFormat() override {
    ImageFormat = ifSectorData;
    ISOBookFormat = ybfMode2;
    ImageOffset = 0;
  }

 private:
  TModeTwoTrackHandler() = default;
};

class TNoProblems final : public TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic&) override {}
};

bool HasIsoDescriptor(TByteSource& UserData) {
  std::array<uint8_t, 6> Head{};
  constexpr int64_t At = int64_t{kFirstDescriptorSector} * kLogicalBlockSize;
  if (UserData.ReadAt(At, Head) != Head.size()) return false;
  return std::equal(kStandardIdentifier.begin(), kStandardIdentifier.end(), Head.begin() + 1);
}

// A UDF volume in any sector layout, and no ISO 9660 descriptor where the
// UDF recognition sequence begins. The sequence is enough to say so even
// where the reader cannot follow the volume to its files (a write-once disc
// whose allocation table it does not find); without one, a volume that an
// anchor leads to counts too.
bool HoldsUdfAlone(TByteSource& Bytes) {
  const auto Layout = DetectRawLayout(Bytes);
  TRawVolume Volume(Bytes, Layout.value_or(KnownRawLayouts().front()));
  if (HasIsoDescriptor(Volume)) return false;
  if (udf::HasNsrDescriptor(Volume)) return true;
  TNoProblems Quiet;
  return OpenUdf(Volume, Quiet) != nullptr;
}

bool SayUdfAlone(TISOImage& Image) {
  Image.Log(kTag, "file \"" + Image.FileName + "\" opened...");
  Image.Log(kTag,
            "image holds a UDF volume and no ISO 9660 volume; "
            "list it with: isotree --long --names=udf IMAGE");
  return false;
}

// The classic listing over bytes from a container, after the line that
// says where they come from.
bool ListBytes(TISOImage& Image, const std::shared_ptr<TByteSource>& Bytes,
               const std::string& Origin) {
  Image.Log(kTag, Origin);
  auto Handler = TImageStreamHandler::Create(std::make_unique<TSharedSource>(Bytes));
  if (Handler->ImageFormat == ifAuto && HoldsUdfAlone(*Bytes)) return SayUdfAlone(Image);
  return Image.OpenImage(std::move(Handler));
}

struct TKind {
  std::string_view Format;
  std::string_view Name;  // with its article
};
constexpr TKind kKinds[] = {
    {"cue", "a cue sheet"},           {"nrg", "a Nero image"},    {"chd", "a CHD image"},
    {"mds", "an Alcohol 120% image"}, {"ccd", "a CloneCD image"},
};

std::string KindName(std::string_view Format, const std::optional<TCodec>& Codec) {
  std::string Name = "a container (" + std::string(Format) + ")";
  for (const TKind& Kind : kKinds)
    if (Kind.Format == Format) Name = Kind.Name;
  if (!Codec) return Name;
  // "a Nero image" becomes "a gzip-compressed Nero image".
  const size_t Space = Name.find(' ');
  return "a " + std::string(CodecName(*Codec)) + "-compressed" + Name.substr(Space);
}

std::optional<TCodec> CodecOf(TByteSource& File) {
  std::array<uint8_t, 16> Head{};
  const size_t Got = File.ReadAt(0, Head);
  return DetectCodec(std::span<const uint8_t>(Head.data(), Got));
}

// Nothing when the file is no container; the result of the listing otherwise.
std::optional<bool> ListContained(TISOImage& Image) {
  std::optional<TCodec> Codec;
  TContainerVolume Container;
  std::unique_ptr<TByteSource> Source;
  try {
    Container = OpenContainerFile(Image.FileName, 0);
    if (Container.Format.empty()) {
      Source = std::make_unique<TFileSource>(Image.FileName, TFileSource::TOpen::Existing);
      Codec = CodecOf(*Source);
      Container = OpenContainer(Source, 0);
    }
  } catch (const EFormatError& E) {
    Image.Log(kTag, std::string("image file could not be read as a container: ") + E.what());
    return std::nullopt;
  }
  if (Container.Format.empty()) {
    if (!Codec) return std::nullopt;
    return ListBytes(Image, std::move(Source),
                     "image file is " + std::string(CodecName(*Codec)) +
                         "-compressed; reading the image it holds");
  }
  const TTrack& Track = Container.Chosen;
  const std::string Origin = "image file is " + KindName(Container.Format, Codec) +
                             "; reading its track " + std::to_string(Track.Number) + ", " +
                             std::string(SectorModeName(Track.Mode));
  std::shared_ptr<TByteSource> Volume = std::move(Container.Volume);
  if (Track.Mode == TSectorMode::Mode2 && HasIsoDescriptor(*Volume)) {
    Image.Log(kTag, Origin);
    return Image.OpenImage(TModeTwoTrackHandler::Open(std::make_unique<TSharedSource>(Volume)));
  }
  return ListBytes(Image, Volume, Origin);
}

}  // namespace

bool OpenClassicImage(TISOImage& Image) {
  if (!FileExists(Image.FileName)) return Image.OpenImage();
  auto Handler = TImageStreamHandler::Create(Image.FileName);
  // An empty file holds nothing more, and a named pipe cannot be read twice.
  if (Handler->ImageFormat != ifAuto || Handler->ImageFileSize() <= 0)
    return Image.OpenImage(std::move(Handler));
  if (const auto Listed = ListContained(Image)) return *Listed;
  {
    TFileSource File(Image.FileName, TFileSource::TOpen::Existing);
    if (HoldsUdfAlone(File)) return SayUdfAlone(Image);
  }
  return Image.OpenImage(std::move(Handler));
}

}  // namespace isotree
