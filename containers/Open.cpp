#include "containers/Open.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "containers/Ccd.h"
#include "containers/Chd.h"
#include "containers/CueSheet.h"
#include "containers/Mds.h"
#include "containers/Nrg.h"
#include "filters/Filters.h"

namespace isotree {

namespace {

// The user data of a track of a source it owns.
class TOwningVolume final : public TVolumeBytes {
 public:
  TOwningVolume(std::unique_ptr<TSectorSource> Of, const TTrack& Track)
      : Source(std::move(Of)), Inner(UserData(*Source, Track)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    return Inner->ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Inner->Size(); }
  uint32_t StartSector() const override { return Inner->StartSector(); }
  int64_t FileOffset(uint64_t VolumeOffset) const override {
    return Inner->FileOffset(VolumeOffset);
  }
  std::string_view Layout() const override { return Inner->Layout(); }
  void ConnectNotes(TNoteSink* Sink) override { Source->ConnectNotes(Sink); }

 private:
  std::unique_ptr<TSectorSource> Source;
  std::unique_ptr<TVolumeBytes> Inner;
};

TContainerVolume Finish(std::unique_ptr<TSectorSource> Source, uint32_t Track) {
  TContainerVolume Out;
  Out.Format = std::string(Source->Format());
  Out.Tracks = Source->Tracks();
  const TTrack Chosen = ChooseTrack(*Source, Track);
  Out.Chosen = Chosen;
  Out.Volume = std::make_unique<TOwningVolume>(std::move(Source), Chosen);
  return Out;
}

bool EndsWith(const std::string& Path, std::string_view Extension) {
  if (Path.size() < Extension.size()) return false;
  std::string Tail = Path.substr(Path.size() - Extension.size());
  for (char& C : Tail)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Tail == Extension;
}

// A Nero image is known by its footer, which a compressed stream without
// an index yields only after everything before it is decoded. When such a
// stream begins as a plain image does (a volume descriptor at sector 16 of
// 2048-byte sectors), it is read as one: the cost of a footer check there
// would be the whole image.
bool LooksForFooter(TByteSource& Source) {
  if (Source.CheapToSeek()) return true;
  constexpr int64_t kDescriptorAt = int64_t{16} * kUserDataSize;
  std::array<uint8_t, 6> Descriptor{};
  if (Source.ReadAt(kDescriptorAt, Descriptor) != Descriptor.size()) return true;
  const std::span<const uint8_t> Id = std::span<const uint8_t>(Descriptor).subspan(1, 5);
  for (std::string_view Known : {"CD001", "BEA01"})
    if (std::equal(Known.begin(), Known.end(), Id.begin())) return false;
  return true;
}

}  // namespace

TContainerVolume OpenContainer(std::unique_ptr<TByteSource>& Source, uint32_t Track) {
  Source = OpenFiltered(std::move(Source));
  const auto* Decoded = dynamic_cast<TDecodedSource*>(Source.get());
  const bool Plain = Decoded == nullptr;
  const std::string Compression = Plain ? std::string() : std::string(CodecName(Decoded->Codec()));
  std::array<uint8_t, 16> Head{};
  const size_t Got = Source->ReadAt(0, Head);
  TContainerVolume Out;
  if (IsChd(std::span<const uint8_t>(Head.data(), Got))) {
    Out = Finish(OpenChd(std::move(Source)), Track);
  } else if (LooksForFooter(*Source) && IsNrg(*Source)) {
    Out = Finish(OpenNrg(std::move(Source), Plain), Track);
  }
  Out.Compression = Compression;
  return Out;
}

TContainerVolume OpenContainerFile(const std::string& Path, uint32_t Track) {
  // The descriptors that name their sectors' file: by their own name.
  if (EndsWith(Path, ".cue")) return Finish(OpenCueSheet(Path), Track);
  if (EndsWith(Path, ".mds")) return Finish(OpenMds(Path), Track);
  if (EndsWith(Path, ".ccd")) return Finish(OpenCcd(Path), Track);
  return {};
}

}  // namespace isotree
