/*
 * Turns a descriptor held in memory into a list of tracks and ties them to the one file that holds
 * their sectors. ParseMds works in two passes. The first walks sessions and their track entries,
 * keeping the readable tracks, their byte offsets and the first usable file name. The second runs
 * once that file is open, because a track's length may depend on the file's size and on where the
 * next track begins. OpenMds supplies the bytes and an opener that looks beside the descriptor.
 * Unreadable entries become notes, while a bad header or session table, no track, or no sectors
 * file throws.
 */
#include "containers/Mds.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/ByteView.h"

namespace isotree {

namespace {

// The smallest descriptor accepted. The fixed header reads end at 0x54, so this one size check
// covers them.
constexpr size_t kHeaderBytes = 0x58;
constexpr size_t kSessionBytes = 24;
constexpr size_t kTrackBytes = 80;
constexpr size_t kExtraBytes = 8;
constexpr size_t kMaxSessions = kMaxTracks;
// Entries 0xA0 to 0xA2 describe the lead-in; tracks are 1 to 99.
constexpr uint8_t kFirstLeadInPoint = 0xA0;

// Swaps the last extension or appends one: "disc.a.mds" with ".mdf" gives "disc.a.mdf", and "disc"
// gives "disc.mdf".
std::string Replace(const std::string& Name, const std::string& Extension) {
  const size_t Dot = Name.find_last_of('.');
  return (Dot == std::string::npos ? Name : Name.substr(0, Dot)) + Extension;
}

}  // namespace

bool IsMds(std::span<const uint8_t> Head) {
  static constexpr char kSignature[] = "MEDIA DESCRIPTOR";
  // The array also holds a terminating zero, so exactly 16 characters are compared, and a shorter
  // Head is refused before it is read.
  return Head.size() >= 16 && std::equal(kSignature, kSignature + 16, Head.begin());
}

std::unique_ptr<TStoredTracks> ParseMds(std::span<const uint8_t> D, const std::string& OwnName,
                                        const TCueOpener& Open) {
  if (D.size() < kHeaderBytes || !IsMds(D))
    throw EFormatError("mds.header", 0, "not an Alcohol descriptor (MEDIA DESCRIPTOR)");
  auto Result = std::make_unique<TStoredTracks>("mds");
  const uint16_t Sessions = static_cast<uint16_t>(GetU8(D, 0x14) | (GetU8(D, 0x15) << 8));
  const uint32_t SessionsAt = GetLE32(D, 0x50);
  // The product is taken in 64 bits so that it cannot wrap. Passing this check is what allows the
  // session loop to read its entries without further tests.
  if (Sessions == 0 || Sessions > kMaxSessions ||
      !RangeFits(SessionsAt, uint64_t{Sessions} * kSessionBytes, D.size()))
    throw EFormatError("mds.sessions", 0x50, "the descriptor's session table lies outside it");
  std::string DataName;
  size_t File = 0;
  uint32_t LastNumber = 0;
  std::vector<TTrack> Tracks;
  std::vector<uint64_t> Offsets;
  for (uint16_t S = 0; S < Sessions; ++S) {
    const size_t SessionAt = SessionsAt + size_t{S} * kSessionBytes;
    const uint32_t Blocks = GetU8(D, SessionAt + 0x0A);
    const uint32_t BlocksAt = GetLE32(D, SessionAt + 0x14);
    const uint32_t SessionNumber =
        static_cast<uint32_t>(GetU8(D, SessionAt + 8) | (GetU8(D, SessionAt + 9) << 8));
    // Only this session is dropped; the ones after it are still read.
    if (!RangeFits(BlocksAt, uint64_t{Blocks} * kTrackBytes, D.size())) {
      Result->Note("mds.tracks.range", SessionAt,
                   "a session's track table lies outside the descriptor");
      continue;
    }
    for (uint32_t B = 0; B < Blocks; ++B) {
      const size_t At = BlocksAt + size_t{B} * kTrackBytes;
      const uint8_t Mode = GetU8(D, At);
      const uint8_t Sub = GetU8(D, At + 1);
      const uint8_t Point = GetU8(D, At + 4);
      if (Point == 0 || Point >= kFirstLeadInPoint) continue;
      TTrack T;
      // A stored number of zero falls back to the session's position, so the first entry becomes
      // session 1.
      T.Session = SessionNumber ? SessionNumber : S + 1u;
      T.Number = Point;
      // Only the low four bits select the mode, so 0xA9 and 0x09 both mean audio.
      switch (Mode & 0x0F) {
        case 0x09:
          T.Mode = TSectorMode::Audio;
          break;
        case 0x0A:
          T.Mode = TSectorMode::Mode1;
          break;
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x0E:
          T.Mode = TSectorMode::Mode2;
          break;
        default:
          Result->Note("mds.track.mode", At,
                       "track " + std::to_string(Point) + " has an unknown mode; skipped");
          continue;
      }
      T.SectorSize = static_cast<uint32_t>(GetU8(D, At + 0x10) | (GetU8(D, At + 0x11) << 8));
      const uint32_t Stored = T.SectorSize - (Sub ? kSubchannelBytes : 0);
      // With subchannel data only 2448 passes, leaving Stored at 2352. A size under 96 would have
      // wrapped Stored around, and it is refused here too.
      if (Sub && T.SectorSize != kRawSectorBytes + kSubchannelBytes) {
        Result->Note("mds.track.size", At,
                     "track " + std::to_string(Point) +
                         " has subchannel data but no 2448-byte sectors; skipped");
        continue;
      }
      if (Stored != 2048 && Stored != 2336 && Stored != kRawSectorBytes) {
        Result->Note("mds.track.size", At,
                     "track " + std::to_string(Point) + " has " + std::to_string(T.SectorSize) +
                         "-byte sectors; skipped");
        continue;
      }
      // The layout follows from the sector without its subchannel bytes, while SectorSize keeps
      // the full 2448 as the step from one sector to the next.
      T.UserOffset = UserOffsetFor(T.Mode, Stored);
      T.Start = GetLE32(D, At + 0x24);
      const uint64_t Offset = GetLE32(D, At + 0x28) | (uint64_t{GetLE32(D, At + 0x2C)} << 32);
      const uint32_t ExtraAt = GetLE32(D, At + 0x0C);
      if (ExtraAt && RangeFits(ExtraAt, kExtraBytes, D.size())) {
        T.Pregap = GetLE32(D, ExtraAt);
        T.Count = GetLE32(D, ExtraAt + 4);
      }
      // LastNumber carries over between sessions, so numbers must rise through the whole disc and
      // a repeated one is skipped. The start must lie within 100 minutes.
      if (T.Number <= LastNumber || T.Start > 100u * 60 * kSectorsPerSecond) {
        Result->Note("mds.track.order", At,
                     "track " + std::to_string(Point) + " is out of order; skipped");
        continue;
      }
      LastNumber = T.Number;
      const uint32_t NamesAt = GetLE32(D, At + 0x34);
      // The first track that yields a name decides the file for every track. An empty result
      // leaves the search open for the next entry.
      if (DataName.empty() && NamesAt && RangeFits(NamesAt, 8, D.size())) {
        const uint32_t NameAt = GetLE32(D, NamesAt);
        const bool Wide = GetU8(D, NamesAt + 4) != 0;
        std::string Name;
        // Stops at a zero byte, the descriptor's end or 1024 characters. Wide names advance two
        // bytes at a time and keep the low byte of each pair.
        for (size_t i = NameAt; i < D.size() && Name.size() < 1024; i += Wide ? 2 : 1) {
          if (D[i] == 0) break;
          Name.push_back(static_cast<char>(D[i]));  // names beyond ASCII are rare; kept as bytes
        }
        DataName = Name;
      }
      Tracks.push_back(T);
      Offsets.push_back(Offset);
    }
  }
  if (Tracks.empty()) throw EFormatError("mds.empty", 0, "the descriptor names no readable track");
  // For "game.mds", both "*.mdf" and a missing name give "game.mdf"; a lone "*" does the same.
  if (DataName.empty() || DataName.front() == '*')
    DataName = Replace(OwnName, DataName.size() > 1 ? DataName.substr(1) : ".mdf");
  auto Data = Open(CueFileName(DataName));
  if (!Data)
    throw EFormatError("mds.file.missing", 0,
                       "the sectors file \"" + DataName + "\" is not beside the descriptor");
  const uint64_t DataSize = static_cast<uint64_t>(std::max<int64_t>(0, Data->Size()));
  File = Result->AddFile(std::move(Data), true);
  for (size_t i = 0; i < Tracks.size(); ++i) {
    TTrack& T = Tracks[i];
    // Without a length: up to the next track of the file, or its end.
    uint64_t Room = Offsets[i] < DataSize ? (DataSize - Offsets[i]) / T.SectorSize : 0;
    // With 2352-byte sectors at offsets 0 and 705,600, the first track has room for 300. A next
    // offset that is not higher sets no limit, leaving just the file's end.
    if (i + 1 < Tracks.size() && Offsets[i + 1] > Offsets[i])
      Room = std::min<uint64_t>(Room, (Offsets[i + 1] - Offsets[i]) / T.SectorSize);
    // A zero count is filled in silently, whereas a count beyond the room is reported before it is
    // cut.
    if (T.Count == 0 || T.Count > Room) {
      if (T.Count > Room)
        Result->Note(
            "mds.track.beyond-file", Offsets[i],
            "track " + std::to_string(T.Number) + " reaches past the end of the sectors file; cut",
            TSeverity::Error);
      T.Count = static_cast<uint32_t>(Room);
    }
    Result->AddTrack(T, {File, Offsets[i], false});
  }
  return Result;
}

std::unique_ptr<TStoredTracks> OpenMds(const std::string& Path) {
  TFileSource File(Path, TFileSource::TOpen::Existing);
  const int64_t Size = File.Size();
  if (Size < 0 || Size > kMaxMdsBytes)
    throw EFormatError("mds.size", 0,
                       "the descriptor is larger than " + std::to_string(kMaxMdsBytes) + " bytes");
  std::vector<uint8_t> Bytes(static_cast<size_t>(Size));
  // A short read trims the buffer, so ParseMds checks its ranges against the bytes really read.
  Bytes.resize(File.ReadAt(0, Bytes));
  const std::string Own = std::filesystem::path(Path).filename().string();
  return ParseMds(Bytes, Own, [&Path](const std::string& Name) { return OpenBeside(Path, Name); });
}

}  // namespace isotree
