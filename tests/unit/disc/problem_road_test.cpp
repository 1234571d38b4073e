// Problems that the layers under the file systems meet (a decoder, a cue
// sheet's parser, a container's sectors) reach the sink given to TDisc::Open
// when they are met, with the level and the kind of place they have: at
// open, and while the bytes are read long after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "../containers/DiscFixtures.h"
#include "disc/Disc.h"
#include "filters/Filters.h"
#include "support/EntryCollector.h"
#include "support/IsoBuilder.h"
#include "support/RunProgram.h"

namespace {

using isotree::TDisc;
using isotree::TPlace;
using isotree::TSectorMode;
using isotree::TSeverity;
using isotree::fixtures::TBytes;

TBytes PlainIso() {
  isotest::ImageRecipe R;
  R.root = {isotest::Node::file("A.TXT;1", 9000),
            isotest::Node::dir("D", {isotest::Node::file("B.TXT;1", 3000)})};
  return isotest::buildImage(R).bytes;
}

uint32_t Crc32(const TBytes& Bytes) {
  uint32_t Crc = 0xFFFFFFFF;
  for (uint8_t B : Bytes) {
    Crc ^= B;
    for (int i = 0; i < 8; ++i)
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// One gzip member of stored deflate blocks, with the CRC given.
TBytes StoredGzip(const TBytes& Plain, uint32_t Crc) {
  TBytes Out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
  for (size_t At = 0; At < Plain.size(); At += 65535) {
    const size_t Count = std::min<size_t>(65535, Plain.size() - At);
    Out.push_back(At + Count >= Plain.size() ? 1 : 0);
    for (size_t V : {Count, ~Count}) {
      Out.push_back(static_cast<uint8_t>(V));
      Out.push_back(static_cast<uint8_t>(V >> 8));
    }
    Out.insert(Out.end(), Plain.begin() + static_cast<ptrdiff_t>(At),
               Plain.begin() + static_cast<ptrdiff_t>(At + Count));
  }
  for (uint32_t V : {Crc, static_cast<uint32_t>(Plain.size())})
    for (int i = 0; i < 4; ++i)
      Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
  return Out;
}

void Save(const std::string& Path, const TBytes& Bytes) {
  std::ofstream(Path, std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()),
             static_cast<std::streamsize>(Bytes.size()));
}

// The sectors that hold /A.TXT's bytes.
std::pair<uint64_t, uint64_t> FileSectors(const TBytes& Iso) {
  isotest::EntryCollector Walked;
  auto Disc = TDisc::Open(std::make_unique<isotree::TMemorySource>(Iso), {}, Walked);
  Disc->Chosen()->Walk(Walked);
  const auto* A = Walked.find("/A.TXT");
  EXPECT_NE(A, nullptr);
  if (!A) return {0, 0};
  return {A->extents.front().Block, (A->size + 2047) / 2048};
}

struct TRoadCase {
  const char* Name;
  // Writes the image into the folder; the name to open.
  std::function<std::string(const isotest::TempDir&)> Write;
  const char* Code;
  TSeverity Level;
  TPlace Place;
  uint64_t At;  // counted as Place says
  // Met only when a file's bytes are read, not while opening or walking.
  bool WhenRead;
};
void PrintTo(const TRoadCase& C, std::ostream* Out) {
  *Out << C.Name;
}

const isotest::KeptProblem* Find(const isotest::EntryCollector& Sink, const char* Code) {
  for (const auto& P : Sink.problems)
    if (P.code == Code) return &P;
  return nullptr;
}

const TRoadCase kRoadCases[] = {
    {"gzip_crc_wrong",
     [](const isotest::TempDir& D) {
       const TBytes Iso = PlainIso();
       Save(D.File("disc.iso.gz"), StoredGzip(Iso, Crc32(Iso) ^ 1));
       return D.File("disc.iso.gz");
     },
     "gzip.corrupt", TSeverity::Error, TPlace::FileByte, 0, false},
    {"gzip_cut_short",
     [](const isotest::TempDir& D) {
       const TBytes Iso = PlainIso();
       TBytes Gz = StoredGzip(Iso, Crc32(Iso));
       Gz.resize(Gz.size() * 3 / 5);
       Save(D.File("disc.iso.gz"), Gz);
       return D.File("disc.iso.gz");
     },
     "gzip.truncated", TSeverity::Error, TPlace::FileByte, 0, false},
    {"cue_index_backwards",
     [](const isotest::TempDir& D) {
       Save(D.File("d.bin"), isotree::fixtures::Frame(PlainIso(), TSectorMode::Mode1, 2352));
       std::ofstream(D.File("disc.cue"))
           << "FILE d.bin BINARY\n  TRACK 01 MODE1/2352\n"
              "    INDEX 01 00:00:00\n    INDEX 02 00:00:10\n    INDEX 03 00:00:05\n";
       return D.File("disc.cue");
     },
     "cue.index.backwards", TSeverity::Warning, TPlace::Line, 5, false},
    {"xa_form2_file_sectors",
     [](const isotest::TempDir& D) {
       const TBytes Iso = PlainIso();
       const auto [First, Count] = FileSectors(Iso);
       TBytes Bin;
       for (uint32_t i = 0; i * 2048 < Iso.size(); ++i)
         isotree::fixtures::AppendSector(Bin, std::span(Iso).subspan(i * 2048, 2048),
                                         TSectorMode::Mode2, 2352, i,
                                         i >= First && i < First + Count);
       Save(D.File("xa.bin"), Bin);
       std::ofstream(D.File("xa.cue"))
           << "FILE xa.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
       return D.File("xa.cue");
     },
     "xa.form2", TSeverity::Error, TPlace::FileByte, 0, true},
};

class ProblemRoad : public testing::TestWithParam<TRoadCase> {};

TEST_P(ProblemRoad, ReachesTheSinkWhenMet) {
  const TRoadCase& C = GetParam();
  isotest::TempDir Dir;
  const std::string Name = C.Write(Dir);
  isotest::EntryCollector Problems;
  auto Disc = TDisc::Open(Name, {}, Problems);
  ASSERT_NE(Disc->Chosen(), nullptr) << Problems.problemText();
  isotest::EntryCollector Walked;
  Disc->Chosen()->Walk(Walked);
  EXPECT_EQ(Find(Problems, C.Code) == nullptr, C.WhenRead) << Problems.problemText();
  // Read through another sink: the layers' problems still go to the disc's.
  isotest::EntryCollector Reading;
  for (const auto& E : Walked.entries) {
    if (E.kind != isotree::TKind::File) continue;
    auto Data = Disc->Chosen()->OpenData(E.view(), Reading);
    TBytes Bytes(static_cast<size_t>(E.size));
    Data->ReadAt(0, Bytes);
  }
  const auto* Met = Find(Problems, C.Code);
  ASSERT_NE(Met, nullptr) << Problems.problemText();
  EXPECT_EQ(Met->level, C.Level);
  EXPECT_EQ(Met->place, C.Place);
  if (C.Place == TPlace::Line) {
    EXPECT_EQ(Met->block, C.At);
  }
  EXPECT_EQ(std::count_if(Problems.problems.begin(), Problems.problems.end(),
                          [&C](const auto& P) { return P.code == C.Code; }),
            1)
      << "told once";
}

INSTANTIATE_TEST_SUITE_P(Layers, ProblemRoad, testing::ValuesIn(kRoadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A layer's problems made before anyone listens are handed over when a sink
// is connected; later ones go at once; nothing goes after it is disconnected.
TEST(ProblemRoad, NotesBeforeAndAfterConnecting) {
  struct TKeep final : isotree::TNoteSink {
    void Note(const isotree::TNote& N) override { Codes.push_back(N.Code); }
    std::vector<std::string> Codes;
  } Sink;
  isotree::TNotes Notes;
  Notes.Add({"early", 1, "made while opening"});
  EXPECT_TRUE(Sink.Codes.empty());
  Notes.Connect(&Sink);
  Notes.Connect(&Sink);
  EXPECT_EQ(Sink.Codes, std::vector<std::string>{"early"});
  Notes.Add({"late", 2, "made while reading"});
  Notes.Add({"late", 2, "the same again"});
  EXPECT_EQ(Sink.Codes, (std::vector<std::string>{"early", "late"}));
  Notes.Connect(nullptr);
  Notes.Add({"after", 3, "nobody listens"});
  EXPECT_EQ(Sink.Codes.size(), 2u);
}

}  // namespace
