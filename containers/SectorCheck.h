#pragma once
// The error detection code a CD sector carries (a CRC-32 over its header,
// subheader and data), checked on the sectors that are read.

#include <cstdint>
#include <span>

namespace isotree {

enum class TEdc : uint8_t {
  Holds,
  Fails,
  // Nothing to check: audio, mode 0, a sector without its sync, a form 2
  // sector that leaves its code out, or a code field left all zero by a
  // tool that wrote the user data into raw frames without computing it.
  Unchecked,
};

// A whole raw sector of 2352 bytes, from its sync on. A mode 2 sector is
// checked only where the track is CD-ROM XA (Xa): formless mode 2 keeps
// data where XA keeps the code.
TEdc CheckRawSector(std::span<const uint8_t> Sector, bool Xa);
// A mode 2 sector of 2336 bytes, from its subheader on.
TEdc CheckMode2Sector(std::span<const uint8_t> Sector);
// The code itself, over Bytes.
uint32_t SectorEdc(std::span<const uint8_t> Bytes);
// Writes the P and Q parity of a raw mode 1 or mode 2 form 1 sector from
// its other bytes, as a drive does: containers that leave it out to save
// room put it back before what they stored is checked.
void FillSectorEcc(std::span<uint8_t> Sector);

}  // namespace isotree
