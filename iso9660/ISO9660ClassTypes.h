#pragma once
// Byte layouts of the ISO 9660 (ECMA-119) structures this system reads and
// writes. Records are fixed-size byte arrays addressed through named offsets;
// numbers are read through the bounds-checked helpers of support/ByteView.h, so the
// layouts hold on any host byte order.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "support/ByteView.h"

namespace isotree {

constexpr uint32_t kLogicalBlockSize = 2048;
constexpr uint32_t kSystemAreaSize = 16 * kLogicalBlockSize;
constexpr uint32_t kFirstDescriptorSector = 16;

// The standard identifier of every volume descriptor.
inline constexpr std::array<uint8_t, 5> kStandardIdentifier = {'C', 'D', '0', '0', '1'};

enum : uint8_t {
  vdtBootRecord = 0,
  vdtPrimary = 1,
  vdtSupplementary = 2,
  vdtSetTerminator = 255,
};

// Common header of every volume descriptor.
namespace vd {
constexpr size_t Type = 0;
constexpr size_t StandardIdentifier = 1;
constexpr size_t Version = 6;
constexpr size_t VolumeFlags = 7;
constexpr size_t SystemIdentifier = 8;
constexpr size_t VolumeIdentifier = 40;
constexpr size_t VolumeSpaceSize = 80;
constexpr size_t EscapeSequences = 88;
constexpr size_t VolumeSetSize = 120;
constexpr size_t VolumeSequenceNumber = 124;
constexpr size_t LogicalBlockSize = 128;
constexpr size_t PathTableSize = 132;
constexpr size_t TypeLPathTable = 140;
constexpr size_t OptionalTypeLPathTable = 144;
constexpr size_t TypeMPathTable = 148;
constexpr size_t OptionalTypeMPathTable = 152;
constexpr size_t RootDirectoryRecord = 156;
constexpr size_t RootDirectoryRecordSize = 34;
constexpr size_t VolumeSetIdentifier = 190;
constexpr size_t PublisherIdentifier = 318;
constexpr size_t DataPreparerIdentifier = 446;
constexpr size_t ApplicationIdentifier = 574;
constexpr size_t CopyrightFileIdentifier = 702;
constexpr size_t AbstractFileIdentifier = 739;
constexpr size_t BibliographicFileIdentifier = 776;
constexpr size_t CreationDateTime = 813;
constexpr size_t ModificationDateTime = 830;
constexpr size_t ExpirationDateTime = 847;
constexpr size_t EffectiveDateTime = 864;
constexpr size_t FileStructureVersion = 881;
constexpr size_t ApplicationUse = 883;
constexpr size_t Size = 2048;

constexpr size_t SystemIdentifierSize = 32;
constexpr size_t VolumeIdentifierSize = 32;
constexpr size_t EscapeSequencesSize = 32;
constexpr size_t LongIdentifierSize = 128;
constexpr size_t FileIdentifierSize = 37;
constexpr size_t ApplicationUseSize = 512;
}  // namespace vd

static_assert(vd::RootDirectoryRecord + vd::RootDirectoryRecordSize == vd::VolumeSetIdentifier);
static_assert(vd::VolumeSetIdentifier + 3 * vd::LongIdentifierSize == vd::ApplicationIdentifier);
static_assert(vd::ApplicationIdentifier + vd::LongIdentifierSize == vd::CopyrightFileIdentifier);
static_assert(vd::BibliographicFileIdentifier + vd::FileIdentifierSize == vd::CreationDateTime);
static_assert(vd::EffectiveDateTime + 17 == vd::FileStructureVersion);
static_assert(vd::RootDirectoryRecord == 156);
static_assert(vd::FileStructureVersion == 881);
static_assert(vd::ApplicationUse + vd::ApplicationUseSize + 653 == vd::Size);

// Boot record fields behind the common header.
namespace boot {
constexpr size_t BootSystemIdentifier = 7;
constexpr size_t BootIdentifier = 39;
constexpr size_t BootSystemUse = 71;
}  // namespace boot
static_assert(boot::BootSystemUse + 1977 == vd::Size);

// The fixed part of a directory record.
namespace dr {
constexpr size_t Length = 0;
constexpr size_t ExtendedAttributeLength = 1;
constexpr size_t ExtentLocation = 2;
constexpr size_t DataLength = 10;
constexpr size_t RecordingDateTime = 18;
constexpr size_t FileFlags = 25;
constexpr size_t FileUnitSize = 26;
constexpr size_t InterleaveGapSize = 27;
constexpr size_t VolumeSequenceNumber = 28;
constexpr size_t FileIdentifierLength = 32;
constexpr size_t FixedSize = 33;
constexpr uint8_t DirectoryFlag = 0x02;
}  // namespace dr
static_assert(dr::RecordingDateTime + 7 == dr::FileFlags);
static_assert(dr::FileIdentifierLength + 1 == dr::FixedSize);

// 2048-byte sector of a primary or supplementary volume descriptor.
using TVolumeDescriptorRecord = std::array<uint8_t, vd::Size>;
// 17-byte decimal date and time of the volume descriptors.
using TVolumeDateTime = std::array<uint8_t, 17>;
// 7-byte binary date and time inside a directory record.
using TRecordingDateTime = std::array<uint8_t, 7>;

// The 33-byte fixed part of a directory record; the identifier follows it on disc.
struct TDirectoryRecord {
  std::array<uint8_t, dr::FixedSize> Bytes{};

  static TDirectoryRecord FromBytes(std::span<const uint8_t> Source) {
    TDirectoryRecord Record;
    // One copy, not a loop: the walk reads every record through here, and
    // under coverage instrumentation a byte loop costs more than the walk.
    const auto Fixed = SubSpan(Source, 0, dr::FixedSize);
    std::copy(Fixed.begin(), Fixed.end(), Record.Bytes.begin());
    return Record;
  }
  uint8_t RecordLength() const { return Bytes[dr::Length]; }
  // Both-byte-order fields: the little-endian half is the one read.
  uint32_t ExtentLocation() const { return GetLE32(Bytes, dr::ExtentLocation); }
  uint32_t DataLength() const { return GetLE32(Bytes, dr::DataLength); }
  uint8_t FileFlags() const { return Bytes[dr::FileFlags]; }
  bool IsDirectory() const { return (FileFlags() & dr::DirectoryFlag) != 0; }
  uint8_t FileIdentifierLength() const { return Bytes[dr::FileIdentifierLength]; }
  bool operator==(const TDirectoryRecord&) const = default;
};

static_assert(sizeof(TVolumeDescriptorRecord) == 2048);
static_assert(sizeof(TDirectoryRecord) == 33);
static_assert(sizeof(TVolumeDateTime) == 17);
static_assert(sizeof(TRecordingDateTime) == 7);

}  // namespace isotree
