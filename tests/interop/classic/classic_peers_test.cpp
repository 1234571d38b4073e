// The classic run on a genisoimage image as other tools store it: gzip, xz,
// zstd and bzip2 around it, and chdman's CHD of its cue sheet, each list as
// the plain image after one line naming the container; mkudffs' UDF volumes,
// which hold no ISO 9660 one, are named as such instead of given layout lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "support/ProgramChecks.h"
#include "support/RunProgram.h"

namespace {

using isotest::Classic;
using isotest::Have;
using isotest::Renamed;
using isotest::Shell;

struct TStored {
  // Also the test's suffix in GoogleTest, which takes only letters, digits and underscores and
  // needs each one unique.
  const char* Name;
  const char* Tool;
  const char* Command;  // makes Image from plain.iso
  const char* Image;
  // The text after "OpenImage : " on the extra first line, without its CRLF.
  const char* Origin;
};

// GoogleTest finds this by argument-dependent lookup and shows the name for a parameter; without
// it a failure would dump the struct's raw bytes.
void PrintTo(const TStored& S, std::ostream* Out) {
  *Out << S.Name;
}

// The doubled backslashes leave \n for the shell's printf to turn into line ends. In the last row
// gzip replaces disc.chd with disc.chd.gz, so only the compressed file is left to open.
const TStored kStored[] = {
    {"gzip", "gzip", "gzip -c plain.iso > plain.iso.gz", "plain.iso.gz",
     "image file is gzip-compressed; reading the image it holds"},
    {"xz_blocks", "xz", "xz -c --block-size=65536 plain.iso > plain.iso.xz", "plain.iso.xz",
     "image file is xz-compressed; reading the image it holds"},
    {"zstd", "zstd", "zstd -q -c plain.iso > plain.iso.zst", "plain.iso.zst",
     "image file is zstd-compressed; reading the image it holds"},
    {"bzip2", "bzip2", "bzip2 -c plain.iso > plain.iso.bz2", "plain.iso.bz2",
     "image file is bzip2-compressed; reading the image it holds"},
    {"chd_of_cue", "chdman",
     "printf 'FILE \"plain.iso\" BINARY\\n  TRACK 01 MODE1/2048\\n    INDEX 01 00:00:00\\n' "
     "> disc.cue && chdman createcd -i disc.cue -o disc.chd >/dev/null",
     "disc.chd", "image file is a CHD image; reading its track 1, mode 1"},
    {"gzip_of_chd", "chdman",
     "printf 'FILE \"plain.iso\" BINARY\\n  TRACK 01 MODE1/2048\\n    INDEX 01 00:00:00\\n' "
     "> disc.cue && chdman createcd -i disc.cue -o disc.chd >/dev/null && gzip disc.chd",
     "disc.chd.gz", "image file is a gzip-compressed CHD image; reading its track 1, mode 1"},
};

// FAIL and GTEST_SKIP return from this helper alone, not from the test that calls it, so the
// caller has to look at the test's state afterwards. With ISOTREE_REQUIRE_INTEROP set, a missing
// tool fails the run instead of being skipped.
void SkipWithout(const std::string& Tool) {
  if (Have(Tool)) return;
  if (std::getenv("ISOTREE_REQUIRE_INTEROP")) FAIL() << Tool << " is not installed";
  GTEST_SKIP() << Tool << " is not installed";
}

class ClassicStoredByPeers : public testing::TestWithParam<TStored> {};

TEST_P(ClassicStoredByPeers, ListsAsThePlainImage) {
  const TStored& S = GetParam();
  SkipWithout("genisoimage");
  SkipWithout(S.Tool);
  if (IsSkipped() || HasFailure()) return;
  isotest::TempDir Dir;
  // numbers.txt alone is 228,894 bytes, so the image spans more than three of the 65,536-byte
  // blocks that the xz row asks for.
  ASSERT_TRUE(Shell(Dir.Path(),
                    "mkdir -p tree/sub && seq 1 40000 > tree/numbers.txt && "
                    "echo hello > tree/sub/hi.txt && "
                    "genisoimage -quiet -J -V PEERS -o plain.iso tree"));
  const std::string Plain = Classic(Dir, "plain.iso");
  // Two listings that failed alike would compare equal below, so the plain one must first show a
  // file known to be in the tree.
  ASSERT_NE(Plain.find("hi.txt"), std::string::npos) << Plain;
  ASSERT_TRUE(Shell(Dir.Path(), S.Command));
  EXPECT_EQ(Classic(Dir, S.Image),
            "OpenImage : " + std::string(S.Origin) + "\r\n" + Renamed(Plain, "plain.iso", S.Image));
}

INSTANTIATE_TEST_SUITE_P(Peers, ClassicStoredByPeers, testing::ValuesIn(kStored),
                         [](const auto& Info) { return std::string(Info.param.Name); });

class ClassicUdfByPeers : public testing::TestWithParam<const char*> {};

TEST_P(ClassicUdfByPeers, NamesTheUdfVolume) {
  SkipWithout("mkudffs");
  if (IsSkipped()) return;
  isotest::TempDir Dir;
  // mkudffs formats a file that already has its size, so truncate makes the 8 MiB of zeros first.
  ASSERT_TRUE(Shell(Dir.Path(), std::string("truncate -s 8M udf.img && mkudffs ") + GetParam() +
                                    " udf.img >/dev/null"));
  // The whole output is compared, so a layout line anywhere would fail the test.
  EXPECT_EQ(Classic(Dir, "udf.img"),
            "OpenImage : file \"udf.img\" opened...\r\n"
            "OpenImage : image holds a UDF volume and no ISO 9660 volume; list it with: isotree "
            "--long --names=udf IMAGE\r\n"
            "The Volume is: \r\nRoot\r\n");
}

// Blu-ray's metadata partition, a write-once disc's virtual one, and a
// rewritable CD's sparable one.
INSTANTIATE_TEST_SUITE_P(Peers, ClassicUdfByPeers,
                         testing::Values("--media-type=bdr --udfrev=2.50",
                                         "--media-type=dvdr --udfrev=2.01",
                                         "--media-type=cdrw --udfrev=2.01"),
                         [](const auto& Info) {
                           std::string Name = Info.param;
                           // Keeps the text between the first '=' and the first space: in
                           // "--media-type=bdr --udfrev=2.50" these are at 12 and 16, so
                           // substr(13, 3) gives "bdr". Two rows of one media type would clash.
                           Name =
                               Name.substr(Name.find('=') + 1, Name.find(' ') - Name.find('=') - 1);
                           return Name;
                         });

}  // namespace
