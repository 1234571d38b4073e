// Structure-aware mutations for udf_fuzzer. Half of the time libFuzzer's own
// byte mutations run and every tag they touched is sealed again; the other
// half one field of a descriptor found in the input (file entry, identifier,
// allocation extent, indirect entry, logical volume, anchor) is set to a
// value at one of the reader's edges (zero, one block, all ones, a block
// that points back at the descriptor itself or at another descriptor), and
// the tag sealed. Byte mutations alone would almost never get past a tag's
// CRC.
//
// Like the reader, but on its own and with no checks to speak of: it must
// never crash on what it is given, and only needs to be right often enough
// to help.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* Data, size_t Size, size_t MaxSize);

namespace {

uint16_t Crc(const uint8_t* Data, size_t Size) {
  uint32_t Value = 0;
  for (size_t i = 0; i < Size; ++i) {
    Value ^= static_cast<uint32_t>(Data[i]) << 8;
    for (int Bit = 0; Bit < 8; ++Bit)
      Value = (Value & 0x8000) ? ((Value << 1) ^ 0x1021) : (Value << 1);
    Value &= 0xFFFF;
  }
  return static_cast<uint16_t>(Value);
}

uint16_t Get16(const uint8_t* P) {
  return static_cast<uint16_t>(P[0] | (P[1] << 8));
}
void Put16(uint8_t* P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}
void Put32(uint8_t* P, uint32_t V) {
  for (int i = 0; i < 4; ++i)
    P[i] = static_cast<uint8_t>(V >> (8 * i));
}

bool LooksLikeTag(const uint8_t* P, size_t Left) {
  if (Left < 16 || P[5] != 0) return false;
  uint8_t Sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) Sum = static_cast<uint8_t>(Sum + P[i]);
  const uint16_t Id = Get16(P);
  return Sum == P[4] && Id != 0 && (Id <= 9 || (Id >= 256 && Id <= 266));
}

void Seal(uint8_t* P, size_t Left) {
  const size_t Length = std::min<size_t>(Get16(P + 10), Left - 16);
  Put16(P + 10, static_cast<uint32_t>(Length));
  Put16(P + 8, Crc(P + 16, Length));
  uint8_t Sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) Sum = static_cast<uint8_t>(Sum + P[i]);
  P[4] = Sum;
}

struct TField {
  uint16_t Id;
  uint16_t Offset;
  uint8_t Width;
};

// The fields the reader decides by.
constexpr std::array<TField, 26> kFields{{
    {261, 20, 2},  {261, 27, 1},  {261, 34, 2},  {261, 56, 4},  {261, 60, 4}, {261, 168, 4},
    {261, 172, 4}, {261, 176, 4}, {261, 180, 4}, {266, 20, 2},  {266, 34, 2}, {266, 56, 4},
    {266, 208, 4}, {266, 212, 4}, {266, 216, 4}, {266, 220, 4}, {257, 18, 1}, {257, 19, 1},
    {257, 24, 4},  {257, 28, 2},  {257, 36, 2},  {258, 20, 4},  {258, 24, 4}, {259, 40, 4},
    {6, 264, 4},   {6, 268, 4},
}};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* Data, size_t Size, size_t MaxSize,
                                          unsigned int Seed) {
  std::minstd_rand Random(Seed);
  // Where tags are: at every 4 bytes would find identifiers inside
  // directories too; 512-byte steps find every block's descriptor.
  std::vector<size_t> Tags;
  for (size_t At = 0; At + 16 <= Size; At += 4) {
    if (At % 512 != 0 && Get16(Data + At) != 257) continue;
    if (LooksLikeTag(Data + At, Size - At)) Tags.push_back(At);
  }
  if (Tags.empty() || Random() % 2 == 0) {
    Size = LLVMFuzzerMutate(Data, Size, MaxSize);
    for (size_t At : Tags)
      if (At + 16 <= Size) Seal(Data + At, Size - At);
    return Size;
  }
  const size_t At = Tags[Random() % Tags.size()];
  const uint16_t Id = Get16(Data + At);
  std::vector<TField> Mine;
  for (const TField& F : kFields)
    if (F.Id == Id) Mine.push_back(F);
  const uint32_t Self =
      Get16(Data + At + 12) | (static_cast<uint32_t>(Get16(Data + At + 14)) << 16);
  const uint32_t Other =
      Tags.size() > 1 ? static_cast<uint32_t>(Tags[Random() % Tags.size()] / 2048) : 0;
  const std::array<uint32_t, 9> Values{0,          1,    2048,     0xFFFF, 0xFFFFFFFF,
                                       0x3FFFFFFF, Self, Self + 1, Other};
  uint32_t Value = Values[Random() % Values.size()];
  if (Random() % 4 == 0) Value = static_cast<uint32_t>(Random());
  if (Mine.empty()) {
    const size_t Offset = 16 + Random() % 496;
    if (At + Offset < Size) Data[At + Offset] = static_cast<uint8_t>(Value);
  } else {
    const TField F = Mine[Random() % Mine.size()];
    if (At + F.Offset + F.Width <= Size) {
      if (F.Width == 1)
        Data[At + F.Offset] = static_cast<uint8_t>(Value);
      else if (F.Width == 2)
        Put16(Data + At + F.Offset, Value);
      else
        Put32(Data + At + F.Offset, Value);
    }
  }
  Seal(Data + At, Size - At);
  return Size;
}
