// --track on a cue sheet of two sessions, as a multisession disc holds
// them: genisoimage writes the second volume with its sectors numbered from
// where its track starts. The default is the first data track, --track
// picks either, and a track the sheet does not hold ends the run with an
// error.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/ProgramChecks.h"
#include "support/RunProgram.h"

namespace {

using isotest::Shell;

struct TTrackCase {
  const char* Name;
  std::vector<std::string> Options;
  int ExitCode;
  const char* Listed;  // the one file the listing shows; null when the run fails
};

void PrintTo(const TTrackCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const TTrackCase kCases[] = {
    {"default_is_the_first", {}, 0, "/FIRST.TXT"},  {"first", {"--track", "1"}, 0, "/FIRST.TXT"},
    {"second", {"--track=2"}, 0, "/SECOND.TXT"},    {"absent", {"--track", "3"}, 1, nullptr},
    {"out_of_range", {"--track", "0"}, 2, nullptr},
};

class Track : public testing::TestWithParam<TTrackCase> {};

// The first session padded to 300 sectors, the second numbered from there.
void WriteTwoSessions(const isotest::TempDir& Dir) {
  ASSERT_TRUE(Shell(Dir.Path(),
                    "mkdir a b && echo one > a/FIRST.TXT && echo two > b/SECOND.TXT && "
                    "genisoimage -quiet -o one.iso a && truncate -s 614400 one.iso && "
                    "genisoimage -quiet -C 0,300 -o two.iso b 2>/dev/null && "
                    "printf 'FILE \"one.iso\" BINARY\\n  TRACK 01 MODE1/2048\\n"
                    "    INDEX 01 00:00:00\\nFILE \"two.iso\" BINARY\\n  TRACK 02 MODE1/2048\\n"
                    "    INDEX 01 00:00:00\\n' > disc.cue"));
}

#define REQUIRE_GENISOIMAGE()                                                             \
  if (!isotest::Have("genisoimage")) {                                                    \
    if (std::getenv("ISOTREE_REQUIRE_INTEROP")) FAIL() << "genisoimage is not installed"; \
    GTEST_SKIP() << "genisoimage is not installed";                                       \
  }

TEST_P(Track, PicksTheVolumeOfThatTrack) {
  REQUIRE_GENISOIMAGE();
  const TTrackCase& C = GetParam();
  isotest::TempDir Dir;
  WriteTwoSessions(Dir);
  std::vector<std::string> Args{"--long", "disc.cue"};
  Args.insert(Args.end(), C.Options.begin(), C.Options.end());
  const auto R = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", Args);
  EXPECT_EQ(R.ExitCode, C.ExitCode) << R.Stderr;
  if (C.Listed == nullptr) {
    EXPECT_EQ(R.Stdout, "");
    EXPECT_NE(R.Stderr, "");
    return;
  }
  EXPECT_NE(R.Stdout.find(C.Listed), std::string::npos) << R.Stdout;
  const char* Other = std::string(C.Listed) == "/FIRST.TXT" ? "SECOND" : "FIRST";
  EXPECT_EQ(R.Stdout.find(Other), std::string::npos) << R.Stdout;
}

INSTANTIATE_TEST_SUITE_P(Cue, Track, testing::ValuesIn(kCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(TrackInfo, ListsEveryTrackAndTheOneRead) {
  REQUIRE_GENISOIMAGE();
  isotest::TempDir Dir;
  WriteTwoSessions(Dir);
  const auto R = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", {"--info", "--json", "disc.cue"});
  EXPECT_EQ(R.ExitCode, 0) << R.Stderr;
  EXPECT_NE(R.Stdout.find("\"tracks\":[{\"number\":1,\"session\":1,\"mode\":\"mode 1\","
                          "\"first_sector\":0,\"sectors\":300,\"stored_sector_bytes\":2048,"
                          "\"read\":true},{\"number\":2,\"session\":1,\"mode\":\"mode 1\","
                          "\"first_sector\":300,"),
            std::string::npos)
      << R.Stdout;
  EXPECT_NE(R.Stdout.find("\"read\":false}]"), std::string::npos) << R.Stdout;
}

// Sheets laid out as burners and rippers write them, each with the data
// volume mastered where a drive puts its track (genisoimage -C numbers it
// from there; isoinfo -N reads it there). The one volume placed nowhere its
// root directory fits is an error.
struct TPlacementCase {
  const char* Name;
  const char* Setup;  // shell commands in an empty folder with b/SECOND.TXT
  int ExitCode;
  const char* Said;  // a problem code the run reports; "" for none
};

void PrintTo(const TPlacementCase& C, std::ostream* Out) {
  *Out << C.Name;
}

// 300 sectors of audio, and a WAVE file of as many.
#define AUDIO "truncate -s 705600 audio.bin && "
#define WAVE                                                                               \
  "printf 'RIFF\\144\\304\\012\\000WAVEfmt \\020\\000\\000\\000\\001\\000\\002\\000"       \
  "\\104\\254\\000\\000\\020\\261\\002\\000\\004\\000\\020\\000data\\100\\304\\012\\000' " \
  "> song.wav && truncate -s 705644 song.wav && "

const TPlacementCase kPlacements[] = {
    {"second_session",
     AUDIO "genisoimage -quiet -C 0,11700 -o data.iso b 2>/dev/null && "
           "isoinfo -N 11700 -i data.iso -f | grep -q SECOND && "
           "printf 'FILE audio.bin BINARY\\n TRACK 01 AUDIO\\n  INDEX 01 00:00:00\\n"
           "REM SESSION 02\\nFILE data.iso BINARY\\n TRACK 02 MODE1/2048\\n"
           "  INDEX 01 00:00:00\\n' > disc.cue",
     0, ""},
    {"wave_before_binary",
     WAVE "genisoimage -quiet -C 0,300 -o data.iso b 2>/dev/null && "
          "printf 'FILE \"song.wav\" WAVE\\n TRACK 01 AUDIO\\n  INDEX 01 00:00:00\\n"
          "FILE data.iso BINARY\\n TRACK 02 MODE1/2048\\n  INDEX 01 00:00:00\\n' > disc.cue",
     0, ""},
    {"gaps_appended",
     "truncate -s 1058400 audio.bin && genisoimage -quiet -C 0,450 -o data.iso b 2>/dev/null && "
     "printf 'FILE audio.bin BINARY\\n TRACK 01 AUDIO\\n  INDEX 01 00:00:00\\n"
     " TRACK 02 MODE1/2048\\n  INDEX 00 00:04:00\\nFILE data.iso BINARY\\n"
     "  INDEX 01 00:00:00\\n' > disc.cue",
     0, ""},
    {"mastered_from_its_own_start",
     AUDIO "genisoimage -quiet -o data.iso b && "
           "printf 'FILE audio.bin BINARY\\n TRACK 01 AUDIO\\n  INDEX 01 00:00:00\\n"
           "FILE data.iso BINARY\\n TRACK 02 MODE1/2048\\n  INDEX 01 00:00:00\\n' > disc.cue",
     0, "disc.track.own-start"},
    {"mastered_elsewhere",
     AUDIO "genisoimage -quiet -C 0,5000 -o data.iso b 2>/dev/null && "
           "printf 'FILE audio.bin BINARY\\n TRACK 01 AUDIO\\n  INDEX 01 00:00:00\\n"
           "FILE data.iso BINARY\\n TRACK 02 MODE1/2048\\n  INDEX 01 00:00:00\\n' > disc.cue",
     3, "disc.track.placement"},
};

class Placement : public testing::TestWithParam<TPlacementCase> {};

TEST_P(Placement, TheDataTrackReadsWhereItWasMastered) {
  REQUIRE_GENISOIMAGE();
  const TPlacementCase& C = GetParam();
  isotest::TempDir Dir;
  ASSERT_TRUE(Shell(Dir.Path(), std::string("mkdir b && echo two > b/SECOND.TXT && ") + C.Setup));
  const auto R = isotest::RunProgram(ISOTREE_EXE, Dir.Path(), "", {"--long", "disc.cue"});
  EXPECT_EQ(R.ExitCode, C.ExitCode) << R.Stderr;
  if (C.ExitCode == 0) {
    EXPECT_NE(R.Stdout.find("/SECOND.TXT"), std::string::npos) << R.Stdout;
  }
  if (*C.Said != '\0') {
    EXPECT_NE(R.Stderr.find(C.Said), std::string::npos) << R.Stderr;
  }
}

INSTANTIATE_TEST_SUITE_P(Cue, Placement, testing::ValuesIn(kPlacements),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
