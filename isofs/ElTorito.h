#pragma once
// The El Torito boot catalog: the validation entry, the initial (default)
// entry, the section headers and every section entry, with where each boot
// image lies in the volume and in the image file, and how many bytes a copy
// of it takes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/Volume.h"
#include "entry/Entry.h"
#include "entry/Fields.h"

namespace isotree {

// The boot system identifier a boot record must carry for its catalog to be
// read (bytes 7-38, zero padded). The S is escaped only so that the text
// reads as the identifier it is, not as prose.
inline constexpr std::string_view kBootSystemIdentifier = "EL TORITO \x53PECIFICATION";

constexpr size_t kCatalogEntryBytes = 32;
// The catalog's size is recorded nowhere but in the ISO tree; it is read up
// to this many sectors (1024 entries), which is more than any firmware reads.
constexpr uint32_t kMaxCatalogSectors = 16;
constexpr uint32_t kVirtualSectorBytes = 512;

constexpr uint8_t kPlatformX86 = 0x00;
constexpr uint8_t kPlatformPowerPc = 0x01;
constexpr uint8_t kPlatformMac = 0x02;
constexpr uint8_t kPlatformEfi = 0xEF;

enum class TEmulation : uint8_t {
  None = 0,
  Floppy12 = 1,
  Floppy144 = 2,
  Floppy288 = 3,
  HardDisk = 4,
};

struct TBootEntry {
  uint32_t CatalogOffset = 0;
  // -1 for the initial entry, else the index of its section header.
  int32_t Section = -1;
  uint8_t Indicator = 0;  // 0x88 bootable, 0x00 not
  uint8_t Platform = 0;   // the validation entry's or the section header's
  uint8_t Media = 0;      // emulation in the low nibble, flags above
  uint16_t LoadSegment = 0;
  uint8_t SystemType = 0;
  uint16_t SectorCount = 0;  // 512-byte virtual sectors
  uint32_t LoadRba = 0;      // 2048-byte blocks
  uint8_t CriteriaType = 0;
  std::vector<uint8_t> Criteria;  // section entries: their 19 selection bytes
  uint32_t Extensions = 0;        // extension entries that follow it
  int64_t FileOffset = -1;        // where LoadRba lies in the image file
  bool Bootable() const { return Indicator == 0x88; }
  TEmulation Emulation() const { return static_cast<TEmulation>(Media & 0x0F); }
};

struct TBootSection {
  uint32_t CatalogOffset = 0;
  uint8_t Indicator = 0;  // 0x90 more headers follow, 0x91 the last
  uint8_t Platform = 0;
  uint16_t EntryCount = 0;
  std::string Id;
};

struct TBootCatalog {
  uint32_t Sector = 0;
  bool Valid = false;  // a validation entry was found (header id 1 or the key)
  uint8_t HeaderId = 0;
  uint8_t Platform = 0;
  std::string Id;
  uint16_t Checksum = 0;
  bool ChecksumOk = false;
  bool KeyOk = false;
  std::vector<TBootSection> Sections;
  std::vector<TBootEntry> Entries;  // the initial entry first
};

// The catalog in Bytes, which start at its sector. VolumeBlocks, the volume's
// size in 2048-byte blocks, marks entries that point past its end.
TBootCatalog ParseBootCatalog(std::span<const uint8_t> Bytes, uint32_t Sector,
                              uint64_t VolumeBlocks, TEntrySink& Problems);

// Reads the catalog at Sector (at most kMaxCatalogSectors, not past the end
// of the volume) and parses it; entries get their file offsets.
TBootCatalog ReadBootCatalog(TVolumeBytes& Volume, uint32_t Sector, TEntrySink& Problems);

std::string_view PlatformName(uint8_t Platform);
std::string_view EmulationName(TEmulation Emulation);

// What a copy of a boot image takes: the size of an emulated floppy; for a
// hard disk the end of the last partition of the image's own MBR; for no
// emulation the sector count, except that an EFI entry counting 0 or 1
// sectors takes the size that its FAT boot sector records. Never past the
// end of the volume.
struct TBootImageSpan {
  uint64_t Offset = 0;  // in the volume
  uint64_t Bytes = 0;
  std::string_view SizeFrom;  // "floppy", "mbr", "sector_count", "fat", "none"
  bool Cut = false;           // the volume ends sooner
};
TBootImageSpan BootImageSpan(TVolumeBytes& Volume, const TBootEntry& Entry, TEntrySink& Problems);

// The catalog as named fields, each entry with its image span.
TField CatalogFields(const TBootCatalog& Catalog, TVolumeBytes& Volume, TEntrySink& Problems);

}  // namespace isotree
