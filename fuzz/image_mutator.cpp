// Structure-aware mutations for image_fuzzer. Half of the time libFuzzer's
// own byte mutations run; the other half one field of a volume descriptor
// or of a directory record that the walk would reach is rewritten in place,
// with values chosen to hit the walk's edges: extents that point back, past
// the end or at another directory, lengths around sector sizes, the
// directory flag turned on or off, identifier lengths that overrun the
// record. Byte mutations alone seldom keep both halves of a both-byte-order
// number in step or find the one byte among 2048 that holds a flag.
//
// The mutator finds the structures the way the reader does, but on its own
// and with no checks to speak of: it must never crash on what it is given,
// and it only needs to be right often enough to help.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* Data, size_t Size, size_t MaxSize);

namespace {

constexpr size_t kBlock = 2048;
constexpr size_t kRecordFixed = 33;
constexpr size_t kDescriptorRoot = 156;
constexpr std::array<uint8_t, 5> kIdentifier{'C', 'D', '0', '0', '1'};

struct TLayout {
  size_t SectorSize;
  size_t Offset;
  size_t UserData;  // bytes of header before the user data
};
constexpr std::array<TLayout, 6> kLayouts{{
    {2048, 0, 0},
    {2336, 0, 0},
    {2352, 0, 16},
    {2048, 307200, 0},
    {2336, 307200, 0},
    {2352, 307200, 16},
}};

class TImage {
 public:
  TImage(uint8_t* Data, size_t Size) : Bytes(Data, Size) {
    for (const TLayout& L : kLayouts) {
      const size_t At = L.Offset + 16 * L.SectorSize + L.UserData + 1;
      if (At + kIdentifier.size() <= Size &&
          std::equal(kIdentifier.begin(), kIdentifier.end(), Bytes.begin() + At)) {
        Layout = L;
        Found = true;
        break;
      }
    }
  }

  bool Detected() const { return Found; }
  // Byte offset of a logical block's data in the input, or none when it
  // does not lie wholly inside.
  std::optional<size_t> BlockAt(uint64_t Block) const {
    if (Block > Bytes.size()) return std::nullopt;
    const uint64_t At = Layout.Offset + Block * Layout.SectorSize + Layout.UserData;
    if (At + kBlock > Bytes.size()) return std::nullopt;
    return static_cast<size_t>(At);
  }
  uint32_t Le32(size_t At) const {
    return static_cast<uint32_t>(Bytes[At]) | static_cast<uint32_t>(Bytes[At + 1]) << 8 |
           static_cast<uint32_t>(Bytes[At + 2]) << 16 | static_cast<uint32_t>(Bytes[At + 3]) << 24;
  }
  std::span<uint8_t> Bytes;

 private:
  TLayout Layout{};
  bool Found = false;
};

struct TTargets {
  std::vector<size_t> Descriptors;  // offsets of descriptor sectors
  std::vector<size_t> Records;      // offsets of directory records, roots included
  std::vector<uint32_t> Extents;    // extents of the directories found
};

constexpr size_t kMaxRecords = 512;
constexpr size_t kMaxDirectories = 64;

// The descriptor set, then the directories reachable from its roots, in
// breadth-first order and each once.
TTargets FindTargets(const TImage& Image) {
  TTargets T;
  std::vector<std::pair<uint32_t, uint32_t>> Pending;  // extent, length
  for (uint32_t Sector = 16; Sector < 48; ++Sector) {
    const auto At = Image.BlockAt(Sector);
    if (!At) break;
    T.Descriptors.push_back(*At);
    const uint8_t Type = Image.Bytes[*At];
    if (Type == 1 || Type == 2) {
      const size_t Root = *At + kDescriptorRoot;
      T.Records.push_back(Root);
      Pending.emplace_back(Image.Le32(Root + 2), Image.Le32(Root + 10));
    }
    if (Type == 255) break;
  }
  for (size_t i = 0; i < Pending.size() && i < kMaxDirectories; ++i) {
    const auto [Extent, Length] = Pending[i];
    if (std::find(T.Extents.begin(), T.Extents.end(), Extent) != T.Extents.end()) continue;
    T.Extents.push_back(Extent);
    const uint64_t Sectors = std::min<uint64_t>((uint64_t{Length} + kBlock - 1) / kBlock, 4);
    for (uint64_t s = 0; s < Sectors; ++s) {
      const auto At = Image.BlockAt(uint64_t{Extent} + s);
      if (!At) break;
      size_t Position = 0;
      while (Position + kRecordFixed <= kBlock && T.Records.size() < kMaxRecords) {
        const size_t Record = *At + Position;
        const uint8_t Length8 = Image.Bytes[Record];
        if (Length8 < kRecordFixed) break;
        T.Records.push_back(Record);
        const uint8_t IdLength = Image.Bytes[Record + 32];
        const bool Directory = (Image.Bytes[Record + 25] & 0x02) != 0;
        const bool Dot = IdLength == 1 && Record + kRecordFixed < Image.Bytes.size() &&
                         Image.Bytes[Record + kRecordFixed] <= 1;
        if (Directory && !Dot) {
          Pending.emplace_back(Image.Le32(Record + 2), Image.Le32(Record + 10));
        }
        Position += Length8;
      }
    }
  }
  return T;
}

class TMutator {
 public:
  TMutator(TImage& Image, unsigned Seed) : Image(Image), Random(Seed) {}

  bool Run() {
    const TTargets T = FindTargets(Image);
    if (T.Descriptors.empty()) return false;
    if (T.Records.empty() || Pick(5) == 0) {
      MutateDescriptor(T.Descriptors[Pick(T.Descriptors.size())]);
    } else {
      MutateRecord(T, T.Records[Pick(T.Records.size())]);
    }
    return true;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(Random); }
  uint32_t Any32() { return static_cast<uint32_t>(Random()); }

  void Put8(size_t At, uint8_t Value) {
    if (At < Image.Bytes.size()) Image.Bytes[At] = Value;
  }
  // Little-endian half, then big-endian half; now and then only one of them,
  // as a damaged image might have it.
  void PutBoth32(size_t At, uint32_t Value) {
    const size_t Which = Pick(8);
    for (size_t i = 0; i < 4; ++i) {
      if (Which != 1) Put8(At + i, static_cast<uint8_t>(Value >> (8 * i)));
      if (Which != 0) Put8(At + 4 + i, static_cast<uint8_t>(Value >> (8 * (3 - i))));
    }
  }
  void PutBoth16(size_t At, uint16_t Value) {
    Put8(At, static_cast<uint8_t>(Value));
    Put8(At + 1, static_cast<uint8_t>(Value >> 8));
    Put8(At + 2, static_cast<uint8_t>(Value >> 8));
    Put8(At + 3, static_cast<uint8_t>(Value));
  }

  uint32_t SomeSector(const TTargets& T, uint32_t Current) {
    switch (Pick(9)) {
      case 0:
        return 0;
      case 1:
        return 16 + static_cast<uint32_t>(Pick(4));
      case 2:
        return T.Extents.empty() ? Current : T.Extents[Pick(T.Extents.size())];
      case 3:
        return Current + 1;
      case 4:
        return Current - 1;
      case 5:
        return static_cast<uint32_t>(Image.Bytes.size() / kBlock) + static_cast<uint32_t>(Pick(3));
      case 6:
        return std::array<uint32_t, 4>{0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00200000}[Pick(4)];
      case 7:
        return static_cast<uint32_t>(Pick(Image.Bytes.size() / kBlock + 1));
      default:
        return Any32();
    }
  }

  uint32_t SomeLength(uint32_t Current) {
    switch (Pick(8)) {
      case 0:
        return 0;
      case 1:
        return std::array<uint32_t, 6>{1, 2047, 2048, 2049, 4096, 6144}[Pick(6)];
      case 2:
        return Current + 2048;
      case 3:
        return Current > 2048 ? Current - 2048 : Current + 1;
      case 4:
        return static_cast<uint32_t>(Image.Bytes.size());
      case 5:
        return std::array<uint32_t, 3>{0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFF800}[Pick(3)];
      case 6:
        return static_cast<uint32_t>(Pick(64) * kBlock);
      default:
        return Any32();
    }
  }

  uint8_t SomeByte(uint8_t Current, std::span<const uint8_t> Favourites) {
    switch (Pick(4)) {
      case 0:
        return static_cast<uint8_t>(Current + (Pick(2) == 0 ? 1 : -1));
      case 1:
        return static_cast<uint8_t>(Any32());
      default:
        return Favourites[Pick(Favourites.size())];
    }
  }

  void MutateRecord(const TTargets& T, size_t At) {
    static constexpr std::array<uint8_t, 8> kLengths{0, 1, 32, 33, 34, 40, 254, 255};
    static constexpr std::array<uint8_t, 6> kFlags{0x00, 0x02, 0x01, 0x03, 0x80, 0x82};
    static constexpr std::array<uint8_t, 7> kIdLengths{0, 1, 2, 8, 222, 223, 255};
    static constexpr std::array<uint8_t, 6> kIdBytes{0x00, 0x01, ';', '.', 0xFF, 'A'};
    switch (Pick(9)) {
      case 0:
        Put8(At, SomeByte(Image.Bytes[At], kLengths));
        break;
      case 1:
        Put8(At + 1, SomeByte(Image.Bytes[At + 1], kLengths));  // extended attribute length
        break;
      case 2:
      case 3:
        PutBoth32(At + 2, SomeSector(T, Image.Le32(At + 2)));
        break;
      case 4:
        PutBoth32(At + 10, SomeLength(Image.Le32(At + 10)));
        break;
      case 5:
        Put8(At + 25, static_cast<uint8_t>(SomeByte(Image.Bytes[At + 25], kFlags) ^
                                           (Pick(2) == 0 ? 0x02 : 0)));
        break;
      case 6:
        Put8(At + 32, SomeByte(Image.Bytes[At + 32], kIdLengths));
        break;
      case 7:
        Put8(At + kRecordFixed + Pick(4), SomeByte(0, kIdBytes));
        break;
      default:
        PutBoth16(At + 28, static_cast<uint16_t>(Pick(3)));  // volume sequence number
        break;
    }
  }

  void MutateDescriptor(size_t At) {
    static constexpr std::array<uint8_t, 7> kTypes{0, 1, 2, 3, 4, 255, 254};
    switch (Pick(8)) {
      case 0:
      case 1:
        Put8(At, SomeByte(Image.Bytes[At], kTypes));
        break;
      case 2:
        Put8(At + 6, static_cast<uint8_t>(Pick(3)));  // version
        break;
      case 3:
        Put8(At + 1 + Pick(5), SomeByte(0, kIdentifier));  // standard identifier
        break;
      case 4: {  // Joliet escape sequence, or none
        static constexpr std::array<uint8_t, 4> kLevels{'@', 'C', 'E', 'F'};
        Put8(At + 88, '%');
        Put8(At + 89, '/');
        Put8(At + 90, Pick(5) == 0 ? 0 : kLevels[Pick(kLevels.size())]);
        break;
      }
      case 5:  // volume identifier: a byte, a zero or a blank
        Put8(At + 40 + Pick(32), SomeByte(0, std::array<uint8_t, 3>{0, ' ', 0xE9}));
        break;
      case 6:
        PutBoth32(At + 80, SomeLength(Image.Le32(At + 80)));  // volume space size
        break;
      default:
        PutBoth16(At + 128, static_cast<uint16_t>(std::array<int, 4>{2048, 512, 0, 4096}[Pick(4)]));
        break;
    }
  }

  TImage& Image;
  std::minstd_rand Random;
};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* Data, size_t Size, size_t MaxSize,
                                          unsigned int Seed) {
  if ((Seed & 1) == 0) return LLVMFuzzerMutate(Data, Size, MaxSize);
  TImage Image(Data, Size);
  if (!Image.Detected()) return LLVMFuzzerMutate(Data, Size, MaxSize);
  TMutator Mutator(Image, Seed >> 1);
  // Now and then two fields at once: a record that points elsewhere often
  // needs a length to match.
  const int Edits = (Seed >> 1) % 4 == 0 ? 2 : 1;
  for (int i = 0; i < Edits; ++i) {
    if (!Mutator.Run()) return LLVMFuzzerMutate(Data, Size, MaxSize);
  }
  return Size;
}
