#pragma once
// Partition tables in the first bytes of an image: an MBR, a GPT (at LBA 1
// of 512-byte sectors, or of 2048-byte sectors as some hybrid images place
// it) and an Apple partition map. ISO images carry them in their 32 KiB
// system area so that the same file boots from a USB stick.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry/Entry.h"
#include "entry/Fields.h"
#include "stream/ByteSource.h"

namespace isotree {

constexpr uint32_t kMbrSectorBytes = 512;
constexpr size_t kMbrPrimaryEntries = 4;
constexpr uint8_t kMbrProtectiveType = 0xEE;
// A GPT header's entry array is read no further than this, whatever it
// claims; real ones hold 128 entries of 128 bytes (16 KiB).
constexpr uint32_t kMaxGptEntryBytes = 4096;
constexpr uint64_t kMaxGptArrayBytes = 1u << 20;
constexpr uint32_t kMaxApmEntries = 256;

struct TMbrEntry {
  uint8_t Index = 0;  // 0 to 3
  uint8_t Status = 0;
  uint8_t Type = 0;
  std::array<uint8_t, 3> ChsFirst{};
  std::array<uint8_t, 3> ChsLast{};
  uint32_t FirstLba = 0;
  uint32_t Sectors = 0;
};

struct TMbr {
  uint32_t DiskSignature = 0;
  bool Protective = false;         // a 0xEE entry: a GPT disk
  std::vector<TMbrEntry> Entries;  // those not all zero
};

using TGuid = std::array<uint8_t, 16>;

struct TGptEntry {
  uint32_t Index = 0;
  TGuid Type{};
  TGuid Unique{};
  uint64_t FirstLba = 0;
  uint64_t LastLba = 0;
  uint64_t Attributes = 0;
  std::string Name;  // UTF-8
};

struct TGpt {
  uint32_t SectorBytes = 512;  // the sector size it was found with
  uint32_t Revision = 0;
  uint32_t HeaderBytes = 0;
  uint32_t HeaderCrc = 0;
  bool HeaderCrcOk = false;
  uint64_t MyLba = 0;
  uint64_t AlternateLba = 0;
  uint64_t FirstUsableLba = 0;
  uint64_t LastUsableLba = 0;
  TGuid DiskGuid{};
  uint64_t EntriesLba = 0;
  uint32_t EntryCount = 0;
  uint32_t EntryBytes = 0;
  uint32_t EntriesCrc = 0;
  // Whether the entry array was read whole and its CRC matched; an array
  // past the caps or the end of the image is listed as far as it goes and
  // counts as not matching.
  bool EntriesCrcOk = false;
  std::vector<TGptEntry> Entries;  // those with a type other than zero
};

struct TApmEntry {
  uint32_t Index = 0;  // 1-based block of the map
  uint32_t MapEntries = 0;
  uint32_t StartBlock = 0;
  uint32_t Blocks = 0;
  std::string Name;
  std::string Type;
  uint32_t DataStart = 0;
  uint32_t DataBlocks = 0;
  uint32_t Status = 0;
};

struct TApm {
  uint16_t BlockBytes = 0;  // the driver descriptor's block size
  uint32_t DeviceBlocks = 0;
  uint32_t EntryStride = 512;  // bytes between map entries in the image
  std::vector<TApmEntry> Entries;
};

struct TSystemArea {
  std::optional<TMbr> Mbr;
  std::vector<TGpt> Gpts;  // one a sector size it was found with
  std::optional<TApm> Apm;
};

uint32_t Crc32(std::span<const uint8_t> Bytes, uint32_t Crc = 0);

std::optional<TMbr> ReadMbr(TByteSource& Image, TEntrySink& Problems);
std::optional<TGpt> ReadGpt(TByteSource& Image, uint32_t SectorBytes, TEntrySink& Problems);
std::optional<TApm> ReadApm(TByteSource& Image, TEntrySink& Problems);
TSystemArea ReadSystemArea(TByteSource& Image, TEntrySink& Problems);

// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B": the first three fields are
// stored little-endian.
std::string GuidText(const TGuid& Guid);
// The common types' names ("efi_system", ...), or "".
std::string_view GptTypeName(const TGuid& Type);
std::string_view MbrTypeName(uint8_t Type);

TField SystemAreaFields(const TSystemArea& Area);

}  // namespace isotree
