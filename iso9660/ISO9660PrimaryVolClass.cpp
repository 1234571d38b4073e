/*
 * Creates default primary descriptors, wraps sectors read from an image and extracts their
 * identifier texts. WriteDefaultDescriptorCommon lays down the fields shared with the
 * supplementary descriptor, and a default constructor then adds its own on top. GetIdentifier
 * finds its field through a table of offsets and sizes.
 */
#include "iso9660/ISO9660PrimaryVolClass.h"

#include <algorithm>

#include "iso9660/CovertFuncs.h"

namespace isotree {

namespace {
struct IdentifierField {
  size_t Offset;
  size_t Size;
};
// The position in this table is the Index that GetIdentifier takes, and VolumeIdentifier() asks
// for index 1, so entries can't be reordered.
constexpr IdentifierField kIdentifierFields[] = {
    {vd::SystemIdentifier, vd::SystemIdentifierSize},
    {vd::VolumeIdentifier, vd::VolumeIdentifierSize},
    {vd::VolumeSetIdentifier, vd::LongIdentifierSize},
    {vd::PublisherIdentifier, vd::LongIdentifierSize},
    {vd::DataPreparerIdentifier, vd::LongIdentifierSize},
    {vd::ApplicationIdentifier, vd::LongIdentifierSize},
    {vd::CopyrightFileIdentifier, vd::FileIdentifierSize},
    {vd::AbstractFileIdentifier, vd::FileIdentifierSize},
    {vd::BibliographicFileIdentifier, vd::FileIdentifierSize},
};

void PutLE32At(TVolumeDescriptorRecord& D, size_t Offset, uint32_t Value) {
  PutLE32(D, Offset, Value);
}
}  // namespace

void WriteDefaultDescriptorCommon(TVolumeDescriptorRecord& Descriptor, uint8_t Type,
                                  uint32_t TypeLPathTable, uint32_t TypeMPathTable) {
  // Wipes the whole sector, so this has to run before a constructor writes its own fields. What
  // isn't set below stays zero.
  Descriptor.fill(0);
  PutU8(Descriptor, vd::Type, Type);
  PutBytes(Descriptor, vd::StandardIdentifier, kStandardIdentifier);
  PutU8(Descriptor, vd::Version, 1);
  // UCS-2 level 3, also in the primary descriptor where the field is unused.
  PutU8(Descriptor, vd::EscapeSequences, 0x25);
  PutU8(Descriptor, vd::EscapeSequences + 1, 0x2F);
  PutU8(Descriptor, vd::EscapeSequences + 2, 0x45);
  // BothByteOrderWord(1) is 0x01000001, which is stored as 01 00 00 01: the little-endian half,
  // then the big-endian one.
  PutLE32At(Descriptor, vd::VolumeSetSize, BothByteOrderWord(1));
  PutLE32At(Descriptor, vd::VolumeSequenceNumber, BothByteOrderWord(1));
  PutLE32At(Descriptor, vd::LogicalBlockSize, BothByteOrderWord(kLogicalBlockSize));
  PutLE32At(Descriptor, vd::TypeLPathTable, TypeLPathTable);
  // The M table's location is big-endian on disc, so it is swapped before the little-endian write:
  // 20 becomes 0x14000000 and is stored as 00 00 00 14.
  PutLE32At(Descriptor, vd::TypeMPathTable, SwapDWord(TypeMPathTable));
  FillBytes(Descriptor, vd::VolumeSetIdentifier, vd::LongIdentifierSize, ' ');
  FillBytes(Descriptor, vd::PublisherIdentifier, vd::LongIdentifierSize, ' ');
  FillBytes(Descriptor, vd::DataPreparerIdentifier, vd::LongIdentifierSize, ' ');
  // Two separate readings: the modification time is never before the creation time.
  PutBytes(Descriptor, vd::CreationDateTime, DateTimeToVolumeDateTime(0, Now()));
  PutBytes(Descriptor, vd::ModificationDateTime, DateTimeToVolumeDateTime(0, Now()));
  PutU8(Descriptor, vd::FileStructureVersion, 1);
}

TPrimaryVolumeDescriptor::TPrimaryVolumeDescriptor() {
  WriteDefaultDescriptorCommon(Descriptor, vdtPrimary, 19, 20);
  static constexpr uint8_t kSystemIdentifier[] = {'W', 'I', 'N', '3', '2'};
  PutBytes(Descriptor, vd::SystemIdentifier, kSystemIdentifier);
  // The view leaves out the terminating zero. The rest of the field stays zero, not blank, so
  // GetIdentifier(5) returns just these seven characters.
  const std::string_view App = DefaultApplicationIdentifier;
  for (size_t i = 0; i < App.size(); ++i) {
    PutU8(Descriptor, vd::ApplicationIdentifier + i, static_cast<uint8_t>(App[i]));
  }
}

TPrimaryVolumeDescriptor::TPrimaryVolumeDescriptor(std::span<const uint8_t, vd::Size> Sector)
    : TVolumeDescriptor(Sector, vdtPrimary, "MisMatched Primary Volume Descriptor") {}

std::string TPrimaryVolumeDescriptor::GetIdentifier(uint32_t Index) const {
  if (Index >= std::size(kIdentifierFields)) return std::string();
  const auto Field = SubSpan(std::span<const uint8_t>(Descriptor), kIdentifierFields[Index].Offset,
                             kIdentifierFields[Index].Size);
  // A field without a zero byte is returned at its full size.
  const auto End = std::find(Field.begin(), Field.end(), uint8_t{0});
  return std::string(Field.begin(), End);
}

}  // namespace isotree
