// libFuzzer target for Alcohol descriptors: the input is the .mds, the
// .mdf a small in-memory file.
#include "ContainerFuzz.h"
#include "containers/Mds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  static const std::vector<uint8_t> Mdf(100 * 2448, 0x22);
  try {
    auto Source = ParseMds(std::span<const uint8_t>(Data, Size), "x.mds",
                           [](const std::string&) -> std::unique_ptr<TByteSource> {
                             return std::make_unique<TMemorySource>(std::span<const uint8_t>(Mdf));
                           });
    ExerciseSectors(*Source);
  } catch (const EFormatError&) {
  }
  return 0;
}
