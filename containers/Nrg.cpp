/*
 * Finds the chunk chain through the footer at the file's end, walks it, and turns the track
 * entries into tracks of that same file. OpenNrg gathers disc-at-once and track-at-once entries in
 * separate lists and picks one after the walk, since session counts and the choice of list depend
 * on chunks that may come in any order. A last pass checks track numbers and cuts lengths so that
 * no track runs into the chunks. Damaged entries are noted and skipped; a missing footer, a bad
 * chunk offset or an empty result throws.
 */
#include "containers/Nrg.h"

#include <array>
#include <optional>
#include <vector>

#include "support/ByteView.h"

namespace isotree {

namespace {

constexpr size_t kFooter1 = 8;   // "NERO", offset (32 bits)
constexpr size_t kFooter2 = 12;  // "NER5", offset (64 bits)
constexpr size_t kChunkHeader = 8;
constexpr size_t kDaoHeader = 22;
// The wide entry is 12 bytes longer because each of its three offsets takes eight bytes instead of
// four.
constexpr size_t kDaoiTrack = 30;
constexpr size_t kDaoxTrack = 42;
constexpr size_t kEtnfEntry = 20;
constexpr size_t kEtn2Entry = 32;
// Lead-out and lead-in between sessions: 11,400 sectors after the first
// session, 6,900 after later ones.
constexpr uint32_t kFirstSessionGap = 11400;
constexpr uint32_t kLaterSessionGap = 6900;
// Track starts stay far inside 32 bits, whatever the offsets claim.
constexpr uint64_t kMaxSessionPregap = 1u << 20;

uint64_t GetBE64(std::span<const uint8_t> Bytes, size_t Offset) {
  // Big-endian: the first four bytes are the high half.
  return (static_cast<uint64_t>(GetBE32(Bytes, Offset)) << 32) | GetBE32(Bytes, Offset + 4);
}
uint16_t GetBE16(std::span<const uint8_t> Bytes, size_t Offset) {
  auto B = SubSpan(Bytes, Offset, 2);
  return static_cast<uint16_t>((B[0] << 8) | B[1]);
}

// Disc-at-once entries state their own sector size, which must equal Size. Track-at-once entries
// are read without one, so Size supplies it.
struct TNeroMode {
  TSectorMode Mode;
  uint32_t Size;
};

// Nero's own codes of a track's sector layout.
std::optional<TNeroMode> NeroMode(uint32_t Code) {
  switch (Code) {
    case 0x00:
      return TNeroMode{TSectorMode::Mode1, 2048};
    case 0x02:
      return TNeroMode{TSectorMode::Mode2, 2048};
    case 0x03:
      return TNeroMode{TSectorMode::Mode2, 2336};
    case 0x05:
      return TNeroMode{TSectorMode::Mode1, 2352};
    case 0x06:
      return TNeroMode{TSectorMode::Mode2, 2352};
    case 0x07:
      return TNeroMode{TSectorMode::Audio, 2352};
    case 0x0F:
      // The 2448-byte layouts are 2352-byte sectors with 96 more bytes each.
      return TNeroMode{TSectorMode::Mode1, 2448};
    case 0x10:
      return TNeroMode{TSectorMode::Audio, 2448};
    case 0x11:
      return TNeroMode{TSectorMode::Mode2, 2448};
    default:
      return std::nullopt;
  }
}

// Keeps a track with its byte offset until the walk is over, because tracks are added to the
// result only after one of the two lists is chosen.
struct TFound {
  TTrack Track;
  uint64_t Offset = 0;
};

}  // namespace

// Checks the signature alone; OpenNrg checks the offset. Twelve bytes are read for either footer,
// so the 8-byte one has its signature at position 4 of the tail. Files under 12 bytes are refused.
bool IsNrg(TByteSource& File) {
  const int64_t Size = File.ExactSize();
  std::array<uint8_t, kFooter2> Tail{};
  if (Size < static_cast<int64_t>(kFooter2)) return false;
  if (File.ReadAt(Size - static_cast<int64_t>(kFooter2), Tail) != Tail.size()) return false;
  const std::span<const uint8_t> T(Tail);
  return (GetBE32(T, 4) == 0x4E45524F /* NERO */) || (GetBE32(T, 0) == 0x4E455235 /* NER5 */);
}

std::unique_ptr<TStoredTracks> OpenNrg(std::unique_ptr<TByteSource> File, bool Plain) {
  auto Result = std::make_unique<TStoredTracks>("nrg");
  const uint64_t Size = static_cast<uint64_t>(std::max<int64_t>(0, File->ExactSize()));
  // Bound to the source itself before the pointer is moved into Result, so reads below still work
  // after File is empty.
  TByteSource& Bytes = *File;
  Result->AddFile(std::move(File), Plain);
  std::array<uint8_t, kFooter2> TailBytes{};
  // The size test must come first: Size is unsigned, and the subtraction would wrap for a shorter
  // file.
  if (Size < kFooter2 || Bytes.ReadAt(static_cast<int64_t>(Size - kFooter2), TailBytes) != kFooter2)
    throw EFormatError("nrg.footer", Size, "too short for a Nero image");
  const std::span<const uint8_t> Tail(TailBytes);
  uint64_t ChunkAt = 0;
  uint64_t FooterAt = 0;
  bool Version2 = false;
  if (GetBE32(Tail, 0) == 0x4E455235) {
    Version2 = true;
    ChunkAt = GetBE64(Tail, 4);
    FooterAt = Size - kFooter2;
  } else if (GetBE32(Tail, 4) == 0x4E45524F) {
    ChunkAt = GetBE32(Tail, 8);
    FooterAt = Size - kFooter1;
  } else {
    throw EFormatError("nrg.footer", Size, "no Nero footer (NERO or NER5) at the end");
  }
  // The chain must begin before the footer. This also throws out huge 64-bit offsets before they
  // are converted to signed ones for ReadAt.
  if (ChunkAt >= FooterAt)
    throw EFormatError("nrg.chunks.offset", FooterAt, "the footer points past the chunks' room");
  const uint64_t ChunksStart = ChunkAt;

  std::vector<TFound> Dao;
  std::vector<TFound> Tao;
  std::vector<uint32_t> SessionTracks;  // from SINF, one per session
  uint32_t DaoSession = 0;
  uint32_t DaoLba = 0;
  bool Ended = false;
  // Even a chunk with an empty body moves ChunkAt on by its 8-byte header, so the walk cannot
  // stand still, and the count limits it further.
  for (size_t Count = 0; Count < kMaxNrgChunks && !Ended; ++Count) {
    std::array<uint8_t, kChunkHeader> Header{};
    if (!RangeFits(ChunkAt, kChunkHeader, FooterAt) ||
        Bytes.ReadAt(static_cast<int64_t>(ChunkAt), Header) != kChunkHeader) {
      Result->Note("nrg.chunks.end", ChunkAt, "the chunks run into the footer without END!");
      break;
    }
    const uint32_t Id = GetBE32(Header, 0);
    const uint32_t Length = GetBE32(Header, 4);
    const uint64_t BodyAt = ChunkAt + kChunkHeader;
    const std::string Name(reinterpret_cast<const char*>(Header.data()), 4);
    if (Id == 0x454E4421 /* END! */) {
      Ended = true;
      break;
    }
    // Tested before the body is allocated or ChunkAt is moved, so a false length cannot lead the
    // walk past the footer.
    if (!RangeFits(BodyAt, Length, FooterAt)) {
      Result->Note("nrg.chunk.overlap", ChunkAt,
                   "chunk " + Name + " of " + std::to_string(Length) +
                       " bytes reaches past the footer; the chunks end here");
      break;
    }
    // Moved on before the chunk is examined, so each "continue" below lands on the next chunk. A
    // header at 1000 with a length of 20 leads to 1028.
    ChunkAt = BodyAt + Length;
    const bool Known = Id == 0x44414F49 || Id == 0x44414F58 || Id == 0x45544E46 ||
                       Id == 0x45544E32 || Id == 0x53494E46;
    if (!Known) continue;  // CUES, CUEX, CDTX, MTYP, RELO, TOCT: nothing a reader needs
    if (Length > kMaxNrgChunkBytes) {
      Result->Note("nrg.chunk.size", BodyAt, "chunk " + Name + " is too large; skipped");
      continue;
    }
    std::vector<uint8_t> Body(Length);
    if (Bytes.ReadAt(static_cast<int64_t>(BodyAt), Body) != Body.size()) break;
    const std::span<const uint8_t> B(Body);
    if (Id == 0x53494E46 /* SINF */) {
      if (Length >= 4) SessionTracks.push_back(GetBE32(B, 0));
    } else if (Id == 0x44414F49 || Id == 0x44414F58) {  // DAOI, DAOX
      const size_t Entry = Id == 0x44414F58 ? kDaoxTrack : kDaoiTrack;
      if (Length < kDaoHeader) continue;
      ++DaoSession;
      // A later session starts after the last track kept so far plus the gap: a track at 1150 with
      // 5000 sectors puts the second session's base at 1150 + 5000 + 11,400 = 17,550.
      if (DaoSession > 1 && !Dao.empty())
        DaoLba = Dao.back().Track.Start + Dao.back().Track.Count +
                 (DaoSession == 2 ? kFirstSessionGap : kLaterSessionGap);
      // The number of the chunk's first track; the header length check above makes this byte
      // readable.
      const uint8_t First = B[20];
      for (size_t At = kDaoHeader, i = 0; RangeFits(At, Entry, Length) && i < kMaxTracks;
           At += Entry, ++i) {
        const uint16_t SectorSize = GetBE16(B, At + 12);
        const uint8_t ModeCode = B[At + 14];
        const bool Wide = Entry == kDaoxTrack;
        const uint64_t Index0 = Wide ? GetBE64(B, At + 18) : GetBE32(B, At + 18);
        const uint64_t Index1 = Wide ? GetBE64(B, At + 26) : GetBE32(B, At + 22);
        const uint64_t End = Wide ? GetBE64(B, At + 34) : GetBE32(B, At + 26);
        auto Mode = NeroMode(ModeCode);
        // Counts positions in the chunk, so a skipped entry still uses up its number: with First
        // at 1 and the second entry bad, the third remains track 3.
        const uint32_t Number = First + static_cast<uint32_t>(i);
        // These tests protect the arithmetic below: a zero size would divide by zero, and offsets
        // out of order would wrap the unsigned differences.
        if (!Mode || SectorSize == 0 || Mode->Size != SectorSize || Index1 < Index0 ||
            End < Index1) {
          Result->Note("nrg.dao.track", BodyAt + At,
                       "track " + std::to_string(Number) + " has an unknown mode (" +
                           std::to_string(ModeCode) + ") or offsets out of order; skipped");
          continue;
        }
        TFound F;
        F.Track.Session = DaoSession;
        F.Track.Number = Number;
        F.Track.Mode = Mode->Mode;
        F.Track.SectorSize = SectorSize;
        F.Track.UserOffset = UserOffsetFor(Mode->Mode, SectorSize);
        // Capped while still 64 bits wide, so the narrowing loses nothing. The count below is
        // limited in the same way, to 67,108,864 sectors.
        F.Track.Pregap = static_cast<uint32_t>(
            std::min<uint64_t>((Index1 - Index0) / SectorSize, kMaxSessionPregap));
        const bool FirstOfSession = Dao.empty() || Dao.back().Track.Session != DaoSession;
        // The disc's first track starts at sector 0 whatever its pregap. Others start after their
        // pregap: if track 1 has 1000 sectors and track 2 a pregap of 150, track 2 starts at 1150.
        if (FirstOfSession)
          F.Track.Start = DaoSession == 1 ? 0 : DaoLba + F.Track.Pregap;
        else
          F.Track.Start = Dao.back().Track.Start + Dao.back().Track.Count + F.Track.Pregap;
        F.Track.Count = static_cast<uint32_t>(
            std::min<uint64_t>((End - Index1) / SectorSize, kMaxSessionPregap * 64));
        // The offset points at index 1, so the pregap's bytes are not part of the track's data.
        F.Offset = Index1;
        Dao.push_back(F);
      }
    } else {  // ETNF, ETN2
      const size_t Entry = Id == 0x45544E32 ? kEtn2Entry : kEtnfEntry;
      for (size_t At = 0, i = 0; RangeFits(At, Entry, Length) && i < kMaxTracks; At += Entry, ++i) {
        const bool Wide = Entry == kEtn2Entry;
        const uint64_t Offset = Wide ? GetBE64(B, At) : GetBE32(B, At);
        const uint64_t Bytes2 = Wide ? GetBE64(B, At + 8) : GetBE32(B, At + 4);
        const uint32_t ModeCode = GetBE32(B, At + (Wide ? 16 : 8));
        const uint32_t Lba = GetBE32(B, At + (Wide ? 20 : 12));
        auto Mode = NeroMode(ModeCode);
        if (!Mode) {
          Result->Note("nrg.etn.mode", BodyAt + At,
                       "track entry " + std::to_string(i + 1) + " has an unknown mode (" +
                           std::to_string(ModeCode) + "); skipped");
          continue;
        }
        TFound F;
        // Numbered by tracks kept, unlike the disc-at-once entries: a skipped entry leaves no hole
        // in the numbers.
        F.Track.Number = static_cast<uint32_t>(Tao.size() + 1);
        F.Track.Mode = Mode->Mode;
        F.Track.SectorSize = Mode->Size;
        F.Track.UserOffset = UserOffsetFor(Mode->Mode, Mode->Size);
        // Taken from the entry as it stands, whereas disc-at-once starts are added up from the
        // lengths.
        F.Track.Start = Lba;
        F.Track.Count =
            static_cast<uint32_t>(std::min<uint64_t>(Bytes2 / Mode->Size, kMaxSessionPregap * 64));
        F.Offset = Offset;
        Tao.push_back(F);
      }
    }
  }
  if (!Ended && ChunkAt < FooterAt)
    Result->Note("nrg.chunks.limit", ChunkAt, "more chunks than are read; the rest are skipped");

  // One disc-at-once track is enough for the track-at-once list to be ignored.
  std::vector<TFound>& Found = Dao.empty() ? Tao : Dao;
  if (Dao.empty() && !SessionTracks.empty()) {
    // Track-at-once images give sessions only through SINF: counts of tracks.
    size_t i = 0;
    // The index i runs on across sessions: counts of 2 and 1 put tracks 1 and 2 in session 1 and
    // track 3 in session 2. Counts larger than the list stop at its end.
    for (size_t S = 0; S < SessionTracks.size(); ++S)
      for (uint32_t k = 0; k < SessionTracks[S] && i < Found.size(); ++k, ++i)
        Found[i].Track.Session = static_cast<uint32_t>(S + 1);
  }
  uint32_t LastNumber = 0;
  for (TFound& F : Found) {
    // LastNumber starts at 0, so track 0 is refused along with repeated and falling numbers. A
    // refused track leaves LastNumber unchanged.
    if (F.Track.Number <= LastNumber || F.Track.Number > kMaxTracks) {
      Result->Note("nrg.track.number", ChunksStart,
                   "track " + std::to_string(F.Track.Number) + " is out of order; skipped");
      continue;
    }
    // The sectors lie before the chunks; a track that claims more is cut.
    const uint64_t Room =
        F.Offset < ChunksStart ? (ChunksStart - F.Offset) / F.Track.SectorSize : 0;
    // With the chunks at byte 2,352,000, a 2352-byte track at offset 0 has room for 1000 sectors,
    // so a claim of 1200 is cut to 1000. An offset at or past the chunks leaves none.
    if (F.Track.Count > Room) {
      Result->Note("nrg.track.overlap", F.Offset,
                   "track " + std::to_string(F.Track.Number) +
                       " reaches into the chunk table; cut where the sectors end");
      F.Track.Count = static_cast<uint32_t>(Room);
    }
    LastNumber = F.Track.Number;
    Result->AddTrack(F.Track, {0, F.Offset, false});
  }
  // Asks the result instead of the found list, because the loop above may have refused every
  // entry.
  if (Result->Tracks().empty())
    throw EFormatError("nrg.empty", ChunksStart, "the Nero image describes no readable track");
  (void)Version2;
  return Result;
}

}  // namespace isotree
