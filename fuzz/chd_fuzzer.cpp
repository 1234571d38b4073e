// libFuzzer target for CHD files: the whole input is the file.
#include "ContainerFuzz.h"
#include "containers/Chd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  try {
    auto Source = OpenChd(std::make_unique<TMemorySource>(std::span<const uint8_t>(Data, Size)));
    ExerciseSectors(*Source);
  } catch (const EFormatError&) {
  }
  return 0;
}
