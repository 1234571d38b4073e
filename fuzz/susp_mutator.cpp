// Structure-aware mutations for susp_fuzzer. Half of the time libFuzzer's
// own byte mutations run; the other half the input is read as the fuzzer
// reads it (skip, field, volume blocks) and changed one entry at a time:
// a well-formed entry of a known kind put in or taken out, a continuation
// entry aimed at a block of the volume (a fresh area filled with entries,
// the area it came from, the record itself, past a block or the volume), an
// entry's length or flags set to an edge, or a zisofs header and pointer
// table written over the volume's start. Byte mutations alone seldom keep
// an entry's length byte in step with its bytes, or a continuation's three
// both-byte-order numbers pointing anywhere useful.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* Data, size_t Size, size_t MaxSize);

namespace {

using TBytes = std::vector<uint8_t>;
constexpr size_t kBlock = 2048;
constexpr size_t kHeader = 3;
constexpr size_t kMaxField = 255;
constexpr size_t kMaxVolumeBlocks = 24;

struct TInput {
  uint8_t Skip = 0;
  TBytes Field;
  TBytes Volume;
};

TInput Split(const uint8_t* Data, size_t Size) {
  TInput In;
  if (Size < kHeader) return In;
  In.Skip = Data[0];
  const size_t Length =
      std::min<size_t>({size_t{Data[1]} | (size_t{Data[2]} << 8), kMaxField, Size - kHeader});
  In.Field.assign(Data + kHeader, Data + kHeader + Length);
  In.Volume.assign(Data + kHeader + Length, Data + Size);
  return In;
}

size_t Join(const TInput& In, uint8_t* Data, size_t MaxSize) {
  const size_t Field = std::min(In.Field.size(), kMaxField);
  if (kHeader + Field > MaxSize) return 0;
  Data[0] = In.Skip;
  Data[1] = static_cast<uint8_t>(Field);
  Data[2] = 0;
  if (Field > 0) std::memcpy(Data + kHeader, In.Field.data(), Field);
  const size_t Volume = std::min(In.Volume.size(), MaxSize - kHeader - Field);
  if (Volume > 0) std::memcpy(Data + kHeader + Field, In.Volume.data(), Volume);
  return kHeader + Field + Volume;
}

// Offsets of the entries in Area, as the walk finds them.
std::vector<size_t> Entries(const TBytes& Area, size_t From = 0) {
  std::vector<size_t> At;
  size_t Pos = From;
  while (Pos + 4 <= Area.size() && Area[Pos] != 0) {
    const size_t Length = Area[Pos + 2];
    if (Length < 4 || Pos + Length > Area.size()) break;
    At.push_back(Pos);
    Pos += Length;
  }
  return At;
}

void Both32(TBytes& Out, uint32_t V) {
  for (int I = 0; I < 4; ++I)
    Out.push_back(static_cast<uint8_t>(V >> (8 * I)));
  for (int I = 3; I >= 0; --I)
    Out.push_back(static_cast<uint8_t>(V >> (8 * I)));
}

TBytes Entry(const char* Sig, const TBytes& Data) {
  TBytes Out{static_cast<uint8_t>(Sig[0]), static_cast<uint8_t>(Sig[1]),
             static_cast<uint8_t>(std::min<size_t>(Data.size() + 4, 255)), 1};
  Out.insert(Out.end(), Data.begin(), Data.begin() + std::min<size_t>(Data.size(), 251));
  return Out;
}

TBytes Continuation(uint32_t Block, uint32_t Offset, uint32_t Length) {
  TBytes D;
  Both32(D, Block);
  Both32(D, Offset);
  Both32(D, Length);
  return Entry("CE", D);
}

class TMutator {
 public:
  explicit TMutator(unsigned Seed) : Random(Seed) {}

  uint32_t Pick(uint32_t Count) {
    return std::uniform_int_distribution<uint32_t>(0, Count - 1)(Random);
  }

  uint32_t Edge32() {
    static constexpr std::array<uint32_t, 8> kEdges{0,          1,          2047,    2048,
                                                    0x7FFFFFFF, 0xFFFFFFFF, 0x10000, 0x8000};
    return Pick(2) ? kEdges[Pick(kEdges.size())] : static_cast<uint32_t>(Random());
  }

  TBytes Text(size_t Max) {
    TBytes T(Pick(static_cast<uint32_t>(Max) + 1));
    for (auto& B : T)
      B = Pick(8) ? static_cast<uint8_t>('a' + Pick(26)) : static_cast<uint8_t>(Random());
    return T;
  }

  // One entry of a kind a reader acts on, with values near its edges.
  TBytes KnownEntry(size_t VolumeBlocks) {
    TBytes D;
    switch (Pick(14)) {
      case 0:
        D = {0xBE, 0xEF, static_cast<uint8_t>(Pick(3) ? 0 : Pick(256))};
        return Entry("SP", D);
      case 1: {
        const TBytes Id =
            Pick(2) ? TBytes{'R', 'R', 'I', 'P', '_', '1', '9', '9', '1', 'A'} : Text(12);
        D = {static_cast<uint8_t>(Id.size()), 1, 1, 1};
        D.insert(D.end(), Id.begin(), Id.end());
        D.push_back('d');
        D.push_back('s');
        return Entry("ER", D);
      }
      case 2:
        for (int I = 0; I < (Pick(2) ? 5 : 4); ++I)
          Both32(D, Pick(2) ? Pick(0200000) : Edge32());
        return Entry("PX", D);
      case 3:
        Both32(D, Edge32());
        Both32(D, Edge32());
        return Entry("PN", D);
      case 4: {
        D.push_back(static_cast<uint8_t>(Pick(4) ? Pick(2) : Pick(256)));
        const TBytes T = Text(Pick(4) ? 20 : 240);
        D.insert(D.end(), T.begin(), T.end());
        return Entry("NM", D);
      }
      case 5: {
        D.push_back(static_cast<uint8_t>(Pick(2)));
        for (uint32_t C = Pick(5) + 1; C > 0; --C) {
          static constexpr std::array<uint8_t, 6> kFlags{0, 1, 2, 4, 8, 0x20};
          const TBytes T = Text(Pick(4) ? 12 : 200);
          D.push_back(kFlags[Pick(kFlags.size())]);
          D.push_back(static_cast<uint8_t>(Pick(8) ? T.size() : Pick(256)));
          D.insert(D.end(), T.begin(), T.end());
        }
        return Entry("SL", D);
      }
      case 6: {
        const uint8_t Flags = static_cast<uint8_t>(Random());
        D.push_back(Flags);
        const size_t Each = (Flags & 0x80) ? 17 : 7;
        for (int K = 0; K < 7; ++K) {
          if (!(Flags & (1 << K))) continue;
          for (size_t I = 0; I < Each; ++I)
            D.push_back(Each == 17 && I < 16 ? static_cast<uint8_t>('0' + Pick(10))
                                             : static_cast<uint8_t>(Random()));
        }
        return Entry("TF", D);
      }
      case 7:
        Both32(D, static_cast<uint32_t>(Pick(static_cast<uint32_t>(VolumeBlocks + 2)) + 18));
        return Entry(Pick(2) ? "CL" : "PL", D);
      case 8:
        return Entry("RE", {});
      case 9: {
        if (Pick(2)) {
          D = {'p', 'z', static_cast<uint8_t>(Pick(4) ? 4 : Pick(256)),
               static_cast<uint8_t>(Pick(4) ? 15 + Pick(3) : Pick(256))};
          Both32(D, Edge32());
          return Entry("ZF", D);
        }
        // zisofs2's: version 2, a 64-bit size, under either signature.
        D = {'P', 'Z', static_cast<uint8_t>(Pick(4) ? 6 : Pick(256)),
             static_cast<uint8_t>(Pick(4) ? 15 + Pick(6) : Pick(256))};
        const uint64_t Size = uint64_t{Edge32()} << (Pick(2) ? 0 : 32) | Edge32();
        for (int I = 0; I < 8; ++I)
          D.push_back(static_cast<uint8_t>(Size >> (8 * I)));
        TBytes E = Entry(Pick(2) ? "ZF" : "Z2", D);
        E[3] = 2;
        return E;
      }
      case 10:
        return Entry("ST", {});
      case 11:
        return Entry("PD", TBytes(Pick(20), 0));
      case 12:
        return Entry(Pick(2) ? "AL" : "SF", Text(30));
      default:
        return Entry("RR", {static_cast<uint8_t>(Random())});
    }
  }

  // A continuation entry, its target filled with entries when it is fresh.
  TBytes Chain(TInput& In) {
    const size_t Blocks = In.Volume.size() / kBlock;
    switch (Pick(5)) {
      case 0:  // back at the record itself
        return Continuation(20, 0, 1 + Pick(255));
      case 1:  // past its block
        return Continuation(static_cast<uint32_t>(Pick(static_cast<uint32_t>(Blocks + 1))),
                            2048 - Pick(8), 64);
      case 2:  // past the volume, or anything
        return Continuation(Edge32(), Edge32(), Edge32());
      default:
        break;
    }
    if (Blocks < kMaxVolumeBlocks && (Blocks == 0 || Pick(3) == 0))
      In.Volume.resize((Blocks + 1) * kBlock);
    const size_t Count = In.Volume.size() / kBlock;
    const uint32_t Block = Pick(static_cast<uint32_t>(Count));
    const uint32_t Offset = Pick(4) ? 0 : Pick(1024) & ~3u;
    TBytes Area;
    for (uint32_t N = Pick(6) + 1; N > 0; --N) {
      const TBytes E = KnownEntry(Count);
      Area.insert(Area.end(), E.begin(), E.end());
    }
    if (Pick(2)) {
      // Onward to another block, maybe the same one: loops and long chains.
      const TBytes Next =
          Continuation(Pick(static_cast<uint32_t>(Count)), Pick(4) ? 0 : Offset, 256);
      Area.insert(Area.end(), Next.begin(), Next.end());
    }
    const size_t Room = kBlock - Offset;
    Area.resize(std::min(Area.size(), Room));
    std::copy(Area.begin(), Area.end(), In.Volume.begin() + Block * kBlock + Offset);
    return Continuation(Block, Offset,
                        Pick(4) ? static_cast<uint32_t>(Area.size()) : static_cast<uint32_t>(Room));
  }

  // zisofs2: its own magic, a 64-bit size and 64-bit pointers.
  void Zisofs2Header(TInput& In) {
    static constexpr std::array<uint8_t, 8> kMagic{0xEF, 0x22, 0x55, 0xA1, 0xBC, 0x1B, 0x95, 0xA0};
    if (In.Volume.size() < 64) In.Volume.resize(64 + Pick(4096));
    std::copy(kMagic.begin(), kMagic.end(), In.Volume.begin());
    In.Volume[8] = 0;
    In.Volume[9] = static_cast<uint8_t>(Pick(8) ? 6 : Pick(256));
    In.Volume[10] = static_cast<uint8_t>(Pick(8) ? 1 : Pick(256));
    In.Volume[11] = static_cast<uint8_t>(Pick(8) ? 15 + Pick(6) : Pick(256));
    const uint64_t Size = Pick(2) ? Pick(1 << 20) : uint64_t{Edge32()} << 32 | Edge32();
    for (int I = 0; I < 8; ++I)
      In.Volume[12 + I] = static_cast<uint8_t>(Size >> (8 * I));
    const size_t Count = std::min<size_t>((In.Volume.size() - 24) / 8, 1 + Pick(40));
    uint64_t At = 24 + Count * 8;
    for (size_t I = 0; I < Count; ++I) {
      const uint64_t V = Pick(10) ? At : uint64_t{Edge32()} << (Pick(2) ? 32 : 0);
      for (int B = 0; B < 8; ++B)
        In.Volume[24 + I * 8 + B] = static_cast<uint8_t>(V >> (8 * B));
      At += Pick(3) ? Pick(600) : 0;
    }
  }

  void ZisofsHeader(TInput& In) {
    static constexpr std::array<uint8_t, 8> kMagic{0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    if (Pick(2)) return Zisofs2Header(In);
    if (In.Volume.size() < 64) In.Volume.resize(64 + Pick(4096));
    std::copy(kMagic.begin(), kMagic.end(), In.Volume.begin());
    const uint32_t Size = Pick(2) ? Pick(1 << 20) : Edge32();
    for (int I = 0; I < 4; ++I)
      In.Volume[8 + I] = static_cast<uint8_t>(Size >> (8 * I));
    In.Volume[12] = static_cast<uint8_t>(Pick(8) ? 4 : Pick(256));
    In.Volume[13] = static_cast<uint8_t>(Pick(8) ? 15 + Pick(3) : Pick(256));
    // Pointers that rise through the rest of the bytes, one of them maybe
    // out of step.
    const size_t Count = std::min<size_t>((In.Volume.size() - 16) / 4, 1 + Pick(40));
    uint32_t At = static_cast<uint32_t>(16 + Count * 4);
    for (size_t I = 0; I < Count; ++I) {
      const uint32_t V = Pick(10) ? At : Edge32();
      for (int B = 0; B < 4; ++B)
        In.Volume[16 + I * 4 + B] = static_cast<uint8_t>(V >> (8 * B));
      At += Pick(3) ? Pick(600) : 0;
    }
  }

  void Apply(TInput& In) {
    const std::vector<size_t> At = Entries(In.Field, std::min<size_t>(In.Skip, In.Field.size()));
    const size_t Where = At.empty() ? In.Field.size() : At[Pick(static_cast<uint32_t>(At.size()))];
    switch (Pick(7)) {
      case 0:
      case 1: {
        const TBytes E = KnownEntry(In.Volume.size() / kBlock);
        In.Field.insert(In.Field.begin() + Where, E.begin(), E.end());
        break;
      }
      case 2:
        if (!At.empty() && Where < In.Field.size())
          In.Field.erase(In.Field.begin() + Where, In.Field.begin() + Where + In.Field[Where + 2]);
        break;
      case 3: {
        const TBytes E = Chain(In);
        In.Field.insert(In.Field.begin() + Where, E.begin(), E.end());
        break;
      }
      case 4:
        if (!At.empty()) {
          // The length byte, or the first data byte (flags of NM, SL, TF).
          static constexpr std::array<uint8_t, 6> kLengths{0, 3, 4, 5, 255, 28};
          const size_t Byte = Where + (Pick(2) ? 2 : 4);
          if (Byte < In.Field.size())
            In.Field[Byte] =
                Pick(2) ? kLengths[Pick(kLengths.size())] : static_cast<uint8_t>(Random());
        }
        break;
      case 5:
        ZisofsHeader(In);
        break;
      default:
        In.Skip = Pick(2) ? 0 : static_cast<uint8_t>(Pick(4) ? 14 : Random());
        break;
    }
    if (In.Field.size() > kMaxField) In.Field.resize(kMaxField);
  }

 private:
  std::minstd_rand Random;
};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* Data, size_t Size, size_t MaxSize,
                                          unsigned int Seed) {
  TMutator Mutator(Seed);
  if (Mutator.Pick(2) == 0 || Size < kHeader) return LLVMFuzzerMutate(Data, Size, MaxSize);
  TInput In = Split(Data, Size);
  for (uint32_t N = Mutator.Pick(3) + 1; N > 0; --N)
    Mutator.Apply(In);
  const size_t Joined = Join(In, Data, MaxSize);
  return Joined > 0 ? Joined : LLVMFuzzerMutate(Data, Size, MaxSize);
}
