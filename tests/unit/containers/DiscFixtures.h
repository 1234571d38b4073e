#pragma once
// Sector framing and small containers built in memory, for the container
// tests: one 2048-byte ISO image stored every way a disc image stores it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "containers/Ccd.h"
#include "containers/CueSheet.h"
#include "containers/Mds.h"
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

// 96 bytes of subchannel after every 2352-byte sector.
inline TBytes WithSubchannel(const TBytes& Raw) {
  TBytes Out;
  for (size_t i = 0; i + 2352 <= Raw.size(); i += 2352) {
    Out.insert(Out.end(), Raw.begin() + static_cast<ptrdiff_t>(i),
               Raw.begin() + static_cast<ptrdiff_t>(i + 2352));
    Out.insert(Out.end(), 96, 0xAB);
  }
  return Out;
}

// An Alcohol descriptor of one session, one track (mode byte Mode, sectors
// of SectorSize bytes, Sectors of them, at byte Offset of the file named
// "*.mdf").
inline TBytes Mds(uint8_t Mode, uint16_t SectorSize, uint32_t Sectors, uint64_t Offset = 0) {
  TBytes D(0xE0, 0);
  auto Le32 = [&D](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i)
      D[At + static_cast<size_t>(i)] = static_cast<uint8_t>(V >> (8 * i));
  };
  const char Signature[] = "MEDIA DESCRIPTOR";
  std::copy(Signature, Signature + 16, D.begin());
  D[0x10] = 1;
  D[0x11] = 3;
  D[0x14] = 1;       // sessions
  Le32(0x50, 0x58);  // session table
  Le32(0x58, static_cast<uint32_t>(-150));
  Le32(0x5C, Sectors);
  D[0x60] = 1;  // session number
  D[0x62] = 1;  // track blocks
  D[0x64] = 1;
  D[0x66] = 1;
  Le32(0x6C, 0x70);  // track blocks
  D[0x70] = Mode;
  D[0x71] = SectorSize == 2448 ? 0x08 : 0;
  D[0x74] = 1;       // point: track 1
  Le32(0x7C, 0xC0);  // extra: pregap, length
  D[0x80] = static_cast<uint8_t>(SectorSize);
  D[0x81] = static_cast<uint8_t>(SectorSize >> 8);
  Le32(0x94, 0);  // start sector
  Le32(0x98, static_cast<uint32_t>(Offset));
  Le32(0xA0, 1);     // file names
  Le32(0xA4, 0xC8);  // file name block
  Le32(0xC0, 150);
  Le32(0xC4, Sectors);
  Le32(0xC8, 0xD8);  // the name
  const char Name[] = "*.mdf";
  std::copy(Name, Name + 6, D.begin() + 0xD8);
  return D;
}

// A CloneCD table of contents: tracks as (first sector, mode), one session
// ending at LeadOut.
inline std::string Ccd(const std::vector<std::pair<uint32_t, int>>& Tracks, uint32_t LeadOut) {
  std::string T =
      "[CloneCD]\r\nVersion=3\r\n[Disc]\r\nTocEntries=" + std::to_string(Tracks.size() + 3) +
      "\r\nSessions=1\r\n[Session 1]\r\nPreGapMode=1\r\n";
  int Entry = 0;
  auto Add = [&](const std::string& Point, int Control, uint32_t Lba) {
    T += "[Entry " + std::to_string(Entry++) + "]\r\nSession=1\r\nPoint=" + Point +
         "\r\nADR=0x01\r\nControl=" + std::to_string(Control) + "\r\nPLBA=" + std::to_string(Lba) +
         "\r\n";
  };
  Add("0xa0", 4, 4350);
  Add("0xa1", 4, 0);
  Add("0xa2", 4, LeadOut);
  for (size_t i = 0; i < Tracks.size(); ++i)
    Add("0x0" + std::to_string(i + 1), Tracks[i].second ? 4 : 0, Tracks[i].first);
  for (size_t i = 0; i < Tracks.size(); ++i)
    T += "[TRACK " + std::to_string(i + 1) + "]\r\nMODE=" + std::to_string(Tracks[i].second) +
         "\r\nINDEX 1=" + std::to_string(Tracks[i].first) + "\r\n";
  return T;
}

inline void PutBE32(TBytes& Out, uint32_t V) {
  for (int i = 3; i >= 0; --i)
    Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
inline void PutBE64(TBytes& Out, uint64_t V) {
  PutBE32(Out, static_cast<uint32_t>(V >> 32));
  PutBE32(Out, static_cast<uint32_t>(V));
}
inline void PutId(TBytes& Out, const char* Id) {
  Out.insert(Out.end(), Id, Id + 4);
}

// A Nero image of version 1 (ETNF chunk) or 2 (DAOX chunk) holding Data as
// one track of Size-byte sectors in mode Code; Extra goes before END!.
inline TBytes Nero(const TBytes& Data, uint32_t Code, uint32_t Size, bool Version2,
                   const TBytes& Extra = {}) {
  TBytes Out;
  const uint64_t Pregap = Version2 ? 150ull * Size : 0;  // DAO images keep it
  Out.resize(Pregap, 0);
  Out.insert(Out.end(), Data.begin(), Data.end());
  const uint64_t Chunks = Out.size();
  if (Version2) {
    PutId(Out, "DAOX");
    PutBE32(Out, 22 + 42);
    TBytes Body(22, 0);
    Body[20] = 1;
    Body[21] = 1;
    Out.insert(Out.end(), Body.begin(), Body.end());
    Out.insert(Out.end(), 12, 0);  // ISRC
    Out.push_back(static_cast<uint8_t>(Size >> 8));
    Out.push_back(static_cast<uint8_t>(Size));
    Out.push_back(static_cast<uint8_t>(Code));
    Out.insert(Out.end(), 3, 0);
    PutBE64(Out, 0);
    PutBE64(Out, Pregap);
    PutBE64(Out, Pregap + Data.size());
  } else {
    PutId(Out, "ETNF");
    PutBE32(Out, 20);
    PutBE32(Out, 0);
    PutBE32(Out, static_cast<uint32_t>(Data.size()));
    PutBE32(Out, Code);
    PutBE32(Out, 0);
    PutBE32(Out, 0);
  }
  PutId(Out, "SINF");
  PutBE32(Out, 4);
  PutBE32(Out, 1);
  Out.insert(Out.end(), Extra.begin(), Extra.end());
  PutId(Out, "END!");
  PutBE32(Out, 0);
  if (Version2) {
    PutId(Out, "NER5");
    PutBE64(Out, Chunks);
  } else {
    PutId(Out, "NERO");
    PutBE32(Out, static_cast<uint32_t>(Chunks));
  }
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
