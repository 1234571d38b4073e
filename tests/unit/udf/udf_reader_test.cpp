// The reader on images written in memory: every revision, block size,
// partition kind and allocation form gives back the tree and bytes written.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/UdfBuilder.h"
#include "udf/Tags.h"
#include "unit/udf/UdfTestSupport.h"

namespace {

using isotest::UdfAd;
using isotest::UdfNode;
using isotest::UdfOptions;
using isotree::TKind;

// Repeatable noise from a 32-bit xorshift generator, one low byte of the state for each byte of
// output. The same seed gives the same text, and the contents hardly repeat, so a block read from
// the wrong place does not go unnoticed.
std::string Pattern(size_t Length, int Seed) {
  std::string Out(Length, '\0');
  // The state must not be zero, since shifting and xoring zero gives zero for ever; the small
  // seeds used here keep it well away from that.
  uint32_t X = 2463534242u + static_cast<uint32_t>(Seed);
  for (auto& C : Out) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    C = static_cast<char>(X);
  }
  return Out;
}

// The order matters: the Forms test expects the walk to follow it, with /docs and /docs/a
// appearing where they are first needed. The euro sign does not fit in eight bits, so its name
// needs the 16-bit encoding, and 70000 bytes are too many to embed in an entry at any block size
// used.
std::vector<UdfNode> SampleTree() {
  return {
      {"/readme.txt", UdfNode::Kind::File, "hello, disc\n"},
      {"/empty", UdfNode::Kind::File, ""},
      {"/big.bin", UdfNode::Kind::File, Pattern(70000, 1)},
      {"/docs/a/deep.txt", UdfNode::Kind::File, Pattern(3000, 2)},
      {"/docs/Grüße €.txt", UdfNode::Kind::File, "utf"},
      {"/docs/link", UdfNode::Kind::Symlink, "../readme.txt"},
      {"/docs/abs", UdfNode::Kind::Symlink, "/docs/a"},
      {"/hidden.dat", UdfNode::Kind::File, "h", true},
      {"/emptydir", UdfNode::Kind::Directory, ""},
  };
}

struct Form {
  const char* Name;
  UdfOptions Options;
};

// Adds to the builder's options a way to switch on one more flag within an expression. It has no
// fields of its own, so nothing is lost when it is copied into Form as a plain UdfOptions.
struct Options : UdfOptions {
  // Works on a copy, so the value it is called on stays as it was and calls can be chained.
  Options Set(bool UdfOptions::*Flag) const {
    Options Copy = *this;
    Copy.*Flag = true;
    return Copy;
  }
};

// The defaults keep files in few pieces: 0x3FFFF800 is 2^30 - 2048, the largest multiple of 2048
// that fits the 30-bit length of an extent, and 1000 descriptors are more than these files need.
Options With(uint32_t BlockSize, uint16_t Revision, bool Metadata, bool Extended, UdfAd Ad,
             bool Embed, uint32_t MaxExtent = 0x3FFFF800, uint32_t MaxAds = 1000) {
  Options O;
  O.BlockSize = BlockSize;
  O.Revision = Revision;
  O.Metadata = Metadata;
  O.Extended = Extended;
  O.Ad = Ad;
  O.EmbedSmall = Embed;
  O.MaxExtentBytes = MaxExtent;
  O.MaxAdsInEntry = MaxAds;
  return O;
}

// The last numbers of a row decide how /big.bin is cut up. Extents of 4096 bytes make 18 of its
// 70000 bytes; 2048 bytes make 35, with two descriptors to an entry, and 1024 bytes make 69, with
// three, so the last two have to go through continuations.
const Form kForms[] = {
    {"r102_2048_short", With(2048, 0x0102, false, false, UdfAd::Short, false)},
    {"r102_512_long", With(512, 0x0102, false, false, UdfAd::Long, false)},
    {"r150_4096_embedded", With(4096, 0x0150, false, false, UdfAd::Short, true)},
    {"r200_efe_extended_ad", With(2048, 0x0200, false, true, UdfAd::Extended, false)},
    {"r201_many_extents", With(2048, 0x0201, false, true, UdfAd::Short, false, 4096)},
    {"r201_continuations", With(2048, 0x0201, false, false, UdfAd::Long, false, 2048, 2)},
    {"r250_metadata", With(2048, 0x0250, true, true, UdfAd::Long, true)},
    {"r260_metadata_512", With(512, 0x0260, true, true, UdfAd::Short, false, 1024, 3)},
    {"r201_vat", With(2048, 0x0201, false, true, UdfAd::Long, true).Set(&UdfOptions::Vat)},
    {"r150_vat_fe", With(2048, 0x0150, false, false, UdfAd::Long, false).Set(&UdfOptions::Vat)},
    {"r201_sparable",
     With(2048, 0x0201, false, true, UdfAd::Short, false).Set(&UdfOptions::Sparable)},
};

void PrintTo(const Form& F, std::ostream* Out) {
  *Out << F.Name;
}

class Forms : public testing::TestWithParam<Form> {};

TEST_P(Forms, GiveBackTheTreeAndBytesWritten) {
  const auto Tree = SampleTree();
  auto Image = isotest::buildUdf(Tree, GetParam().Options);
  auto W = udftest::WalkImage(Image.Bytes);
  ASSERT_NE(W->FileSystem, nullptr) << testing::PrintToString(W->Seen.Codes);
  EXPECT_EQ(W->FileSystem->Volume().Label, "UDFTEST");
  EXPECT_EQ(W->FileSystem->Volume().BlockSize, GetParam().Options.BlockSize);
  // The images are well formed, so any code at all is a false report.
  EXPECT_TRUE(W->Seen.Codes.empty()) << testing::PrintToString(W->Seen.Codes);
  std::vector<std::string> Paths;
  for (const auto& S : W->Seen.Entries)
    Paths.push_back(S.Path);
  // Compares the whole list, so an extra, missing, repeated or misplaced entry fails as well as a
  // wrong name.
  EXPECT_EQ(Paths,
            (std::vector<std::string>{"/", "/readme.txt", "/empty", "/big.bin", "/docs", "/docs/a",
                                      "/docs/a/deep.txt", "/docs/Grüße €.txt", "/docs/link",
                                      "/docs/abs", "/hidden.dat", "/emptydir"}));
  for (const UdfNode& N : Tree) {
    const auto* S = W->Seen.Find(N.Path);
    ASSERT_NE(S, nullptr) << N.Path;
    switch (N.Type) {
      case UdfNode::Kind::File:
        EXPECT_EQ(S->Kind, TKind::File) << N.Path;
        EXPECT_EQ(S->Size, N.Data.size()) << N.Path;
        EXPECT_EQ(S->Data, N.Data) << N.Path;
        EXPECT_EQ(S->Posix->Mode, 0100644u) << N.Path;
        break;
      case UdfNode::Kind::Symlink:
        EXPECT_EQ(S->Kind, TKind::Symlink) << N.Path;
        EXPECT_EQ(S->Link, N.Data) << N.Path;
        break;
      case UdfNode::Kind::Directory:
        EXPECT_EQ(S->Kind, TKind::Directory) << N.Path;
        break;
    }
    // Checked both ways: the flag must be set on /hidden.dat and on none of the others.
    EXPECT_EQ((S->Flags & isotree::efHidden) != 0, N.Hidden) << N.Path;
  }
  const auto* Docs = W->Seen.Find("/docs");
  EXPECT_EQ(Docs->Posix->Mode, 040755u);
  EXPECT_EQ(Docs->Posix->Links, 2u);
  EXPECT_EQ(Docs->Posix->Uid, 1000u);
  ASSERT_TRUE(Docs->Times.Modify.has_value());
  // The fraction is in nanoseconds. The format stores it as hundredths of a second, hundreds of
  // microseconds and microseconds: 12, 34 and 56 give 120000000 + 3400000 + 56000 = 123456000. The
  // last field is the offset from UTC, in minutes.
  const isotree::TTimestamp Expected{2024, 5, 6, 7, 8, 9, 123456000, 60};
  EXPECT_EQ(*Docs->Times.Modify, Expected);
}

// Reads /big.bin straight from the image at the offsets its extents give, without the reader. This
// holds for the mapped partition kinds too, so the extents must name the final place of the bytes,
// after any table has been applied.
TEST_P(Forms, PlacesExtentsWhereTheBytesAre) {
  auto Image = isotest::buildUdf(SampleTree(), GetParam().Options);
  auto W = udftest::WalkImage(Image.Bytes);
  ASSERT_NE(W->FileSystem, nullptr) << testing::PrintToString(W->Seen.Codes);
  const auto* Big = W->Seen.Find("/big.bin");
  ASSERT_NE(Big, nullptr);
  std::string Joined;
  for (const auto& E : Big->Extents)
    Joined.append(reinterpret_cast<const char*>(Image.Bytes.data()) + E.FileOffset, E.Length);
  EXPECT_EQ(Joined, Big->Data);
  // Block counts from the start of the volume, not of the partition, or this product would fall
  // short of the byte offset.
  EXPECT_EQ(Big->Extents.front().Block * Image.BlockSize,
            uint64_t(Big->Extents.front().FileOffset));
}

INSTANTIATE_TEST_SUITE_P(Udf, Forms, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& I) { return I.param.Name; });

TEST(Sparse, UnrecordedTailReadsAsZeros) {
  UdfNode Sparse{"/sparse", UdfNode::Kind::File, std::string(5000, 'x') + std::string(10000, '\0')};
  // Tells the builder that the last 10000 bytes of Data are not recorded; they are in Data only so
  // that it can be compared with what is read back.
  Sparse.SparseTail = 10000;
  auto Image = isotest::buildUdf({Sparse});
  auto W = udftest::WalkImage(Image.Bytes);
  const auto* S = W->Seen.Find("/sparse");
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->Data, Sparse.Data);
  // Only what is recorded counts as an extent: the tail adds to the size and the data but has no
  // place in the image.
  EXPECT_EQ(S->Extents.size(), 1u);
  EXPECT_EQ(S->Extents[0].Length, 5000u);
}

TEST(Names, LongDirectoryPutsIdentifiersAcrossBlockBounds) {
  std::vector<UdfNode> Tree;
  // The names are 41 to 92 characters long, so their identifiers take from 80 to 132 bytes. The
  // 200 of them fill several blocks, and with sizes this uneven some lie across a block's end. The
  // number at the end keeps each name unique.
  for (int i = 0; i < 200; ++i)
    Tree.push_back(
        {"/d/" + std::string(40 + i % 50, static_cast<char>('a' + i % 26)) + std::to_string(i),
         UdfNode::Kind::File, std::to_string(i)});
  auto Image = isotest::buildUdf(Tree);
  auto W = udftest::WalkImage(Image.Bytes);
  EXPECT_TRUE(W->Seen.Codes.empty()) << testing::PrintToString(W->Seen.Codes);
  // The two extra entries are the root and /d.
  ASSERT_EQ(W->Seen.Entries.size(), Tree.size() + 2);
  for (const auto& N : Tree)
    EXPECT_EQ(W->Seen.Find(N.Path)->Data, N.Data);
}

// A sink told of a problem may read a file far away, through the reader's
// window, before the walk has decoded the file entry the problem was found
// in: that entry must still be decoded from its own bytes.
TEST(Window, ReadThroughByASinkToldOfAProblem) {
  std::vector<UdfNode> Tree;
  for (int i = 0; i < 600; ++i)
    Tree.push_back({"/wide/f" + std::to_string(i), UdfNode::Kind::File,
                    std::string(static_cast<size_t>(1 + i % 50), 'x')});
  UdfOptions Options;
  // The data lies in the entries, so reading from a file means fetching the block of its entry
  // again, which is what moves the window.
  Options.EmbedSmall = true;
  auto Image = isotest::buildUdf(Tree, Options);
  // Their CRCs fail; the window read after each problem starts a few
  // entries before the next one.
  std::vector<int> Damaged;
  // Starts well past f0, which the sink below reads after each problem: f0 has to be met first,
  // and has to be undamaged.
  for (int i = 100; i < 600; i += 7) {
    // Offset 36 is the low byte of the owner's id. The flipped bit turns 1000 into 1001 and, as
    // the tag is not sealed again, the CRC no longer holds.
    Image.Bytes[size_t{Image.Entry.at("/wide/f" + std::to_string(i))} * 2048 + 36] ^= 1;
    Damaged.push_back(i);
  }

  // Without a view of its bytes, so that blocks come through the window.
  class TNoView final : public isotree::TByteSource {
   public:
    explicit TNoView(std::vector<uint8_t> Bytes) : Memory(std::move(Bytes)) {}
    size_t ReadAt(int64_t Offset, std::span<uint8_t> Into) override {
      return Memory.ReadAt(Offset, Into);
    }
    int64_t Size() override { return Memory.Size(); }
    isotree::TMemorySource Memory;
  };
  // Remembers f0 when the walk passes it, then reads one byte of it whenever a problem is
  // reported, while the reader is still busy with the damaged entry.
  class TReadsOnProblem final : public udftest::Collect {
   public:
    isotree::TStep Entry(const isotree::TEntry& Entry) override {
      if (Entry.Path == "/wide/f0") {
        FirstNode = Entry.Node;
        FirstPath = Entry.Path;
      }
      return Collect::Entry(Entry);
    }
    void Problem(const isotree::TDiagnostic& Problem) override {
      // Recorded first, so the report is kept whatever the read below does.
      Collect::Problem(Problem);
      isotree::TEntry First;
      First.Node = FirstNode;
      First.Path = FirstPath;
      uint8_t Byte = 0;
      // This sink is also handed to OpenData, but f0 is undamaged, so the read reports nothing and
      // does not call back into this method.
      FileSystem->OpenData(First, *this)->ReadAt(0, std::span(&Byte, 1));
    }
    uint64_t FirstNode = 0;
    std::string FirstPath;
  };
  TNoView Source(Image.Bytes);
  TReadsOnProblem Sink;
  // With the sink not reading each file, the reads made in Problem are the ones that disturb the
  // window.
  Sink.ReadData = false;
  auto FileSystem = isotree::OpenUdf(Source, Sink);
  ASSERT_NE(FileSystem, nullptr);
  // Has to be set before the walk, because Problem reads through it.
  Sink.FileSystem = FileSystem.get();
  FileSystem->Walk(Sink);
  EXPECT_TRUE(Sink.HasError("udf.tag.crc"));
  for (int i : Damaged) {
    const auto* Seen = Sink.Find("/wide/f" + std::to_string(i));
    ASSERT_NE(Seen, nullptr) << i;
    // Size and owner together tell whose bytes were decoded: f107 has 8 bytes and owner 1001,
    // while f0 has 1 byte and owner 1000.
    EXPECT_EQ(Seen->Size, 1u + static_cast<unsigned>(i) % 50) << i;
    ASSERT_TRUE(Seen->Posix.has_value()) << i;
    EXPECT_EQ(Seen->Posix->Uid, 1000u ^ 1u) << i;
  }
}

// Looking up one path in a wide directory reads the file entries on its way,
// not one per name beside it.
TEST(Lookup, PassesOverTheFileEntriesOfOtherNames) {
  constexpr int kFiles = 2000;
  std::vector<UdfNode> Tree;
  for (int i = 0; i < kFiles; ++i)
    Tree.push_back({"/wide/f" + std::to_string(i), UdfNode::Kind::File, std::to_string(i)});
  const auto Image = isotest::buildUdf(Tree);

  // Without a view of its bytes, so that every byte the reader takes is counted.
  class TCounted final : public isotree::TByteSource {
   public:
    explicit TCounted(std::vector<uint8_t> Bytes) : Memory(std::move(Bytes)) {}
    size_t ReadAt(int64_t Offset, std::span<uint8_t> Into) override {
      const size_t Got = Memory.ReadAt(Offset, Into);
      // Counts what was delivered, not what was asked for, so a large request near the end of the
      // image does not inflate the total.
      Read += Got;
      return Got;
    }
    int64_t Size() override { return Memory.Size(); }
    isotree::TMemorySource Memory;
    uint64_t Read = 0;
  };
  // Asks for one file. The directories above it have to be wanted as well, or the walk would have
  // no way down to it.
  class TOnePath final : public udftest::Collect {
   public:
    bool Wants(std::string_view Path) override {
      return Path == "/" || Path == "/wide" || Path == "/wide/f1500";
    }
  };
  // Each call has a source of its own, so its count starts at zero. Opening the volume is included
  // in both totals.
  auto BytesRead = [&Image](udftest::Collect& Sink) {
    TCounted Source(Image.Bytes);
    auto FileSystem = isotree::OpenUdf(Source, Sink);
    EXPECT_NE(FileSystem, nullptr);
    if (FileSystem) FileSystem->Walk(Sink);
    return Source.Read;
  };
  udftest::Collect Everything;
  Everything.ReadData = false;
  TOnePath One;
  // Neither sink reads file contents, so the two totals differ only by the entries the walk
  // fetched.
  One.ReadData = false;
  const uint64_t All = BytesRead(Everything);
  const uint64_t Lookup = BytesRead(One);
  EXPECT_EQ(Everything.Entries.size(), kFiles + 2u);
  ASSERT_EQ(One.Entries.size(), 3u);
  EXPECT_EQ(One.Entries.back().Path, "/wide/f1500");
  // The file holds its own number, "1500", so a size of 4 shows that its entry was read.
  EXPECT_EQ(One.Entries.back().Size, 4u);
  // The file entries alone are a block per name.
  EXPECT_GT(All, uint64_t{kFiles} * 2048);
  // A lookup still has to read the directory. Its identifiers take 44 bytes each, some 88000 in
  // all, against more than 4 million for the entries, so a quarter leaves ample room for
  // whole-window reads.
  EXPECT_LT(Lookup, All / 4) << "all " << All << ", one path " << Lookup;
}

// The descriptor CRC, folded or from tables, against the polynomial worked
// a bit at a time: every length around the fold's sixteen-byte steps and
// its cut-over, at odd alignments, and the catalogue's check value.
uint16_t CrcBitwise(std::span<const uint8_t> Bytes) {
  uint32_t Crc = 0;
  for (uint8_t Byte : Bytes) {
    // Each byte enters at the top of the 16-bit register, most significant bit first, and the
    // register starts at zero.
    Crc ^= uint32_t{Byte} << 8;
    for (int Bit = 0; Bit < 8; ++Bit)
      Crc = (Crc & 0x8000) ? ((Crc << 1) ^ 0x1021) : (Crc << 1);
    // Bits shifted out above the sixteenth pile up during the eight steps but are never tested, so
    // clearing them once per byte is enough.
    Crc &= 0xFFFF;
  }
  return static_cast<uint16_t>(Crc);
}

TEST(Crc, FoldedAndTablesAgreeWithTheBitwiseForm) {
  // Long enough for the longest slice taken below, the first 4096 bytes, and for the offset ones,
  // which end at 15 + 600.
  const std::string Noise = Pattern(4096 + 64, 7);
  const auto All = std::span(reinterpret_cast<const uint8_t*>(Noise.data()), Noise.size());
  const std::string Check = "123456789";
  EXPECT_EQ(isotree::udf::Crc16(std::span(reinterpret_cast<const uint8_t*>(Check.data()), 9)),
            0x31C3);
  for (size_t Start : {0, 1, 3, 8, 15}) {
    // Starts at zero, so an empty span is covered too; its CRC is the starting value, 0.
    for (size_t Length = 0; Length <= 600; ++Length) {
      const auto Bytes = All.subspan(Start, Length);
      const uint16_t Expected = CrcBitwise(Bytes);
      ASSERT_EQ(isotree::udf::Crc16(Bytes), Expected) << "from " << Start << ", " << Length;
      ASSERT_EQ(isotree::udf::Crc16Tables(Bytes), Expected) << "from " << Start << ", " << Length;
    }
  }
  for (size_t Length : {2048, 4096}) {
    const std::vector<uint8_t> Ones(Length, 0xFF);
    EXPECT_EQ(isotree::udf::Crc16(Ones), CrcBitwise(Ones)) << Length;
    EXPECT_EQ(isotree::udf::Crc16(All.first(Length)), CrcBitwise(All.first(Length))) << Length;
  }
}

// The tag checksum: the low byte of the sum of the other fifteen, each
// byte's change seen, high bytes carried past 255.
TEST(Tag, ChecksumSeesAChangeInAnyByte) {
  for (int Seed : {1, 2, 3}) {
    const std::string Noise = Pattern(16, Seed);
    std::vector<uint8_t> Tag(Noise.begin(), Noise.end());
    // Raises six of the bytes to at least 240, so their sum passes 1440 and the carry beyond eight
    // bits has to be dropped to get the right answer.
    for (size_t i = 0; i < Tag.size(); i += 3)
      Tag[i] |= 0xF0;
    // Byte 4 is left out because it holds the checksum itself.
    uint8_t Sum = 0;
    for (size_t i = 0; i < Tag.size(); ++i)
      if (i != 4) Sum = static_cast<uint8_t>(Sum + Tag[i]);
    Tag[4] = Sum;
    isotree::udf::TTag Parsed;
    ASSERT_TRUE(isotree::udf::ParseTag(Tag, Parsed, false));
    EXPECT_TRUE(Parsed.ChecksumOk) << Seed;
    for (size_t i = 0; i < Tag.size(); ++i) {
      auto Changed = Tag;
      // Flipping these two bits changes the byte by 63 or 65 up or down, never by a multiple of
      // 256, so the sum cannot come out the same. ParseTag still returns true: the mismatch shows
      // only in ChecksumOk.
      Changed[i] ^= 0x41;
      ASSERT_TRUE(isotree::udf::ParseTag(Changed, Parsed, false));
      EXPECT_FALSE(Parsed.ChecksumOk) << Seed << ", byte " << i;
    }
  }
}

}  // namespace

namespace {

// Reading every file as the walk meets it (as extraction does) reads each
// file entry once more: a volume that is almost all file entries, each
// holding its file, must still be read whole within the walk's allowance,
// which stops only entries named many times.
TEST(Budget, EveryFileReadDuringTheWalkOfAVolumeOfFileEntries) {
  // 30 directories of 400 files. With the data embedded, each file adds an entry block and no data
  // block.
  std::vector<UdfNode> Tree;
  constexpr int kFiles = 12000;
  for (int i = 0; i < kFiles; ++i)
    Tree.push_back({"/d" + std::to_string(i % 30) + "/f" + std::to_string(i), UdfNode::Kind::File,
                    std::to_string(i % 10)});
  isotest::UdfOptions Embedded;
  Embedded.EmbedSmall = true;
  auto Image = isotest::buildUdf(Tree, Embedded);
  auto W = udftest::WalkImage(Image.Bytes);
  ASSERT_NE(W->FileSystem, nullptr);
  EXPECT_FALSE(W->Seen.Has("udf.walk.budget")) << testing::PrintToString(W->Seen.Codes);
  // Each file holds one digit, so counting one-byte files shows that every one was read, not
  // merely listed.
  size_t Files = 0;
  for (const auto& S : W->Seen.Entries)
    if (S.Kind == isotree::TKind::File && S.Data.size() == 1) ++Files;
  EXPECT_EQ(Files, size_t{kFiles});
}

}  // namespace
