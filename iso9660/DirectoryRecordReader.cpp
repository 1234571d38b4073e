/*
 * Decodes one directory record at a given position and returns where the next one starts; a caller
 * walks a sector by passing Next back in while the outcome is Found.
 */
#include "iso9660/DirectoryRecordReader.h"

#include <algorithm>

namespace isotree {

TRecordInSector ReadDirectoryRecord(std::span<const uint8_t> Sector, size_t Position) {
  TRecordInSector Out;
  // Next stays at Position unless a record is found, so a walking loop has to end on the outcome.
  Out.Next = Position;
  if (!RangeFits(Position, dr::FixedSize, Sector.size())) {
    Out.Outcome = TRecordOutcome::EndOfSector;
    return Out;
  }
  const auto Record = TDirectoryRecord::FromBytes(SubSpan(Sector, Position, dr::FixedSize));
  const size_t IdLength = Record.FileIdentifierLength();
  const size_t Step = std::max<size_t>(Record.RecordLength(), dr::FixedSize + IdLength);
  if (!RangeFits(Position, Step, Sector.size())) {
    Out.Outcome = TRecordOutcome::Misfit;
    return Out;
  }
  Out.Outcome = TRecordOutcome::Found;
  Out.Record = Record;
  Out.Identifier = SubSpan(Sector, Position + dr::FixedSize, IdLength);
  Out.Next = Position + Step;
  return Out;
}

}  // namespace isotree
