// libFuzzer target for what --info reads besides files: the El Torito boot
// catalog (and the size of each boot image) and the partition tables of the
// system area, through the whole report as text and JSON.
//
// A catalog needs a descriptor set pointing at it, which mutation would
// seldom keep intact, so the input is laid into a volume the target builds:
// a primary descriptor, an El Torito boot record naming sector 20 and a
// terminator. The first byte chooses where the rest goes: into the catalog
// at sector 20, or over the system area from byte 0 (where it may also run
// over the descriptors). Two more bytes add up to 1023 blocks of zeros to the
// volume, so that boot images lie inside it, cut at its end, or past it.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "isofs/ElTorito.h"
#include "partitions/Partitions.h"
#include "tests/support/PlainVolume.h"
#include "views/Info.h"

namespace {

constexpr size_t kBlock = 2048;
constexpr size_t kCatalogSector = 20;

void Descriptor(std::vector<uint8_t>& Volume, size_t Sector, uint8_t Type) {
  const size_t At = Sector * kBlock;
  Volume[At] = Type;
  const char* Id = "CD001";
  for (size_t i = 0; i < 5; ++i)
    Volume[At + 1 + i] = static_cast<uint8_t>(Id[i]);
  Volume[At + 6] = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const std::span<const uint8_t> Input(Data, Size);
  const bool IntoCatalog = (Input[0] & 1) == 0;
  const size_t ExtraBlocks = ((size_t{Input[1]} << 8) | Input[2]) & 0x3FF;
  const auto Rest = Input.subspan(3);

  const size_t RestBlocks = (Rest.size() + kBlock - 1) / kBlock;
  std::vector<uint8_t> Volume((kCatalogSector + RestBlocks + 1 + ExtraBlocks) * kBlock, 0);
  Descriptor(Volume, 16, 1);
  Volume[16 * kBlock + 128] = 0x00;  // block size 2048, both byte orders
  Volume[16 * kBlock + 129] = 0x08;
  Volume[16 * kBlock + 130] = 0x08;
  Volume[16 * kBlock + 131] = 0x00;
  Descriptor(Volume, 17, 0);
  const std::string_view System = isotree::kBootSystemIdentifier;
  for (size_t i = 0; i < System.size(); ++i)
    Volume[17 * kBlock + 7 + i] = static_cast<uint8_t>(System[i]);
  Volume[17 * kBlock + 71] = kCatalogSector;
  Descriptor(Volume, 18, 255);
  const size_t At = IntoCatalog ? kCatalogSector * kBlock : 0;
  if (At + Rest.size() > Volume.size()) std::abort();
  std::copy(Rest.begin(), Rest.end(), Volume.begin() + static_cast<std::ptrdiff_t>(At));

  isotest::PlainVolume Plain(std::make_unique<isotree::TMemorySource>(Volume));
  const auto Report = isotree::CollectInfo(Plain, {});
  const auto Text = isotree::InfoText(Report);
  const auto Json = isotree::InfoJson(Report);
  if (Json.size() < 3 || Json.front() != '{' || Json[Json.size() - 2] != '}') std::abort();
  if (const auto* Catalog = Report.Find("boot_catalog")) {
    const auto* Entries = Catalog->Find("entries");
    if (Entries && Entries->Children.size() > isotree::kMaxCatalogSectors * kBlock / 32)
      std::abort();
  }
  return 0;
}
