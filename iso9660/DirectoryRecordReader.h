#pragma once
// Reading directory records out of one sector of a directory extent. Pure:
// it looks at the bytes it is given and nothing else, so every way a record
// can sit in a sector is checked on plain byte arrays.

#include <cstddef>
#include <cstdint>
#include <span>

#include "iso9660/ISO9660ClassTypes.h"

namespace isotree {

enum class TRecordOutcome : uint8_t {
  // A record: Record, Identifier and Next are set.
  Found,
  // Fewer bytes are left than the fixed part of a record: the rest of the
  // sector is padding, and the extent goes on in the next sector.
  EndOfSector,
  // The record's own length, or its fixed part with its identifier, runs
  // past the end of the sector: nothing more of this sector is trusted.
  Misfit,
};

struct TRecordInSector {
  TRecordOutcome Outcome = TRecordOutcome::EndOfSector;
  TDirectoryRecord Record{};
  // Points into the sector given.
  std::span<const uint8_t> Identifier;
  // Where the record after this one starts.
  size_t Next = 0;
};

// The record at Position of Sector. A record steps over its recorded length
// or, where that is shorter, over its fixed part and identifier: so a length
// of 0 (as in the zeros behind the last record) steps over 33 bytes and
// yields a record with no identifier and no flags, which names nothing.
TRecordInSector ReadDirectoryRecord(std::span<const uint8_t> Sector, size_t Position);

}  // namespace isotree
