#include "iso9660/ISO9660SupplementVolClass.h"

#include <algorithm>
#include <cstdio>

#include "iso9660/CovertFuncs.h"
#include "iso9660/ISO9660PrimaryVolClass.h"

namespace isotree {

namespace {
// "yyyymmddhhnnsszz": milliseconds with at least two digits, three from 100 on.
std::string FormatVolumeIdentifierTime(const TLocalDateTime& T) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%04d%02d%02d%02d%02d%02d%02d", T.Year, T.Month, T.Day, T.Hour,
                T.Minute, T.Second, T.Millisecond);
  return Text;
}

void WriteWideField(TVolumeDescriptorRecord& D, size_t Offset, size_t FieldSize,
                    const std::string& Text) {
  const TWideBuffer Wide = AnsiToWideBuffer(Text);
  WriteShiftedWideText(D, Offset, FieldSize, Wide.Bytes(), Text.size());
}
}  // namespace

TSupplementaryVolumeDescriptor::TSupplementaryVolumeDescriptor() {
  WriteDefaultDescriptorCommon(Descriptor, vdtSupplementary, 21, 22);
  static constexpr uint8_t kWideSystemIdentifier[] = {0x57, 0, 0x49, 0, 0x4E, 0,
                                                      0x33, 0, 0x32, 0, 0,    0};
  WriteShiftedWideText(Descriptor, vd::SystemIdentifier, vd::SystemIdentifierSize,
                       kWideSystemIdentifier, 5);
  // A third reading of the clock, after the two of the date fields.
  WriteWideField(Descriptor, vd::VolumeIdentifier, vd::VolumeIdentifierSize,
                 FormatVolumeIdentifierTime(Now()));
  WriteWideField(Descriptor, vd::ApplicationIdentifier, vd::LongIdentifierSize,
                 DefaultApplicationIdentifier);
}

// The same text as the primary class gives: callers and logs may match on it.
TSupplementaryVolumeDescriptor::TSupplementaryVolumeDescriptor(
    std::span<const uint8_t, vd::Size> Sector)
    : TVolumeDescriptor(Sector, vdtSupplementary, "MisMatched Primary Volume Descriptor") {}

std::string TSupplementaryVolumeDescriptor::VolumeIdentifier() const {
  return ByteArrayToString(SubSpan(std::span<const uint8_t>(Descriptor), vd::VolumeIdentifier,
                                   vd::VolumeIdentifierSize));
}

std::string TSupplementaryVolumeDescriptor::ByteArrayToString(std::span<const uint8_t> Bytes) {
  return std::string(Bytes.begin(), Bytes.end());
}

}  // namespace isotree
