/*
 * Turns volume descriptor sectors into trees of named fields. ReadDescriptorSet reads consecutive
 * sectors and passes each one that carries the standard identifier to DecodeDescriptor, which
 * picks the kind from type and version and then adds the fields of that kind. Oddities go to the
 * Problems sink as diagnostics and don't stop the decoding of a sector. The walk ends at a
 * terminator, a short read, a sector without the identifier or the descriptor limit, and in each
 * case the descriptors decoded so far are returned.
 */
#include "isofs/Descriptors.h"
#include "isofs/ElTorito.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "support/ByteView.h"

namespace isotree {

namespace {

using TBytes = std::span<const uint8_t>;

constexpr size_t kSectorBytes = 2048;
constexpr std::string_view kStandardId = "CD001";
// Where the boot record of El Torito keeps the catalog's sector.
constexpr size_t kBootCatalogPointer = 71;

void Report(TEntrySink& Problems, std::string_view Code, uint32_t Sector, uint32_t Offset,
            std::string Text, TSeverity Level = TSeverity::Warning) {
  Problems.Problem(TDiagnostic{Level, Code, Sector, Offset, std::move(Text)});
}

// Identifier fields are padded with blanks (or zeros, by some writers);
// the padding is no part of the name.
std::string TrimPadding(std::string Text) {
  // Works on the UTF-8 result, where a blank or zero byte can't be part of a longer character.
  // Blanks and zeros in front of or inside the text are kept.
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\0'))
    Text.pop_back();
  return Text;
}

std::string ByteText(TBytes Bytes) {
  return TrimPadding(Latin1ToUtf8(Bytes));
}

std::string Ucs2Text(TBytes Bytes) {
  std::vector<uint16_t> Units;
  // The high byte comes first: 00 41 gives U+0041. An odd last byte is dropped, so a 37-byte file
  // identifier field yields 18 characters. Padding is trimmed after conversion, when each blank is
  // a single byte again.
  for (size_t i = 0; i + 1 < Bytes.size(); i += 2)
    Units.push_back(static_cast<uint16_t>((Bytes[i] << 8) | Bytes[i + 1]));
  return TrimPadding(Utf16ToUtf8(Units));
}

uint16_t GetBE16(TBytes Bytes, size_t Offset) {
  auto b = SubSpan(Bytes, Offset, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// A both-byte-order number: the little-endian half, with a problem when the
// big-endian half says otherwise.
uint32_t Both32(TBytes Bytes, size_t Offset, uint32_t Sector, TEntrySink& Problems) {
  // The field takes eight bytes, the value little-endian and then again big-endian: 1 is 01 00 00
  // 00 00 00 00 01. A mismatch is reported as Info, and the value is still used.
  const uint32_t Little = GetLE32(Bytes, Offset);
  if (GetBE32(Bytes, Offset + 4) != Little)
    Report(Problems, "iso.descriptor.byte_order", Sector, static_cast<uint32_t>(Offset),
           "the two halves of a both-byte-order number differ; the little-endian one is shown",
           TSeverity::Info);
  return Little;
}

uint16_t Both16(TBytes Bytes, size_t Offset, uint32_t Sector, TEntrySink& Problems) {
  const uint16_t Little = GetLE16(Bytes, Offset);
  if (GetBE16(Bytes, Offset + 2) != Little)
    Report(Problems, "iso.descriptor.byte_order", Sector, static_cast<uint32_t>(Offset),
           "the two halves of a both-byte-order number differ; the little-endian one is shown",
           TSeverity::Info);
  return Little;
}

TBytes WithoutTrailingZeros(TBytes Bytes) {
  size_t End = Bytes.size();
  // Zeros between other bytes stay; a span of nothing but zeros becomes empty.
  while (End > 0 && Bytes[End - 1] == 0)
    --End;
  return Bytes.first(End);
}

std::string TrimmedHex(TBytes Bytes) {
  return HexBytes(WithoutTrailingZeros(Bytes));
}

// Text when the bytes are blanks, zeros and printable ASCII; hex otherwise,
// without the trailing zeros. An all-zero area gives "".
std::string AreaText(TBytes Bytes) {
  const auto Used = WithoutTrailingZeros(Bytes);
  // An empty span also counts as printable and so takes the text path, without the hex prefix. One
  // byte outside the accepted set turns the whole area to hex.
  const bool Printable = std::all_of(Used.begin(), Used.end(),
                                     [](uint8_t b) { return b == 0 || (b >= 0x20 && b < 0x7F); });
  if (Printable) return ByteText(Used);
  return "hex:" + HexBytes(Used);
}

bool AllDigits(TBytes Bytes) {
  return std::all_of(Bytes.begin(), Bytes.end(), [](uint8_t b) { return b >= '0' && b <= '9'; });
}

std::string Digits(TBytes Bytes, size_t Offset, size_t Count) {
  auto b = SubSpan(Bytes, Offset, Count);
  return std::string(b.begin(), b.end());
}

// Quarters counts steps of 15 minutes from GMT: -18 is -270 minutes and gives "-04:30". The sign
// is split off first, because hours alone would lose it for -2, which is "-00:30".
std::string ZoneText(int Quarters) {
  const int Minutes = Quarters * 15;
  const int Magnitude = Minutes < 0 ? -Minutes : Minutes;
  std::array<char, 16> Text{};
  std::snprintf(Text.data(), Text.size(), "%c%02d:%02d", Minutes < 0 ? '-' : '+', Magnitude / 60,
                Magnitude % 60);
  return Text.data();
}

// The 17-byte decimal date of a descriptor: "" when unset (all '0' digits or
// all zero bytes), "invalid:<hex>" when it is neither.
std::string DecimalDate(TBytes Field) {
  const auto DigitsPart = Field.first(16);
  const auto Zone = static_cast<int8_t>(Field[16]);
  const bool ZeroBytes = std::all_of(Field.begin(), Field.end(), [](uint8_t b) { return b == 0; });
  const bool ZeroDigits =
      std::all_of(DigitsPart.begin(), DigitsPart.end(), [](uint8_t b) { return b == '0'; });
  // Zero bytes have to be caught before the digit check, which would call them invalid. Sixteen
  // '0' digits with a zone other than 0 don't count as unset and are formatted like any other
  // date.
  if (ZeroBytes || (ZeroDigits && Zone == 0)) return "";
  if (!AllDigits(DigitsPart)) return "invalid:" + HexBytes(Field);
  // Only digits are guaranteed here, not ranges, so a month of 13 is shown as it stands. The last
  // two digits are hundredths of a second.
  return Digits(Field, 0, 4) + "-" + Digits(Field, 4, 2) + "-" + Digits(Field, 6, 2) + " " +
         Digits(Field, 8, 2) + ":" + Digits(Field, 10, 2) + ":" + Digits(Field, 12, 2) + "." +
         Digits(Field, 14, 2) + " " + ZoneText(Zone);
}

// The 7-byte date of a directory record.
std::string RecordDate(TBytes Field) {
  // All seven bytes must be zero for an unset date; a lone zone byte is enough to have it
  // formatted.
  if (std::all_of(Field.begin(), Field.end(), [](uint8_t b) { return b == 0; })) return "";
  std::array<char, 40> Text{};
  // The fields are binary and the year counts from 1900, so 124 gives 2024. Values aren't
  // range-checked; even with every byte at 255 the text fits the buffer.
  std::snprintf(Text.data(), Text.size(), "%04d-%02u-%02u %02u:%02u:%02u", 1900 + Field[0],
                Field[1], Field[2], Field[3], Field[4], Field[5]);
  return std::string(Text.data()) + " " + ZoneText(static_cast<int8_t>(Field[6]));
}

void RootRecord(TField& Out, TBytes Record, uint32_t Sector, TEntrySink& Problems) {
  auto& Root = Out.Group("root_directory_record");
  Root.Number("length", Record[0]);
  Root.Number("extended_attribute_length", Record[1]);
  Root.Number("extent", Both32(Record, 2, Sector, Problems));
  Root.Number("data_length", Both32(Record, 10, Sector, Problems));
  Root.Text("recorded", RecordDate(Record.subspan(18, 7)));
  Root.Number("flags", Record[25]);
  Root.Number("file_unit_size", Record[26]);
  Root.Number("interleave_gap", Record[27]);
  Root.Number("volume_sequence_number", Both16(Record, 28, Sector, Problems));
  const uint8_t IdLength = Record[32];
  Root.Number("identifier_length", IdLength);
  // The record area is 34 bytes, which leaves one byte for the identifier after the fixed 33. A
  // larger recorded length is shown above but not followed, as subspan doesn't check its bounds.
  // Hex keeps a zero identifier byte visible, where text trimming would remove it.
  Root.Text("identifier", HexBytes(Record.subspan(33, std::min<size_t>(IdLength, 1))));
}

// The fields primary, supplementary and enhanced descriptors share; Wide
// for identifiers in UCS-2 (Joliet).
void VolumeFields(TField& Out, TBytes B, uint32_t Sector, bool Wide, TDescriptor& Result,
                  TEntrySink& Problems) {
  auto Id = [&](size_t Offset, size_t Size) {
    return Wide ? Ucs2Text(B.subspan(Offset, Size)) : ByteText(B.subspan(Offset, Size));
  };
  Out.Number("volume_flags", B[7]);
  Out.Text("system_id", Id(8, 32));
  Out.Text("volume_id", Id(40, 32));
  Result.VolumeBlocks = Both32(B, 80, Sector, Problems);
  Out.Number("volume_space_size", Result.VolumeBlocks);
  Out.Text("escape_sequences", TrimmedHex(B.subspan(88, 32)));
  Out.Number("volume_set_size", Both16(B, 120, Sector, Problems));
  Out.Number("volume_sequence_number", Both16(B, 124, Sector, Problems));
  const uint16_t BlockSize = Both16(B, 128, Sector, Problems);
  Out.Number("logical_block_size", BlockSize);
  // Another block size is only reported; the remaining fields are decoded all the same.
  if (BlockSize != kSectorBytes)
    Report(Problems, "iso.descriptor.block_size", Sector, 128,
           "logical block size " + std::to_string(BlockSize) + ", not 2048");
  Out.Number("path_table_size", Both32(B, 132, Sector, Problems));
  // Each path table location is stored in one byte order only, little-endian for type L and
  // big-endian for type M, so there is no second half to compare.
  Out.Number("type_l_path_table", GetLE32(B, 140));
  Out.Number("optional_type_l_path_table", GetLE32(B, 144));
  Out.Number("type_m_path_table", GetBE32(B, 148));
  Out.Number("optional_type_m_path_table", GetBE32(B, 152));
  RootRecord(Out, B.subspan(156, 34), Sector, Problems);
  Out.Text("volume_set_id", Id(190, 128));
  Out.Text("publisher_id", Id(318, 128));
  Out.Text("data_preparer_id", Id(446, 128));
  Out.Text("application_id", Id(574, 128));
  Out.Text("copyright_file_id", Id(702, 37));
  Out.Text("abstract_file_id", Id(739, 37));
  Out.Text("bibliographic_file_id", Id(776, 37));
  Out.Text("creation_date", DecimalDate(B.subspan(813, 17)));
  Out.Text("modification_date", DecimalDate(B.subspan(830, 17)));
  Out.Text("expiration_date", DecimalDate(B.subspan(847, 17)));
  Out.Text("effective_date", DecimalDate(B.subspan(864, 17)));
  Out.Number("file_structure_version", B[881]);
  Out.Text("application_use", AreaText(B.subspan(883, 512)));
}

std::string_view KindName(TDescriptorKind Kind) {
  // There is no default case, so a compiler can warn when a new kind is missing here. Unknown
  // leaves the switch and gets the final return.
  switch (Kind) {
    case TDescriptorKind::BootRecord:
      return "boot_record";
    case TDescriptorKind::Primary:
      return "primary";
    case TDescriptorKind::Supplementary:
      return "supplementary";
    case TDescriptorKind::Enhanced:
      return "enhanced";
    case TDescriptorKind::Partition:
      return "partition";
    case TDescriptorKind::Terminator:
      return "terminator";
    case TDescriptorKind::Unknown:
      break;
  }
  return "unknown";
}

bool IsDescriptor(TBytes B) {
  // Seven bytes cover type, identifier and version. The type isn't looked at, so a sector of
  // unknown type still counts as a descriptor and is reported by DecodeDescriptor.
  return B.size() >= 7 && std::equal(kStandardId.begin(), kStandardId.end(), B.begin() + 1);
}

}  // namespace

uint8_t JolietLevel(std::span<const uint8_t> Escapes) {
  static constexpr std::array<uint8_t, 3> kFinal = {'@', 'C', 'E'};
  // Tries every offset, so the sequence may stand anywhere in the field, and the first match wins.
  // The bytes 25 2F 45 are "%/E" and give level 3; 0 means no Joliet sequence. Adding 3 to i, not
  // subtracting it from the size, keeps spans under three bytes from wrapping round.
  for (size_t i = 0; i + 3 <= Escapes.size(); ++i) {
    if (Escapes[i] != '%' || Escapes[i + 1] != '/') continue;
    for (size_t Level = 0; Level < kFinal.size(); ++Level)
      if (Escapes[i + 2] == kFinal[Level]) return static_cast<uint8_t>(Level + 1);
  }
  return 0;
}

TDescriptor DecodeDescriptor(std::span<const uint8_t> Bytes, uint32_t Sector,
                             TEntrySink& Problems) {
  TDescriptor Result;
  Result.Sector = Sector;
  // Bytes has to hold a full sector, since the code below indexes B by fixed offsets up to its
  // end. The standard identifier isn't checked here; ReadDescriptorSet does that before calling.
  const auto B = SubSpan(Bytes, 0, kSectorBytes);
  const uint8_t Type = B[0];
  const uint8_t Version = B[6];
  switch (Type) {
    case 0:
      Result.Kind = TDescriptorKind::BootRecord;
      break;
    case 1:
      Result.Kind = TDescriptorKind::Primary;
      break;
    case 2:
      // Type 2 is shared by two kinds, and only version 2 means enhanced; any other version is
      // taken as supplementary.
      Result.Kind = Version == 2 ? TDescriptorKind::Enhanced : TDescriptorKind::Supplementary;
      break;
    case 3:
      Result.Kind = TDescriptorKind::Partition;
      break;
    case 255:
      Result.Kind = TDescriptorKind::Terminator;
      break;
    default:
      Result.Kind = TDescriptorKind::Unknown;
      break;
  }
  auto& F = Result.Fields;
  F.Name = "descriptor";
  F.Shape = TField::TShape::Group;
  F.Number("sector", Sector);
  F.Number("type", Type);
  F.Text("kind", KindName(Result.Kind));
  F.Text("standard_id", ByteText(B.subspan(1, 5)));
  F.Number("version", Version);

  switch (Result.Kind) {
    case TDescriptorKind::Primary:
      // Identifiers are read as single bytes even if the escape field holds a Joliet sequence, as
      // it does in the primary descriptors that WriteDefaultDescriptorCommon fills.
      VolumeFields(F, B, Sector, false, Result, Problems);
      break;
    case TDescriptorKind::Supplementary:
    case TDescriptorKind::Enhanced: {
      // The level has to be known before VolumeFields runs, because it decides how the identifiers
      // are read: level 0 means one byte per character, any other level UCS-2.
      Result.JolietLevel = JolietLevel(B.subspan(88, 32));
      F.Number("joliet_level", Result.JolietLevel);
      VolumeFields(F, B, Sector, Result.JolietLevel != 0, Result, Problems);
      break;
    }
    case TDescriptorKind::BootRecord: {
      const std::string System = ByteText(B.subspan(7, 32));
      F.Text("boot_system_id", System);
      F.Text("boot_id", ByteText(B.subspan(39, 32)));
      // The identifier was trimmed before this comparison, so blank and zero padding both match.
      if (System == kBootSystemIdentifier) {
        // The pointer fills bytes 71 to 74, so the system use area shown starts at 75 here and at
        // 71 for other boot systems.
        Result.BootCatalog = GetLE32(B, kBootCatalogPointer);
        F.Number("boot_catalog_sector", *Result.BootCatalog);
        F.Text("boot_system_use", AreaText(B.subspan(75, kSectorBytes - 75)));
      } else {
        F.Text("boot_system_use", AreaText(B.subspan(71, kSectorBytes - 71)));
      }
      break;
    }
    case TDescriptorKind::Partition:
      F.Text("system_id", ByteText(B.subspan(8, 32)));
      F.Text("volume_partition_id", ByteText(B.subspan(40, 32)));
      F.Number("volume_partition_location", Both32(B, 72, Sector, Problems));
      F.Number("volume_partition_size", Both32(B, 80, Sector, Problems));
      F.Text("system_use", AreaText(B.subspan(88, kSectorBytes - 88)));
      break;
    case TDescriptorKind::Terminator:
      break;
    case TDescriptorKind::Unknown:
      // The common fields added above are kept, and ReadDescriptorSet goes on to the next sector.
      Report(Problems, "iso.descriptor.type", Sector, 0,
             "volume descriptor of unknown type " + std::to_string(Type));
      break;
  }
  return Result;
}

TDescriptorSet ReadDescriptorSet(TVolumeBytes& Volume, TEntrySink& Problems) {
  TDescriptorSet Set;
  std::vector<uint8_t> Sector(kSectorBytes);
  // Sector numbers are summed in 64 bits, so a high start sector can't wrap, nor can the byte
  // offset computed from them.
  const uint64_t First = uint64_t{Volume.StartSector()} + kDescriptorSetStart;
  for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
    const uint64_t Number = First + i;
    // A partly read sector counts as the end of the image and isn't decoded.
    if (Volume.ReadAt(static_cast<int64_t>(Number * kSectorBytes), Sector) != kSectorBytes) {
      Report(Problems, "iso.descriptor.truncated", static_cast<uint32_t>(Number), 0,
             "the descriptor set runs past the end of the image");
      return Set;
    }
    if (!IsDescriptor(Sector)) {
      Report(Problems, "iso.descriptor.unterminated", static_cast<uint32_t>(Number), 0,
             "sector holds no volume descriptor and the set has no terminator");
      return Set;
    }
    auto Decoded = DecodeDescriptor(Sector, static_cast<uint32_t>(Number), Problems);
    // The first boot record with a catalog wins; later ones keep theirs only in their own
    // descriptor.
    if (!Set.BootCatalog) Set.BootCatalog = Decoded.BootCatalog;
    // Taken before the move below, after which Decoded must not be read. The terminator itself is
    // also added to the set.
    const bool End = Decoded.Kind == TDescriptorKind::Terminator;
    Set.Descriptors.push_back(std::move(Decoded));
    if (End) {
      Set.Terminated = true;
      return Set;
    }
  }
  // Reached only when the limit is used up without a terminator; one in the last permitted place
  // has already returned. The sector reported is the first one not read.
  Report(Problems, "iso.descriptor.too_many", static_cast<uint32_t>(First + kMaxDescriptors), 0,
         "more than " + std::to_string(kMaxDescriptors) + " descriptors; the rest is not read");
  return Set;
}

}  // namespace isotree
