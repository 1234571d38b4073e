// One disc in every container the disc layer opens: each lists the same
// entries, with the same bytes, as the plain image.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>

#include "../containers/DiscFixtures.h"
#include "disc/Disc.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotree::TDisc;
using isotree::TDiscOptions;
using isotree::TSectorMode;
using isotree::fixtures::TBytes;

// The 5000 bytes of A.TXT take three 2048-byte sectors and the 3000 of B.TXT two, so in the framed
// containers a file's data is not contiguous and a read must step over what lies between.
TBytes PlainIso() {
  isotest::ImageRecipe R;
  R.root = {isotest::Node::file("A.TXT;1", 5000).withJoliet(u"a long name.txt"),
            isotest::Node::dir("D", {isotest::Node::file("B.TXT;1", 3000)})};
  return isotest::buildImage(R).bytes;
}

// A gzip member of stored deflate blocks: the format without a compressor.
TBytes StoredGzip(const TBytes& Plain) {
  TBytes Out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  uint32_t Crc = 0xFFFFFFFF;
  for (uint8_t B : Plain) {
    Crc ^= B;
    // One bit at a time: 0u - (Crc & 1) is all ones when the low bit is set and zero otherwise, so
    // the polynomial is applied only when a one is shifted out.
    for (int i = 0; i < 8; ++i)
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  Crc = ~Crc;
  // A stored block has a 16-bit length, hence the steps of 65535: 150000 bytes give blocks of
  // 65535, 65535 and 18930. The At == 0 test lets empty input through once, since a deflate stream
  // needs a final block even with no data.
  for (size_t At = 0; At < Plain.size() || At == 0; At += 65535) {
    const size_t Count = std::min<size_t>(65535, Plain.size() - At);
    Out.push_back(At + Count >= Plain.size() ? 1 : 0);
    Out.push_back(static_cast<uint8_t>(Count));
    Out.push_back(static_cast<uint8_t>(Count >> 8));
    // The length is repeated as its complement, which lets a decoder check it: a Count of 5 gives
    // 05 00 FA FF.
    Out.push_back(static_cast<uint8_t>(~Count));
    Out.push_back(static_cast<uint8_t>(~Count >> 8));
    Out.insert(Out.end(), Plain.begin() + static_cast<ptrdiff_t>(At),
               Plain.begin() + static_cast<ptrdiff_t>(At + Count));
    if (Count == 0) break;
  }
  for (uint32_t V : {Crc, static_cast<uint32_t>(Plain.size())})
    for (int i = 0; i < 4; ++i)
      Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
  return Out;
}

void Save(const std::string& Path, const TBytes& Bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be opened by name right after.
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

// Every path, its size and its bytes, as the chosen file system gives them.
std::vector<std::string> Listing(TDisc& Disc) {
  isotest::EntryCollector Walked;
  isotest::EntryCollector Problems;
  // ASSERT_NE cannot be used in a function that returns a value: the failure is recorded here, and
  // the next line returns before the null pointer is used.
  EXPECT_NE(Disc.Chosen(), nullptr);
  if (!Disc.Chosen()) return {};
  Disc.Chosen()->Walk(Walked);
  std::vector<std::string> Lines;
  for (const auto& E : Walked.entries) {
    std::string Line = E.path + " " + std::to_string(E.size);
    if (E.kind == isotree::TKind::File) {
      auto Data = Disc.Chosen()->OpenData(E.view(), Problems);
      TBytes Bytes(static_cast<size_t>(E.size));
      // Cut to what was really read, so that a short read shows in the line as a count below the
      // entry's size.
      Bytes.resize(Data->ReadAt(0, Bytes));
      // The sum depends on the order of the bytes, not only on their values: 1, 2 gives 33, while
      // 2, 1 gives 63.
      uint64_t Sum = 0;
      for (uint8_t B : Bytes)
        Sum = Sum * 31 + B;
      Line += " " + std::to_string(Bytes.size()) + " " + std::to_string(Sum);
    }
    Lines.push_back(Line);
  }
  return Lines;
}

struct TForm {
  const char* Name;
  // Writes the container into the folder; the name to open.
  std::function<std::string(const isotest::TempDir&, const TBytes&)> Write;
};
void PrintTo(const TForm& F, std::ostream* Out) {
  *Out << F.Name;
}

// The first form is also used by MissingTrackIsAClearError, which needs a container without a
// track 5; keep that true when reordering.
const TForm kForms[] = {
    {"cue_mode1_2352",
     [](const isotest::TempDir& D, const TBytes& Iso) {
       Save(D.File("Disc (Track 1).bin"), isotree::fixtures::Frame(Iso, TSectorMode::Mode1, 2352));
       // The sheet names a folder that is not the one the track was saved in, so the track can
       // only be found by its bare file name beside the sheet. This is what the test's tolerated
       // cue.file.folder problem is about.
       std::ofstream(D.File("disc.cue"))
           << "FILE \"C:\\rips\\Disc (Track 1).bin\" BINARY\n  TRACK 01 MODE1/2352\n"
              "    INDEX 01 00:00:00\n";
       return D.File("disc.cue");
     }},
    {"cue_xa_then_audio_two_files",
     [](const isotest::TempDir& D, const TBytes& Iso) {
       Save(D.File("d1.bin"), isotree::fixtures::Frame(Iso, TSectorMode::Mode2, 2352));
       Save(D.File("d2.bin"), isotree::fixtures::Audio(100));
       // Here the sheet's extension is in capitals, the file names have no quotes, and the PREGAP
       // is time that d2.bin does not hold.
       std::ofstream(D.File("disc.CUE"))
           << "FILE d1.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
              "FILE d2.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n";
       return D.File("disc.CUE");
     }},
    {"nrg_etnf_mode2_2336",
     [](const isotest::TempDir& D, const TBytes& Iso) {
       TBytes N = isotree::fixtures::Frame(Iso, TSectorMode::Mode2, 2336);
       // Taken before the chunks are appended: N grows with each of them, and its size would no
       // longer be the length of the track.
       const uint32_t Size = static_cast<uint32_t>(N.size());
       const uint32_t Chunk = Size;
       auto Put = [&N](uint32_t V) {
         for (int i = 3; i >= 0; --i)
           N.push_back(static_cast<uint8_t>(V >> (8 * i)));
       };
       for (char C : std::string("ETNF"))
         N.push_back(static_cast<uint8_t>(C));
       // The 20 is the chunk's length in bytes, the five values after it; 0 and Size place the
       // track at the start of the file.
       for (uint32_t V : {20u, 0u, Size, 3u, 0u, 0u})
         Put(V);
       for (char C : std::string("END!"))
         N.push_back(static_cast<uint8_t>(C));
       Put(0);
       for (char C : std::string("NERO"))
         N.push_back(static_cast<uint8_t>(C));
       // The footer ends with the offset of the first chunk, which equals Size because the chunks
       // directly follow the track's data.
       Put(Chunk);
       Save(D.File("disc.nrg"), N);
       return D.File("disc.nrg");
     }},
    {"gzip_of_plain",
     [](const isotest::TempDir& D, const TBytes& Iso) {
       Save(D.File("disc.iso.gz"), StoredGzip(Iso));
       return D.File("disc.iso.gz");
     }},
    {"gzip_of_cue_bin_layout",
     [](const isotest::TempDir& D, const TBytes& Iso) {
       // No cue sheet goes with this one, so the 2352-byte framing has to be recognised from the
       // decoded bytes.
       Save(D.File("disc.bin.gz"),
            StoredGzip(isotree::fixtures::Frame(Iso, TSectorMode::Mode1, 2352)));
       return D.File("disc.bin.gz");
     }},
};

class ContainerDiscTest : public testing::TestWithParam<TForm> {};

TEST_P(ContainerDiscTest, SameListingAndBytesAsThePlainImage) {
  const TBytes Iso = PlainIso();
  isotest::TempDir Dir;
  isotest::EntryCollector Problems;
  auto Plain = TDisc::Open(std::make_unique<isotree::TMemorySource>(Iso), TDiscOptions{}, Problems);
  const auto Expected = Listing(*Plain);
  // Two empty listings would compare equal and prove nothing.
  ASSERT_GT(Expected.size(), 3u);
  const std::string Name = GetParam().Write(Dir, Iso);
  // Declared before Disc so that it outlives it: a disc goes on sending problems to this sink
  // while bytes are read, so the check after Listing covers reading as well as opening.
  isotest::EntryCollector ContainerProblems;
  auto Disc = TDisc::Open(Name, TDiscOptions{}, ContainerProblems);
  EXPECT_EQ(Listing(*Disc), Expected);
  for (const auto& P : ContainerProblems.problems)
    EXPECT_EQ(P.code, "cue.file.folder") << P.text;
}

INSTANTIATE_TEST_SUITE_P(Forms, ContainerDiscTest, testing::ValuesIn(kForms),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ContainerDisc, MissingTrackIsAClearError) {
  isotest::TempDir Dir;
  const std::string Name = kForms[0].Write(Dir, PlainIso());
  isotest::EntryCollector Problems;
  TDiscOptions Options;
  Options.Track = 5;
  try {
    TDisc::Open(Name, Options, Problems);
    FAIL() << "opened";
  } catch (const isotree::EIsoTreeError& E) {
    EXPECT_NE(std::string(E.what()).find("no track 5"), std::string::npos) << E.what();
  }
}

// Reads of the compressed file, counted.
class TCountingSource final : public isotree::TByteSource {
 public:
  // The source is handed over to the disc, so the count is kept in the caller's variable, which
  // must outlive the disc. It adds up bytes delivered, so a range read twice counts twice.
  explicit TCountingSource(const TBytes& Data, uint64_t& Counter) : Bytes(Data), Read(Counter) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    const size_t Got = Bytes.ReadAt(Offset, Destination);
    Read += Got;
    return Got;
  }
  int64_t Size() override { return Bytes.Size(); }

 private:
  isotree::TMemorySource Bytes;
  uint64_t& Read;
};

// A gzip image whose directories lie in its first sectors and a large file
// after them: listing it reads about what the directories take, not the
// whole file to learn its size, for every file system probed.
TEST(CompressedDisc, ListingReadsNoFurtherThanTheDirectories) {
  isotest::ImageRecipe R;
  R.root = {isotest::Node::dir("D", {isotest::Node::file("SMALL.TXT;1", 3000)}),
            isotest::Node::file("LARGE.BIN;1", 24u << 20)};
  const TBytes Iso = isotest::buildImage(R).bytes;
  // Stored blocks keep the packed size close to the plain 24 MiB, so the limit of an eighth below
  // is about 3 MiB: ample for directories, far too little to pass over LARGE.BIN.
  const TBytes Packed = StoredGzip(Iso);
  uint64_t Read = 0;
  isotest::EntryCollector Problems;
  auto Disc =
      TDisc::Open(std::make_unique<TCountingSource>(Packed, Read), TDiscOptions{}, Problems);
  ASSERT_NE(Disc->Chosen(), nullptr);
  isotest::EntryCollector Walked;
  Disc->Chosen()->Walk(Walked);
  EXPECT_GE(Walked.entries.size(), 3u);
  EXPECT_LT(Read, Packed.size() / 8) << "of " << Packed.size();
  for (const auto& P : Problems.problems)
    ADD_FAILURE() << P.code << ": " << P.text;
}

}  // namespace
