#pragma once
// Discs as containers store them: tracks of sectors, each track with its
// own sector layout, in one or several files. A TSectorSource hands out the
// user data of any stored sector; UserData() turns one track into the
// volume bytes that file systems read.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/Codec.h"
#include "containers/Volume.h"
#include "stream/ByteSource.h"

namespace isotree {

// A CD has at most 99 tracks; every container is held to it.
constexpr uint32_t kMaxTracks = 99;
constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kMode2SectorBytes = 2336;
constexpr uint32_t kSubchannelBytes = 96;
// 75 sectors a second, 60 seconds a minute: the times of cue sheets and
// tables of contents.
constexpr uint32_t kSectorsPerSecond = 75;

// Audio: no user data. Mode1: 2048 bytes after a 16-byte header (raw).
// Mode2: CD-ROM XA, whose form 1 sectors carry 2048 bytes after an 8-byte
// subheader (at +24 raw, +8 in 2336-byte sectors); form 2 sectors (video,
// audio) are not data.
enum class TSectorMode : uint8_t { Audio, Mode1, Mode2 };
std::string_view SectorModeName(TSectorMode Mode);

struct TTrack {
  uint32_t Session = 1;
  uint32_t Number = 1;
  TSectorMode Mode = TSectorMode::Mode1;
  uint32_t Start = 0;  // absolute sector of INDEX 01
  uint32_t Count = 0;  // sectors stored from Start on
  // Bytes from one stored sector to the next (2448 with subchannel data),
  // and where the 2048 user bytes begin in one.
  uint32_t SectorSize = 2048;
  uint32_t UserOffset = 0;
  // Sectors stored before Start (INDEX 00); they belong to no volume.
  uint32_t Pregap = 0;
  bool IsData() const { return Mode != TSectorMode::Audio; }
};

// Where a sector layout puts the user data: the stored sizes 2048 (cooked),
// 2336 (mode 2 without sync and header), 2352 (raw) and those with 96 bytes
// of subchannel after them.
uint32_t UserOffsetFor(TSectorMode Mode, uint32_t StoredBytes);

// Something a container parser met and went past: "cue.index.backwards".
using TContainerNote = TNote;

class TSectorSource {
 public:
  virtual ~TSectorSource() = default;
  TSectorSource(const TSectorSource&) = delete;
  TSectorSource& operator=(const TSectorSource&) = delete;

  // In disc order.
  virtual const std::vector<TTrack>& Tracks() const = 0;
  // The kUserDataSize user bytes of absolute sector Sector of Track into
  // Out (at least that large); the count read, 0 where nothing is stored.
  virtual size_t ReadUserData(const TTrack& Track, uint32_t Sector, std::span<uint8_t> Out) = 0;
  // Where the sector's stored bytes begin in the image file, or -1 when not
  // stored plainly (compressed) or not at all.
  virtual int64_t SectorFileOffset(const TTrack& Track, uint32_t Sector) const = 0;
  // The container's name for people: "cue", "nrg", "chd".
  virtual std::string_view Format() const = 0;
  const std::vector<TContainerNote>& Notes() const { return NoteRoad.List(); }
  // Offset is a byte of the image file; a note of another place or level
  // says so in full.
  void Note(std::string Code, uint64_t Offset, std::string Text,
            TSeverity Level = TSeverity::Warning);
  void Note(TNote Made) { NoteRoad.Add(std::move(Made)); }
  // This source's notes and those of the files it reads go to Sink.
  virtual void ConnectNotes(TNoteSink* Sink) { NoteRoad.Connect(Sink); }

 protected:
  TSectorSource() = default;

 private:
  TNotes NoteRoad;
};

// The track a user asked for by number (1-99), or with 0 the first track
// when it holds data, else the first data track of the last session that
// has one, as a drive mounts a disc. Throws EFormatError "track.none" or
// "track.missing".
const TTrack& ChooseTrack(const TSectorSource& Source, uint32_t Number);

// The user data of Track as volume bytes: absolute sector numbering, zeros
// before the track's start. The source must outlive the result.
std::unique_ptr<TVolumeBytes> UserData(TSectorSource& Source, const TTrack& Track);

// Tracks stored as runs of equal sectors in files: what cue sheets, Nero,
// Alcohol and CloneCD images are. Files are owned here.
class TStoredTracks : public TSectorSource {
 public:
  struct TRun {
    size_t File = 0;         // index into the files added
    uint64_t Offset = 0;     // of the track's sector Start in that file
    bool SwapBytes = false;  // stored as big-endian 16-bit words (MOTOROLA)
  };
  explicit TStoredTracks(std::string_view FormatName) : Name(FormatName) {}
  // Plain: the file's bytes are the stored bytes (not decoded from a
  // compressed file), so sector file offsets mean something.
  size_t AddFile(std::unique_ptr<TByteSource> File, bool Plain);
  TByteSource& File(size_t Index) { return *Files[Index].Source; }
  void AddTrack(const TTrack& Track, const TRun& Run);

  const std::vector<TTrack>& Tracks() const override { return TrackList; }
  size_t ReadUserData(const TTrack& Track, uint32_t Sector, std::span<uint8_t> Out) override;
  int64_t SectorFileOffset(const TTrack& Track, uint32_t Sector) const override;
  std::string_view Format() const override { return Name; }
  void ConnectNotes(TNoteSink* Sink) override;

 private:
  struct TFile {
    std::unique_ptr<TByteSource> Source;
    bool Plain = true;
  };
  const TRun* RunOf(const TTrack& Track) const;
  std::string Name;
  std::vector<TFile> Files;
  std::vector<TTrack> TrackList;
  std::vector<TRun> Runs;
  bool Form2Noted = false;
};

}  // namespace isotree
