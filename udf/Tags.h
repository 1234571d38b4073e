#pragma once
// The 16-byte tag that starts every UDF descriptor, and the one place that
// reports what is wrong with one.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "entry/Entry.h"

namespace isotree::udf {

enum TTagId : uint16_t {
  tidSparingTable = 0,
  tidPrimaryVolume = 1,
  tidAnchor = 2,
  tidPointer = 3,
  tidImplementationUse = 4,
  tidPartition = 5,
  tidLogicalVolume = 6,
  tidUnallocatedSpace = 7,
  tidTerminating = 8,
  tidIntegrity = 9,
  tidFileSet = 256,
  tidFileIdentifier = 257,
  tidAllocationExtent = 258,
  tidIndirectEntry = 259,
  tidTerminalEntry = 260,
  tidFileEntry = 261,
  tidExtendedAttributes = 262,
  tidUnallocatedEntry = 263,
  tidSpaceBitmap = 264,
  tidPartitionIntegrity = 265,
  tidExtendedFileEntry = 266,
};

constexpr size_t kTagSize = 16;

struct TTag {
  uint16_t Id = 0;
  uint16_t Version = 0;
  uint32_t Location = 0;
  uint16_t CrcLength = 0;
  bool ChecksumOk = false;
  bool CrcOk = false;  // also false when the CRC covers bytes outside the buffer
};

// False when Bytes is shorter than a tag. The CRC, which costs a pass over
// the descriptor, only where asked for; CrcOk stays false otherwise.
bool ParseTag(std::span<const uint8_t> Bytes, TTag& Tag, bool WithCrc = true);

// A tag worth reading: its checksum holds, or its identifier is the one
// expected. A checksum, CRC or location that does not hold is reported with
// the block it was read from, and reading goes on with the bytes as they are.
bool CheckTag(std::span<const uint8_t> Bytes, uint16_t ExpectedId, uint32_t ExpectedLocation,
              uint64_t Block, TEntrySink& Problems);

// The same for a tag ParseTag has read without its CRC: the CRC is checked
// now, and what does not hold reported.
void CheckParsedTag(std::span<const uint8_t> Bytes, TTag& Tag, uint32_t ExpectedLocation,
                    uint64_t Block, TEntrySink& Problems);

// CRC-CCITT (polynomial 0x1021, no inversion), by carry-less multiplication
// where the processor has it.
uint16_t Crc16(std::span<const uint8_t> Bytes);
// The same from tables alone, to check the other against.
uint16_t Crc16Tables(std::span<const uint8_t> Bytes);

void Report(TEntrySink& Problems, TSeverity Level, std::string_view Code, uint64_t Block,
            uint32_t Offset, std::string Text);

}  // namespace isotree::udf
