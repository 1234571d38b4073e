#include "containers/Chd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "containers/SectorCheck.h"
#include "support/ByteView.h"

namespace isotree {

namespace {

constexpr size_t kHeaderBytes = 124;
constexpr size_t kMapHeaderBytes = 16;
constexpr uint32_t kFrameBytes = 2352 + 96;
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubBytes = 96;
// Each track's frames are padded to a multiple of this.
constexpr uint32_t kTrackPadding = 4;

uint64_t GetBE64(std::span<const uint8_t> B, size_t At) {
  return (static_cast<uint64_t>(GetBE32(B, At)) << 32) | GetBE32(B, At + 4);
}
uint64_t GetBE(std::span<const uint8_t> B, size_t At, size_t Count) {
  uint64_t V = 0;
  for (uint8_t Byte : SubSpan(B, At, Count))
    V = (V << 8) | Byte;
  return V;
}

uint32_t Tag(const char (&Text)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(Text[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(Text[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(Text[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(Text[3]));
}

std::string TagText(uint32_t T) {
  std::string S(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char C = static_cast<char>(T >> (24 - 8 * i));
    S[static_cast<size_t>(i)] = C >= 0x20 && C < 0x7F ? C : '?';
  }
  return S;
}

// CRC-16/CCITT-FALSE: what the map is checked with, fed as the map is
// decoded (a CD's map is half a megabyte once decoded), four bytes at a
// time through four tables.
class TCrc16 {
 public:
  void Add(uint8_t B) { Crc = static_cast<uint16_t>((Crc << 8) ^ kTables[0][(Crc >> 8) ^ B]); }
  // Four bytes, the first the most significant.
  void Add4(uint32_t V) {
    const uint32_t X = V ^ (uint32_t{Crc} << 16);
    Crc = static_cast<uint16_t>(kTables[3][X >> 24] ^ kTables[2][(X >> 16) & 0xFF] ^
                                kTables[1][(X >> 8) & 0xFF] ^ kTables[0][X & 0xFF]);
  }
  uint16_t Value() const { return Crc; }
  TCrc16() = default;
  explicit TCrc16(uint16_t Start) : Crc(Start) {}

 private:
  // Table K: what a byte does to the register when K zero bytes follow it.
  static constexpr std::array<std::array<uint16_t, 256>, 4> kTables = [] {
    std::array<std::array<uint16_t, 256>, 4> T{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t C = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; ++b)
        C = static_cast<uint16_t>((C & 0x8000) ? (C << 1) ^ 0x1021 : C << 1);
      T[0][i] = C;
    }
    for (size_t K = 1; K < 4; ++K)
      for (uint32_t i = 0; i < 256; ++i) {
        const uint16_t Prev = T[K - 1][i];
        T[K][i] = static_cast<uint16_t>((Prev << 8) ^ T[0][Prev >> 8]);
      }
    return T;
  }();
  uint16_t Crc = 0xFFFF;
};

// The same CRC of a whole buffer, as a hunk's is checked. Where the
// processor multiplies carry-less (PCLMULQDQ), sixteen bytes at a time are
// folded into a 128-bit remainder congruent to the bytes so far, and only
// that remainder and the last few bytes go through the table: a hunk of a
// CD (19,584 bytes) costs a few thousand instructions instead of some
// 150,000.
// P = x^16 + x^12 + x^5 + 1: x^N mod P, for the folding constants.
constexpr uint64_t XPowerModP(unsigned N) {
  uint32_t R = 1;
  for (unsigned i = 0; i < N; ++i) {
    R <<= 1;
    if (R & 0x10000) R ^= 0x11021;
  }
  return R;
}

uint16_t Crc16Table(std::span<const uint8_t> Bytes, TCrc16 Crc) {
  size_t At = 0;
  for (; At + 4 <= Bytes.size(); At += 4)
    Crc.Add4((uint32_t{Bytes[At]} << 24) | (uint32_t{Bytes[At + 1]} << 16) |
             (uint32_t{Bytes[At + 2]} << 8) | Bytes[At + 3]);
  for (; At < Bytes.size(); ++At)
    Crc.Add(Bytes[At]);
  return Crc.Value();
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ISOTREE_CHD_CLMUL 1
__attribute__((target("pclmul,ssse3"))) uint16_t Crc16Folded(std::span<const uint8_t> Bytes) {
  // Bytes in the order of a polynomial's coefficients, the first byte's top
  // bit the highest.
  const __m128i Reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // High half: x^192 mod P, which the remainder's top 64 bits are moved by
  // to step over the next 128; low half: x^128 mod P, for its low 64 bits.
  const __m128i Step =
      _mm_set_epi64x(static_cast<int64_t>(XPowerModP(192)), static_cast<int64_t>(XPowerModP(128)));
  const size_t Blocks = Bytes.size() / 16;
  const uint8_t* From = Bytes.data();
  __m128i Sum = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(From)), Reverse);
  // The register's start (0xFFFF) is the same as the first two bytes
  // inverted.
  Sum = _mm_xor_si128(Sum, _mm_set_epi64x(static_cast<int64_t>(uint64_t{0xFFFF} << 48), 0));
  for (size_t i = 1; i < Blocks; ++i) {
    const __m128i Next =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(From + 16 * i)), Reverse);
    Sum = _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(Sum, Step, 0x11), _mm_clmulepi64_si128(Sum, Step, 0x00)),
        Next);
  }
  // The remainder's 16 bytes, then the rest, through the table from a
  // register of 0.
  alignas(16) std::array<uint8_t, 16> Folded{};
  _mm_store_si128(reinterpret_cast<__m128i*>(Folded.data()), _mm_shuffle_epi8(Sum, Reverse));
  return Crc16Table(Bytes.subspan(Blocks * 16), TCrc16(Crc16Table(Folded, TCrc16(0))));
}
#endif

}  // namespace

uint16_t ChdCrc16(std::span<const uint8_t> Bytes) {
#ifdef ISOTREE_CHD_CLMUL
  // Asked once; the processor model is set up first, in case this runs
  // before the library's own constructors have.
  static const bool Folds = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  if (Folds && Bytes.size() >= 16) return Crc16Folded(Bytes);
#endif
  return Crc16Table(Bytes, TCrc16());
}

namespace {

// Eight bytes, the first the most significant, in one load where the
// compiler has a byte swap.
inline uint64_t LoadBE64(std::span<const uint8_t, 8> At) {
#if defined(__GNUC__) || defined(__clang__)
  uint64_t Word;
  std::memcpy(&Word, At.data(), sizeof Word);
  if constexpr (std::endian::native == std::endian::little) Word = __builtin_bswap64(Word);
  return Word;
#else
  uint64_t Word = 0;
  for (int i = 0; i < 8; ++i)
    Word = (Word << 8) | At[i];
  return Word;
#endif
}

// Most significant bit first; past the end it reads zeros and says so.
// The next bits wait left-aligned in a 64-bit word, so that a read is a
// shift: the hunk map and the "huff" codec read a few bits at a time, tens
// of thousands of times.
class TBitReader {
 public:
  explicit TBitReader(std::span<const uint8_t> Data) : Bytes(Data) {}
  // At most 32 bits.
  uint32_t Read(uint32_t Count) {
    const uint32_t V = Peek(Count);
    Skip(Count);
    return V;
  }
  uint32_t Peek(uint32_t Count) {
    if (Held < Count) Refill();
    // In two steps, so that a count of 0 shifts by no more than 63.
    return static_cast<uint32_t>((Window >> 1) >> (63 - Count));
  }
  void Skip(uint32_t Count) {
    if (Held < Count) Refill();
    Window <<= Count;
    Held -= Count;
  }
  // The sum of Count fields of Width bits each (16 to 32), each less its
  // low Drop bits: the lengths of a run of stored hunks in the map, each
  // followed by its 16-bit checksum.
  uint64_t SumFields(uint64_t Count, uint32_t Width, uint32_t Drop) {
    uint64_t Sum = 0;
    // Straight from the bytes while eight of them are left, then the reader
    // put back where the fields end.
    uint64_t Bit = Next * uint64_t{8} - Held;
    if (Count != 0 && Bit / 8 + 8 <= Bytes.size()) {
      for (; Count != 0 && Bit / 8 + 8 <= Bytes.size(); --Count, Bit += Width) {
        const uint64_t Word = LoadBE64(Bytes.subspan(static_cast<size_t>(Bit / 8)).first<8>());
        Sum += ((Word << (Bit % 8)) >> (64 - Width)) >> Drop;
      }
      Next = static_cast<size_t>(Bit / 8);
      Window = 0;
      Held = 0;
      Skip(static_cast<uint32_t>(Bit % 8));
    }
    for (; Count != 0; --Count) {
      if (Held < Width) Refill();
      Sum += (Window >> (64 - Width)) >> Drop;
      Window <<= Width;
      Held -= Width;
    }
    return Sum;
  }
  // Bits taken are those loaded less those still held.
  bool Overran() const { return Next * uint64_t{8} - Held > Bytes.size() * uint64_t{8}; }

 private:
  // At least 57 bits held afterwards.
  void Refill() {
    if (Next + 8 <= Bytes.size()) {
      // Bits below those held are filled again with the same bytes on the
      // next refill, so loading eight bytes at once is harmless.
      Window |= GetBE64(Bytes, Next) >> Held;
      Next += (63 - Held) / 8;
      Held |= 56;
      return;
    }
    while (Held <= 56) {
      const uint64_t Byte = Next < Bytes.size() ? Bytes[Next] : 0;
      ++Next;
      Window |= Byte << (56 - Held);
      Held += 8;
    }
  }

  std::span<const uint8_t> Bytes;
  size_t Next = 0;
  uint64_t Window = 0;
  uint32_t Held = 0;
};

// A canonical Huffman code over Codes symbols of at most MaxBits bits,
// decoded through one table indexed by the next MaxBits bits. The hunk map
// uses 16 symbols of 8 bits; the "huff" codec 256 symbols of 16 bits, its
// lengths themselves sent with a small code of 24 symbols of 6 bits.
template <uint32_t Codes, uint32_t MaxBits>
class THuffman {
 public:
  static constexpr uint32_t kCodes = Codes;
  static constexpr uint32_t kMaxBits = MaxBits;

  // Lengths as 4-bit numbers, a 1 escaping either a real 1 or a run of the
  // next length (count in 4 more bits, plus 3).
  bool ImportRuns(TBitReader& Bits) {
    const uint32_t LengthBits = 4;
    uint32_t Code = 0;
    while (Code < kCodes) {
      uint32_t Length = Bits.Read(LengthBits);
      if (Length != 1) {
        Lengths[Code++] = Length;
        continue;
      }
      Length = Bits.Read(LengthBits);
      if (Length == 1) {
        Lengths[Code++] = 1;
        continue;
      }
      const uint32_t Repeat = Bits.Read(LengthBits) + 3;
      if (Code + Repeat > kCodes) return false;
      for (uint32_t i = 0; i < Repeat; ++i)
        Lengths[Code++] = Length;
    }
    return !Bits.Overran() && Build();
  }

  // Lengths coded with a small code of their own. That code's lengths come
  // first, 3 bits each: symbol 0's, then how many symbols after it are
  // zero-length (less one), then the rest until a 7 ends them. Its symbol 0
  // means a run of the last length (3 bits plus 2, and when that is 9, a
  // longer count follows); any other symbol N is length N - 1.
  bool ImportCoded(TBitReader& Bits) {
    THuffman<24, 6> Small;
    Small.Lengths[0] = Bits.Read(3);
    const uint32_t Start = Bits.Read(3) + 1;
    uint32_t Count = 0;
    for (uint32_t Index = 1; Index < 24; ++Index) {
      if (Index < Start || Count == 7) {
        Small.Lengths[Index] = 0;
        continue;
      }
      Count = Bits.Read(3);
      Small.Lengths[Index] = Count == 7 ? 0 : Count;
    }
    if (Bits.Overran() || !Small.Build()) return false;
    // Enough bits for a run as long as the table less the shortest escape.
    uint32_t RunBits = 0;
    for (uint32_t Left = kCodes - 9; Left != 0; Left >>= 1)
      ++RunBits;
    uint32_t Code = 0;
    uint32_t Last = 0;
    while (Code < kCodes) {
      const uint32_t Value = Small.Decode(Bits);
      if (Bits.Overran()) return false;
      if (Value != 0) {
        Lengths[Code++] = Last = Value - 1;
        continue;
      }
      uint32_t Repeat = Bits.Read(3) + 2;
      if (Repeat == 7 + 2) Repeat += Bits.Read(RunBits);
      for (; Repeat != 0 && Code < kCodes; --Repeat)
        Lengths[Code++] = Last;
    }
    return !Bits.Overran() && Build();
  }

  uint32_t Decode(TBitReader& Bits) {
    const uint32_t Entry = Lookup[Bits.Peek(kMaxBits)];
    Bits.Skip(Entry & kLengthMask);
    return Entry >> kLengthBits;
  }

 private:
  template <uint32_t, uint32_t>
  friend class THuffman;

  // A lookup entry: the symbol above, its length in the low bits.
  static constexpr uint32_t kLengthBits = 5;
  static constexpr uint32_t kLengthMask = (1u << kLengthBits) - 1;
  static_assert(MaxBits <= kLengthMask && (Codes << kLengthBits) <= 0xFFFF'FFFFu);

  bool Build() {
    std::array<uint32_t, 33> Histogram{};
    for (uint32_t L : Lengths) {
      if (L > kMaxBits) return false;
      Histogram[L]++;
    }
    // Codes of each length start where the longer ones, halved, end.
    uint32_t Start = 0;
    for (uint32_t Length = 32; Length > 0; --Length) {
      const uint32_t Next = (Start + Histogram[Length]) >> 1;
      if (Length != 1 && Next * 2 != Start + Histogram[Length]) return false;
      Histogram[Length] = Start;
      Start = Next;
    }
    std::fill(Lookup.begin(), Lookup.end(), 0);
    for (uint32_t Code = 0; Code < kCodes; ++Code) {
      const uint32_t L = Lengths[Code];
      if (L == 0) continue;
      const uint32_t Value = Histogram[L]++;
      const uint32_t Shift = kMaxBits - L;
      if ((Value + 1) << Shift > Lookup.size()) return false;
      std::fill(Lookup.begin() + (Value << Shift), Lookup.begin() + ((Value + 1) << Shift),
                static_cast<TEntry>((Code << kLengthBits) | L));
    }
    return true;
  }

  using TEntry = std::conditional_t<(Codes << kLengthBits) <= 0xFFFF, uint16_t, uint32_t>;
  std::array<uint32_t, kCodes> Lengths{};
  std::array<TEntry, 1u << kMaxBits> Lookup{};
};
using TMapHuffman = THuffman<16, 8>;
using TByteHuffman = THuffman<256, 16>;

// How a hunk is stored, as the map says.
enum THunkKind : uint8_t {
  hkCodec0 = 0,  // ..3: the header's compressors
  hkNone = 4,
  hkSelf = 5,
  hkParent = 6,
  hkRleSmall = 7,
  hkRleLarge = 8,
  hkSelf0 = 9,
  hkSelf1 = 10,
  hkParentSelf = 11,
  hkParent0 = 12,
  hkParent1 = 13,
};

// A decoded hunk's bytes, which resizing leaves as they were instead of
// clearing: each is filled whole by its decoder.
template <class T>
struct TUncleared : std::allocator<T> {
  TUncleared() = default;
  template <class U>
  TUncleared(const TUncleared<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = TUncleared<U>;
  };
  template <class U>
  void construct(U* At) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(At)) U;
  }
  template <class U, class... A>
  void construct(U* At, A&&... Args) {
    ::new (static_cast<void*>(At)) U(std::forward<A>(Args)...);
  }
};
using THunkBytes = std::vector<uint8_t, TUncleared<uint8_t>>;

struct THunk {
  uint8_t Kind = hkNone;
  uint32_t Length = 0;
  uint64_t Offset = 0;  // a byte of the file, or a hunk number for hkSelf
  bool HasCrc = false;  // the compressed map's entries carry one
  uint16_t Crc = 0;     // of the decoded hunk
};

class TChdBytes final : public TByteSource {
 public:
  TChdBytes(std::unique_ptr<TByteSource> TheFile, TStoredTracks& Notes)
      : File(std::move(TheFile)), Sink(Notes) {}

  void ReadHeader() {
    std::array<uint8_t, kHeaderBytes> H{};
    FileSize = static_cast<uint64_t>(std::max<int64_t>(0, File->ExactSize()));
    if (File->ReadAt(0, H) != H.size() || !IsChd(H))
      throw EFormatError("chd.header", 0, "not a CHD file");
    const std::span<const uint8_t> B(H);
    const uint32_t Version = GetBE32(B, 12);
    if (Version != 5)
      throw EFormatError("chd.version", 12,
                         "CHD version " + std::to_string(Version) +
                             " is not read; only version 5 "
                             "(convert it with chdman copy)");
    if (GetBE32(B, 8) != kHeaderBytes)
      throw EFormatError("chd.header", 8, "CHD header length is not 124");
    for (int i = 0; i < 4; ++i)
      Compressors[static_cast<size_t>(i)] = GetBE32(B, 16 + 4 * static_cast<size_t>(i));
    Logical = GetBE64(B, 32);
    MapOffset = GetBE64(B, 40);
    MetaOffset = GetBE64(B, 48);
    HunkBytes = GetBE32(B, 56);
    UnitBytes = GetBE32(B, 60);
    if (std::any_of(H.begin() + 104, H.begin() + 124, [](uint8_t V) { return V != 0; }))
      throw EFormatError("chd.parent", 104,
                         "this CHD stores only its differences from a parent CHD, which is not "
                         "given; it cannot be read alone");
    if (HunkBytes == 0 || HunkBytes > kMaxChdHunkBytes || UnitBytes == 0 || HunkBytes % UnitBytes)
      throw EFormatError("chd.hunk.size", 56,
                         "CHD hunk size " + std::to_string(HunkBytes) + " is out of bounds");
    const uint64_t Hunks = Logical / HunkBytes + (Logical % HunkBytes ? 1 : 0);
    if (Hunks > kMaxChdHunks)
      throw EFormatError("chd.hunk.count", 32,
                         "CHD claims " + std::to_string(Hunks) + " hunks, over the " +
                             std::to_string(kMaxChdHunks) + " read");
    HunkCount = Hunks;
    CrcChecked.assign(static_cast<size_t>(Hunks), false);
    if (Compressors[0] == 0)
      ReadPlainMap();
    else
      ReadCompressedMap();
  }

  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    size_t Done = 0;
    uint64_t Pos = static_cast<uint64_t>(Offset);
    while (Done < Destination.size() && Pos < Logical) {
      const uint64_t Hunk = Pos / HunkBytes;
      const THunkBytes* Bytes = Decoded(Hunk, 0);
      if (!Bytes) break;
      const size_t Within = static_cast<size_t>(Pos % HunkBytes);
      const size_t Count = static_cast<size_t>(
          std::min<uint64_t>({HunkBytes - Within, Destination.size() - Done, Logical - Pos}));
      std::memcpy(Destination.data() + Done, Bytes->data() + Within, Count);
      if (!AudioRuns.empty())
        SwapAudio(Destination.subspan(Done, Count), Pos, std::span<const uint8_t>(*Bytes), Within);
      Done += Count;
      Pos += Count;
    }
    return Done;
  }
  int64_t Size() override { return static_cast<int64_t>(Logical); }
  void ConnectNotes(TNoteSink* Notes) override { File->ConnectNotes(Notes); }

  uint64_t MetaStart() const { return MetaOffset; }
  // Frames of an audio track, whose samples a CHD keeps big-endian: they
  // read back in the byte order of a .bin, as an extracting tool writes it.
  void MarkAudio(uint64_t FirstFrame, uint64_t Frames) {
    AudioRuns.emplace_back(FirstFrame, FirstFrame + Frames);
  }
  TByteSource& Stored() { return *File; }
  uint64_t StoredSize() const { return FileSize; }
  uint32_t Hunk() const { return HunkBytes; }
  uint64_t HunksDecoded() const { return DecodeCount; }

 private:
  // Out holds the bytes of logical offset Pos on, copied from Hunk at
  // Within; the sample bytes of audio frames among them trade places in
  // pairs. Frames and hunks start at even offsets, so a pair never straddles
  // either.
  void SwapAudio(std::span<uint8_t> Out, uint64_t Pos, std::span<const uint8_t> Hunk,
                 size_t Within) const {
    if (HunkBytes % kFrameBytes != 0) return;
    for (const auto& [First, End] : AudioRuns) {
      const uint64_t From = std::max(Pos, First * kFrameBytes);
      const uint64_t To = std::min<uint64_t>(Pos + Out.size(), End * kFrameBytes);
      for (uint64_t At = From; At < To; ++At) {
        if (At % kFrameBytes >= kSectorBytes) continue;  // subchannel
        const size_t InHunk = Within + static_cast<size_t>(At - Pos);
        Out[static_cast<size_t>(At - Pos)] = Hunk[InHunk ^ 1];
      }
    }
  }

  // Where the fields of hunk Next begin, and the sums before it.
  struct TMapCursor {
    TBitReader Bits;
    uint64_t Next = 0;
    uint64_t Offset = 0;
    uint64_t LastSelf = 0;
    uint64_t LastParent = 0;
  };
  static constexpr uint64_t kMapStride = 64;

  void ReadPlainMap() {
    const uint64_t Bytes = HunkCount * 4;
    if (!RangeFits(MapOffset, Bytes, FileSize))
      throw EFormatError("chd.map.range", MapOffset,
                         "the CHD hunk map lies past the end of the file");
    PlainMap.resize(static_cast<size_t>(Bytes));
    File->ReadAt(static_cast<int64_t>(MapOffset), PlainMap);
  }

  // The compressed map is the kind of every hunk, then each hunk's fields in
  // turn: a length and checksum for stored hunks, a hunk number for copies.
  // A hunk's place in the file is the sum of the lengths before it. When the
  // file is opened the kinds are decoded and the lengths summed, with the
  // sums kept every kMapStride hunks; a hunk's entry is decoded when a read
  // reaches it, from the sums before it. A listing reads a few dozen hunks
  // of tens of thousands, some of them at the end of the disc, where a
  // probe looks for anchors. The map's checksum covers every field of every
  // entry: it is checked once every hunk has been read, so a listing leaves
  // damage in the entries of hunks it does not read unreported; the hunks'
  // own checksums still cover every hunk that is read.
  void ReadCompressedMap() {
    std::array<uint8_t, kMapHeaderBytes> Header{};
    if (!RangeFits(MapOffset, Header.size(), FileSize) ||
        File->ReadAt(static_cast<int64_t>(MapOffset), Header) != Header.size())
      throw EFormatError("chd.map.range", MapOffset,
                         "the CHD hunk map lies past the end of the file");
    const std::span<const uint8_t> H(Header);
    const uint32_t Length = GetBE32(H, 0);
    const uint64_t FirstOffset = GetBE(H, 4, 6);
    MapCrcWanted = static_cast<uint16_t>(GetBE(H, 10, 2));
    LengthBits = H[12];
    SelfBits = H[13];
    ParentBits = H[14];
    if (!RangeFits(MapOffset + kMapHeaderBytes, Length, FileSize) || LengthBits > 32 ||
        SelfBits > 48 || ParentBits > 48)
      throw EFormatError("chd.map.range", MapOffset,
                         "the CHD hunk map claims more bytes than the file holds");
    Packed.resize(Length);
    const size_t Got = File->ReadAt(static_cast<int64_t>(MapOffset + kMapHeaderBytes), Packed);
    std::fill(Packed.begin() + static_cast<ptrdiff_t>(std::min<size_t>(Got, Length)), Packed.end(),
              0);
    TBitReader Bits(Packed);
    TMapHuffman Huffman;
    if (!Huffman.ImportRuns(Bits))
      throw EFormatError("chd.map.huffman", MapOffset, "the CHD hunk map's code is corrupt");
    Kinds.resize(static_cast<size_t>(HunkCount));
    // A kind, or a run of the last one (a CD's map is a few runs).
    uint32_t Last = hkCodec0;
    bool AllStored = true;  // every hunk compressed or stored as is
    size_t At = 0;
    while (At < Kinds.size()) {
      const uint32_t Code = Huffman.Decode(Bits);
      uint64_t Run = 1;
      if (Code == hkRleSmall) {
        Run = 1 + 2 + Huffman.Decode(Bits);
      } else if (Code == hkRleLarge) {
        Run = 1 + 2 + 16 + (Huffman.Decode(Bits) << 4);
        Run += Huffman.Decode(Bits);
      } else {
        Last = Code;
      }
      if (Bits.Overran()) break;
      if (Last > hkParent1)
        throw EFormatError(
            "chd.map.kind", MapOffset,
            "the CHD hunk map names an unknown kind of hunk (" + std::to_string(Last) + ")");
      AllStored = AllStored && Last < hkNone;
      const size_t Count = static_cast<size_t>(std::min<uint64_t>(Run, Kinds.size() - At));
      std::fill_n(Kinds.begin() + static_cast<ptrdiff_t>(At), Count, static_cast<uint8_t>(Last));
      At += Count;
    }
    // A map cut short: what is left is never used (the pass below overruns).
    std::fill(Kinds.begin() + static_cast<ptrdiff_t>(At), Kinds.end(), uint8_t{hkCodec0});
    Fields = TMapCursor{Bits, 0, FirstOffset, 0, 0};
    TMapCursor Sums = Fields;
    Checkpoints.reserve(static_cast<size_t>(HunkCount / kMapStride + 1));
    // Past the map's end the bits read as zeros: overrunning is checked
    // once, after the pass (it cannot be undone).
    while (Sums.Next < HunkCount) {
      Checkpoints.push_back(Sums);
      const uint64_t End = std::min(HunkCount, Sums.Next + kMapStride);
      while (Sums.Next < End) {
        // A run of stored hunks (most of a CD's) summed in one go.
        uint64_t Run = Sums.Next;
        if (LengthBits <= 16 && AllStored)
          Run = End;
        else if (LengthBits <= 16)
          while (Run < End && Kinds[static_cast<size_t>(Run)] < hkNone)
            ++Run;
        if (Run == Sums.Next) {
          Pass(Sums);
          continue;
        }
        Sums.Offset += Sums.Bits.SumFields(Run - Sums.Next, LengthBits + 16, 16);
        Sums.Next = Run;
      }
    }
    if (Sums.Bits.Overran())
      throw EFormatError("chd.map.crc", MapOffset,
                         "the CHD hunk map does not decode to what its checksum says");
    Compressed = true;
    Seen.resize(static_cast<size_t>(HunkCount));
  }

  // Moves C past the fields of hunk C.Next, keeping only the sums.
  void Pass(TMapCursor& C) const {
    const uint8_t Kind = Kinds[static_cast<size_t>(C.Next)];
    if (Kind < hkNone) {
      // The length and the hunk's checksum, in one read where they fit.
      if (LengthBits <= 16) {
        C.Offset += C.Bits.Read(LengthBits + 16) >> 16;
      } else {
        C.Offset += C.Bits.Read(LengthBits);
        C.Bits.Skip(16);
      }
    } else if (Kind == hkNone) {
      C.Offset += HunkBytes;
      C.Bits.Skip(16);
    } else {
      Step(C);
      return;
    }
    ++C.Next;
  }

  // Checks the map's checksum over every entry, once.
  void CheckMap() {
    TMapCursor C = Fields;
    TCrc16 Crc;
    while (C.Next < HunkCount) {
      const THunk Hunk = Step(C);
      // The entry as the checksum covers it: kind, 24-bit length, 48-bit
      // offset, 16-bit checksum of the hunk.
      Crc.Add4((uint32_t{Hunk.Kind} << 24) | (Hunk.Length & 0xFFFFFF));
      Crc.Add4(static_cast<uint32_t>(Hunk.Offset >> 16));
      Crc.Add4((static_cast<uint32_t>(Hunk.Offset & 0xFFFF) << 16) | Hunk.Crc);
    }
    if (Crc.Value() != MapCrcWanted)
      Sink.Note({"chd.map.crc", MapOffset,
                 "the CHD hunk map does not decode to what its checksum says", TSeverity::Error,
                 TPlace::FileByte});
  }

  // The entry of hunk C.Next, and C moved on past it.
  THunk Step(TMapCursor& C) const {
    THunk Hunk;
    Hunk.Kind = Kinds[static_cast<size_t>(C.Next)];
    switch (Hunk.Kind) {
      case 0:
      case 1:
      case 2:
      case 3:
        Hunk.Length = C.Bits.Read(LengthBits);
        Hunk.Offset = C.Offset;
        C.Offset += Hunk.Length;
        Hunk.Crc = static_cast<uint16_t>(C.Bits.Read(16));
        break;
      case hkNone:
        Hunk.Length = HunkBytes;
        Hunk.Offset = C.Offset;
        C.Offset += Hunk.Length;
        Hunk.Crc = static_cast<uint16_t>(C.Bits.Read(16));
        break;
      case hkSelf:
        Hunk.Offset = C.LastSelf = ReadWide(C.Bits, SelfBits);
        break;
      case hkParent:
        Hunk.Offset = C.LastParent = ReadWide(C.Bits, ParentBits);
        break;
      case hkSelf1:
        ++C.LastSelf;
        [[fallthrough]];
      case hkSelf0:
        Hunk.Kind = hkSelf;
        Hunk.Offset = C.LastSelf;
        break;
      case hkParentSelf:
        Hunk.Kind = hkParent;
        Hunk.Offset = C.LastParent = C.Next * HunkBytes / UnitBytes;
        break;
      case hkParent1:
        C.LastParent += HunkBytes / UnitBytes;
        [[fallthrough]];
      default:  // hkParent0: the kinds were checked when the map was read
        Hunk.Kind = hkParent;
        Hunk.Offset = C.LastParent;
        break;
    }
    Hunk.HasCrc = Hunk.Kind <= hkNone;
    ++C.Next;
    return Hunk;
  }

  // The map's entry for a hunk below HunkCount.
  THunk Entry(uint64_t Index) {
    if (!Compressed) {
      const uint32_t Raw = GetBE32(PlainMap, static_cast<size_t>(Index) * 4);
      return Raw ? THunk{hkNone, HunkBytes, uint64_t{Raw} * HunkBytes} : THunk{hkNone, 0, 0};
    }
    const auto At = static_cast<size_t>(Index);
    if (!Seen[At]) {
      Seen[At] = true;
      if (++SeenCount == HunkCount) CheckMap();
    }
    TMapCursor From = Checkpoints[static_cast<size_t>(Index / kMapStride)];
    while (From.Next < Index)
      Pass(From);
    return Step(From);
  }

  static uint64_t ReadWide(TBitReader& Bits, uint32_t Count) {
    const uint32_t High = Count > 32 ? Bits.Read(Count - 32) : 0;
    const uint32_t Low = Bits.Read(std::min<uint32_t>(Count, 32));
    return (static_cast<uint64_t>(High) << 32) | Low;
  }

  // A decoded hunk from the cache, or decoded now; null (with a note) when
  // it cannot be.
  const THunkBytes* Decoded(uint64_t Index, int Depth) {
    auto Found = Cache.find(Index);
    if (Found != Cache.end()) {
      Found->second.second = ++Clock;
      return &Found->second.first;
    }
    if (Index >= HunkCount) return nullptr;
    const THunk Hunk = Entry(Index);
    // A buffer the cache let go of, or a new one: neither is cleared, as
    // every way of filling it below fills it whole.
    THunkBytes Out;
    if (!Spare.empty()) {
      Out = std::move(Spare.back());
      Spare.pop_back();
    }
    Out.resize(HunkBytes);
    const std::string Where = "CHD hunk " + std::to_string(Index);
    if (Hunk.Kind == hkSelf) {
      // A copy of an earlier hunk; a later or the same one would loop.
      if (Hunk.Offset >= Index || Depth > 0) {
        Sink.Note({"chd.hunk.self", 0, Where + " refers to a hunk that is not before it",
                   TSeverity::Error, TPlace::None});
        return nullptr;
      }
      const auto* From = Decoded(Hunk.Offset, Depth + 1);
      if (!From) return nullptr;
      Out = *From;
    } else if (Hunk.Kind == hkParent) {
      Sink.Note({"chd.parent", 0, Where + " lies in a parent CHD", TSeverity::Error, TPlace::None});
      return nullptr;
    } else if (Hunk.Length != 0 || Hunk.Kind != hkNone) {
      if (!RangeFits(Hunk.Offset, Hunk.Length, FileSize) || Hunk.Length > 2 * kMaxChdHunkBytes) {
        Sink.Note({"chd.hunk.range", 0, Where + " lies past the end of the file", TSeverity::Error,
                   TPlace::None});
        return nullptr;
      }
      std::vector<uint8_t>& Packed = Scratch(PackedBuffer, Hunk.Length);
      if (File->ReadAt(static_cast<int64_t>(Hunk.Offset), Packed) != Packed.size()) return nullptr;
      const bool Ok = Hunk.Kind == hkNone
                          ? (Packed.size() == Out.size() &&
                             (std::copy(Packed.begin(), Packed.end(), Out.begin()), true))
                          : Decompress(Compressors[Hunk.Kind], Packed, Out, Index);
      if (!Ok) {
        Sink.Note({"chd.hunk.corrupt", Hunk.Offset,
                   Where + " (" + TagText(Hunk.Kind == hkNone ? 0 : Compressors[Hunk.Kind]) +
                       ") does not decode to its " + std::to_string(HunkBytes) + " bytes",
                   TSeverity::Error, TPlace::FileByte});
        return nullptr;
      }
      // Checked once per decoding, on the hunks a read reaches: a listing
      // pays for the directories' hunks alone.
      if (Hunk.HasCrc && !CrcChecked[static_cast<size_t>(Index)]) {
        CrcChecked[static_cast<size_t>(Index)] = true;
        if (ChdCrc16(Out) != Hunk.Crc && ++CrcFailures <= kMaxCrcNotes) {
          Sink.Note({"chd.hunk.crc", Hunk.Offset,
                     Where + " does not match its checksum: its " + std::to_string(HunkBytes) +
                         " bytes are damaged",
                     TSeverity::Error, TPlace::FileByte});
        }
      }
    } else {
      std::fill(Out.begin(), Out.end(), 0);  // a hunk never written
    }
    ++DecodeCount;
    if (Cache.size() >= kChdCachedHunks) {
      auto Oldest = std::min_element(Cache.begin(), Cache.end(), [](const auto& A, const auto& B) {
        return A.second.second < B.second.second;
      });
      Spare.push_back(std::move(Oldest->second.first));
      Cache.erase(Oldest);
    }
    auto& Slot = Cache[Index];
    Slot = {std::move(Out), ++Clock};
    return &Slot.first;
  }

  bool Decompress(uint32_t Codec, std::span<const uint8_t> In, std::span<uint8_t> Out,
                  uint64_t Index) {
    if (Codec == Tag("zlib")) return InflateRaw(In, Out);
    if (Codec == Tag("lzma")) return LzmaRaw(In, Out, static_cast<uint32_t>(Out.size()));
    if (Codec == Tag("zstd")) return ZstdFrame(In, Out);
    if (Codec == Tag("huff")) return DecompressHuffman(In, Out);
    if (Codec == Tag("flac")) {
      std::fill(Out.begin(), Out.end(), 0);
      return DecompressFlac(In, Out);
    }
    if (Codec == Tag("cdzl") || Codec == Tag("cdlz") || Codec == Tag("cdzs"))
      return DecompressCd(Codec, In, Out);
    if (Codec == Tag("cdfl")) return DecompressCdFlac(In, Out);
    if (!UnknownNoted) {
      UnknownNoted = true;
      Sink.Note({"chd.codec", 0,
                 "CHD codec " + TagText(Codec) + " is not read (hunk " + std::to_string(Index) +
                     " and any like it)",
                 TSeverity::Error, TPlace::None});
    }
    return false;
  }

  // A code for the hunk's bytes, then each byte in it.
  bool DecompressHuffman(std::span<const uint8_t> In, std::span<uint8_t> Out) {
    if (!ByteHuffman) ByteHuffman = std::make_unique<TByteHuffman>();
    TBitReader Bits(In);
    if (!ByteHuffman->ImportCoded(Bits)) return false;
    for (uint8_t& Byte : Out)
      Byte = static_cast<uint8_t>(ByteHuffman->Decode(Bits));
    return !Bits.Overran();
  }

  // 16-bit stereo samples as FLAC frames, after one byte that says in
  // which order the samples' bytes were ('L' or 'B').
  bool DecompressFlac(std::span<const uint8_t> In, std::span<uint8_t> Out) {
    if (In.empty() || (In[0] != 'L' && In[0] != 'B') || Out.size() % 4) return false;
    size_t Used = 0;
    return FlacRaw(In.subspan(1), Out, FlacBlock(Out.size()), In[0] == 'B', Used);
  }

  // The encoder's block: a quarter of the bytes (stereo 16-bit samples),
  // halved until at most 2048.
  static uint32_t FlacBlock(size_t Bytes) {
    uint32_t Block = static_cast<uint32_t>(Bytes / 4);
    while (Block > 2048)
      Block /= 2;
    return Block;
  }

  // Sector data and subchannel compressed apart; sync and ECC of data
  // sectors left out where a bit says so, and put back: the hunk's checksum
  // covers them.
  bool DecompressCd(uint32_t Codec, std::span<const uint8_t> In, std::span<uint8_t> Out) {
    const uint32_t Frames = HunkBytes / kFrameBytes;
    if (Frames == 0) return false;
    const size_t LengthBytes = HunkBytes < 65536 ? 2 : 3;
    const size_t EccBytes = (Frames + 7) / 8;
    const size_t HeaderBytes = EccBytes + LengthBytes;
    if (In.size() < HeaderBytes) return false;
    const uint64_t BaseLength = GetBE(In, EccBytes, LengthBytes);
    if (!RangeFits(HeaderBytes, BaseLength, In.size())) return false;
    std::vector<uint8_t>& Base = Scratch(BaseBuffer, static_cast<size_t>(Frames) * kSectorBytes);
    std::vector<uint8_t>& Sub = Scratch(SubBuffer, static_cast<size_t>(Frames) * kSubBytes);
    const auto BaseIn = In.subspan(HeaderBytes, static_cast<size_t>(BaseLength));
    const auto SubIn = In.subspan(HeaderBytes + static_cast<size_t>(BaseLength));
    bool Ok = false;
    if (Codec == Tag("cdzl")) Ok = InflateRaw(BaseIn, Base);
    if (Codec == Tag("cdlz")) Ok = LzmaRaw(BaseIn, Base, static_cast<uint32_t>(Base.size()));
    if (Codec == Tag("cdzs")) Ok = ZstdFrame(BaseIn, Base);
    if (!Ok) return false;
    const bool SubOk = Codec == Tag("cdzs") ? ZstdFrame(SubIn, Sub) : InflateRaw(SubIn, Sub);
    if (!SubOk) std::fill(Sub.begin(), Sub.end(), 0);  // subchannel is not data
    std::fill(Out.begin() + static_cast<ptrdiff_t>(Frames) * kFrameBytes, Out.end(), 0);
    static constexpr std::array<uint8_t, 12> kSync = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (uint32_t F = 0; F < Frames; ++F) {
      auto Frame = Out.subspan(static_cast<size_t>(F) * kFrameBytes, kFrameBytes);
      std::memcpy(Frame.data(), Base.data() + static_cast<size_t>(F) * kSectorBytes, kSectorBytes);
      std::memcpy(Frame.data() + kSectorBytes, Sub.data() + static_cast<size_t>(F) * kSubBytes,
                  kSubBytes);
      if (In[F / 8] & (1u << (F % 8))) {
        std::memcpy(Frame.data(), kSync.data(), kSync.size());
        FillSectorEcc(Frame.first(kSectorBytes));
      }
    }
    return true;
  }

  // Sector data as FLAC frames of 16-bit big-endian stereo samples, then
  // the subchannel deflated; no header bytes at all.
  bool DecompressCdFlac(std::span<const uint8_t> In, std::span<uint8_t> Out) {
    const uint32_t Frames = HunkBytes / kFrameBytes;
    if (Frames == 0) return false;
    std::vector<uint8_t>& Base = Scratch(BaseBuffer, static_cast<size_t>(Frames) * kSectorBytes);
    std::vector<uint8_t>& Sub = Scratch(SubBuffer, static_cast<size_t>(Frames) * kSubBytes);
    size_t Used = 0;
    if (!FlacRaw(In, Base, FlacBlock(Base.size()), true, Used)) return false;
    if (!InflateRaw(In.subspan(Used), Sub)) std::fill(Sub.begin(), Sub.end(), 0);
    std::fill(Out.begin() + static_cast<ptrdiff_t>(Frames) * kFrameBytes, Out.end(), 0);
    for (uint32_t F = 0; F < Frames; ++F) {
      auto Frame = Out.subspan(static_cast<size_t>(F) * kFrameBytes, kFrameBytes);
      std::memcpy(Frame.data(), Base.data() + static_cast<size_t>(F) * kSectorBytes, kSectorBytes);
      std::memcpy(Frame.data() + kSectorBytes, Sub.data() + static_cast<size_t>(F) * kSubBytes,
                  kSubBytes);
    }
    return true;
  }

  std::unique_ptr<TByteSource> File;
  TStoredTracks& Sink;
  uint64_t FileSize = 0;
  std::array<uint32_t, 4> Compressors{};
  uint64_t Logical = 0;
  uint64_t MapOffset = 0;
  uint64_t MetaOffset = 0;
  uint32_t HunkBytes = 0;
  uint32_t UnitBytes = 0;
  uint64_t HunkCount = 0;
  // An uncompressed map: four bytes a hunk.
  std::vector<uint8_t> PlainMap;
  // A compressed one: its bits, the kinds decoded from them, and how far the
  // fields have been decoded.
  bool Compressed = false;
  THunkBytes Packed;
  THunkBytes Kinds;
  uint32_t LengthBits = 0;
  uint32_t SelfBits = 0;
  uint32_t ParentBits = 0;
  uint16_t MapCrcWanted = 0;
  // Where the fields begin, and every kMapStride hunks after.
  TMapCursor Fields{TBitReader({}), 0, 0, 0, 0};
  std::vector<TMapCursor> Checkpoints;
  // Hunks whose entries reads have asked for.
  std::vector<bool> Seen;
  uint64_t SeenCount = 0;
  std::vector<std::pair<uint64_t, uint64_t>> AudioRuns;  // first frame, end frame
  std::map<uint64_t, std::pair<THunkBytes, uint64_t>> Cache;
  std::vector<THunkBytes> Spare;
  uint64_t Clock = 0;
  uint64_t DecodeCount = 0;
  bool UnknownNoted = false;
  static constexpr size_t kMaxCrcNotes = 200;
  // Each hunk is checked the first time it is decoded, not again when the
  // cache lets it go and a read brings it back.
  std::vector<bool> CrcChecked;
  size_t CrcFailures = 0;
  // Buffers used again for every hunk, which the decoders fill whole.
  static std::vector<uint8_t>& Scratch(std::vector<uint8_t>& Buffer, size_t Bytes) {
    Buffer.resize(Bytes);
    return Buffer;
  }
  std::vector<uint8_t> PackedBuffer;
  std::vector<uint8_t> BaseBuffer;
  std::vector<uint8_t> SubBuffer;
  // Its table is 128 KiB: made once, on the heap, when a hunk needs it.
  std::unique_ptr<TByteHuffman> ByteHuffman;
};

struct TChdTrackType {
  const char* Name;
  TSectorMode Mode;
  uint32_t DataBytes;  // where the sector's bytes begin counts from 0 of the frame
};
constexpr TChdTrackType kTrackTypes[] = {
    {"MODE1", TSectorMode::Mode1, 2048},          {"MODE1/2048", TSectorMode::Mode1, 2048},
    {"MODE1_RAW", TSectorMode::Mode1, 2352},      {"MODE1/2352", TSectorMode::Mode1, 2352},
    {"MODE2", TSectorMode::Mode2, 2336},          {"MODE2/2336", TSectorMode::Mode2, 2336},
    {"MODE2_FORM1", TSectorMode::Mode2, 2048},    {"MODE2/2048", TSectorMode::Mode2, 2048},
    {"MODE2_FORM2", TSectorMode::Mode2, 2324},    {"MODE2/2324", TSectorMode::Mode2, 2324},
    {"MODE2_FORM_MIX", TSectorMode::Mode2, 2336}, {"MODE2_RAW", TSectorMode::Mode2, 2352},
    {"MODE2/2352", TSectorMode::Mode2, 2352},     {"AUDIO", TSectorMode::Audio, 2352},
};

// "KEY:value" out of a metadata text.
std::string Field(const std::string& Text, const std::string& Key) {
  const size_t At = Text.find(Key + ":");
  if (At == std::string::npos) return {};
  const size_t From = At + Key.size() + 1;
  const size_t End = Text.find_first_of(" \0", From);
  return Text.substr(From, End == std::string::npos ? std::string::npos : End - From);
}

uint32_t FieldNumber(const std::string& Text, const std::string& Key) {
  const std::string V = Field(Text, Key);
  uint64_t N = 0;
  for (char C : V) {
    if (C < '0' || C > '9' || N > 100000000) break;
    N = N * 10 + static_cast<uint64_t>(C - '0');
  }
  return static_cast<uint32_t>(N);
}

}  // namespace

bool IsChd(std::span<const uint8_t> Head) {
  static constexpr char kTag[] = "MComprHD";
  return Head.size() >= 8 && std::equal(kTag, kTag + 8, Head.begin());
}

std::unique_ptr<TStoredTracks> OpenChd(std::unique_ptr<TByteSource> File) {
  auto Result = std::make_unique<TStoredTracks>("chd");
  auto Bytes = std::make_unique<TChdBytes>(std::move(File), *Result);
  Bytes->ReadHeader();
  TChdBytes& Chd = *Bytes;
  const int64_t LogicalSize = Chd.Size();
  const size_t Index = Result->AddFile(std::move(Bytes), false);

  // The metadata chain: tag, flags, length, next.
  uint64_t At = Chd.MetaStart();
  std::vector<std::string> TrackTexts;
  for (size_t Count = 0; At != 0 && Count < kMaxChdMetadata; ++Count) {
    std::array<uint8_t, 16> H{};
    if (!RangeFits(At, H.size(), Chd.StoredSize()) ||
        Chd.Stored().ReadAt(static_cast<int64_t>(At), H) != H.size()) {
      Result->Note("chd.meta.range", At, "CHD metadata lies past the end of the file");
      break;
    }
    const uint32_t T = GetBE32(H, 0);
    const uint32_t Length = GetBE32(H, 4) & 0xFFFFFF;
    const uint64_t Next = GetBE64(H, 8);
    if (T == Tag("CHT2") || T == Tag("CHTR")) {
      if (Length > kMaxChdMetadataBytes || !RangeFits(At + 16, Length, Chd.StoredSize())) {
        Result->Note("chd.meta.range", At, "CHD track metadata lies past the end of the file");
      } else {
        std::string Text(Length, '\0');
        Chd.Stored().ReadAt(static_cast<int64_t>(At + 16),
                            std::span<uint8_t>(reinterpret_cast<uint8_t*>(Text.data()), Length));
        TrackTexts.push_back(Text.c_str());
      }
    } else if (T == Tag("CHGD")) {
      Result->Note("chd.gdrom", At, "GD-ROM layouts are not read");
    }
    if (Next != 0 && Next <= At) {
      Result->Note("chd.meta.loop", At,
                   "CHD metadata entries point backwards; the rest are skipped");
      break;
    }
    At = Next;
  }
  if (TrackTexts.empty()) {
    // No CD: the logical bytes are the volume, 2048 bytes a sector.
    TTrack Track;
    Track.Count = static_cast<uint32_t>(std::min<int64_t>(LogicalSize / kUserDataSize, INT32_MAX));
    Result->AddTrack(Track, {Index, 0, false});
    return Result;
  }
  if (TrackTexts.size() > kMaxTracks)
    throw EFormatError("chd.track.count", 0, "CHD names more than 99 tracks");
  uint64_t Frame = 0;  // stored frames so far, padding included
  uint64_t Lba = 0;    // sectors of the disc so far
  uint32_t LastNumber = 0;
  for (const std::string& Text : TrackTexts) {
    const uint32_t Number = FieldNumber(Text, "TRACK");
    const std::string Type = Field(Text, "TYPE");
    const uint32_t Frames = FieldNumber(Text, "FRAMES");
    const uint32_t Pregap = FieldNumber(Text, "PREGAP");
    const std::string PregapType = Field(Text, "PGTYPE");
    const TChdTrackType* Kind =
        std::find_if(std::begin(kTrackTypes), std::end(kTrackTypes),
                     [&Type](const TChdTrackType& K) { return Type == K.Name; });
    if (Number <= LastNumber || Number > kMaxTracks || Kind == std::end(kTrackTypes) ||
        Pregap > Frames) {
      Result->Note({"chd.track", 0, "CHD track entry \"" + Text + "\" is not understood; skipped",
                    TSeverity::Warning, TPlace::None});
      continue;
    }
    LastNumber = Number;
    // A pregap whose type starts with V is stored among the track's frames.
    const bool PregapStored = !PregapType.empty() && PregapType[0] == 'V';
    TTrack Track;
    Track.Number = Number;
    Track.Mode = Kind->Mode;
    Track.SectorSize = kFrameBytes;
    Track.UserOffset = Kind->DataBytes == kSectorBytes ? UserOffsetFor(Kind->Mode, kSectorBytes)
                       : Kind->DataBytes == 2336       ? UserOffsetFor(Kind->Mode, 2336)
                                                       : 0;
    Track.Pregap = Pregap;
    const uint32_t Skip = PregapStored ? Pregap : 0;
    Lba += PregapStored ? 0 : Pregap;
    Track.Start = static_cast<uint32_t>(Lba + Skip);
    Track.Count = Frames - Skip;
    const uint64_t Offset = (Frame + Skip) * kFrameBytes;
    if (Offset + static_cast<uint64_t>(Track.Count) * kFrameBytes >
        static_cast<uint64_t>(LogicalSize)) {
      Result->Note({"chd.track.range", 0,
                    "CHD track " + std::to_string(Number) + " reaches past the CHD's data; cut",
                    TSeverity::Error, TPlace::None});
      Track.Count =
          Offset < static_cast<uint64_t>(LogicalSize)
              ? static_cast<uint32_t>((static_cast<uint64_t>(LogicalSize) - Offset) / kFrameBytes)
              : 0;
    }
    Result->AddTrack(Track, {Index, Offset, false});
    if (Track.Mode == TSectorMode::Audio) Chd.MarkAudio(Frame, Frames);
    Lba += Frames;
    Frame += uint64_t{(Frames + kTrackPadding - 1) / kTrackPadding} * kTrackPadding;
  }
  if (Result->Tracks().empty()) throw EFormatError("chd.empty", 0, "the CHD has no readable track");
  return Result;
}

}  // namespace isotree
