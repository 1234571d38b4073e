// One disc stored in every container: each gives the same volume bytes as
// the plain 2048-byte image; and the containers' hostile cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "DiscFixtures.h"
#include "containers/Chd.h"
#include "containers/CueSheet.h"
#include "containers/Nrg.h"
#include "containers/RawLayout.h"
#include "support/ByteView.h"

namespace isotree {
namespace {

using namespace fixtures;

// Built on first call and shared by every test here, so the expected bytes and the fixtures come
// from one image. The function-local static also makes it usable from the tables below, which call
// it while the program is still starting up.
const TBytes& Iso() {
  static const TBytes Bytes = SmallIso();
  return Bytes;
}

// The user data of the chosen track, from its first sector to its end.
TBytes TrackBytes(TSectorSource& Source, uint32_t Number = 0) {
  // Number 0 leaves the choice to ChooseTrack, which the mixed discs below rely on to reach the
  // data track behind the audio.
  const TTrack& Track = ChooseTrack(Source, Number);
  auto Volume = UserData(Source, Track);
  // The volume is addressed by disc position, not by position in the track, so a track starting at
  // sector 450 has its first byte at 450 * 2048 = 921600.
  const uint64_t From = static_cast<uint64_t>(Track.Start) * kUserDataSize;
  TBytes Out(static_cast<size_t>(Volume->Size() - static_cast<int64_t>(From)));
  // The buffer shrinks to what was really read, so a short read shows up as a wrong size instead
  // of as trailing zeros.
  Out.resize(Volume->ReadAt(static_cast<int64_t>(From), Out));
  return Out;
}

// The opener keeps a pointer to Folder and records each name it is asked for, so Folder has to be
// alive whenever the opener is called.
std::unique_ptr<TStoredTracks> Cue(TFolder& Folder, const std::string& Text) {
  return ParseCueSheet(Text, Folder.Opener());
}

// One way to store the disc. Open puts the files into the folder it is given and opens them;
// ExpectedTracks counts audio tracks as well as the data track.
struct TSameDisc {
  const char* Name;
  std::function<std::unique_ptr<TSectorSource>(TFolder&)> Open;
  uint32_t ExpectedTracks;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const TSameDisc& Case, std::ostream* Out) {
  *Out << Case.Name;
}

// Mode is the text in the sheet, while M and Size decide how the sectors are framed, so the three
// have to agree. At 2048 bytes there is nothing to frame: the image is stored as it is and M has
// no effect.
std::unique_ptr<TSectorSource> CueOne(TFolder& F, const char* Mode, TSectorMode M, uint32_t Size) {
  F.Files["disc.bin"] = Size == 2048 ? Iso() : Frame(Iso(), M, Size);
  return Cue(F, std::string("FILE \"disc.bin\" BINARY\r\n  TRACK 01 ") + Mode +
                    "\r\n    INDEX 01 00:00:00\r\n");
}

// The order matters: two Cue tests below take rows 5 and 6, counted from zero, by index. A row put
// in ahead of those would hand them another disc.
const TSameDisc kSameDisc[] = {
    {"cue_mode1_2048", [](TFolder& F) { return CueOne(F, "MODE1/2048", TSectorMode::Mode1, 2048); },
     1},
    {"cue_mode1_2352", [](TFolder& F) { return CueOne(F, "MODE1/2352", TSectorMode::Mode1, 2352); },
     1},
    {"cue_mode2_2352_xa",
     [](TFolder& F) { return CueOne(F, "MODE2/2352", TSectorMode::Mode2, 2352); }, 1},
    {"cue_mode2_2336_xa",
     [](TFolder& F) { return CueOne(F, "MODE2/2336", TSectorMode::Mode2, 2336); }, 1},
    {"cue_motorola",
     [](TFolder& F) {
       // Swaps the two bytes of each pair, so the reader gives the plain image only if it swaps
       // them back for a MOTOROLA file. In sector 16 the bytes 01 43 are stored as 43 01.
       TBytes Swapped = Iso();
       for (size_t i = 0; i + 1 < Swapped.size(); i += 2)
         std::swap(Swapped[i], Swapped[i + 1]);
       F.Files["disc.bin"] = Swapped;
       // This sheet is also written loosely: no quotes, no indentation, bare line feeds and
       // one-digit track and index numbers, where CueOne writes the strict form.
       return Cue(F, "FILE disc.bin MOTOROLA\nTRACK 1 MODE1/2048\nINDEX 1 00:00:00\n");
     },
     1},
    // Audio first in its own file, then the data track with a stored pregap
    // in a second file: the data track is chosen and starts after both.
    {"cue_audio_first_two_files",
     [](TFolder& F) {
       F.Files["Track 01.bin"] = Audio(300);
       // The 150 sectors of stored pregap are filled with a pattern and not with zeros, so
       // starting the track too early gives visibly wrong bytes.
       TBytes Data = Audio(150);
       // The sector headers must carry the disc address: 300 audio sectors plus 150 of pregap give
       // 450. AppendSector adds another 150, so the first header reads 00:08:00, since 600 / 75 =
       // 8 seconds.
       const TBytes Framed = Frame(Iso(), TSectorMode::Mode1, 2352, 450);
       Data.insert(Data.end(), Framed.begin(), Framed.end());
       F.Files["Track 02.bin"] = Data;
       // The folder holds a plain "Track 01.bin", so the first FILE line works only when its
       // Windows folders are dropped. INDEX 01 at 00:02:00 is 2 * 75 = 150 sectors into the second
       // file, just past the stored pregap.
       return Cue(F,
                  "REM made by hand\nFILE \"C:\\rips\\Track 01.bin\" BINARY\n"
                  "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                  "FILE \"Track 02.bin\" BINARY\n  TRACK 02 MODE1/2352\n"
                  "    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n");
     },
     2},
    // One file: audio, then data after a pregap no file stores.
    {"cue_audio_then_data_one_file",
     [](TFolder& F) {
       TBytes Bin = Audio(200);
       // The file has 200 sectors before the data but the disc has 350, because the 150 of PREGAP
       // take up disc addresses and no file space.
       const TBytes Framed = Frame(Iso(), TSectorMode::Mode2, 2352, 350);
       Bin.insert(Bin.end(), Framed.begin(), Framed.end());
       F.Files["mixed.bin"] = Bin;
       // INDEX times count within the file: 00:02:50 is 2 * 75 + 50 = 200, the sector right behind
       // the audio, although the track starts at 350 on the disc.
       return Cue(F,
                  "FILE mixed.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                  "TRACK 02 MODE2/2352\nPREGAP 00:02:00\nINDEX 01 00:02:50\n");
     },
     2},
    {"nrg_v1_etnf_mode2_2336",
     [](TFolder& F) -> std::unique_ptr<TSectorSource> {
       // The image is kept in the folder, not in a local, so that its bytes outlive this lambda
       // and FileOffset's answer can be looked up in them later.
       F.Files["x.nrg"] = Nero(Frame(Iso(), TSectorMode::Mode2, 2336), 3, 2336, false);
       return OpenNrg(std::make_unique<TMemorySource>(std::span<const uint8_t>(F.Files["x.nrg"])),
                      true);
     },
     1},
    {"nrg_v2_daox_mode1_2352",
     [](TFolder& F) -> std::unique_ptr<TSectorSource> {
       // Version 2 puts 150 empty sectors ahead of the data, so here the user sectors begin at
       // byte 150 * 2352 = 352800 of the file, and the DAOX entry has to lead the reader there.
       F.Files["x.nrg"] = Nero(Frame(Iso(), TSectorMode::Mode1, 2352), 5, 2352, true);
       return OpenNrg(std::make_unique<TMemorySource>(std::span<const uint8_t>(F.Files["x.nrg"])),
                      true);
     },
     1},
    {"nrg_v2_daox_mode1_2048",
     [](TFolder& F) -> std::unique_ptr<TSectorSource> {
       F.Files["x.nrg"] = Nero(Iso(), 0, 2048, true);
       return OpenNrg(std::make_unique<TMemorySource>(std::span<const uint8_t>(F.Files["x.nrg"])),
                      true);
     },
     1},
    {"mds_mdf_2448_subchannel",
     [](TFolder& F) -> std::unique_ptr<TSectorSource> {
       // Each stored sector grows to 2352 + 96 = 2448 bytes. A reader that stepped by 2352 would
       // drift by 96 bytes a sector and soon return subchannel filler.
       const TBytes Sectors = WithSubchannel(Frame(Iso(), TSectorMode::Mode1, 2352));
       F.Files["game.mdf"] = Sectors;
       const TBytes D = Mds(0xAA, 2448, static_cast<uint32_t>(Iso().size() / 2048));
       // The descriptor names its data file "*.mdf", and the folder holds only "game.mdf", so the
       // star has to be replaced with the stem of the name passed here.
       return ParseMds(D, "game.mds", F.Opener());
     },
     1},
    {"mds_mdf_2352_mode2",
     [](TFolder& F) -> std::unique_ptr<TSectorSource> {
       F.Files["game.mdf"] = Frame(Iso(), TSectorMode::Mode2, 2352);
       const TBytes D = Mds(0xEC, 2352, static_cast<uint32_t>(Iso().size() / 2048));
       return ParseMds(D, "game.mds", F.Opener());
     },
     1},
    {"ccd_img_data_then_audio",
     [](TFolder& F) -> std::unique_ptr<TSectorSource> {
       TBytes Img = Frame(Iso(), TSectorMode::Mode1, 2352);
       const TBytes Tail = Audio(300);
       Img.insert(Img.end(), Tail.begin(), Tail.end());
       F.Files["x.img"] = Img;
       const uint32_t Data = static_cast<uint32_t>(Iso().size() / 2048);
       // The audio track starts at the sector where the data ends, and the lead-out lies 300
       // sectors further on. The data track must therefore stop at the next track's start and not
       // at the end of the image.
       return ParseCcd(Ccd({{0, 1}, {Data, 0}}, Data + 300),
                       std::make_unique<TMemorySource>(std::span<const uint8_t>(F.Files["x.img"])),
                       true);
     },
     2},
};

class SameDiscTest : public testing::TestWithParam<TSameDisc> {};

TEST_P(SameDiscTest, ChosenTrackHoldsThePlainImage) {
  TFolder Folder;
  auto Source = GetParam().Open(Folder);
  EXPECT_EQ(Source->Tracks().size(), GetParam().ExpectedTracks);
  const TBytes Got = TrackBytes(*Source);
  EXPECT_EQ(Got.size(), Iso().size());
  EXPECT_TRUE(Got == Iso());
  // Whatever path a sheet or descriptor gives, the opener may be asked only for a bare name. The
  // Nero and CloneCD rows never use the opener, so for them this loop has nothing to check.
  for (const auto& Name : Folder.Asked)
    EXPECT_EQ(Name.find_first_of("/\\"), std::string::npos);
}

TEST_P(SameDiscTest, FileOffsetPointsAtTheUserBytes) {
  TFolder Folder;
  auto Source = GetParam().Open(Folder);
  const TTrack& Track = ChooseTrack(*Source, 0);
  auto Volume = UserData(*Source, Track);
  EXPECT_EQ(Volume->StartSector(), Track.Start);
  // Byte 1 of sector 16 of the volume is the "C" of the "CD001" signature, a spot that can be
  // recognised in the stored file in whatever way the sectors are framed.
  const uint64_t At = (static_cast<uint64_t>(Track.Start) + 16) * kUserDataSize + 1;
  const int64_t Where = Volume->FileOffset(At);
  ASSERT_GE(Where, 0);
  // The map is sorted by name and the data track is in the last file of each row: "Track 02.bin"
  // comes after "Track 01.bin", and the other rows have a single file.
  const TBytes& File = Folder.Files.rbegin()->second;
  // FileOffset gives a position in the stored file, and in the swapped file the "C" has moved from
  // byte 1 to byte 0 of the sector. Only that row is skipped; a plain 2048-byte file still has its
  // "C" here.
  if (Track.Mode == TSectorMode::Mode1 && Track.SectorSize == 2048 &&
      Folder.Files.begin()->first == "disc.bin" && File[16 * 2048 + 1] != 'C')
    GTEST_SKIP() << "byte-swapped file";
  EXPECT_EQ(File.at(static_cast<size_t>(Where)), 'C');  // "\1CD001"
  // Going back one byte and sixteen stored sectors must land on the track's first user byte. For
  // the plain MODE1/2352 sheet, Where is 16 * 2352 + 16 + 1 = 37649, which leads back to byte 16,
  // just after the first header.
  EXPECT_EQ(Volume->FileOffset(static_cast<uint64_t>(Track.Start) * kUserDataSize),
            Where - 1 - 16 * static_cast<int64_t>(Track.SectorSize));
  // Sector 0 of the volume is stored in this track only if the track starts there. For a later
  // track it lies before the track's own data, and the answer must be -1.
  EXPECT_EQ(Volume->FileOffset(0),
            Track.Start == 0 ? Where - 1 - 16 * static_cast<int64_t>(Track.SectorSize) : -1);
}

INSTANTIATE_TEST_SUITE_P(Containers, SameDiscTest, testing::ValuesIn(kSameDisc),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Cue, AudioFirstTrackStartsAfterTheAudio) {
  TFolder Folder;
  auto Source = kSameDisc[5].Open(Folder);
  ASSERT_EQ(Source->Tracks().size(), 2u);
  EXPECT_EQ(Source->Tracks()[0].Mode, TSectorMode::Audio);
  EXPECT_EQ(Source->Tracks()[0].Count, 300u);
  EXPECT_EQ(Source->Tracks()[1].Start, 450u);
  EXPECT_EQ(Source->Tracks()[1].Pregap, 150u);
  EXPECT_EQ(ChooseTrack(*Source, 0).Number, 2u);
  // The disc has two tracks, so a number asked for outright is refused when it does not exist;
  // there is no falling back to the data track.
  EXPECT_THROW(ChooseTrack(*Source, 3), EFormatError);
  // The Windows path was looked up beside the cue sheet.
  EXPECT_EQ(Folder.Asked[0], "Track 01.bin");
}

TEST(Cue, PregapNotStoredShiftsTheTrack) {
  TFolder Folder;
  auto Source = kSameDisc[6].Open(Folder);
  ASSERT_EQ(Source->Tracks().size(), 2u);
  // 200 stored audio sectors plus the 150 of PREGAP; the position in the file alone would give
  // 200.
  EXPECT_EQ(Source->Tracks()[1].Start, 350u);
}

// A WAVE file of Bytes of samples after a format chunk.
TBytes Wave(uint32_t Bytes) {
  TBytes Out;
  auto Text = [&Out](const char* Id) { Out.insert(Out.end(), Id, Id + 4); };
  auto Le32 = [&Out](uint32_t V) {
    for (int i = 0; i < 4; ++i)
      Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
  };
  Text("RIFF");
  // The RIFF size leaves out its own eight bytes and counts "WAVE" (4), the format chunk with its
  // header (24), the data chunk's header (8) and the samples. For 300 sectors that is 705600 + 36
  // = 705636.
  Le32(4 + 24 + 8 + Bytes);
  Text("WAVE");
  Text("fmt ");
  Le32(16);
  // The format fields, with the 16-bit ones packed in pairs, low half first: PCM with 2 channels,
  // 44100 samples a second, 44100 * 4 = 176400 bytes a second, then 4 bytes a frame with 16 bits a
  // sample.
  for (uint32_t V : {0x00020001u, 44100u, 176400u, 0x00100004u})
    Le32(V);
  Text("data");
  Le32(Bytes);
  // The samples follow a 44-byte header, so a reader that counted the whole file as samples would
  // make 300 exact sectors into 301. No pad byte is added, so Bytes has to be even, as RIFF chunks
  // are aligned to two bytes.
  Out.resize(Out.size() + Bytes, 0x11);
  return Out;
}

// Where tracks lie on the disc as a drive numbers them, for sheets laid out
// as burners and rippers write them.
struct TPlacement {
  const char* Name;
  std::function<std::string(TFolder&)> Write;   // fills the folder, gives the sheet
  // The complete list the source must give, in order. A track missing here is expected to be
  // missing from the source too, as in the WAVE rows.
  std::vector<std::array<uint32_t, 3>> Tracks;  // number, start, count
};
void PrintTo(const TPlacement& Case, std::ostream* Out) {
  *Out << Case.Name;
}

// Has to stay above kPlacements: both are filled in at start-up in the order they are written, and
// a table placed first would copy a zero count.
const uint32_t kIsoSectors = static_cast<uint32_t>(Iso().size() / 2048);

const TPlacement kPlacements[] = {
    // A second session starts after the first one's lead-out and the second
    // one's lead-in and pregap: 11,400 sectors.
    {"second_session",
     [](TFolder& F) {
       F.Files["audio.bin"] = Audio(300);
       // The headers carry the second session's address, 300 + 11400 = 11700, so they agree with
       // where the track is expected.
       F.Files["data.bin"] = Frame(Iso(), TSectorMode::Mode1, 2352, 11700);
       return std::string(
           "REM SESSION 01\nFILE audio.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
           "REM SESSION 02\nFILE data.bin BINARY\nTRACK 02 MODE1/2352\n"
           "INDEX 01 00:00:00\n");
     },
     {{1, 0, 300}, {2, 11700, kIsoSectors}}},
    {"third_session_after_a_shorter_lead_out",
     [](TFolder& F) {
       F.Files["a.bin"] = Audio(300);
       F.Files["b.bin"] = Audio(100);
       // The second session ends at 11700 + 100 = 11800. The gap to the next one is 6900 sectors
       // and not 11400, because only the first session has the longer lead-out, so the third
       // starts at 18700.
       F.Files["data.bin"] = Iso();
       return std::string(
           "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
           "REM SESSION 02\nFILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"
           "REM SESSION 03\nFILE data.bin BINARY\nTRACK 03 MODE1/2048\n"
           "INDEX 01 00:00:00\n");
     },
     {{1, 0, 300}, {2, 11700, 100}, {3, 11800 + 6900, kIsoSectors}}},
    // A WAVE file's samples are its track's sectors, rounded up to a whole
    // sector as a burner pads them.
    {"wave_before_binary",
     [](TFolder& F) {
       // The WAVE track is not among the expected tracks, yet its 300 sectors still push the data
       // track to sector 300.
       F.Files["song.wav"] = Wave(300 * 2352);
       F.Files["data.bin"] = Iso();
       return std::string(
           "FILE \"song.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
           "FILE data.bin BINARY\nTRACK 02 MODE1/2048\nINDEX 01 00:00:00\n");
     },
     {{2, 300, kIsoSectors}}},
    {"wave_of_part_of_a_sector",
     [](TFolder& F) {
       // The 100 bytes beyond 300 whole sectors take up a sector of their own, so the data starts
       // at 301; rounding down would put it one sector too early.
       F.Files["song.wav"] = Wave(300 * 2352 + 100);
       F.Files["data.bin"] = Iso();
       return std::string(
           "FILE song.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
           "FILE data.bin BINARY\nTRACK 02 MODE1/2048\nINDEX 01 00:00:00\n");
     },
     {{2, 301, kIsoSectors}}},
    // Gaps appended: track 2's INDEX 00 at the end of the first file, its
    // INDEX 01 at the start of the next.
    {"gaps_appended",
     [](TFolder& F) {
       // INDEX 00 at 00:04:00 is sector 300, so the file holds 300 sectors of track 1 and 150 of
       // track 2's gap. Track 1 must end at the gap, and track 2 starts at 450 with the first
       // sector of the other file.
       F.Files["01.bin"] = Audio(450);
       F.Files["02.bin"] = Frame(Iso(), TSectorMode::Mode1, 2352, 450);
       return std::string(
           "FILE 01.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
           "  TRACK 02 MODE1/2352\n    INDEX 00 00:04:00\n"
           "FILE 02.bin BINARY\n    INDEX 01 00:00:00\n");
     },
     {{1, 0, 300}, {2, 450, kIsoSectors}}},
};

class CuePlacement : public testing::TestWithParam<TPlacement> {};

TEST_P(CuePlacement, TracksWhereADrivePutsThem) {
  TFolder Folder;
  const std::string Sheet = GetParam().Write(Folder);
  auto Source = Cue(Folder, Sheet);
  // Number, start and count are gathered first and compared as one list, so a failure shows the
  // whole layout and an extra or missing track fails too.
  std::vector<std::array<uint32_t, 3>> Placed;
  for (const TTrack& T : Source->Tracks())
    Placed.push_back({T.Number, T.Start, T.Count});
  EXPECT_EQ(Placed, GetParam().Tracks);
  // The data track reads the volume's first sector where it was placed.
  const TTrack& Data = ChooseTrack(*Source, 0);
  auto Volume = UserData(*Source, Data);
  TBytes First(2048);
  // Start is widened to 64 bits before the multiplication, since a byte position on a disc can
  // outgrow 32 bits. The read has to be complete before the contents are compared.
  ASSERT_EQ(Volume->ReadAt(int64_t{Data.Start} * 2048, First), First.size());
  EXPECT_TRUE(std::equal(First.begin(), First.end(), Iso().begin()));
}

INSTANTIATE_TEST_SUITE_P(Cue, CuePlacement, testing::ValuesIn(kPlacements),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A sheet that is broken or out of the ordinary. Opens tells the two outcomes apart: false means
// it must be refused with Code, true that it may open but must leave a note with Code.
struct THostileCue {
  const char* Name;
  std::string Text;
  const char* Code;  // of the error, or of a note when the sheet still opens
  bool Opens;
};
void PrintTo(const THostileCue& Case, std::ostream* Out) {
  *Out << Case.Name;
}

std::string ManyTracks(int Count) {
  std::string Text = "FILE disc.bin BINARY\n";
  // The numbers are capped so that each line stays well formed and the count is what is wrong with
  // the sheet: tracks stop at 99, and frames at 74, the last one in a second of 75.
  for (int i = 1; i <= Count; ++i)
    Text += "TRACK " + std::to_string(std::min(i, 99)) +
            " MODE1/2048\nINDEX 01 00:00:" + (i < 10 ? "0" : "") + std::to_string(std::min(i, 74)) +
            "\n";
  return Text;
}

// Most rows spoil one thing in an otherwise good sheet. "/etc/passwd" is reduced to "passwd",
// which the folder does not hold, while "../../etc/disc.bin" is reduced to a name it does hold and
// so opens. Minute 99 is sector 99 * 60 * 75 = 445500, far past the small image, and second 99 is
// no valid time at all.
const THostileCue kHostileCues[] = {
    {"thousands_of_tracks", ManyTracks(2000), "cue.track.count", false},
    {"index_backwards",
     "FILE disc.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
     "TRACK 02 MODE1/2048\nINDEX 01 00:00:10\nTRACK 03 MODE1/2048\nINDEX 01 00:00:05\n",
     "cue.index.backwards", true},
    {"parent_folder_name",
     "FILE \"../../etc/disc.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
     "cue.file.folder", true},
    {"absolute_name", "FILE \"/etc/passwd\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
     "cue.file.missing", false},
    {"dot_dot_only", "FILE \"..\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
     "cue.file.name", false},
    {"long_line",
     "FILE disc.bin BINARY\nREM " + std::string(10000, 'x') +
         "\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n",
     "cue.line.long", true},
    {"unknown_mode", "FILE disc.bin BINARY\nTRACK 01 MODE3/9999\nINDEX 01 00:00:00\n",
     "cue.track.mode", false},
    {"no_index", "FILE disc.bin BINARY\nTRACK 01 MODE1/2048\n", "cue.empty", false},
    {"index_past_the_file", "FILE disc.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 99:00:00\n",
     "cue.track.beyond-file", true},
    {"bad_time", "FILE disc.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:99:00\n",
     "cue.index.syntax", false},
    {"track_before_file", "TRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", "cue.track.file", false},
    {"wave_not_there",
     "FILE gone.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
     "FILE disc.bin BINARY\nTRACK 02 MODE1/2048\nINDEX 01 00:00:00\n",
     "cue.file.wave", true},
    {"index_00_of_a_file_two_back",
     "FILE disc.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 00 00:00:00\nFILE disc.bin BINARY\n"
     "FILE disc.bin BINARY\nINDEX 01 00:00:00\n",
     "cue.index.track", false},
};

class HostileCueTest : public testing::TestWithParam<THostileCue> {};

TEST_P(HostileCueTest, ClearMessageOrNote) {
  TFolder Folder;
  // The one file in the folder is a good image, so whatever is reported comes from the sheet.
  // "gone.wav" is left out on purpose.
  Folder.Files["disc.bin"] = Iso();
  std::unique_ptr<TStoredTracks> Source;
  try {
    Source = Cue(Folder, GetParam().Text);
  } catch (const EFormatError& E) {
    EXPECT_EQ(E.Code(), GetParam().Code) << E.what();
    if (GetParam().Opens && E.Code() != GetParam().Code) FAIL() << E.what();
    return;
  }
  // Reached only when nothing was thrown, so a sheet that should have been refused fails here,
  // before its notes are looked at.
  ASSERT_TRUE(GetParam().Opens) << "opened, expected " << GetParam().Code;
  // The expected note may stand anywhere in the list; other notes beside it are accepted.
  bool Found = false;
  for (const auto& N : Source->Notes())
    Found |= N.Code == GetParam().Code;
  EXPECT_TRUE(Found) << "no note " << GetParam().Code;
  for (const auto& Name : Folder.Asked)
    EXPECT_EQ(Name.find_first_of("/\\"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cue, HostileCueTest, testing::ValuesIn(kHostileCues),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(CueFileName, KeepsOnlyTheLastComponent) {
  // Both kinds of slash and a drive prefix end the folder part, on whatever system the test runs,
  // since sheets are carried between systems.
  EXPECT_EQ(CueFileName("C:\\rips\\game (track 1).bin"), "game (track 1).bin");
  EXPECT_EQ(CueFileName("../x.bin"), "x.bin");
  EXPECT_EQ(CueFileName("C:x.bin"), "x.bin");
  // Trailing dots and spaces go, as Windows ignores them at the end of a name. By the same rule
  // ".." shrinks to nothing, which is why the "dot_dot_only" sheet is refused for its name.
  EXPECT_EQ(CueFileName("x.bin. "), "x.bin");
  EXPECT_EQ(CueFileName("dir/.."), "");
  EXPECT_EQ(CueFileName(""), "");
}

TEST(Nrg, ChunkPastTheFooterIsNotedAndTheTracksStay) {
  TBytes Bad;
  PutId(Bad, "CUEX");
  // A length of nearly 2 GiB in a file far smaller. Extra places this chunk after ETNF and SINF,
  // so the track has already been described when the reader meets it.
  PutBE32(Bad, 0x7FFFFFF0);
  TBytes Image = Nero(Frame(Iso(), TSectorMode::Mode2, 2336), 3, 2336, false);
  // The END! chunk comes after the bad one: it is never reached.
  TBytes WithBad = Nero(Frame(Iso(), TSectorMode::Mode2, 2336), 3, 2336, false, Bad);
  auto Source = OpenNrg(std::make_unique<TMemorySource>(WithBad), true);
  ASSERT_EQ(Source->Tracks().size(), 1u);
  ASSERT_FALSE(Source->Notes().empty());
  EXPECT_EQ(Source->Notes()[0].Code, "nrg.chunk.overlap");
  EXPECT_TRUE(TrackBytes(*Source) == Iso());
}

TEST(Nrg, TrackOverTheChunkTableIsCut) {
  TBytes Image = Nero(Iso(), 0, 2048, false);
  // The ETNF entry's length (byte 8 + 4 of the chunk body) claims a
  // thousand sectors more.
  const size_t Length = Iso().size() + 8 + 4;
  const uint32_t Claimed = static_cast<uint32_t>(Iso().size() + 1000 * 2048);
  // Nero numbers are big-endian, so the first byte takes the top eight bits: the shifts are 24,
  // 16, 8 and 0.
  for (int i = 0; i < 4; ++i)
    Image[Length + i] = static_cast<uint8_t>(Claimed >> (24 - 8 * i));
  auto Source = OpenNrg(std::make_unique<TMemorySource>(Image), true);
  ASSERT_EQ(Source->Tracks().size(), 1u);
  // The chunk table directly follows the data, so cutting the track there leaves just the real
  // sectors.
  EXPECT_EQ(Source->Tracks()[0].Count, Iso().size() / 2048);
  EXPECT_EQ(Source->Notes().at(0).Code, "nrg.track.overlap");
}

TEST(Nrg, FooterPointingPastTheFileIsRefused) {
  TBytes Image = Nero(Iso(), 0, 2048, false);
  // The file ends with "NERO" and a 4-byte big-endian offset. Changing the top byte of that offset
  // makes it at least 0x7F000000, while the id stays intact.
  Image[Image.size() - 4] = 0x7F;
  auto File = std::make_unique<TMemorySource>(Image);
  // Asked before the move below, which leaves File empty. The damaged image still counts as a Nero
  // file, so the refusal has to come from opening it.
  EXPECT_TRUE(IsNrg(*File));
  try {
    OpenNrg(std::move(File), true);
    FAIL() << "opened";
  } catch (const EFormatError& E) {
    EXPECT_EQ(E.Code(), "nrg.chunks.offset");
  }
}

TEST(Xa, Form2SectorsReadAsZerosWithANote) {
  TBytes Bin;
  const TBytes& Plain = Iso();
  // Sector 20 alone is marked form 2. It is also the first one SmallIso fills with a pattern, so
  // zeros read back there cannot be mistaken for its own contents.
  for (size_t i = 0; i * 2048 < Plain.size(); ++i)
    AppendSector(Bin, std::span(Plain).subspan(i * 2048, 2048), TSectorMode::Mode2, 2352,
                 static_cast<uint32_t>(i), i == 20);
  TFolder Folder;
  Folder.Files["xa.bin"] = Bin;
  auto Source = Cue(Folder, "FILE xa.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  const TBytes Got = TrackBytes(*Source);
  ASSERT_EQ(Got.size(), Plain.size());
  EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + 20 * 2048, Plain.begin()));
  EXPECT_TRUE(std::all_of(Got.begin() + 20 * 2048, Got.begin() + 21 * 2048,
                          [](uint8_t B) { return B == 0; }));
  // The notes are looked at after the track has been read, as the reader learns a sector's form
  // from the sector itself. One such sector gives exactly one note.
  ASSERT_EQ(Source->Notes().size(), 1u);
  EXPECT_EQ(Source->Notes()[0].Code, "xa.form2");
  EXPECT_EQ(Source->Notes()[0].Level, TSeverity::Error) << "zeros in place of the sector's bytes";
}

// Sectors that carry their true error detection code (the corpus's, as a
// drive read them): a byte changed in one is an error on that sector,
// whether a cue sheet or the raw layout alone reads it; unchanged, none.
TEST(SectorChecks, ChangedByteInARawSectorIsAnError) {
  std::ifstream In(std::string(ISOTREE_CORPUS_DIR) + "/libcdio-isofs-m1.bin", std::ios::binary);
  const TBytes Sound{std::istreambuf_iterator<char>(In), {}};
  // A corpus file that cannot be opened leaves Sound empty and stops the test here; the length
  // also guarantees that sector 17, changed below, exists.
  ASSERT_GT(Sound.size(), 20u * 2352);
  using TRead = std::function<std::vector<TContainerNote>(const TBytes&)>;
  const std::pair<const char*, TRead> Readers[] = {
      {"cue_sheet",
       [](const TBytes& Bin) {
         TFolder Folder;
         Folder.Files["m1.bin"] = Bin;
         auto Source = Cue(Folder, "FILE m1.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
         // Reads the whole track before the notes are returned, so that each sector has been
         // through the reader. The raw reader below does the same with ReadAt.
         EXPECT_EQ(TrackBytes(*Source).size(), Bin.size() / 2352 * 2048);
         return Source->Notes();
       }},
      {"raw_layout",
       [](const TBytes& Bin) {
         auto Volume = TRawVolume::Open(std::make_unique<TMemorySource>(Bin));
         EXPECT_EQ(Volume->Layout(), "raw 2352 mode 1");
         TBytes All(static_cast<size_t>(Volume->Size()));
         EXPECT_EQ(Volume->ReadAt(0, All), All.size());
         return Volume->Notes();
       }},
  };
  TBytes Changed = Sound;
  // Flips one bit of user byte 100 in sector 17, behind the 16 bytes of sync and header: byte
  // 39984 + 116 = 40100. The stored code is left alone, and a single changed bit always alters a
  // CRC.
  Changed[17 * 2352 + 16 + 100] ^= 0x01;
  for (const auto& [Name, Read] : Readers) {
    SCOPED_TRACE(Name);
    // The untouched image must give no notes at all, which ties the single note below to the
    // flipped bit.
    EXPECT_TRUE(Read(Sound).empty());
    const auto Notes = Read(Changed);
    ASSERT_EQ(Notes.size(), 1u);
    EXPECT_EQ(Notes[0].Code, "sector.edc");
    // The note points at the start of the stored sector, 17 * 2352 = 39984, and not at the changed
    // byte or at the volume offset 17 * 2048 = 34816.
    EXPECT_EQ(Notes[0].Offset, 17u * 2352);
    EXPECT_EQ(Notes[0].Level, TSeverity::Error);
  }
}

// The corpus's own images, written by other tools.
TEST(Corpus, CueSheetBesideItsBinFoundWithoutRegardToCase) {
  const auto Folder = std::filesystem::temp_directory_path() / "isotree-cue-corpus-test";
  // Clears what an interrupted run may have left, since copy_file fails when its target already
  // exists.
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  const std::filesystem::path Corpus(ISOTREE_CORPUS_DIR);
  std::filesystem::copy_file(Corpus / "libcdio-isofs-m1.cue", Folder / "m1.cue");
  // The sheet names ISOFS-M1.BIN.
  std::filesystem::copy_file(Corpus / "libcdio-isofs-m1.bin", Folder / "isofs-m1.bin");
  auto Source = OpenCueSheet((Folder / "m1.cue").string());
  ASSERT_EQ(Source->Tracks().size(), 1u);
  // The image is exactly 302 sectors of 2352 bytes, with nothing left over.
  EXPECT_EQ(Source->Tracks()[0].Count, 710304u / 2352);
  const TBytes Got = TrackBytes(*Source);
  ASSERT_GE(Got.size(), 17u * 2048);
  EXPECT_EQ(std::string(Got.begin() + 16 * 2048, Got.begin() + 16 * 2048 + 6), "\1CD001");
  // Lets go of the source before its folder is deleted, because Windows does not remove a file
  // that is still open.
  Source.reset();
  std::filesystem::remove_all(Folder);
}

TEST(Corpus, NeroVideoCdTracks) {
  auto Source = OpenNrg(
      std::make_unique<TFileSource>(std::string(ISOTREE_CORPUS_DIR) + "/libcdio-videocd.nrg",
                                    TFileSource::TOpen::Existing),
      true);
  ASSERT_GE(Source->Tracks().size(), 2u);
  EXPECT_EQ(Source->Tracks()[0].Mode, TSectorMode::Mode2);
  EXPECT_EQ(Source->Tracks()[0].SectorSize, 2336u);
  // The second track's place on the disc comes from the image's own chunks, here read from a real
  // file and not from the Nero fixture.
  EXPECT_EQ(Source->Tracks()[1].Start, 676u);
  const TBytes Got = TrackBytes(*Source);
  EXPECT_EQ(std::string(Got.begin() + 16 * 2048, Got.begin() + 16 * 2048 + 6), "\1CD001");
}

}  // namespace
}  // namespace isotree

namespace isotree {
namespace {

using namespace fixtures;

TEST(Mds, HostileTablesAreBoundedAndNamed) {
  TFolder Folder;
  Folder.Files["game.mdf"] = Iso();
  const uint32_t Sectors = static_cast<uint32_t>(Iso().size() / 2048);
  struct TCase {
    const char* Name;
    // Changes a good descriptor in place, so a case differs from a working one only in the bytes
    // it sets.
    std::function<void(TBytes&)> Spoil;
    const char* Code;
  };
  const TCase Cases[] = {
      {"session_table_outside",
       [](TBytes& D) {
         // Makes the table's offset 0xFFF0 = 65520, while the descriptor has only 0xE0 = 224
         // bytes.
         D[0x50] = 0xF0;
         D[0x51] = 0xFF;
       },
       "mds.sessions"},
      {"thousands_of_sessions",
       [](TBytes& D) {
         // Claims 65535 sessions in the 16-bit count, far more than the descriptor could hold.
         D[0x14] = 0xFF;
         D[0x15] = 0xFF;
       },
       "mds.sessions"},
      {"track_longer_than_file", [](TBytes& D) { D[0xC6] = 0x10; }, "mds.track.beyond-file"},
      {"unknown_mode", [](TBytes& D) { D[0x70] = 0x01; }, "mds.empty"},
      {"not_a_descriptor", [](TBytes& D) { D[0] = 'X'; }, "mds.header"},
  };
  for (const TCase& C : Cases) {
    TBytes D = Mds(0xAA, 2048, Sectors);
    C.Spoil(D);
    // Both outcomes are accepted, as long as the code is the expected one: an error, or a note on
    // a source that still gives the whole image.
    try {
      auto Source = ParseMds(D, "game.mds", Folder.Opener());
      bool Found = false;
      for (const auto& N : Source->Notes())
        Found |= N.Code == C.Code;
      EXPECT_TRUE(Found) << C.Name;
      EXPECT_TRUE(TrackBytes(*Source) == Iso()) << C.Name;
    } catch (const EFormatError& E) {
      EXPECT_EQ(E.Code(), C.Code) << C.Name << ": " << E.what();
    }
  }
}

TEST(Ccd, TrackOutsideTheImageSkippedOthersKept) {
  const uint32_t Data = static_cast<uint32_t>(Iso().size() / 2048);
  auto Source =
      ParseCcd(Ccd({{0, 1}, {Data + 5000, 0}}, Data + 6000),
               std::make_unique<TMemorySource>(Frame(Iso(), TSectorMode::Mode1, 2352)), true);
  ASSERT_EQ(Source->Tracks().size(), 1u);
  EXPECT_EQ(Source->Notes().at(0).Code, "ccd.track.range");
  EXPECT_TRUE(TrackBytes(*Source) == Iso());
  EXPECT_THROW(ParseCcd("[Disc]\nTocEntries=0\n", std::make_unique<TMemorySource>(Iso()), true),
               EFormatError);
}

// A CHD hunk's checksum, folded sixteen bytes at a time where the processor
// allows, against the register shifted a bit at a time: every length
// around the fold's sixteen bytes, and a CD hunk's.
TEST(ChdChecksum, SameAsBitwiseAtEveryLength) {
  // The reference: a 16-bit register starting at 0xFFFF, fed from the top bit, with the polynomial
  // 0x1021. It is slow but short enough to check by eye.
  const auto Bitwise = [](std::span<const uint8_t> Bytes) {
    uint16_t Crc = 0xFFFF;
    for (uint8_t Byte : Bytes) {
      Crc ^= static_cast<uint16_t>(Byte << 8);
      for (int b = 0; b < 8; ++b)
        Crc = static_cast<uint16_t>((Crc & 0x8000) ? (Crc << 1) ^ 0x1021 : Crc << 1);
    }
    return Crc;
  };
  const std::string Check = "123456789";
  // The published check value for this CRC over "123456789". It ties ChdCrc16 to an outside
  // answer, so an error shared with Bitwise cannot pass unseen.
  EXPECT_EQ(ChdCrc16({reinterpret_cast<const uint8_t*>(Check.data()), Check.size()}), 0x29B1);
  struct Case {
    const char* Name;
    uint8_t (*Byte)(size_t);
  };
  // Zeros and ones leave the result to the starting value and the length, while the other two
  // patterns vary from byte to byte, so bytes folded in the wrong order change it.
  const Case Cases[] = {
      {"zeros", [](size_t) -> uint8_t { return 0; }},
      {"ones", [](size_t) -> uint8_t { return 0xFF; }},
      {"counting", [](size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8)); }},
      {"scattered", [](size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }},
  };
  std::vector<size_t> Lengths;
  // From the empty input to three blocks of sixteen and two bytes over (50 = 3 * 16 + 2), so each
  // possible remainder occurs both without a full block and behind one.
  for (size_t L = 0; L <= 50; ++L)
    Lengths.push_back(L);
  // 127 to 129 lie around eight full blocks. 19584 is eight CD sectors of 2352 + 96 = 2448 bytes,
  // and 19585 adds a single byte to be handled after the last block.
  for (size_t L : {127, 128, 129, 4096, 19584, 19585})
    Lengths.push_back(L);
  for (const Case& C : Cases)
    for (size_t L : Lengths) {
      TBytes Bytes(L);
      for (size_t i = 0; i < L; ++i)
        Bytes[i] = C.Byte(i);
      EXPECT_EQ(ChdCrc16(Bytes), Bitwise(Bytes)) << C.Name << ", " << L << " bytes";
    }
}

}  // namespace
}  // namespace isotree
