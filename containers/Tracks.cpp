/*
 * Serves the user data of a disc's tracks as volume bytes, from sectors stored in one or several
 * files. ChooseTrack picks a track, UserData wraps it in a volume, and that volume asks its
 * TSectorSource for one sector at a time. Sector numbers stay absolute on the disc until
 * TStoredTracks subtracts the track's Start and turns the rest into a file offset through the
 * track's run. Files and tracks have to be added before they can be read, and the source is shared
 * by the volumes made from it.
 */
#include "containers/Tracks.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "support/ByteView.h"

namespace isotree {

namespace {

// The raw header's sync, address and mode, then in mode 2 the subheader
// (file, channel, submode, coding) given twice.
constexpr uint32_t kRawHeaderBytes = 16;
constexpr uint32_t kXaSubheaderBytes = 8;
constexpr uint8_t kSubmodeForm2 = 0x20;

}  // namespace

std::string_view SectorModeName(TSectorMode Mode) {
  switch (Mode) {
    case TSectorMode::Audio:
      return "audio";
    case TSectorMode::Mode1:
      return "mode 1";
    case TSectorMode::Mode2:
      return "mode 2 (XA)";
  }
  return "?";
}

// Subchannel bytes follow the sector, so 2448 is treated as 2352 and mode 2 gives 16 + 8 = 24 for
// both. Mode 1 with 2336 bytes gives 0, and a size not named here is taken as raw.
uint32_t UserOffsetFor(TSectorMode Mode, uint32_t StoredBytes) {
  const uint32_t Bytes =
      StoredBytes == kRawSectorBytes + kSubchannelBytes ? kRawSectorBytes : StoredBytes;
  if (Mode == TSectorMode::Audio || Bytes == kUserDataSize) return 0;
  if (Bytes == kMode2SectorBytes) return Mode == TSectorMode::Mode2 ? kXaSubheaderBytes : 0;
  return kRawHeaderBytes + (Mode == TSectorMode::Mode2 ? kXaSubheaderBytes : 0);
}

void TSectorSource::Note(std::string Code, uint64_t Offset, std::string Text, TSeverity Level) {
  NoteRoad.Add({std::move(Code), Offset, std::move(Text), Level, TPlace::FileByte});
}

// Reaches the files added so far; AddFile does not connect later ones.
void TStoredTracks::ConnectNotes(TNoteSink* Sink) {
  TSectorSource::ConnectNotes(Sink);
  for (TFile& F : Files)
    F.Source->ConnectNotes(Sink);
}

// The result refers into the source's own list, so it lasts only while that list is unchanged. A
// track asked for by number is returned whatever its mode, audio included.
const TTrack& ChooseTrack(const TSectorSource& Source, uint32_t Number) {
  const auto& Tracks = Source.Tracks();
  if (Number != 0) {
    for (const TTrack& T : Tracks)
      if (T.Number == Number) return T;
    throw EFormatError("track.missing", 0,
                       "there is no track " + std::to_string(Number) + " (the disc has " +
                           std::to_string(Tracks.size()) + ")");
  }
  if (!Tracks.empty() && Tracks.front().IsData()) return Tracks.front();
  const TTrack* Chosen = nullptr;
  for (const TTrack& T : Tracks) {
    if (!T.IsData()) continue;
    // The strict comparison keeps the first data track within a session: after an audio track 1,
    // data tracks 11 and 12 of session 2 give track 11.
    if (!Chosen || T.Session > Chosen->Session) Chosen = &T;
  }
  if (!Chosen) throw EFormatError("track.none", 0, "the disc has no data track");
  return *Chosen;
}

namespace {

// Keeps its own copy of the track and the last sector read, so small reads within one sector reach
// the source once.
class TTrackVolume final : public TVolumeBytes {
 public:
  TTrackVolume(TSectorSource& From, const TTrack& Which) : Source(From), Track(Which) {
    LayoutName = std::string(Source.Format()) + " track " + std::to_string(Track.Number) + " " +
                 std::string(SectorModeName(Track.Mode)) + "/" + std::to_string(Track.SectorSize);
  }
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    size_t Done = 0;
    // A negative offset becomes a huge unsigned value, fails the test against End and reads
    // nothing.
    uint64_t Pos = static_cast<uint64_t>(Offset);
    const uint64_t End = static_cast<uint64_t>(Size());
    while (Done < Destination.size() && Pos < End) {
      const uint64_t Sector = Pos / kUserDataSize;
      const size_t Within = static_cast<size_t>(Pos % kUserDataSize);
      const size_t Count = static_cast<size_t>(
          std::min<uint64_t>({kUserDataSize - Within, Destination.size() - Done, End - Pos}));
      auto Into = Destination.subspan(Done, Count);
      // Volume offsets count from sector 0 of the disc, so a track starting at sector 150 has
      // 307200 bytes of zeros in front, made here without asking the source.
      if (Sector < Track.Start) {
        std::fill(Into.begin(), Into.end(), 0);
      } else {
        if (Sector != Held) {
          // Cleared before the read because a failed one may leave Buffer partly overwritten;
          // otherwise the old sector would still seem to be held.
          Held = ~0ull;
          if (Source.ReadUserData(Track, static_cast<uint32_t>(Sector), Buffer) != kUserDataSize)
            break;
          Held = Sector;
        }
        std::memcpy(Into.data(), Buffer.data() + Within, Count);
      }
      Done += Count;
      Pos += Count;
    }
    return Done;
  }
  // Includes the zeros before Start: a start of 100 and a count of 50 give 150 * 2048 bytes. The
  // sum is widened first so that it cannot wrap in 32 bits.
  int64_t Size() override {
    return static_cast<int64_t>((static_cast<uint64_t>(Track.Start) + Track.Count) * kUserDataSize);
  }
  uint32_t StartSector() const override { return Track.Start; }
  // The zeros before the track exist in no file, so they give -1, as do sectors past its end.
  int64_t FileOffset(uint64_t VolumeOffset) const override {
    const uint64_t Sector = VolumeOffset / kUserDataSize;
    if (Sector < Track.Start || Sector >= static_cast<uint64_t>(Track.Start) + Track.Count)
      return -1;
    const int64_t At = Source.SectorFileOffset(Track, static_cast<uint32_t>(Sector));
    if (At < 0) return -1;
    return At + Track.UserOffset + static_cast<int64_t>(VolumeOffset % kUserDataSize);
  }
  std::string_view Layout() const override { return LayoutName; }

 private:
  TSectorSource& Source;
  TTrack Track;
  std::string LayoutName;
  std::array<uint8_t, kUserDataSize> Buffer{};
  // All ones means nothing is held; no byte offset divided by 2048 can reach that number.
  uint64_t Held = ~0ull;
};

}  // namespace

std::unique_ptr<TVolumeBytes> UserData(TSectorSource& Source, const TTrack& Track) {
  return std::make_unique<TTrackVolume>(Source, Track);
}

size_t TStoredTracks::AddFile(std::unique_ptr<TByteSource> File, bool Plain) {
  Files.push_back({std::move(File), Plain});
  return Files.size() - 1;
}

// The two lists run in parallel, and RunOf relies on a track and its run sharing an index.
void TStoredTracks::AddTrack(const TTrack& Track, const TRun& Run) {
  TrackList.push_back(Track);
  Runs.push_back(Run);
}

// Matches by number and session rather than by address, so a copy of a track finds its run as
// well.
const TStoredTracks::TRun* TStoredTracks::RunOf(const TTrack& Track) const {
  for (size_t i = 0; i < TrackList.size(); ++i)
    if (TrackList[i].Number == Track.Number && TrackList[i].Session == Track.Session)
      return &Runs[i];
  return nullptr;
}

int64_t TStoredTracks::SectorFileOffset(const TTrack& Track, uint32_t Sector) const {
  const TRun* Run = RunOf(Track);
  // Sector is compared with Start before the subtraction, which would wrap around for an earlier
  // sector.
  if (!Run || !Files[Run->File].Plain || Sector < Track.Start ||
      Sector - Track.Start >= Track.Count)
    return -1;
  return static_cast<int64_t>(Run->Offset +
                              static_cast<uint64_t>(Sector - Track.Start) * Track.SectorSize);
}

size_t TStoredTracks::ReadUserData(const TTrack& Track, uint32_t Sector, std::span<uint8_t> Out) {
  const TRun* Run = RunOf(Track);
  if (!Run || Out.size() < kUserDataSize || Sector < Track.Start ||
      Sector - Track.Start >= Track.Count || !Track.IsData())
    return 0;
  const uint64_t At = Run->Offset + static_cast<uint64_t>(Sector - Track.Start) * Track.SectorSize;
  TByteSource& File = *Files[Run->File].Source;
  // A mode 2 track stored as bare 2048-byte sectors has no subheader in front of its data, so
  // there is nothing to test.
  if (Track.Mode == TSectorMode::Mode2 && Track.UserOffset >= kXaSubheaderBytes) {
    // The subheader's submode tells form 1 (data) from form 2.
    std::array<uint8_t, kXaSubheaderBytes> Sub{};
    const uint64_t SubAt = At + Track.UserOffset - kXaSubheaderBytes;
    if (File.ReadAt(static_cast<int64_t>(SubAt), Sub) != Sub.size()) return 0;
    if (Sub[2] & kSubmodeForm2) {
      if (!Form2Noted) {
        Form2Noted = true;
        Note("xa.form2", SubAt,
             "sector " + std::to_string(Sector) + " of track " + std::to_string(Track.Number) +
                 " (and any like it) is a mode 2 form 2 sector (video or audio), not data; "
                 "it reads as zeros",
             TSeverity::Error);
      }
      // Reports a full sector, so the volume's read carries on past it instead of ending there.
      std::fill(Out.begin(), Out.begin() + kUserDataSize, 0);
      return kUserDataSize;
    }
  }
  const size_t Got =
      File.ReadAt(static_cast<int64_t>(At + Track.UserOffset), Out.subspan(0, kUserDataSize));
  // Swaps whole pairs within the bytes actually read; an odd last byte stays as it is.
  if (Run->SwapBytes)
    for (size_t i = 0; i + 1 < Got; i += 2)
      std::swap(Out[i], Out[i + 1]);
  return Got;
}

}  // namespace isotree
