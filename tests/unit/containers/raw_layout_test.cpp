// The user data of every stored sector layout: which one an image is in,
// every volume byte read back from its place, where each byte lies in the
// file, and the ends of a file cut short. Read both in place (memory) and
// through reads into a buffer (as from a file).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "containers/RawLayout.h"
#include "stream/ByteSource.h"
#include "support/IsoBuilder.h"

namespace {

using isotest::Bytes;
using isotest::Layout;
using isotree::TByteSource;
using isotree::TMemorySource;
using isotree::TRawVolume;

// Memory that does not say so: every read goes through ReadAt.
class ReadOnlySource final : public TByteSource {
 public:
  explicit ReadOnlySource(Bytes Data) : Inner(std::move(Data)) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    ++Reads;
    return Inner.ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Inner.Size(); }
  // Counts calls, not bytes. It is public so that a test can set it back to zero after the volume
  // is built and measure just its own reads.
  size_t Reads = 0;

 private:
  TMemorySource Inner;
};

// The 70000-byte file alone is longer than 32 sectors of 2048 bytes (65536), so reading the whole
// volume back spans more than one run of that length.
Bytes SampleVolume() {
  isotest::ImageRecipe Recipe;
  Recipe.root = {isotest::Node::file("A.TXT;1", 5000),
                 isotest::Node::dir("D", {isotest::Node::file("B.BIN;1", 70000)})};
  Recipe.patternContent = true;
  return isotest::buildImage(Recipe).bytes;
}

struct LayoutCase {
  const char* Name;
  Layout Framing;
  bool Lead;
  std::string_view Expected;
};

// Each of the six framings appears twice, without and with a lead. The lead adds " @307200" to the
// expected name whatever the sector size, so that offset does not scale with the framing.
const LayoutCase kLayouts[] = {
    {"User2048", Layout::User2048, false, "2048"},
    {"User2336", Layout::User2336, false, "2336"},
    {"Xa2336", Layout::Xa2336, false, "2336 XA form 1"},
    {"RawMode1", Layout::RawMode1, false, "raw 2352 mode 1"},
    {"RawMode2", Layout::RawMode2, false, "raw 2352 mode 2"},
    {"RawXaForm1", Layout::RawXaForm1, false, "raw 2352 XA form 1"},
    {"User2048AtGap", Layout::User2048, true, "2048 @307200"},
    {"User2336AtGap", Layout::User2336, true, "2336 @307200"},
    {"Xa2336AtGap", Layout::Xa2336, true, "2336 XA form 1 @307200"},
    {"RawMode1AtGap", Layout::RawMode1, true, "raw 2352 mode 1 @307200"},
    {"RawMode2AtGap", Layout::RawMode2, true, "raw 2352 mode 2 @307200"},
    {"RawXaForm1AtGap", Layout::RawXaForm1, true, "raw 2352 XA form 1 @307200"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LayoutCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class RawLayoutTest : public testing::TestWithParam<LayoutCase> {};

std::unique_ptr<TRawVolume> OpenVolume(const Bytes& Framed, bool InPlace) {
  if (InPlace) return TRawVolume::Open(std::make_unique<TMemorySource>(Framed));
  return TRawVolume::Open(std::make_unique<ReadOnlySource>(Framed));
}

TEST_P(RawLayoutTest, EveryVolumeByteReadsBackFromItsPlace) {
  const LayoutCase& C = GetParam();
  const Bytes Volume = SampleVolume();
  const Bytes Framed = isotest::frameImage(Volume, C.Framing, C.Lead);
  for (const bool InPlace : {true, false}) {
    SCOPED_TRACE(InPlace ? "in place" : "through reads");
    auto V = OpenVolume(Framed, InPlace);
    ASSERT_TRUE(V->Detected());
    EXPECT_EQ(V->Layout(), C.Expected);
    ASSERT_EQ(V->Size(), static_cast<int64_t>(Volume.size()));
    // Whole, and in odd pieces that start and end inside sectors.
    Bytes Whole(Volume.size());
    ASSERT_EQ(V->ReadAt(0, Whole), Volume.size());
    EXPECT_TRUE(Whole == Volume);
    // 2049 is one byte more than a sector's user data, so successive reads start at bytes 0, 1, 2
    // and so on of their sectors. 100000 crosses many sectors in one call.
    for (const size_t Piece : {size_t{1}, size_t{777}, size_t{2049}, size_t{100000}}) {
      Bytes Back(Volume.size());
      for (size_t At = 0; At < Volume.size(); At += Piece) {
        // The last piece is clipped to what is left, so each call must fill its span completely.
        auto Out = std::span<uint8_t>(Back).subspan(At, std::min(Piece, Volume.size() - At));
        ASSERT_EQ(V->ReadAt(static_cast<int64_t>(At), Out), Out.size()) << At;
      }
      EXPECT_TRUE(Back == Volume) << "pieces of " << Piece;
    }
    // A read past the end gives nothing; one across it the bytes that are there.
    Bytes Tail(4096);
    EXPECT_EQ(V->ReadAt(V->Size(), Tail), 0u);
    EXPECT_EQ(V->ReadAt(V->Size() - 10, Tail), 10u);
    // The first and last byte of sector 0, the first of sector 1, the second of sector 16, and the
    // last byte of the volume.
    for (const uint64_t At : {uint64_t{0}, uint64_t{2047}, uint64_t{2048}, uint64_t{16 * 2048 + 1},
                              uint64_t{Volume.size() - 1}}) {
      EXPECT_EQ(V->FileOffset(At),
                static_cast<int64_t>(isotest::framedOffset(At, C.Framing, C.Lead)))
          << At;
      // Checks the offset against the file's own bytes, so it does not rest on the builder's
      // arithmetic alone.
      EXPECT_EQ(Framed[static_cast<size_t>(V->FileOffset(At))], Volume[At]) << At;
    }
    EXPECT_EQ(V->FileOffset(Volume.size()), -1);
  }
}

TEST_P(RawLayoutTest, ALastSectorCutShortGivesTheUserBytesThatAreThere) {
  const LayoutCase& C = GetParam();
  const Bytes Volume = SampleVolume();
  Bytes Framed = isotest::frameImage(Volume, C.Framing, C.Lead);
  const size_t SectorSize = isotest::framedSectorSize(C.Framing);
  // Cut 100 bytes of user data into the last sector.
  const size_t Keep = isotest::framedOffset(Volume.size() - 2048, C.Framing, C.Lead) + 100;
  // framedOffset gives the place of the last sector's first user byte, so whatever precedes the
  // user data stays and all after its first 100 bytes goes. A volume of 100 sectors (204800 bytes)
  // would then read as 202852.
  Framed.resize(Keep);
  for (const bool InPlace : {true, false}) {
    auto V = OpenVolume(Framed, InPlace);
    ASSERT_EQ(V->Size(), static_cast<int64_t>(Volume.size() - 2048 + 100)) << SectorSize;
    Bytes Back(Volume.size());
    ASSERT_EQ(V->ReadAt(0, Back), Volume.size() - 2048 + 100);
    // Only the bytes that survive the cut are compared; the end of Back is never filled.
    EXPECT_TRUE(std::equal(Volume.begin(), Volume.end() - 2048 + 100, Back.begin()));
  }
}

// GoogleTest allows only letters, digits and underscores in these names and needs them unique, so
// Name is used and not the layout text with its spaces.
INSTANTIATE_TEST_SUITE_P(Layouts, RawLayoutTest, testing::ValuesIn(kLayouts),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RawLayoutDetection, ReadsBigRunsNotSectorBySector) {
  const Bytes Volume = SampleVolume();
  auto Source = std::make_unique<ReadOnlySource>(isotest::frameImage(Volume, Layout::RawMode1));
  // Taken before the move. The object stays at its heap address and V owns it from then on, so the
  // reference is good while V lives.
  ReadOnlySource& Counted = *Source;
  // Entry 3 has to be the layout matching RawMode1, so this test depends on the order of that
  // table.
  TRawVolume V(std::move(Source), isotree::KnownRawLayouts()[3]);
  Counted.Reads = 0;
  Bytes Back(Volume.size());
  ASSERT_EQ(V.ReadAt(0, Back), Volume.size());
  // Allows one read per 32 sectors plus two for a partial run and the ends. For 100 sectors that
  // is 204800 / 65536 + 2 = 5 reads, where going sector by sector would take 100.
  EXPECT_LE(Counted.Reads, Volume.size() / (size_t{32} * 2048) + 2);
}

TEST(RawLayoutDetection, BytesWithNoDescriptorAreReadAsPlainSectors) {
  // Empty, shorter than a sector, just long enough for sector 16 even at 2352 bytes a sector (17 *
  // 2352 = 39984), and long enough for the same behind a lead of 307200. The size must come back
  // unrounded.
  for (const size_t Size : {size_t{0}, size_t{100}, size_t{40000}, size_t{400000}}) {
    auto V = TRawVolume::Open(std::make_unique<TMemorySource>(Bytes(Size, 0x41)));
    EXPECT_FALSE(V->Detected()) << Size;
    EXPECT_EQ(V->Layout(), "2048");
    EXPECT_EQ(V->Size(), static_cast<int64_t>(Size));
  }
}

TEST(RawLayoutDetection, UdfRecognitionSequenceCountsAsAVolume) {
  Bytes Plain(size_t{20} * 2048, 0);
  // The explicit length is needed because the text begins with a zero byte; without it the view
  // would be empty.
  const std::string_view Id("\0BEA01\1", 7);
  // Sector 16 starts at byte 32768. All else is zero, so these seven bytes are the only thing that
  // can identify the volume.
  std::copy(Id.begin(), Id.end(), Plain.begin() + std::ptrdiff_t{16} * 2048);
  auto V = TRawVolume::Open(
      std::make_unique<TMemorySource>(isotest::frameImage(Plain, Layout::RawMode1)));
  EXPECT_TRUE(V->Detected());
  EXPECT_EQ(V->Layout(), "raw 2352 mode 1");
}

}  // namespace
