// libFuzzer target for CloneCD tables: the input is the .ccd, the .img a
// small in-memory file.
#include <string_view>

#include "ContainerFuzz.h"
#include "containers/Ccd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  static const std::vector<uint8_t> Img(100 * 2352, 0x33);
  try {
    auto Source = ParseCcd(std::string_view(reinterpret_cast<const char*>(Data), Size),
                           std::make_unique<TMemorySource>(std::span<const uint8_t>(Img)), true);
    ExerciseSectors(*Source);
  } catch (const EFormatError&) {
  }
  return 0;
}
