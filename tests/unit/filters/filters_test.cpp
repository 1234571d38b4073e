// Compressed images read through the filters, against fixtures made in
// memory by the libraries' own encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "codecs/Codec.h"
#include "filters/Filters.h"
#include "support/ByteView.h"

#ifdef ISOTREE_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef ISOTREE_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef ISOTREE_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef ISOTREE_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace isotree {
namespace {

using TBytes = std::vector<uint8_t>;

// Compressible but not trivially so: words from a small alphabet.
TBytes SampleData(size_t Size, uint32_t Seed = 7) {
  std::mt19937 Random(Seed);
  TBytes Bytes(Size);
  for (size_t i = 0; i < Size; ++i)
    Bytes[i] = static_cast<uint8_t>('a' + Random() % 16 + ((i % 64) == 0 ? 100 : 0));
  return Bytes;
}

TBytes Gzip(const TBytes& Plain) {
#ifdef ISOTREE_HAVE_ZLIB
  z_stream Z{};
  deflateInit2(&Z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  TBytes Out(deflateBound(&Z, Plain.size()) + 64);
  Z.next_in = const_cast<Bytef*>(Plain.data());
  Z.avail_in = static_cast<uInt>(Plain.size());
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  deflate(&Z, Z_FINISH);
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  return Out;
#else
  (void)Plain;
  return {};
#endif
}

TBytes Xz(const TBytes& Plain, uint64_t BlockSize) {
#ifdef ISOTREE_HAVE_LZMA
  lzma_stream S = LZMA_STREAM_INIT;
  lzma_mt Mt{};
  Mt.threads = 1;
  Mt.block_size = BlockSize;
  Mt.preset = 1;
  Mt.check = LZMA_CHECK_CRC32;
  EXPECT_EQ(lzma_stream_encoder_mt(&S, &Mt), LZMA_OK);
  TBytes Out(Plain.size() + Plain.size() / 2 + 4096);
  S.next_in = Plain.data();
  S.avail_in = Plain.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  while (lzma_code(&S, LZMA_FINISH) == LZMA_OK) {
  }
  Out.resize(S.total_out);
  lzma_end(&S);
  return Out;
#else
  (void)Plain;
  (void)BlockSize;
  return {};
#endif
}

TBytes Concat(TBytes A, const TBytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

TBytes Zstd(const TBytes& Plain) {
#ifdef ISOTREE_HAVE_ZSTD
  TBytes Out(ZSTD_compressBound(Plain.size()));
  Out.resize(ZSTD_compress(Out.data(), Out.size(), Plain.data(), Plain.size(), 3));
  return Out;
#else
  (void)Plain;
  return {};
#endif
}

// Written as a stream whose length the encoder is never told: no frame
// states its content size.
TBytes ZstdUnsized(const TBytes& Plain) {
#ifdef ISOTREE_HAVE_ZSTD
  ZSTD_CCtx* Context = ZSTD_createCCtx();
  TBytes Out(ZSTD_compressBound(Plain.size()) + 1024);
  ZSTD_outBuffer Into{Out.data(), Out.size(), 0};
  // Handed over in pieces: input given whole with the end would let the
  // encoder state the size after all.
  constexpr size_t kPiece = 64 * 1024;
  for (size_t At = 0; At < Plain.size(); At += kPiece) {
    ZSTD_inBuffer In{Plain.data() + At, std::min(kPiece, Plain.size() - At), 0};
    while (In.pos < In.size)
      ZSTD_compressStream2(Context, &Into, &In, ZSTD_e_continue);
  }
  ZSTD_inBuffer End{nullptr, 0, 0};
  while (ZSTD_compressStream2(Context, &Into, &End, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(Context);
  Out.resize(Into.pos);
  return Out;
#else
  (void)Plain;
  return {};
#endif
}

// Frames of FrameSize bytes each, with a skippable frame after the first:
// no seek table, so only the frame headers tell where each one lies.
TBytes ZstdFrames(const TBytes& Plain, size_t FrameSize) {
  TBytes Out;
  for (size_t At = 0; At < Plain.size(); At += FrameSize) {
    Out = Concat(std::move(Out), Zstd(TBytes(Plain.begin() + static_cast<ptrdiff_t>(At),
                                             Plain.begin() + static_cast<ptrdiff_t>(std::min(
                                                                 Plain.size(), At + FrameSize)))));
    if (At == 0) Out = Concat(std::move(Out), TBytes{0x53, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 1, 2, 3});
  }
  return Out;
}

// Frames of FrameSize bytes each, then the seek table that names them.
TBytes ZstdSeekable(const TBytes& Plain, size_t FrameSize) {
  TBytes Out;
  std::vector<std::pair<uint32_t, uint32_t>> Frames;
  for (size_t At = 0; At < Plain.size(); At += FrameSize) {
    TBytes Part(Plain.begin() + static_cast<ptrdiff_t>(At),
                Plain.begin() + static_cast<ptrdiff_t>(std::min(Plain.size(), At + FrameSize)));
    TBytes Packed = Zstd(Part);
    Frames.emplace_back(static_cast<uint32_t>(Packed.size()), static_cast<uint32_t>(Part.size()));
    Out.insert(Out.end(), Packed.begin(), Packed.end());
  }
  auto Put32 = [&Out](uint32_t V) {
    for (int i = 0; i < 4; ++i)
      Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
  };
  Put32(0x184D2A5E);
  Put32(static_cast<uint32_t>(Frames.size() * 8 + 9));
  for (auto [Packed, Unpacked] : Frames) {
    Put32(Packed);
    Put32(Unpacked);
  }
  Put32(static_cast<uint32_t>(Frames.size()));
  Out.push_back(0);
  Put32(0x8F92EAB1);
  return Out;
}

TBytes Bzip2(const TBytes& Plain) {
#ifdef ISOTREE_HAVE_BZIP2
  TBytes Out(Plain.size() + Plain.size() / 100 + 1024);
  unsigned Length = static_cast<unsigned>(Out.size());
  BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(Out.data()), &Length,
                           reinterpret_cast<char*>(const_cast<uint8_t*>(Plain.data())),
                           static_cast<unsigned>(Plain.size()), 1, 0, 0);
  Out.resize(Length);
  return Out;
#else
  (void)Plain;
  return {};
#endif
}

struct TCase {
  const char* Name;
  TCodec Codec;
  std::function<TBytes(const TBytes&)> Pack;
  // Whether a read far into the file decodes only part of it.
  bool RandomAccess;
};

void PrintTo(const TCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

const TBytes& Plain() {
  static const TBytes Bytes = SampleData((1 << 20) + 12345);
  return Bytes;
}

const TCase kCases[] = {
    {"gzip", TCodec::Gzip, [](const TBytes& P) { return Gzip(P); }, false},
    {"gzip_two_members", TCodec::Gzip,
     [](const TBytes& P) {
       const auto Half = P.begin() + static_cast<ptrdiff_t>(P.size() / 2);
       return Concat(Gzip(TBytes(P.begin(), Half)), Gzip(TBytes(Half, P.end())));
     },
     false},
    {"xz_one_block", TCodec::Xz, [](const TBytes& P) { return Xz(P, 0); }, false},
    {"xz_blocks", TCodec::Xz, [](const TBytes& P) { return Xz(P, 64 * 1024); }, true},
    {"xz_two_streams_padded", TCodec::Xz,
     [](const TBytes& P) {
       const auto Half = P.begin() + static_cast<ptrdiff_t>(P.size() / 2);
       return Concat(Concat(Xz(TBytes(P.begin(), Half), 128 * 1024), TBytes(8, 0)),
                     Xz(TBytes(Half, P.end()), 128 * 1024));
     },
     true},
    {"zstd", TCodec::Zstd, [](const TBytes& P) { return Zstd(P); }, false},
    {"zstd_unsized", TCodec::Zstd, [](const TBytes& P) { return ZstdUnsized(P); }, false},
    {"zstd_frames", TCodec::Zstd, [](const TBytes& P) { return ZstdFrames(P, 64 * 1024); }, true},
    {"zstd_seekable", TCodec::Zstd, [](const TBytes& P) { return ZstdSeekable(P, 64 * 1024); },
     true},
    {"bzip2", TCodec::Bzip2, [](const TBytes& P) { return Bzip2(P); }, false},
};

class FilterTest : public testing::TestWithParam<TCase> {
 protected:
  void SetUp() override {
    if (!CodecAvailable(GetParam().Codec))
      GTEST_SKIP() << CodecName(GetParam().Codec) << " is not built in";
    Packed = GetParam().Pack(Plain());
  }
  std::unique_ptr<TDecodedSource> Open(const TBytes& Bytes, const TFilterLimits& Limits = {}) {
    auto Source = std::make_unique<TDecodedSource>(std::make_unique<TMemorySource>(Bytes),
                                                   GetParam().Codec, Limits);
    return Source;
  }
  TBytes Packed;
};

TEST_P(FilterTest, DetectedByItsFirstBytes) {
  EXPECT_EQ(DetectCodec(Packed), GetParam().Codec);
  auto Source = OpenFiltered(std::make_unique<TMemorySource>(Packed));
  // Before the end is known the size is a bound that holds the data.
  EXPECT_GE(Source->Size(), static_cast<int64_t>(Plain().size()));
  EXPECT_EQ(Source->ExactSize(), static_cast<int64_t>(Plain().size()));
  EXPECT_TRUE(Source->SizeKnown());
}

// pzstd writes a skippable frame (its sizes) before the first zstd frame;
// lz4 has skippable frames of the same magic, and stays unknown.
TEST(DetectCodec, ASkippableFrameFirstIsZstdOnlyBeforeAZstdFrame) {
  const TBytes Skip = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 0x10, 0, 0, 0};
  TBytes Pzstd = Skip;
  Pzstd.insert(Pzstd.end(), {0x28, 0xB5, 0x2F, 0xFD});
  TBytes Lz4 = Skip;
  Lz4.insert(Lz4.end(), {0x04, 0x22, 0x4D, 0x18});
  EXPECT_EQ(DetectCodec(Pzstd), TCodec::Zstd);
  EXPECT_EQ(DetectCodec(Lz4), std::nullopt);
  EXPECT_EQ(DetectCodec(std::span(Pzstd).first(10)), std::nullopt);
}

// Reads forward, backward and across piece and member borders give the
// plain bytes, with a cache far smaller than the data.
TEST_P(FilterTest, ReadsAnywhereInAnyOrder) {
  TFilterLimits Small;
  Small.CacheBytes = 256 * 1024;
  Small.CheckpointSpacing = 128 * 1024;
  Small.MaxCheckpoints = 2;
  auto Source = Open(Packed, Small);
  const uint64_t Size = Plain().size();
  const uint64_t Offsets[] = {Size - 20000, 16 * 2048,    0,   Size / 2 - 4, Size / 2 - 100, 300001,
                              Size - 28,    Size * 2 / 3, 100, Size - 1};
  for (uint64_t Offset : Offsets) {
    TBytes Got(5000);
    const size_t Count = Source->ReadAt(static_cast<int64_t>(Offset), Got);
    const size_t Expected = std::min<size_t>(Got.size(), Plain().size() - Offset);
    ASSERT_EQ(Count, Expected) << "at " << Offset;
    EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + static_cast<ptrdiff_t>(Count),
                           Plain().begin() + static_cast<ptrdiff_t>(Offset)))
        << "at " << Offset;
  }
  EXPECT_EQ(Source->ExactSize(), static_cast<int64_t>(Plain().size()));
  TBytes Past(10);
  EXPECT_EQ(Source->ReadAt(static_cast<int64_t>(Plain().size()), Past), 0u);
  EXPECT_TRUE(Source->Notes().empty()) << Source->Notes()[0].Text;
}

// Where the format says where each block lies, a read near the end decodes
// little more than its own block.
TEST_P(FilterTest, ReadNearTheEndDecodesOnlyWhatItNeeds) {
  if (!GetParam().RandomAccess) GTEST_SKIP() << "decoded from the start by design";
  auto Source = Open(Packed);
  TBytes Got(2048);
  ASSERT_EQ(Source->ReadAt(static_cast<int64_t>(Plain().size() - 4096), Got), Got.size());
  EXPECT_LT(Source->BytesDecoded(), Packed.size() / 3);
}

// A file cut short reads as far as it goes and says where it ends.
TEST_P(FilterTest, TruncatedFileReadsItsPrefixWithANote) {
  const TBytes Cut(Packed.begin(), Packed.begin() + static_cast<ptrdiff_t>(Packed.size() * 2 / 3));
  auto Source = Open(Cut);
  const int64_t Size = Source->ExactSize();
  EXPECT_LT(Size, static_cast<int64_t>(Plain().size()));
  TBytes Got(static_cast<size_t>(Size));
  EXPECT_EQ(Source->ReadAt(0, Got), Got.size());
  EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Plain().begin()));
  ASSERT_FALSE(Source->Notes().empty());
  EXPECT_EQ(Source->Notes().back().Level, TSeverity::Error) << Source->Notes().back().Code;
}

// Bytes after the last stream are not read as data.
TEST_P(FilterTest, TrailingGarbageNoted) {
  TBytes Tail = Concat(Packed, TBytes{'j', 'u', 'n', 'k', '!', '!', '!', '!'});
  auto Source = Open(Tail);
  EXPECT_EQ(Source->ExactSize(), static_cast<int64_t>(Plain().size()));
  TBytes Got(16);
  EXPECT_EQ(Source->ReadAt(static_cast<int64_t>(Plain().size()) - 8, Got), 8u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, FilterTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// A gzip trailer that claims four GiB: the size is what the data decodes
// to, never what the trailer says, and nothing of that size is allocated.
TEST(GzipHostile, TrailerClaimingHugeSizeIsNotBelieved) {
  if (!CodecAvailable(TCodec::Gzip)) GTEST_SKIP() << "zlib is not built in";
  TBytes Packed = Gzip(Plain());
  for (size_t i = Packed.size() - 4; i < Packed.size(); ++i)
    Packed[i] = 0xFF;
  TDecodedSource Source(std::make_unique<TMemorySource>(Packed), TCodec::Gzip);
  EXPECT_EQ(Source.ExactSize(), static_cast<int64_t>(Plain().size()));
  ASSERT_EQ(Source.Notes().size(), 1u);
  EXPECT_EQ(Source.Notes()[0].Code, "gzip.corrupt");
}

// The size of a zstd file whose frames state their content size comes
// from the headers: nothing is decoded to learn it, frames of one size or
// many.
TEST(ZstdSize, KnownFromTheFrameHeadersWithoutDecoding) {
  if (!CodecAvailable(TCodec::Zstd)) GTEST_SKIP() << "zstd is not built in";
  for (const TBytes& Packed : {Zstd(Plain()), ZstdFrames(Plain(), 100000)}) {
    TDecodedSource Source(std::make_unique<TMemorySource>(Packed), TCodec::Zstd);
    EXPECT_EQ(Source.Size(), static_cast<int64_t>(Plain().size()));
    EXPECT_EQ(Source.BytesDecoded(), 0u);
  }
}

// A frame header claiming a terabyte: nothing of that size is allocated,
// and a read far out ends where the data does, with a note.
TEST(ZstdHostile, ContentSizeClaimingATerabyteEndsWithTheData) {
  if (!CodecAvailable(TCodec::Zstd)) GTEST_SKIP() << "zstd is not built in";
  const TBytes Small(SampleData(5000));
  TBytes Packed = Zstd(Small);
  // Re-state the size in an 8-byte field after a window of 128 KiB, so that
  // the claim is not refused for the window it would need.
  const uint8_t Descriptor = Packed[4];
  ASSERT_EQ(Descriptor & 0x23, 0x20) << "single segment, no dictionary";
  const size_t SizeBytes = std::array<size_t, 4>{1, 2, 4, 8}[Descriptor >> 6];
  TBytes Lying(Packed.begin(), Packed.begin() + 4);
  Lying.push_back(static_cast<uint8_t>((Descriptor & 0x04) | 0xC0));
  Lying.push_back(7 << 3);
  for (int i = 0; i < 8; ++i)
    Lying.push_back(static_cast<uint8_t>((uint64_t{1} << 40) >> (8 * i)));
  Lying.insert(Lying.end(), Packed.begin() + 5 + static_cast<ptrdiff_t>(SizeBytes), Packed.end());
  TDecodedSource Source(std::make_unique<TMemorySource>(Lying), TCodec::Zstd);
  TBytes Got(4096);
  EXPECT_EQ(Source.ReadAt(int64_t{1} << 39, Got), 0u);
  EXPECT_LE(Source.ExactSize(), static_cast<int64_t>(Small.size()));
  ASSERT_FALSE(Source.Notes().empty());
  EXPECT_EQ(Source.Notes()[0].Code, "zstd.corrupt");
}

TEST(GzipHostile, NotGzipAfterTheMagicIsAnError) {
  if (!CodecAvailable(TCodec::Gzip)) GTEST_SKIP() << "zlib is not built in";
  TBytes Bad = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  TDecodedSource Source(std::make_unique<TMemorySource>(Bad), TCodec::Gzip);
  EXPECT_EQ(Source.ExactSize(), 0);
  EXPECT_FALSE(Source.Notes().empty());
}

// With the frame's checksum, which the encoder leaves out unless asked.
TBytes ZstdChecked(const TBytes& Plain) {
#ifdef ISOTREE_HAVE_ZSTD
  ZSTD_CCtx* Context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(Context, ZSTD_c_checksumFlag, 1);
  TBytes Out(ZSTD_compressBound(Plain.size()));
  Out.resize(ZSTD_compress2(Context, Out.data(), Out.size(), Plain.data(), Plain.size()));
  ZSTD_freeCCtx(Context);
  return Out;
#else
  (void)Plain;
  return {};
#endif
}

TBytes Repeat(const TBytes& Piece, size_t Times) {
  TBytes Out;
  for (size_t i = 0; i < Times; ++i)
    Out.insert(Out.end(), Piece.begin(), Piece.end());
  return Out;
}

bool HasError(const TDecodedSource& Source, std::string_view Code = {}) {
  return std::any_of(Source.Notes().begin(), Source.Notes().end(), [Code](const TFilterNote& N) {
    return N.Level == TSeverity::Error && (Code.empty() || N.Code == Code);
  });
}

struct TPacker {
  const char* Name;
  TCodec Codec;
  std::function<TBytes(const TBytes&)> Pack;
};

// One byte changed at 60% of the file, as a bad sector or a bad copy
// leaves it: the format's own check (CRC, checksum) or its decoder finds
// it, and the note says the bytes are wrong.
TEST(FormatChecks, ChangedByteIsAnError) {
  const TPacker Cases[] = {
      {"gzip", TCodec::Gzip, [](const TBytes& P) { return Gzip(P); }},
      {"xz_one_block", TCodec::Xz, [](const TBytes& P) { return Xz(P, 0); }},
      {"xz_blocks", TCodec::Xz, [](const TBytes& P) { return Xz(P, 64 * 1024); }},
      {"zstd_with_checksum", TCodec::Zstd, [](const TBytes& P) { return ZstdChecked(P); }},
      {"bzip2", TCodec::Bzip2, [](const TBytes& P) { return Bzip2(P); }},
  };
  for (const TPacker& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (!CodecAvailable(Case.Codec)) continue;
    TBytes Packed = Case.Pack(Plain());
    Packed[Packed.size() * 6 / 10] ^= 0x10;
    TDecodedSource Source(std::make_unique<TMemorySource>(Packed), Case.Codec);
    TBytes All(Plain().size());
    const size_t Got = Source.ReadAt(0, All);
    EXPECT_TRUE(HasError(Source)) << Got << " bytes read with no error";
  }
}

// A valid file whose one block asks a dictionary of 4 GiB: refused with a
// clear word before anything of that size is asked for.
TEST(XzHostile, BlockAskingFourGiBDictionaryIsRefused) {
  if (!CodecAvailable(TCodec::Xz)) GTEST_SKIP() << "liblzma is not built in";
#ifdef ISOTREE_HAVE_LZMA
  TBytes Packed = Xz(SampleData(300000), 0);
  constexpr size_t kBlock = 12;  // after the stream header
  const size_t HeaderSize = (size_t{Packed[kBlock]} + 1) * 4;
  const uint8_t Flags = Packed[kBlock + 1];
  ASSERT_EQ(Flags & 3, 0) << "one filter";
  size_t At = kBlock + 2;
  for (uint8_t Present : {uint8_t{0x40}, uint8_t{0x80}}) {
    if (!(Flags & Present)) continue;
    while (Packed[At] & 0x80)
      ++At;
    ++At;
  }
  ASSERT_EQ(Packed[At], 0x21) << "LZMA2";
  ASSERT_EQ(Packed[At + 1], 1);
  Packed[At + 2] = 40;  // a dictionary of 4 GiB less one
  const uint32_t Crc = lzma_crc32(Packed.data() + kBlock, HeaderSize - 4, 0);
  for (size_t i = 0; i < 4; ++i)
    Packed[kBlock + HeaderSize - 4 + i] = static_cast<uint8_t>(Crc >> (8 * i));
  TDecodedSource Source(std::make_unique<TMemorySource>(Packed), TCodec::Xz);
  EXPECT_TRUE(Source.SizeKnown()) << "the index is sound";
  TBytes Got(4096);
  EXPECT_EQ(Source.ReadAt(0, Got), 0u);
  EXPECT_TRUE(HasError(Source, "xz.memory"));
#endif
}

// Streams that do not state their size, a few kilobytes standing for
// gigabytes of zeros in many concatenated streams: neither the size nor a
// read far out decodes more than the ratio allows, and reaching it is said.
TEST(Bombs, UnsizedStreamsDecodeNoFurtherThanTheirRatio) {
  const TBytes Zeros(size_t{16} << 20, 0);
  const TPacker Cases[] = {
      {"bzip2_2GiB", TCodec::Bzip2,
       [](const TBytes& Z) {
         return Repeat(Bzip2(TBytes(Z.begin(), Z.begin() + (8 << 20))), 256);
       }},
      {"zstd_unsized_4GiB", TCodec::Zstd,
       [](const TBytes& Z) { return Repeat(ZstdUnsized(Z), 256); }},
  };
  for (const TPacker& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (!CodecAvailable(Case.Codec)) continue;
    const TBytes Packed = Case.Pack(Zeros);
    const TFilterLimits Limits;
    const uint64_t Allowed = std::max(Limits.MinDecodeBytes, Packed.size() * Limits.MaxRatio);
    TDecodedSource Source(std::make_unique<TMemorySource>(Packed), Case.Codec, Limits);
    EXPECT_FALSE(Source.SizeKnown());
    EXPECT_GE(Source.Size(), int64_t{1} << 20);
    EXPECT_EQ(Source.BytesProduced(), 0u) << "the size is not learned by decoding";
    TBytes Got(4096, 1);
    ASSERT_EQ(Source.ReadAt(0, Got), Got.size());
    EXPECT_EQ(std::count(Got.begin(), Got.end(), 0), 4096);
    EXPECT_EQ(Source.ReadAt(int64_t{1} << 30, Got), 0u);
    EXPECT_LE(Source.BytesProduced(), Allowed + (1u << 20));
    EXPECT_TRUE(HasError(Source, std::string(CodecName(Case.Codec)) + ".ratio"));
  }
}

// A read near the start of a stream that does not state its size decodes
// about what it asks for: the size is a bound until the end is met.
TEST(LazySize, ReadNearTheStartDecodesLittle) {
  const TBytes Data = SampleData(size_t{3} << 20, 11);
  const TPacker Cases[] = {
      {"gzip", TCodec::Gzip, [](const TBytes& P) { return Gzip(P); }},
      {"bzip2", TCodec::Bzip2, [](const TBytes& P) { return Bzip2(P); }},
      {"zstd_unsized", TCodec::Zstd, [](const TBytes& P) { return ZstdUnsized(P); }},
  };
  for (const TPacker& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (!CodecAvailable(Case.Codec)) continue;
    const TBytes Packed = Case.Pack(Data);
    TDecodedSource Source(std::make_unique<TMemorySource>(Packed), Case.Codec);
    EXPECT_GE(Source.Size(), static_cast<int64_t>(Data.size()));
    TBytes Got(2048);
    ASSERT_EQ(Source.ReadAt(16 * 2048, Got), Got.size());
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Data.begin() + 16 * 2048));
    EXPECT_LT(Source.BytesDecoded(), Packed.size() / 4);
    EXPECT_FALSE(Source.SizeKnown());
    EXPECT_EQ(Source.ExactSize(), static_cast<int64_t>(Data.size()));
    EXPECT_TRUE(Source.SizeKnown());
  }
}

TEST(PlainData, PassesThroughUnchanged) {
  TBytes Iso(4096, 0);
  auto Source = OpenFiltered(std::make_unique<TMemorySource>(Iso));
  EXPECT_TRUE(Source->View().has_value());
}

TEST(StandardInput, ReadWholeUpToTheLimit) {
  const TBytes Data = SampleData(100000);
  size_t At = 0;
  auto Reader = [&](std::span<uint8_t> Into) {
    const size_t Count = std::min<size_t>({Into.size(), Data.size() - At, 777});
    std::memcpy(Into.data(), Data.data() + At, Count);
    At += Count;
    return Count;
  };
  auto Source = ReadWholeStream(Reader, Data.size());
  EXPECT_EQ(Source->Size(), static_cast<int64_t>(Data.size()));
  At = 0;
  try {
    ReadWholeStream(Reader, Data.size() - 1);
    FAIL() << "a stream over the limit was accepted";
  } catch (const EFormatError& E) {
    EXPECT_EQ(E.Code(), "stdin.too-large");
  }
}

}  // namespace
}  // namespace isotree

namespace isotree {
namespace {

// Container blocks decode to exactly their room: a block whose data would
// give more is refused, not cut, and one that gives less is refused too.
TEST(OneShot, BlocksMustFillTheirRoomExactly) {
  const TBytes Data = SampleData(8192);
  TBytes Half(4096);
  TBytes Whole(8192);
  TBytes More(8193);
#ifdef ISOTREE_HAVE_ZLIB
  {
    z_stream Z{};
    deflateInit2(&Z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    TBytes Packed(deflateBound(&Z, Data.size()));
    Z.next_in = const_cast<Bytef*>(Data.data());
    Z.avail_in = static_cast<uInt>(Data.size());
    Z.next_out = Packed.data();
    Z.avail_out = static_cast<uInt>(Packed.size());
    deflate(&Z, Z_FINISH);
    Packed.resize(Z.total_out);
    deflateEnd(&Z);
    EXPECT_TRUE(InflateRaw(Packed, Whole));
    EXPECT_TRUE(Whole == Data);
    EXPECT_FALSE(InflateRaw(Packed, Half));
    EXPECT_FALSE(InflateRaw(Packed, More));
  }
#endif
#ifdef ISOTREE_HAVE_LZMA
  {
    lzma_options_lzma Options{};
    lzma_lzma_preset(&Options, 6);
    Options.dict_size = 1 << 16;
    lzma_filter Filters[] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream S = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_raw_encoder(&S, Filters), LZMA_OK);
    TBytes Packed(Data.size() * 2);
    S.next_in = Data.data();
    S.avail_in = Data.size();
    S.next_out = Packed.data();
    S.avail_out = Packed.size();
    while (lzma_code(&S, LZMA_FINISH) == LZMA_OK) {
    }
    Packed.resize(S.total_out);
    lzma_end(&S);
    EXPECT_TRUE(LzmaRaw(Packed, Whole, 8192));
    EXPECT_TRUE(Whole == Data);
    EXPECT_FALSE(LzmaRaw(Packed, Half, 4096));
    EXPECT_FALSE(LzmaRaw(Packed, More, 8193));
  }
#endif
#ifdef ISOTREE_HAVE_ZSTD
  {
    const TBytes Packed = Zstd(Data);
    EXPECT_TRUE(ZstdFrame(Packed, Whole));
    EXPECT_FALSE(ZstdFrame(Packed, Half));
    EXPECT_FALSE(ZstdFrame(Packed, More));
  }
#endif
}

}  // namespace
}  // namespace isotree
