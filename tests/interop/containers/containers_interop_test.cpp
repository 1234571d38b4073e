// One image written by genisoimage, stored by other tools in every form
// they write: compressed by gzip, xz (one block and many), zstd and bzip2,
// turned into CHDs by chdman createcd and back into a cue sheet and .bin by
// chdman extractcd. Each gives the same volume bytes as the plain image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "../../unit/containers/DiscFixtures.h"
#include "containers/Ccd.h"
#include "containers/Chd.h"
#include "containers/CueSheet.h"
#include "containers/Mds.h"
#include "containers/Nrg.h"
#include "filters/Filters.h"
#include "support/RunProgram.h"

namespace isotree {
namespace {

using fixtures::TBytes;

bool Shell(const std::string& Folder, const std::string& Command) {
  const auto Result = isotest::RunProgram("/bin/sh", Folder, "", {"-c", Command});
  EXPECT_EQ(Result.ExitCode, 0) << Command << "\n" << Result.Stderr;
  return Result.ExitCode == 0;
}

bool Have(const std::string& Tool) {
  return isotest::RunProgram("/bin/sh", ".", "", {"-c", "command -v " + Tool}).ExitCode == 0;
}

TBytes ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), {});
}

void SkipWithout(const std::vector<std::string>& Tools) {
  for (const auto& Tool : Tools)
    if (!Have(Tool)) {
      if (std::getenv("ISOTREE_REQUIRE_INTEROP")) FAIL() << Tool << " is not installed";
      GTEST_SKIP() << Tool << " is not installed";
    }
}

// A tree of a few hundred KiB written by genisoimage, in a fresh folder.
class Peers : public testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the peer tools run on the build machine only";
#endif
    SkipWithout({"genisoimage"});
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(Shell(Dir.Path(),
                      "mkdir -p tree/sub && seq 1 40000 > tree/numbers.txt && "
                      "seq 5 7 300000 > tree/sub/more.txt && echo hello > tree/sub/hi.txt && "
                      "genisoimage -quiet -J -R -V PEERS -o plain.iso tree"));
    Plain = ReadAll(Dir.File("plain.iso"));
    ASSERT_GT(Plain.size(), 100000u);
  }
  isotest::TempDir Dir;
  TBytes Plain;
};

struct TPacker {
  const char* Name;
  const char* Tool;
  const char* Command;  // makes packed from plain.iso
  bool RandomAccess;
};
void PrintTo(const TPacker& P, std::ostream* Out) {
  *Out << P.Name;
}

const TPacker kPackers[] = {
    {"gzip", "gzip", "gzip -c plain.iso > packed", false},
    {"gzip_two_members", "gzip",
     "head -c 100000 plain.iso | gzip -c > packed && tail -c +100001 plain.iso | gzip -c >> packed",
     false},
    {"xz", "xz", "xz -c plain.iso > packed", false},
    {"xz_blocks", "xz", "xz -c --block-size=65536 plain.iso > packed", true},
    {"zstd", "zstd", "zstd -q -c plain.iso > packed", false},
    {"bzip2", "bzip2", "bzip2 -c plain.iso > packed", false},
};

class CompressedByPeers : public Peers, public testing::WithParamInterface<TPacker> {};

TEST_P(CompressedByPeers, SameBytesAsThePlainImage) {
  if (IsSkipped()) return;
  SkipWithout({GetParam().Tool});
  if (IsSkipped()) return;
  ASSERT_TRUE(Shell(Dir.Path(), GetParam().Command));
  auto Source =
      OpenFiltered(std::make_unique<TFileSource>(Dir.File("packed"), TFileSource::TOpen::Existing));
  auto* Decoded = dynamic_cast<TDecodedSource*>(Source.get());
  ASSERT_NE(Decoded, nullptr);
  if (GetParam().RandomAccess) {
    // The last sector alone: only its own block is decoded.
    TBytes Last(2048);
    ASSERT_EQ(Source->ReadAt(static_cast<int64_t>(Plain.size() - 2048), Last), 2048u);
    EXPECT_TRUE(std::equal(Last.begin(), Last.end(), Plain.end() - 2048));
    EXPECT_LT(Decoded->BytesDecoded(), std::filesystem::file_size(Dir.File("packed")) / 3);
  }
  // A bound that holds the data until the end is met, then the size.
  EXPECT_GE(Source->Size(), static_cast<int64_t>(Plain.size()));
  ASSERT_EQ(Source->ExactSize(), static_cast<int64_t>(Plain.size()));
  TBytes Got(Plain.size());
  EXPECT_EQ(Source->ReadAt(0, Got), Got.size());
  EXPECT_TRUE(Got == Plain);
  EXPECT_TRUE(Decoded->Notes().empty()) << Decoded->Notes()[0].Text;
}

INSTANTIATE_TEST_SUITE_P(Peers, CompressedByPeers, testing::ValuesIn(kPackers),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TBytes ChosenTrackBytes(TSectorSource& Source) {
  const TTrack& Track = ChooseTrack(Source, 0);
  auto Volume = UserData(Source, Track);
  TBytes Out(static_cast<size_t>(Volume->Size()) - Track.Start * size_t{kUserDataSize});
  Out.resize(Volume->ReadAt(static_cast<int64_t>(Track.Start) * kUserDataSize, Out));
  return Out;
}

struct TCueLayout {
  const char* Name;
  // Writes disc.cue and its files into the folder, from the plain image.
  std::function<void(const std::string&, const TBytes&)> Write;
};
void PrintTo(const TCueLayout& C, std::ostream* Out) {
  *Out << C.Name;
}

void Save(const std::string& Path, const TBytes& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

const TCueLayout kCueLayouts[] = {
    {"mode1_2352",
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.bin", fixtures::Frame(Iso, TSectorMode::Mode1, 2352));
       std::ofstream(D + "/disc.cue") << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                         "    INDEX 01 00:00:00\n";
     }},
    {"mode1_2048",
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/disc.bin", Iso);
       std::ofstream(D + "/disc.cue") << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2048\n"
                                         "    INDEX 01 00:00:00\n";
     }},
    {"audio_first_two_files",
     [](const std::string& D, const TBytes& Iso) {
       Save(D + "/t1.bin", fixtures::Audio(300));
       TBytes Data = fixtures::Audio(150);
       const TBytes Framed = fixtures::Frame(Iso, TSectorMode::Mode1, 2352, 450);
       Data.insert(Data.end(), Framed.begin(), Framed.end());
       Save(D + "/t2.bin", Data);
       std::ofstream(D + "/disc.cue")
           << "FILE \"t1.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
              "FILE \"t2.bin\" BINARY\n  TRACK 02 MODE1/2352\n    INDEX 00 00:00:00\n"
              "    INDEX 01 00:02:00\n";
     }},
    {"mode2_xa_2352_audio_after",
     [](const std::string& D, const TBytes& Iso) {
       TBytes Bin = fixtures::Frame(Iso, TSectorMode::Mode2, 2352);
       const TBytes Tail = fixtures::Audio(200);
       Bin.insert(Bin.end(), Tail.begin(), Tail.end());
       Save(D + "/disc.bin", Bin);
       // The audio starts where the data ends.
       const uint32_t Sectors = static_cast<uint32_t>(Iso.size() / 2048);
       char Time[16];
       std::snprintf(Time, sizeof Time, "%02u:%02u:%02u", Sectors / 4500, Sectors / 75 % 60,
                     Sectors % 75);
       std::ofstream(D + "/disc.cue")
           << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    INDEX 01 "
           << Time << "\n";
     }},
};

class ChdByPeers : public Peers, public testing::WithParamInterface<TCueLayout> {};

// The cue sheet as written, chdman's CHD of it, and chdman's own cue sheet
// and .bin extracted from that CHD all hold the plain image.
TEST_P(ChdByPeers, CueChdAndExtractedCueAgree) {
  if (IsSkipped()) return;
  SkipWithout({"chdman"});
  if (IsSkipped()) return;
  GetParam().Write(Dir.Path(), Plain);
  auto Cue = OpenCueSheet(Dir.File("disc.cue"));
  EXPECT_TRUE(ChosenTrackBytes(*Cue) == Plain);

  ASSERT_TRUE(Shell(Dir.Path(), "chdman createcd -i disc.cue -o disc.chd >/dev/null"));
  auto Chd =
      OpenChd(std::make_unique<TFileSource>(Dir.File("disc.chd"), TFileSource::TOpen::Existing));
  ASSERT_EQ(Chd->Tracks().size(), Cue->Tracks().size());
  for (size_t i = 0; i < Chd->Tracks().size(); ++i) {
    EXPECT_EQ(Chd->Tracks()[i].Start, Cue->Tracks()[i].Start) << "track " << i + 1;
    EXPECT_EQ(Chd->Tracks()[i].Mode, Cue->Tracks()[i].Mode) << "track " << i + 1;
  }
  EXPECT_TRUE(ChosenTrackBytes(*Chd) == Plain);
  EXPECT_TRUE(Chd->Notes().empty()) << Chd->Notes()[0].Text;

  ASSERT_TRUE(
      Shell(Dir.Path(),
            "mkdir out && chdman extractcd -i disc.chd -o out/x.cue -ob out/x.bin >/dev/null"));
  auto Extracted = OpenCueSheet(Dir.File("out/x.cue"));
  EXPECT_TRUE(ChosenTrackBytes(*Extracted) == Plain);
}

INSTANTIATE_TEST_SUITE_P(Peers, ChdByPeers, testing::ValuesIn(kCueLayouts),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// One CHD per codec chdman writes, each made with that codec alone; the
// bytes must decode to the input, and chdman's own count must show hunks
// stored with the codec (not all kept plain or as copies).
struct TChdCodec {
  const char* Name;   // chdman's -c argument
  const char* Label;  // how chdman info -v names the codec's hunks
  bool Cd;            // createcd of a data and an audio track, else createraw
};
void PrintTo(const TChdCodec& C, std::ostream* Out) {
  *Out << C.Name;
}

// zstd and cdzs are left out: Debian's chdman (0.251) writes neither.
const TChdCodec kChdCodecs[] = {
    {"zlib", "Deflate", false}, {"lzma", "LZMA", false},      {"huff", "Huffman", false},
    {"flac", "FLAC", false},    {"cdzl", "CD Deflate", true}, {"cdlz", "CD LZMA", true},
    {"cdfl", "CD FLAC", true},
};

class ChdCodecByPeers : public Peers, public testing::WithParamInterface<TChdCodec> {};

TEST_P(ChdCodecByPeers, DecodesToTheInput) {
  if (IsSkipped()) return;
  SkipWithout({"chdman"});
  if (IsSkipped()) return;
  const TChdCodec& Codec = GetParam();
  TBytes Expected;
  if (Codec.Cd) {
    kCueLayouts[2].Write(Dir.Path(), Plain);
    ASSERT_TRUE(Shell(Dir.Path(), std::string("chdman createcd -i disc.cue -o disc.chd -c ") +
                                      Codec.Name + " >/dev/null"));
    Expected = Plain;
  } else {
    // Text then a sawtooth, as samples: each codec finds something it
    // shrinks, and the zeros of the image give copies and plain hunks too.
    Expected = Plain;
    const TBytes Wave = fixtures::Audio(200);
    Expected.insert(Expected.end(), Wave.begin(), Wave.end());
    Expected.resize((Expected.size() + 4095) / 4096 * 4096);
    Save(Dir.File("disc.raw"), Expected);
    ASSERT_TRUE(Shell(Dir.Path(), std::string("chdman createraw -i disc.raw -o disc.chd "
                                              "-hs 4096 -us 512 -c ") +
                                      Codec.Name + " >/dev/null"));
  }
  const auto Info =
      isotest::RunProgram("/bin/sh", Dir.Path(), "", {"-c", "chdman info -v -i disc.chd"});
  ASSERT_EQ(Info.ExitCode, 0) << Info.Stderr;
  EXPECT_NE(Info.Stdout.find(std::string("%  ") + Codec.Label + " "), std::string::npos)
      << Info.Stdout;

  auto Chd =
      OpenChd(std::make_unique<TFileSource>(Dir.File("disc.chd"), TFileSource::TOpen::Existing));
  if (Codec.Cd) {
    ASSERT_EQ(Chd->Tracks().size(), 2u);
    EXPECT_EQ(Chd->Tracks()[0].Mode, TSectorMode::Audio);
    // The audio track's samples too, which the data track's listing never
    // reads: the CHD keeps them big-endian, and they read back as the .bin
    // held them and as chdman extracts them, 96 bytes of subchannel after each.
    ASSERT_TRUE(Shell(Dir.Path(), "chdman extractcd -i disc.chd -o x.cue -ob x.bin >/dev/null"));
    const TBytes Extracted = ReadAll(Dir.File("x.bin"));
    const TBytes Audio = fixtures::Audio(300);
    ASSERT_GE(Extracted.size(), Audio.size());
    TBytes Frame(2352);
    size_t Differ = 0;
    size_t DifferFromPeer = 0;
    for (size_t F = 0; F < 300; ++F) {
      ASSERT_EQ(Chd->File(0).ReadAt(static_cast<int64_t>(F * (2352 + 96)), Frame), Frame.size());
      for (size_t i = 0; i < Frame.size(); ++i) {
        Differ += Frame[i] != Audio[F * 2352 + i];
        DifferFromPeer += Frame[i] != Extracted[F * 2352 + i];
      }
    }
    EXPECT_EQ(Differ, 0u);
    EXPECT_EQ(DifferFromPeer, 0u);
  }
  EXPECT_TRUE(ChosenTrackBytes(*Chd) == Expected);
  EXPECT_TRUE(Chd->Notes().empty()) << Chd->Notes()[0].Text;
}

INSTANTIATE_TEST_SUITE_P(Peers, ChdCodecByPeers, testing::ValuesIn(kChdCodecs),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// chdman keeps a CRC of every hunk it compresses. A byte changed inside a
// hunk stored as is (random data does not compress) decodes without a
// fault, and only the CRC tells: chdman refuses the file, and here the
// hunk's bytes come with an error.
TEST(ChdChecks, ChangedByteInAStoredHunkIsAnError) {
  SkipWithout({"chdman"});
  if (IsSkipped()) return;
  isotest::TempDir Dir;
  TBytes Raw(64 * 4096);
  std::mt19937 Random(5);
  for (uint8_t& B : Raw)
    B = static_cast<uint8_t>(Random());
  Save(Dir.File("r.raw"), Raw);
  ASSERT_TRUE(Shell(Dir.Path(),
                    "chdman createraw -i r.raw -o r.chd -hs 4096 -us 512 -c zlib "
                    ">/dev/null"));
  TBytes Chd = ReadAll(Dir.File("r.chd"));
  // Hunk 9's bytes, found where chdman stored them.
  const auto Hunk = Raw.begin() + 9 * 4096;
  const auto At = std::search(Chd.begin(), Chd.end(), Hunk, Hunk + 64);
  ASSERT_NE(At, Chd.end()) << "hunk 9 is stored as is";
  At[1000] ^= 0x04;
  Save(Dir.File("bad.chd"), Chd);
  EXPECT_NE(isotest::RunProgram("/bin/sh", Dir.Path(), "",
                                {"-c", "chdman extractraw -i bad.chd -o out.raw 2>&1"})
                .ExitCode,
            0);
  auto Source = OpenChd(std::make_unique<TMemorySource>(Chd));
  TBytes Got(Raw.size());
  ASSERT_EQ(Source->File(0).ReadAt(0, Got), Got.size());
  ASSERT_EQ(Source->Notes().size(), 1u);
  EXPECT_EQ(Source->Notes()[0].Code, "chd.hunk.crc");
  EXPECT_NE(Source->Notes()[0].Text.find("hunk 9 "), std::string::npos) << Source->Notes()[0].Text;
  EXPECT_EQ(Source->Notes()[0].Level, TSeverity::Error);
}

// The map's own checksum covers every entry, so it is checked once every
// hunk has been read: a read of a few hunks decodes only their entries and
// says nothing of the rest of the map; a read of all of them notes the
// damage once.
TEST(ChdChecks, MapChecksumCheckedOnceEveryHunkIsRead) {
  SkipWithout({"chdman"});
  if (IsSkipped()) return;
  isotest::TempDir Dir;
  TBytes Raw(300 * 4096);
  std::mt19937 Random(7);
  for (size_t i = 0; i < Raw.size(); ++i)
    Raw[i] = i % 3 == 0 ? static_cast<uint8_t>(Random()) : 0;
  Save(Dir.File("r.raw"), Raw);
  ASSERT_TRUE(Shell(Dir.Path(),
                    "chdman createraw -i r.raw -o r.chd -hs 4096 -us 512 -c zlib "
                    ">/dev/null"));
  TBytes Chd = ReadAll(Dir.File("r.chd"));
  uint64_t MapOffset = 0;
  for (size_t i = 40; i < 48; ++i)
    MapOffset = MapOffset << 8 | Chd[i];
  ASSERT_LT(MapOffset + 12, Chd.size());
  struct Case {
    const char* Name;
    bool Damaged;
    size_t Bytes;  // read from the start
    size_t Notes;
  };
  for (const Case& C : {Case{"whole map, every hunk", false, Raw.size(), 0},
                        Case{"damaged map, first hunks", true, 8 * 4096, 0},
                        Case{"damaged map, every hunk", true, Raw.size(), 1}}) {
    TBytes Image = Chd;
    if (C.Damaged) Image[MapOffset + 11] ^= 0x01;  // the map's checksum
    auto Source = OpenChd(std::make_unique<TMemorySource>(Image));
    TBytes Got(C.Bytes);
    ASSERT_EQ(Source->File(0).ReadAt(0, Got), Got.size()) << C.Name;
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Raw.begin())) << C.Name;
    ASSERT_EQ(Source->Notes().size(), C.Notes) << C.Name;
    if (C.Notes != 0) {
      EXPECT_EQ(Source->Notes()[0].Code, "chd.map.crc") << C.Name;
      EXPECT_TRUE(Source->Notes()[0].Level == TSeverity::Error) << C.Name;
    }
  }
}

// A CD whose sectors carry their true EDC and ECC, which chdman leaves out
// of the CHD and the reader puts back: every frame reads as the .bin held
// it, and every hunk matches its CRC.
TEST(ChdChecks, EccLeftOutByChdmanIsPutBack) {
  SkipWithout({"chdman"});
  if (IsSkipped()) return;
  isotest::TempDir Dir;
  const std::string Corpus(ISOTREE_CORPUS_DIR);
  const TBytes Bin = ReadAll(Corpus + "/libcdio-isofs-m1.bin");
  Save(Dir.File("ISOFS-M1.BIN"), Bin);
  std::ofstream(Dir.File("m1.cue"))
      << "FILE \"ISOFS-M1.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  ASSERT_TRUE(Shell(Dir.Path(), "chdman createcd -i m1.cue -o m1.chd >/dev/null"));
  auto Chd =
      OpenChd(std::make_unique<TFileSource>(Dir.File("m1.chd"), TFileSource::TOpen::Existing));
  TBytes Frame(2352);
  size_t Differ = 0;
  for (size_t F = 0; F * 2352 < Bin.size(); ++F) {
    ASSERT_EQ(Chd->File(0).ReadAt(static_cast<int64_t>(F * (2352 + 96)), Frame), Frame.size());
    Differ +=
        !std::equal(Frame.begin(), Frame.end(), Bin.begin() + static_cast<ptrdiff_t>(F * 2352));
  }
  EXPECT_EQ(Differ, 0u);
  EXPECT_TRUE(Chd->Notes().empty()) << Chd->Notes()[0].Code;
}

// Other tools that turn one container into a plain image: what they give
// for the data track is what this layer reads from the same files.
struct TExtractor {
  const char* Name;
  const char* Tool;
  // Writes the container; the file this layer opens.
  std::function<std::unique_ptr<TSectorSource>(const isotest::TempDir&, const TBytes&)> Write;
  const char* Command;  // writes out.iso, or out01.iso for bchunk
  const char* Output;
};
void PrintTo(const TExtractor& E, std::ostream* Out) {
  *Out << E.Name;
}

std::unique_ptr<TFileSource> FileOf(const std::string& Path) {
  return std::make_unique<TFileSource>(Path, TFileSource::TOpen::Existing);
}

const TExtractor kExtractors[] = {
    {"bchunk_cue_mode1_2352", "bchunk",
     [](const isotest::TempDir& D, const TBytes& Iso) -> std::unique_ptr<TSectorSource> {
       Save(D.File("disc.bin"), fixtures::Frame(Iso, TSectorMode::Mode1, 2352));
       std::ofstream(D.File("disc.cue")) << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
                                            "    INDEX 01 00:00:00\n";
       return OpenCueSheet(D.File("disc.cue"));
     },
     "bchunk disc.bin disc.cue out >/dev/null", "out01.iso"},
    {"nrg2iso_dao", "nrg2iso",
     [](const isotest::TempDir& D, const TBytes& Iso) -> std::unique_ptr<TSectorSource> {
       Save(D.File("disc.nrg"), fixtures::Nero(Iso, 0, 2048, true));
       return OpenNrg(FileOf(D.File("disc.nrg")), true);
     },
     "nrg2iso disc.nrg out.iso >/dev/null", "out.iso"},
    // mdf2iso recognises 2448-byte sectors only with real subchannel codes,
    // which nothing here writes; the unit tests cover those.
    {"mdf2iso_2352", "mdf2iso",
     [](const isotest::TempDir& D, const TBytes& Iso) -> std::unique_ptr<TSectorSource> {
       Save(D.File("disc.mdf"), fixtures::Frame(Iso, TSectorMode::Mode1, 2352));
       Save(D.File("disc.mds"),
            fixtures::Mds(0xAA, 2352, static_cast<uint32_t>(Iso.size() / 2048)));
       return OpenMds(D.File("disc.mds"));
     },
     "mdf2iso disc.mdf out.iso >/dev/null", "out.iso"},
    {"ccd2iso_img", "ccd2iso",
     [](const isotest::TempDir& D, const TBytes& Iso) -> std::unique_ptr<TSectorSource> {
       const uint32_t Sectors = static_cast<uint32_t>(Iso.size() / 2048);
       Save(D.File("disc.img"), fixtures::Frame(Iso, TSectorMode::Mode1, 2352));
       std::ofstream(D.File("disc.ccd")) << fixtures::Ccd({{0, 1}}, Sectors);
       return OpenCcd(D.File("disc.ccd"));
     },
     "ccd2iso disc.img out.iso >/dev/null", "out.iso"},
};

class ExtractedByPeers : public Peers, public testing::WithParamInterface<TExtractor> {};

TEST_P(ExtractedByPeers, SameDataTrackAsTheirs) {
  if (IsSkipped()) return;
  SkipWithout({GetParam().Tool});
  if (IsSkipped()) return;
  auto Ours = GetParam().Write(Dir, Plain);
  ASSERT_TRUE(Shell(Dir.Path(), GetParam().Command));
  TBytes Theirs = ReadAll(Dir.File(GetParam().Output));
  const TBytes Got = ChosenTrackBytes(*Ours);
  // Some write what follows the track too (the chunks of a Nero image).
  ASSERT_GE(Theirs.size(), Got.size());
  Theirs.resize(Got.size());
  EXPECT_TRUE(Got == Theirs);
  EXPECT_TRUE(Got == Plain);
}

INSTANTIATE_TEST_SUITE_P(Peers, ExtractedByPeers, testing::ValuesIn(kExtractors),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace isotree
