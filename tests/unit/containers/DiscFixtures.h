#pragma once
// Sector framing and small containers built in memory, for the container
// tests: one 2048-byte ISO image stored every way a disc image stores it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "containers/CueSheet.h"
#include "support/IsoBuilder.h"

namespace isotree::fixtures {

using TBytes = std::vector<uint8_t>;

inline TBytes SmallIso() {
  isotest::ImageRecipe Recipe;
  Recipe.root = {isotest::Node::file("A.TXT", 5000),
                 isotest::Node::dir("D", {isotest::Node::file("B.TXT", 3000)})};
  auto Bytes = isotest::buildImage(Recipe).bytes;
  // File bytes that differ from sector to sector, so a misplaced sector shows.
  for (size_t i = 20 * 2048; i < Bytes.size(); ++i)
    if (Bytes[i] == 0) Bytes[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  return Bytes;
}

// One stored sector of user data Data (2048 bytes) for absolute sector Lba.
inline void AppendSector(TBytes& Out, std::span<const uint8_t> Data, TSectorMode Mode,
                         uint32_t Size, uint32_t Lba, bool Form2 = false) {
  const size_t Base = Out.size();
  Out.resize(Base + Size, 0);
  std::span<uint8_t> S(Out.data() + Base, Size);
  const uint32_t Raw = Size >= 2352 ? 16 : 0;
  if (Raw) {
    for (int i = 1; i < 11; ++i)
      S[i] = 0xFF;
    const uint32_t A = Lba + 150;
    auto Bcd = [](uint32_t V) { return static_cast<uint8_t>((V / 10) * 16 + V % 10); };
    S[12] = Bcd(A / 4500);
    S[13] = Bcd(A / 75 % 60);
    S[14] = Bcd(A % 75);
    S[15] = Mode == TSectorMode::Mode2 ? 2 : 1;
  }
  size_t User = Raw;
  if (Mode == TSectorMode::Mode2 && Size != 2048) {
    const uint8_t Submode = Form2 ? 0x20 : 0x08;
    S[Raw + 2] = S[Raw + 6] = Submode;
    User += 8;
  }
  for (size_t i = 0; i < 2048; ++i)
    S[User + i] = Data[i];
}

inline TBytes Frame(const TBytes& Iso, TSectorMode Mode, uint32_t Size, uint32_t FirstLba = 0) {
  TBytes Out;
  for (size_t i = 0; i * 2048 < Iso.size(); ++i)
    AppendSector(Out, std::span(Iso).subspan(i * 2048, 2048), Mode, Size,
                 FirstLba + static_cast<uint32_t>(i));
  return Out;
}

inline TBytes Audio(uint32_t Sectors) {
  TBytes Out(static_cast<size_t>(Sectors) * 2352);
  for (size_t i = 0; i < Out.size(); ++i)
    Out[i] = static_cast<uint8_t>(i * 13);
  return Out;
}

// Files by name, and every name asked for.
struct TFolder {
  std::map<std::string, TBytes> Files;
  std::vector<std::string> Asked;
  TCueOpener Opener() {
    return [this](const std::string& Name) -> std::unique_ptr<TByteSource> {
      Asked.push_back(Name);
      auto It = Files.find(Name);
      if (It == Files.end()) return nullptr;
      return std::make_unique<TMemorySource>(std::span<const uint8_t>(It->second));
    };
  }
};

}  // namespace isotree::fixtures
