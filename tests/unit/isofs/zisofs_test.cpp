// zisofs decoding from streams made here with zlib: whole files and ranges,
// holes, and every way a header or pointer table can lie.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "isofs/Zisofs.h"

namespace {

using isotree::TDiagnostic;
using isotree::TEntry;
using isotree::TStep;
using isotree::TZisofsSource;
using Bytes = std::vector<uint8_t>;
using Codes = std::vector<std::string>;

// Packs content into zisofs and zisofs2 streams with zlib, opens them as a TZisofsSource and
// compares what is read with the content. MakeZisofs and MakeZisofs2 lay out a header, a pointer
// table and the blocks; Open wraps the bytes in a source that counts reads and checks who owns it
// afterwards. The hostile cases start from a good stream, spoil one thing and state how much may
// still be read. ExpectBounded runs them for both formats and compares the problem codes in their
// order.
class Collect final : public isotree::TEntrySink {
 public:
  TStep Entry(const TEntry&) override { return TStep::Continue; }
  void Problem(const TDiagnostic& Problem) override { Codes.emplace_back(Problem.Code); }
  ::Codes Codes;
};

// Counts the reads that reach the stored bytes.
class Counting final : public isotree::TByteSource {
 public:
  // The count lives outside, because this object is handed over to the opened source. The integer
  // has to outlive that source.
  explicit Counting(Bytes B, int* Reads) : Inner(std::move(B)), Reads(Reads) {}
  size_t ReadAt(int64_t Offset, std::span<uint8_t> To) override {
    ++*Reads;
    return Inner.ReadAt(Offset, To);
  }
  int64_t Size() override { return Inner.Size(); }

 private:
  isotree::TMemorySource Inner;
  int* Reads;
};

// Writes the low byte first. The vector must already reach At + 4, since at() throws beyond its
// end.
void PutLE32(Bytes& B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I)
    B.at(At + I) = static_cast<uint8_t>(V >> (8 * I));
}

Bytes Compress(const Bytes& Data) {
  // Length goes in as the room in Out, which compressBound makes enough for the worst case, and
  // comes back as the bytes really used.
  uLongf Length = compressBound(static_cast<uLong>(Data.size()));
  Bytes Out(Length);
  EXPECT_EQ(compress2(Out.data(), &Length, Data.data(), static_cast<uLong>(Data.size()), 9), Z_OK);
  Out.resize(Length);
  return Out;
}

struct Stream {
  // Spelled out, since the member takes the name of the Bytes alias inside this struct.
  std::vector<uint8_t> Bytes;
  size_t Table = 16;  // where the pointer table starts
};

// A zisofs stream of Content; blocks of zeros become holes.
Stream MakeZisofs(const Bytes& Content, uint8_t Log2 = 15) {
  const size_t BlockSize = size_t{1} << Log2;
  // Rounded up, so 50000 bytes in blocks of 32768 make two. Empty content makes none, and the
  // table then has a single pointer.
  const size_t Blocks = (Content.size() + BlockSize - 1) / BlockSize;
  Stream S;
  S.Bytes.assign(isotree::kZisofsMagic.begin(), isotree::kZisofsMagic.end());
  // One pointer more than there are blocks, because each block ends where the next pointer says.
  S.Bytes.resize(16 + (Blocks + 1) * 4);
  PutLE32(S.Bytes, 8, static_cast<uint32_t>(Content.size()));
  // Counted in words of four bytes: 4 times 4 is the 16 where the table starts.
  S.Bytes[12] = 4;
  S.Bytes[13] = Log2;
  // The first block begins right behind the table.
  PutLE32(S.Bytes, 16, static_cast<uint32_t>(S.Bytes.size()));
  for (size_t I = 0; I < Blocks; ++I) {
    const auto Begin = Content.begin() + static_cast<ptrdiff_t>(I * BlockSize);
    const auto End =
        Content.begin() + static_cast<ptrdiff_t>(std::min(Content.size(), (I + 1) * BlockSize));
    const Bytes Piece(Begin, End);
    // A block of zeros adds no bytes, so its two pointers come out equal, and that is how a hole
    // is stored.
    if (std::any_of(Piece.begin(), Piece.end(), [](uint8_t B) { return B != 0; })) {
      const Bytes Packed = Compress(Piece);
      S.Bytes.insert(S.Bytes.end(), Packed.begin(), Packed.end());
    }
    // The end of block I, which is also the start of block I + 1.
    PutLE32(S.Bytes, 16 + (I + 1) * 4, static_cast<uint32_t>(S.Bytes.size()));
  }
  return S;
}

// The same size and seed give the same bytes, so a failing test can be repeated.
Bytes Pattern(size_t Size, uint32_t Seed = 7) {
  Bytes B(Size);
  uint32_t X = Seed;
  for (auto& Byte : B) {
    X = X * 1103515245u + 12345u;
    Byte = static_cast<uint8_t>((X >> 16) % 23);  // compressible, not trivially
  }
  return B;
}

Bytes ReadAll(isotree::TByteSource& Source, size_t Piece = 10000) {
  Bytes Out;
  Bytes Buffer(Piece);
  while (true) {
    const size_t Got = Source.ReadAt(static_cast<int64_t>(Out.size()), Buffer);
    Out.insert(Out.end(), Buffer.begin(), Buffer.begin() + static_cast<ptrdiff_t>(Got));
    // Any short read is taken as the end. When the content is a multiple of Piece, one more read
    // that returns 0 finishes the loop.
    if (Got < Piece) return Out;
  }
}

std::unique_ptr<TZisofsSource> Open(Bytes B, Collect& Problems,
                                    std::optional<isotree::rr::TZisofs> Zf = std::nullopt,
                                    int* Reads = nullptr) {
  // Gives Counting a place to write when no count is wanted. It is static because the source lives
  // on after this call.
  static int Ignored;
  std::unique_ptr<isotree::TByteSource> Stored =
      std::make_unique<Counting>(std::move(B), Reads ? Reads : &Ignored);
  // Stored is passed as it is, not moved, so that a refusal can leave it filled. Exactly one of
  // the two pointers is set afterwards.
  auto Source = TZisofsSource::Open(Stored, Zf, Problems, {});
  // What is no zisofs stream stays with the caller.
  EXPECT_EQ(Source == nullptr, Stored != nullptr);
  return Source;
}

TEST(Zisofs, DecodesWholeFilesWithHolesInEveryBlockSize) {
  for (uint8_t Log2 : {15, 16, 17}) {
    SCOPED_TRACE(int{Log2});
    const size_t BlockSize = size_t{1} << Log2;
    // Three full blocks and 1234 bytes, so the last block is a partial one.
    Bytes Content = Pattern(3 * BlockSize + 1234);
    std::fill(Content.begin() + static_cast<ptrdiff_t>(BlockSize),
              Content.begin() + static_cast<ptrdiff_t>(2 * BlockSize), 0);  // a hole
    Collect Problems;
    // Agrees with the header in each value, so no mismatch may be reported.
    isotree::rr::TZisofs Zf{{'p', 'z'}, 4, Log2, static_cast<uint32_t>(Content.size())};
    auto Source = Open(MakeZisofs(Content, Log2).Bytes, Problems, Zf);
    ASSERT_TRUE(Source);
    EXPECT_EQ(Source->Size(), static_cast<int64_t>(Content.size()));
    EXPECT_EQ(ReadAll(*Source), Content);
    EXPECT_TRUE(Problems.Codes.empty());
  }
}

TEST(Zisofs, EmptyFile) {
  Collect Problems;
  auto Source = Open(MakeZisofs({}).Bytes, Problems);
  ASSERT_TRUE(Source);
  EXPECT_EQ(Source->Size(), 0);
  EXPECT_TRUE(ReadAll(*Source).empty());
  EXPECT_TRUE(Problems.Codes.empty());
}

TEST(Zisofs, ARangeReadsOnlyTheBlocksItTouches) {
  const Bytes Content = Pattern(size_t{40} * 32768);
  int Reads = 0;
  Collect Problems;
  auto Source = Open(MakeZisofs(Content).Bytes, Problems, std::nullopt, &Reads);
  ASSERT_TRUE(Source);
  // Reads made while opening are left out of the count.
  const int AfterOpen = Reads;
  Bytes Piece(100);
  // The first 68 bytes come from block 31 and the other 32 from block 32.
  const int64_t At = 31 * 32768 + 32700;  // straddles blocks 31 and 32
  ASSERT_EQ(Source->ReadAt(At, Piece), Piece.size());
  EXPECT_TRUE(std::equal(Piece.begin(), Piece.end(), Content.begin() + At));
  // Per block: its two pointers, and its compressed bytes in two pieces.
  EXPECT_LE(Reads - AfterOpen, 6);
  // A range that runs over the end is cut to the 10 bytes left, and one that starts behind it
  // gives 0 without a problem.
  EXPECT_EQ(Source->ReadAt(static_cast<int64_t>(Content.size()) - 10, Piece), 10u);
  EXPECT_EQ(Source->ReadAt(static_cast<int64_t>(Content.size()) + 5, Piece), 0u);
}

struct Hostile {
  std::string Name;
  // Rewrites a good stream of Blocks blocks of 32 KiB.
  std::function<void(Stream&)> Spoil;
  bool Opens;
  // Negative where the size is not checked, as in the cases that claim far more than is stored.
  int64_t Size;     // as the source reports it
  size_t Readable;  // bytes handed out before the damage
  Codes Problems;
};

std::ostream& operator<<(std::ostream& Out, const Hostile& H) {
  return Out << H.Name;
}

constexpr size_t kBlock = 32768;
constexpr size_t kBlocks = 4;

std::vector<Hostile> HostileCases() {
  const auto Pointer = [](Stream& S, size_t I, uint32_t V) {
    PutLE32(S.Bytes, S.Table + 4 * I, V);
  };
  const auto PointerAt = [](const Stream& S, size_t I) {
    uint32_t V = 0;
    for (int B = 3; B >= 0; --B)
      V = (V << 8) | S.Bytes[S.Table + 4 * I + B];
    return V;
  };
  const int64_t Full = kBlocks * kBlock;
  // Damage is met in block order, and the whole blocks before it stay readable. Pointer 2 below
  // pointer 1 spoils block 1 and leaves one block, while pointer 3 past the end spoils block 2 and
  // leaves two. A size of 3 * 32768 - 5 leaves 32763 bytes for block 2, which still unpacks to
  // 32768 and is therefore too large. Errors in the header keep the source from opening at all.
  return {
      {"BadMagic", [](Stream& S) { S.Bytes[0] ^= 1; }, false, 0, 0, {"zisofs.header.magic"}},
      {"TooShortForAHeader",
       [](Stream& S) { S.Bytes.resize(10); },
       false,
       0,
       0,
       {"zisofs.header.magic"}},
      {"BlockSizeTooSmall",
       [](Stream& S) { S.Bytes[13] = 14; },
       false,
       0,
       0,
       {"zisofs.header.block"}},
      {"BlockSizeHuge", [](Stream& S) { S.Bytes[13] = 40; }, false, 0, 0, {"zisofs.header.block"}},
      {"HeaderSizeTooSmall",
       [](Stream& S) { S.Bytes[12] = 2; },
       false,
       0,
       0,
       {"zisofs.header.size"}},
      {"ClaimsFourGigabytes",
       [](Stream& S) { PutLE32(S.Bytes, 8, 0xFFFFFFFFu); },
       true,
       // The stored bytes hold pointers for this many blocks, each given as
       // long as the table says; the first one past the real ones fails.
       -1,
       kBlocks * kBlock,
       {"zisofs.table.short", "zisofs.table.range"}},
      {"PointersOutOfOrder",
       [&](Stream& S) { Pointer(S, 2, PointerAt(S, 1) - 1); },
       true,
       Full,
       kBlock,
       {"zisofs.table.range"}},
      {"PointerPastStoredBytes",
       [&](Stream& S) { Pointer(S, 3, 0x7FFFFFFF); },
       true,
       Full,
       2 * kBlock,
       {"zisofs.table.range"}},
      {"CorruptBlock",
       [&](Stream& S) {
         const uint32_t At = PointerAt(S, 1);
         // The two bytes of the zlib header stay as they are, so the stream starts well and fails
         // in its data.
         for (uint32_t I = At + 2; I < At + 40; ++I)
           S.Bytes[I] ^= 0x5A;
       },
       true,
       Full,
       kBlock,
       {"zisofs.block.corrupt"}},
      {"BlockSwellsPastItsSize",
       [&](Stream& S) {
         // Block 1 becomes two blocks' worth of bytes in one zlib stream.
         const Bytes Big = Compress(Pattern(2 * kBlock, 3));
         // Taken before anything changes, since the old pointers and bytes are still needed while
         // the later blocks are moved.
         const Stream Copy = S;
         S.Bytes.resize(PointerAt(Copy, 1));
         S.Bytes.insert(S.Bytes.end(), Big.begin(), Big.end());
         Pointer(S, 2, static_cast<uint32_t>(S.Bytes.size()));
         // Blocks 2 and 3 go behind the swollen one with new pointers, so that block 1 is the only
         // thing wrong.
         for (size_t I = 2; I < kBlocks; ++I) {
           const size_t From = PointerAt(Copy, I), To = PointerAt(Copy, I + 1);
           S.Bytes.insert(S.Bytes.end(), Copy.Bytes.begin() + static_cast<ptrdiff_t>(From),
                          Copy.Bytes.begin() + static_cast<ptrdiff_t>(To));
           Pointer(S, I + 1, static_cast<uint32_t>(S.Bytes.size()));
         }
       },
       true,
       Full,
       kBlock,
       {"zisofs.block.large"}},
      {"BlockEndsEarly",
       [&](Stream& S) {
         // The last block's zlib stream cut short.
         Pointer(S, kBlocks, PointerAt(S, kBlocks) - 20);
       },
       true,
       Full,
       3 * kBlock,
       {"zisofs.block.short"}},
      {"SizeBelowTheBlocks",
       [](Stream& S) { PutLE32(S.Bytes, 8, 3 * kBlock - 5); },
       true,
       3 * kBlock - 5,
       2 * kBlock,
       {"zisofs.block.large"}},
  };
}

// The stream spoilt as H says, opened and read in half blocks up to a cap:
// a claimed size is nothing to read to the end.
void ExpectBounded(const Hostile& H, Stream S) {
  H.Spoil(S);
  Collect Problems;
  auto Source = Open(S.Bytes, Problems);
  ASSERT_EQ(Source != nullptr, H.Opens);
  if (Source) {
    if (H.Size >= 0) {
      EXPECT_EQ(Source->Size(), H.Size);
    }
    Bytes Out;
    // Half a block at a time, so each block is asked for in two reads and a good one is handed out
    // in full before the damage is met.
    Bytes Buffer(kBlock / 2);
    // 64 blocks are far more than the four that are stored. A source that kept handing out bytes
    // would stop here and fail the size check.
    while (Out.size() < 64 * kBlock) {
      const size_t Got = Source->ReadAt(static_cast<int64_t>(Out.size()), Buffer);
      Out.insert(Out.end(), Buffer.begin(), Buffer.begin() + static_cast<ptrdiff_t>(Got));
      // Stops at the first short read, so the damaged block is not asked for again and its problem
      // is expected once.
      if (Got < Buffer.size()) break;
    }
    EXPECT_EQ(Out.size(), H.Readable);
  }
  EXPECT_EQ(Problems.Codes, H.Problems);
}

class ZisofsHostile : public testing::TestWithParam<Hostile> {};

TEST_P(ZisofsHostile, NeverMoreThanTheStoredBytesBackAndSaysWhereItStopped) {
  ExpectBounded(GetParam(), MakeZisofs(Pattern(kBlocks * kBlock)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZisofsHostile, testing::ValuesIn(HostileCases()),
                         [](const auto& Info) { return Info.param.Name; });

TEST(Zisofs, ZfEntryDisagreeingWithTheHeaderIsToldAndTheHeaderFollowed) {
  const Bytes Content = Pattern(50000);
  Collect Problems;
  // One byte less than the header's 50000. The content must still come back whole, with only the
  // mismatch reported.
  isotree::rr::TZisofs Zf{{'p', 'z'}, 4, 15, 49999};
  auto Source = Open(MakeZisofs(Content).Bytes, Problems, Zf);
  ASSERT_TRUE(Source);
  EXPECT_EQ(ReadAll(*Source), Content);
  EXPECT_EQ(Problems.Codes, Codes{"zisofs.zf.mismatch"});
}

// zisofs2: 64-bit size and pointers behind a header of its own; Algorithm 1
// is zlib.
void PutLE64(Bytes& B, size_t At, uint64_t V) {
  PutLE32(B, At, static_cast<uint32_t>(V));
  PutLE32(B, At + 4, static_cast<uint32_t>(V >> 32));
}

Stream MakeZisofs2(const Bytes& Content, uint8_t Log2, uint8_t Algorithm = 1) {
  const size_t BlockSize = size_t{1} << Log2;
  const size_t Blocks = (Content.size() + BlockSize - 1) / BlockSize;
  Stream S;
  // The header is 24 bytes here and the pointers are 8 bytes wide, so offsets into the table
  // differ from those of the first format.
  S.Table = 24;
  S.Bytes.assign(isotree::kZisofs2Magic.begin(), isotree::kZisofs2Magic.end());
  S.Bytes.resize(S.Table + (Blocks + 1) * 8);
  // Six words of four bytes make the 24 bytes of the header.
  S.Bytes[9] = 6;
  S.Bytes[10] = Algorithm;
  S.Bytes[11] = Log2;
  PutLE64(S.Bytes, 12, Content.size());
  PutLE64(S.Bytes, S.Table, S.Bytes.size());
  for (size_t I = 0; I < Blocks; ++I) {
    const auto Begin = Content.begin() + static_cast<ptrdiff_t>(I * BlockSize);
    const auto End =
        Content.begin() + static_cast<ptrdiff_t>(std::min(Content.size(), (I + 1) * BlockSize));
    const Bytes Piece(Begin, End);
    if (std::any_of(Piece.begin(), Piece.end(), [](uint8_t B) { return B != 0; })) {
      const Bytes Packed = Compress(Piece);
      S.Bytes.insert(S.Bytes.end(), Packed.begin(), Packed.end());
    }
    PutLE64(S.Bytes, S.Table + (I + 1) * 8, S.Bytes.size());
  }
  return S;
}

TEST(Zisofs2, DecodesEveryBlockSizeUpToOneMebibyte) {
  for (uint8_t Log2 : {15, 17, 20}) {
    SCOPED_TRACE(int{Log2});
    const size_t BlockSize = size_t{1} << Log2;
    // Two full blocks and 999 bytes. The first block becomes the hole, so the table begins with
    // two equal pointers.
    Bytes Content = Pattern(2 * BlockSize + 999);
    std::fill(Content.begin(), Content.begin() + static_cast<ptrdiff_t>(BlockSize), 0);
    Collect Problems;
    // The final 2 is the format version, and the size may be wider than 32 bits.
    isotree::rr::TZisofs Zf{{'P', 'Z'}, 6, Log2, Content.size(), 2};
    auto Source = Open(MakeZisofs2(Content, Log2).Bytes, Problems, Zf);
    ASSERT_TRUE(Source);
    EXPECT_EQ(Source->Size(), static_cast<int64_t>(Content.size()));
    EXPECT_EQ(ReadAll(*Source), Content);
    EXPECT_TRUE(Problems.Codes.empty()) << Problems.Codes.front();
  }
}

std::vector<Hostile> Hostile2Cases() {
  // Being constexpr, it can be used in the lambda below without a capture.
  constexpr size_t kTable = 24;
  // The largest size is a case of its own because rounding it up to whole blocks can wrap: adding
  // 32767 to it in 64 bits gives 32766, which is no block at all. In PointerHighHalf the write
  // goes to 24 + 16 + 4 = 44, the upper half of pointer 2, which ends block 1, so only block 0 can
  // be read. A header of 4 words is 16 bytes, too few for its 24.
  return {
      {"OtherAlgorithm", [](Stream& S) { S.Bytes[10] = 4; }, false, 0, 0, {"zisofs.algorithm"}},
      {"BlockSizePastOneMebibyte",
       [](Stream& S) { S.Bytes[11] = 21; },
       false,
       0,
       0,
       {"zisofs.header.block"}},
      {"HeaderShorterThanItsFields",
       [](Stream& S) { S.Bytes[9] = 4; },
       false,
       0,
       0,
       {"zisofs.header.size"}},
      {"ClaimsAnExbibyte",
       [](Stream& S) { PutLE64(S.Bytes, 12, uint64_t{1} << 60); },
       true,
       -1,
       kBlocks * kBlock,
       {"zisofs.table.short", "zisofs.table.range"}},
      {"ClaimsTheLargestSize",
       [](Stream& S) { PutLE64(S.Bytes, 12, ~uint64_t{0}); },
       true,
       -1,
       kBlocks * kBlock,
       {"zisofs.table.short", "zisofs.table.range"}},
      // A pointer whose high half is set: read as 64 bits, it lies past the
      // stored bytes.
      {"PointerHighHalf",
       [](Stream& S) { PutLE32(S.Bytes, kTable + 2 * 8 + 4, 1); },
       true,
       kBlocks * kBlock,
       kBlock,
       {"zisofs.table.range"}},
  };
}

class Zisofs2Hostile : public testing::TestWithParam<Hostile> {};

TEST_P(Zisofs2Hostile, NeverMoreThanTheStoredBytesBack) {
  // 15 gives blocks of 32 KiB, the kBlock in which the cases state their readable bytes.
  ExpectBounded(GetParam(), MakeZisofs2(Pattern(kBlocks * kBlock), 15));
}

INSTANTIATE_TEST_SUITE_P(Cases, Zisofs2Hostile, testing::ValuesIn(Hostile2Cases()),
                         [](const auto& Info) { return Info.param.Name; });

}  // namespace
