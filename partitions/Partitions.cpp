/*
 * Decodes the partition tables at the start of a disk image and turns them into named output
 * fields. ReadSystemArea runs three readers that look at the image independently, so one image can
 * yield an MBR, an Apple map and a GPT for each of two sector sizes together. A reader returns
 * nothing when it does not recognise its table; odd values met later go to the problem sink, and
 * what could still be read is kept. Sizes and counts taken from the image are checked or capped
 * before they steer further reads. SystemAreaFields works on the finished result alone and reads
 * no image bytes.
 */
#include "partitions/Partitions.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "support/ByteView.h"

namespace isotree {

namespace {

using TBytes = std::span<const uint8_t>;

// Offsets within sector 0: four 16-byte entries from byte 446 end at 510, where the two signature
// bytes that ReadMbr checks begin.
constexpr size_t kMbrDiskSignature = 440;
constexpr size_t kMbrTable = 446;
constexpr size_t kMbrEntryBytes = 16;
constexpr std::string_view kGptSignature = "EFI PART";
constexpr uint32_t kGptMinHeaderBytes = 92;
// The name field ends at 56 + 72 = 128, so an entry of at least this size holds every field that
// ReadGpt takes from it.
constexpr uint32_t kGptMinEntryBytes = 128;
constexpr size_t kGptNameOffset = 56;
constexpr size_t kGptNameBytes = 72;
constexpr uint16_t kApmDriverSignature = 0x4552;  // "ER"
constexpr uint16_t kApmEntrySignature = 0x504D;   // "PM"
constexpr uint32_t kApmMinStride = 512;
constexpr uint32_t kApmMaxStride = 4096;

// Block and Offset tell where the doubtful value lies, such as block 1, offset 84 for a GPT's
// entry size. CRC mismatches are raised to Error, harmless oddities lowered to Info.
void Report(TEntrySink& Problems, std::string_view Code, uint64_t Block, uint32_t Offset,
            std::string Text, TSeverity Level = TSeverity::Warning) {
  Problems.Problem(TDiagnostic{Level, Code, Block, Offset, std::move(Text)});
}

// Reads Length bytes at Offset, or fewer at the end of the image; never
// takes room for more than the image holds.
std::vector<uint8_t> ReadBytes(TByteSource& Image, uint64_t Offset, size_t Length) {
  // A negative size counts as zero. The subtraction below cannot wrap, since it is reached only
  // when Offset is less than Size.
  const uint64_t Size = static_cast<uint64_t>(std::max<int64_t>(Image.Size(), 0));
  if (Offset >= Size) return {};
  std::vector<uint8_t> Bytes(static_cast<size_t>(std::min<uint64_t>(Length, Size - Offset)));
  // ReadAt's count may be smaller than the room made, so the vector is cut to it; callers detect a
  // short read by the vector's size alone.
  Bytes.resize(Image.ReadAt(static_cast<int64_t>(Offset), Bytes));
  return Bytes;
}

// The low half comes first: bytes 01 00 00 00 02 00 00 00 give 0x200000001. The high half is
// widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t GetLE64(TBytes Bytes, size_t Offset) {
  return GetLE32(Bytes, Offset) | (uint64_t{GetLE32(Bytes, Offset + 4)} << 32);
}

uint16_t GetBE16(TBytes Bytes, size_t Offset) {
  auto b = SubSpan(Bytes, Offset, 2);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Keeps the 16 bytes in their stored order; GuidText does the swapping when the GUID is shown.
TGuid GetGuid(TBytes Bytes, size_t Offset) {
  TGuid Guid{};
  auto b = SubSpan(Bytes, Offset, Guid.size());
  std::copy(b.begin(), b.end(), Guid.begin());
  return Guid;
}

// Stops at the first zero byte, or takes the whole field if there is none, so a name that fills
// its 32 bytes needs no terminator.
std::string CText(TBytes Bytes) {
  const auto End = std::find(Bytes.begin(), Bytes.end(), uint8_t{0});
  return Latin1ToUtf8(Bytes.first(static_cast<size_t>(End - Bytes.begin())));
}

struct TKnownGuid {
  std::string_view Text;
  std::string_view Name;
};
// Texts must be upper case and grouped as GuidText writes them, because GptTypeName compares the
// strings exactly.
constexpr std::array<TKnownGuid, 9> kGptTypes = {{
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "efi_system"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "microsoft_basic_data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "microsoft_reserved"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "linux_filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "linux_swap"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "apple_hfs_plus"},
    {"21686148-6449-6E6F-744E-656564454649", "bios_boot"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "mbr_partition_scheme"},
    {"00000000-0000-0000-0000-000000000000", "unused"},
}};

}  // namespace

// Table-driven CRC-32 with the reflected polynomial, one byte a step. The inversions on entry and
// exit cancel out between calls, so passing one call's result as Crc continues the sum over the
// next piece. With the default Crc, no bytes give 0 and the ASCII text "123456789" gives
// 0xCBF43926.
uint32_t Crc32(std::span<const uint8_t> Bytes, uint32_t Crc) {
  // Built once, at the first call; entry i is the effect of shifting the byte i through eight bit
  // steps.
  static const auto kTable = [] {
    std::array<uint32_t, 256> Table{};
    for (uint32_t i = 0; i < Table.size(); ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      Table[i] = c;
    }
    return Table;
  }();
  Crc = ~Crc;
  for (uint8_t Byte : Bytes)
    Crc = kTable[(Crc ^ Byte) & 0xFF] ^ (Crc >> 8);
  return ~Crc;
}

// The first three fields are printed with their bytes reversed, the last two as stored: 28 73 2A
// C1 1F F8 D2 11 BA 4B starts "C12A7328-F81F-11D2-BA4B". The text takes 36 characters and a
// terminator, which fits the 40 of the buffer.
std::string GuidText(const TGuid& g) {
  std::array<char, 40> Text{};
  std::snprintf(Text.data(), Text.size(),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return Text.data();
}

std::string_view GptTypeName(const TGuid& Type) {
  const std::string Text = GuidText(Type);
  for (const auto& Known : kGptTypes)
    if (Known.Text == Text) return Known.Name;
  return "";
}

// Several types may share a name, as 0x04, 0x06 and 0x0E do, so the name cannot be turned back
// into the number; SystemAreaFields writes both.
std::string_view MbrTypeName(uint8_t Type) {
  switch (Type) {
    case 0x00:
      return "empty";
    case 0x01:
      return "fat12";
    case 0x04:
    case 0x06:
    case 0x0E:
      return "fat16";
    case 0x07:
      return "ntfs_exfat";
    case 0x0B:
    case 0x0C:
      return "fat32";
    case 0x17:
      return "hidden_ntfs";
    case 0x82:
      return "linux_swap";
    case 0x83:
      return "linux";
    case 0x96:
      return "iso9660";
    case 0xEE:
      return "gpt_protective";
    case 0xEF:
      return "efi_system";
    default:
      return "";
  }
}

std::optional<TMbr> ReadMbr(TByteSource& Image, TEntrySink& Problems) {
  const auto Sector = ReadBytes(Image, 0, kMbrSectorBytes);
  // The size test must come first, since a shorter image has no bytes 510 and 511 to look at.
  if (Sector.size() < kMbrSectorBytes || Sector[510] != 0x55 || Sector[511] != 0xAA)
    return std::nullopt;
  TMbr Mbr;
  Mbr.DiskSignature = GetLE32(Sector, kMbrDiskSignature);
  for (size_t i = 0; i < kMbrPrimaryEntries; ++i) {
    const auto E = SubSpan(Sector, kMbrTable + i * kMbrEntryBytes, kMbrEntryBytes);
    // Type 0 marks an unused entry, but hybrid images also give it to a
    // bootable entry over the whole image: only an all-zero entry is empty.
    if (std::all_of(E.begin(), E.end(), [](uint8_t b) { return b == 0; })) continue;
    TMbrEntry Entry;
    // The slot number is kept because empty slots are skipped: with slots 0 and 2 in use, the
    // second listed entry still has Index 2 and is shown as partition 3.
    Entry.Index = static_cast<uint8_t>(i);
    Entry.Status = E[0];
    Entry.Type = E[4];
    std::copy_n(E.begin() + 1, 3, Entry.ChsFirst.begin());
    std::copy_n(E.begin() + 5, 3, Entry.ChsLast.begin());
    Entry.FirstLba = GetLE32(E, 8);
    Entry.Sectors = GetLE32(E, 12);
    if (Entry.Status != 0 && Entry.Status != 0x80)
      Report(Problems, "mbr.entry.status", 0, static_cast<uint32_t>(kMbrTable + i * kMbrEntryBytes),
             "partition " + std::to_string(i + 1) + " has status " + std::to_string(Entry.Status) +
                 ", neither 0 nor 0x80",
             TSeverity::Info);
    // One protective entry in any slot is enough, and later entries do not clear the flag.
    Mbr.Protective = Mbr.Protective || Entry.Type == kMbrProtectiveType;
    Mbr.Entries.push_back(Entry);
  }
  return Mbr;
}

std::optional<TGpt> ReadGpt(TByteSource& Image, uint32_t SectorBytes, TEntrySink& Problems) {
  // LBA 1 starts one sector into the image, so the sector size serves as both offset and length:
  // byte 512 or byte 2048.
  const auto Header = ReadBytes(Image, SectorBytes, SectorBytes);
  if (Header.size() < kGptMinHeaderBytes ||
      !std::equal(kGptSignature.begin(), kGptSignature.end(), Header.begin()))
    return std::nullopt;
  TGpt Gpt;
  Gpt.SectorBytes = SectorBytes;
  Gpt.Revision = GetLE32(Header, 8);
  Gpt.HeaderBytes = GetLE32(Header, 12);
  Gpt.HeaderCrc = GetLE32(Header, 16);
  Gpt.MyLba = GetLE64(Header, 24);
  Gpt.AlternateLba = GetLE64(Header, 32);
  Gpt.FirstUsableLba = GetLE64(Header, 40);
  Gpt.LastUsableLba = GetLE64(Header, 48);
  Gpt.DiskGuid = GetGuid(Header, 56);
  Gpt.EntriesLba = GetLE64(Header, 72);
  Gpt.EntryCount = GetLE32(Header, 80);
  Gpt.EntryBytes = GetLE32(Header, 84);
  Gpt.EntriesCrc = GetLE32(Header, 88);

  // The size decides how many bytes the CRC covers, so it must lie within the sector that was
  // read. If it does not, HeaderCrcOk stays false and the other fields are still used.
  if (Gpt.HeaderBytes < kGptMinHeaderBytes || Gpt.HeaderBytes > Header.size()) {
    Report(Problems, "gpt.header.size", 1, 12,
           "header size " + std::to_string(Gpt.HeaderBytes) + " lies outside 92 to the sector");
  } else {
    std::vector<uint8_t> Copy(Header.begin(), Header.begin() + Gpt.HeaderBytes);
    // The stored CRC was computed with its own field set to zero, so the field is cleared in a
    // copy before summing.
    PutLE32(Copy, 16, 0);
    Gpt.HeaderCrcOk = Crc32(Copy) == Gpt.HeaderCrc;
    if (!Gpt.HeaderCrcOk)
      Report(Problems, "gpt.header.crc", 1, 16, "the header's CRC32 does not match",
             TSeverity::Error);
  }
  if (Gpt.MyLba != 1)
    Report(Problems, "gpt.header.my_lba", 1, 24,
           "the header says it lies at LBA " + std::to_string(Gpt.MyLba) + ", not 1",
           TSeverity::Info);

  // Checked before the size is used as a divisor and a stride. A refused size returns the header
  // with no entries and EntriesCrcOk still false.
  if (Gpt.EntryBytes < kGptMinEntryBytes || Gpt.EntryBytes > kMaxGptEntryBytes ||
      Gpt.EntryBytes % 8 != 0) {
    Report(Problems, "gpt.entries.size", 1, 84,
           "entry size " + std::to_string(Gpt.EntryBytes) + " is not one a reader accepts");
    return Gpt;
  }
  // Widened before multiplying: 2^32 entries of 4096 bytes would be 2^44, beyond 32 bits but well
  // within 64.
  const uint64_t Claimed = uint64_t{Gpt.EntryCount} * Gpt.EntryBytes;
  uint64_t Wanted = Claimed;
  if (Wanted > kMaxGptArrayBytes) {
    Report(Problems, "gpt.entries.too_many", 1, 80,
           std::to_string(Gpt.EntryCount) + " entries are more than are read; the first " +
               std::to_string(kMaxGptArrayBytes / Gpt.EntryBytes) + " are listed");
    // Claimed keeps the full length, so that a capped array is later seen as incomplete. With
    // 128-byte entries the cap of 1 MiB leaves 8192 of them.
    Wanted = kMaxGptArrayBytes;
  }
  const uint64_t At = Gpt.EntriesLba * SectorBytes;
  // Below this limit the product above cannot have wrapped: 2^40 sectors of 2048 bytes are 2^51
  // bytes. A larger LBA returns before At is used.
  if (Gpt.EntriesLba > (uint64_t{1} << 40)) {
    Report(Problems, "gpt.entries.past_end", 1, 72,
           "the entry array lies past the end of the image");
    return Gpt;
  }
  const auto Array = ReadBytes(Image, At, static_cast<size_t>(Wanted));
  // The CRC covers the whole claimed array, so it is tested only if all of it was read. An array
  // cut by the cap alone was reported above; the second report is for an image that ends too soon.
  if (Array.size() < Claimed) {
    if (Array.size() < Wanted)
      Report(Problems, "gpt.entries.past_end", 1, 72,
             "the entry array runs past the end of the image");
  } else {
    Gpt.EntriesCrcOk = Crc32(Array) == Gpt.EntriesCrc;
    if (!Gpt.EntriesCrcOk)
      Report(Problems, "gpt.entries.crc", 1, 88, "the entry array's CRC32 does not match",
             TSeverity::Error);
  }
  // Rounds down, so an entry cut off by the image's end is dropped: 1000 bytes of 128-byte entries
  // give 7.
  const uint32_t Whole = static_cast<uint32_t>(Array.size() / Gpt.EntryBytes);
  for (uint32_t i = 0; i < Whole; ++i) {
    const auto E = SubSpan(Array, size_t{i} * Gpt.EntryBytes, Gpt.EntryBytes);
    TGptEntry Entry;
    Entry.Type = GetGuid(E, 0);
    if (std::all_of(Entry.Type.begin(), Entry.Type.end(), [](uint8_t b) { return b == 0; }))
      continue;
    Entry.Index = i;
    Entry.Unique = GetGuid(E, 16);
    Entry.FirstLba = GetLE64(E, 32);
    Entry.LastLba = GetLE64(E, 40);
    Entry.Attributes = GetLE64(E, 48);
    std::vector<uint16_t> Units;
    for (size_t k = 0; k < kGptNameBytes; k += 2) {
      // The name ends at a zero unit or after 36 units, whichever comes first.
      const uint16_t Unit = GetLE16(E, kGptNameOffset + k);
      if (Unit == 0) break;
      Units.push_back(Unit);
    }
    Entry.Name = Utf16ToUtf8(Units);
    // LastLba is inclusive, so equal values mean one sector. A reversed range is reported but the
    // entry is still listed.
    if (Entry.LastLba < Entry.FirstLba)
      Report(Problems, "gpt.entry.range", Gpt.EntriesLba, 0,
             "entry " + std::to_string(i + 1) + " ends before it starts", TSeverity::Info);
    Gpt.Entries.push_back(std::move(Entry));
  }
  return Gpt;
}

std::optional<TApm> ReadApm(TByteSource& Image, TEntrySink& Problems) {
  const auto Driver = ReadBytes(Image, 0, kApmMinStride);
  if (Driver.size() < kApmMinStride || GetBE16(Driver, 0) != kApmDriverSignature)
    return std::nullopt;
  TApm Apm;
  Apm.BlockBytes = GetBE16(Driver, 2);
  Apm.DeviceBlocks = GetBE32(Driver, 4);
  // The map's entries lie a block apart; some hybrid images give a block
  // size of 2048 but still place them 512 bytes apart.
  std::vector<uint32_t> Strides;
  // A block size counts as a stride only if it is a power of two from 512 to 4096; n & (n - 1) is
  // zero just for powers of two.
  if (Apm.BlockBytes >= kApmMinStride && Apm.BlockBytes <= kApmMaxStride &&
      (Apm.BlockBytes & (Apm.BlockBytes - 1)) == 0)
    Strides.push_back(Apm.BlockBytes);
  // 512 is the fallback, tried second: a block size of 2048 gives strides 2048 and 512, a size of
  // 1000 gives 512 alone.
  if (Apm.BlockBytes != kApmMinStride) Strides.push_back(kApmMinStride);
  std::vector<uint8_t> First;
  for (uint32_t Stride : Strides) {
    First = ReadBytes(Image, Stride, kApmMinStride);
    if (First.size() == kApmMinStride && GetBE16(First, 0) == kApmEntrySignature) {
      Apm.EntryStride = Stride;
      break;
    }
    // Emptied after a miss, so that First is non-empty after the loop only if a stride matched.
    First.clear();
  }
  if (First.empty()) {
    Report(Problems, "apm.map.missing", 0, 0,
           "a driver descriptor without a partition map after it", TSeverity::Info);
    return std::nullopt;
  }
  // The first map entry's count sets the loop's length; the counts in later entries are recorded
  // but not compared.
  uint32_t Count = GetBE32(First, 4);
  if (Count > kMaxApmEntries) {
    Report(Problems, "apm.map.too_many", 1, 4,
           std::to_string(Count) + " map entries are more than are read; the first " +
               std::to_string(kMaxApmEntries) + " are listed");
    Count = kMaxApmEntries;
  }
  // Block 0 holds the driver descriptor, so the map starts at 1. A block without the signature
  // ends the list, keeping the entries before it.
  for (uint32_t i = 1; i <= Count; ++i) {
    const auto E = ReadBytes(Image, uint64_t{i} * Apm.EntryStride, kApmMinStride);
    if (E.size() < kApmMinStride || GetBE16(E, 0) != kApmEntrySignature) {
      Report(Problems, "apm.entry.missing", i, 0,
             "the map counts " + std::to_string(Count) + " entries, but block " +
                 std::to_string(i) + " holds none");
      break;
    }
    TApmEntry Entry;
    Entry.Index = i;
    Entry.MapEntries = GetBE32(E, 4);
    Entry.StartBlock = GetBE32(E, 8);
    Entry.Blocks = GetBE32(E, 12);
    Entry.Name = CText(SubSpan(E, 16, 32));
    Entry.Type = CText(SubSpan(E, 48, 32));
    Entry.DataStart = GetBE32(E, 80);
    Entry.DataBlocks = GetBE32(E, 84);
    Entry.Status = GetBE32(E, 88);
    Apm.Entries.push_back(std::move(Entry));
  }
  return Apm;
}

TSystemArea ReadSystemArea(TByteSource& Image, TEntrySink& Problems) {
  TSystemArea Area;
  Area.Mbr = ReadMbr(Image, Problems);
  // Both sizes are tried even if the first succeeds, so Gpts may hold none, one or two tables, the
  // 512-byte one first.
  for (uint32_t SectorBytes : {512u, 2048u})
    if (auto Gpt = ReadGpt(Image, SectorBytes, Problems)) Area.Gpts.push_back(std::move(*Gpt));
  Area.Apm = ReadApm(Image, Problems);
  return Area;
}

// The "mbr" and "apm" groups are left out when their table was not found, while the "gpt" list is
// requested even if no GPT was. Partition numbers count from 1: MBR and GPT indexes get 1 added,
// and Apple ones already start there.
TField SystemAreaFields(const TSystemArea& Area) {
  TField Out;
  Out.Name = "system_area";
  Out.Shape = TField::TShape::Group;
  if (Area.Mbr) {
    auto& M = Out.Group("mbr");
    M.Number("disk_signature", Area.Mbr->DiskSignature);
    M.Flag("protective", Area.Mbr->Protective);
    auto& List = M.List("partitions");
    for (const auto& E : Area.Mbr->Entries) {
      auto& P = List.Element();
      P.Number("number", E.Index + 1u);
      P.Number("status", E.Status);
      P.Flag("active", E.Status == 0x80);
      P.Number("type", E.Type);
      P.Text("type_name", MbrTypeName(E.Type));
      P.Text("chs_first", HexBytes(E.ChsFirst));
      P.Text("chs_last", HexBytes(E.ChsLast));
      P.Number("first_lba", E.FirstLba);
      P.Number("sectors", E.Sectors);
    }
  }
  auto& Gpts = Out.List("gpt");
  for (const auto& G : Area.Gpts) {
    auto& T = Gpts.Element();
    T.Number("sector_bytes", G.SectorBytes);
    T.Number("revision", G.Revision);
    T.Number("header_bytes", G.HeaderBytes);
    T.Number("header_crc", G.HeaderCrc);
    T.Flag("header_crc_ok", G.HeaderCrcOk);
    T.Number("my_lba", G.MyLba);
    T.Number("alternate_lba", G.AlternateLba);
    T.Number("first_usable_lba", G.FirstUsableLba);
    T.Number("last_usable_lba", G.LastUsableLba);
    T.Text("disk_guid", GuidText(G.DiskGuid));
    T.Number("entries_lba", G.EntriesLba);
    T.Number("entry_count", G.EntryCount);
    T.Number("entry_bytes", G.EntryBytes);
    T.Number("entries_crc", G.EntriesCrc);
    T.Flag("entries_crc_ok", G.EntriesCrcOk);
    auto& List = T.List("partitions");
    for (const auto& E : G.Entries) {
      auto& P = List.Element();
      P.Number("number", E.Index + 1u);
      P.Text("type_guid", GuidText(E.Type));
      P.Text("type_name", GptTypeName(E.Type));
      P.Text("unique_guid", GuidText(E.Unique));
      P.Number("first_lba", E.FirstLba);
      P.Number("last_lba", E.LastLba);
      P.Number("attributes", E.Attributes);
      P.Text("name", E.Name);
    }
  }
  if (Area.Apm) {
    auto& A = Out.Group("apm");
    A.Number("block_bytes", Area.Apm->BlockBytes);
    A.Number("device_blocks", Area.Apm->DeviceBlocks);
    A.Number("entry_stride", Area.Apm->EntryStride);
    auto& List = A.List("partitions");
    for (const auto& E : Area.Apm->Entries) {
      auto& P = List.Element();
      P.Number("number", E.Index);
      P.Number("map_entries", E.MapEntries);
      P.Number("start_block", E.StartBlock);
      P.Number("blocks", E.Blocks);
      P.Text("name", E.Name);
      P.Text("type", E.Type);
      P.Number("data_start", E.DataStart);
      P.Number("data_blocks", E.DataBlocks);
      P.Number("status", E.Status);
    }
  }
  return Out;
}

}  // namespace isotree
