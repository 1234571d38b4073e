// libFuzzer target for Nero images: the whole input is the file.
#include "ContainerFuzz.h"
#include "containers/Nrg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  try {
    auto File = std::make_unique<TMemorySource>(std::span<const uint8_t>(Data, Size));
    if (!IsNrg(*File)) return 0;
    auto Source = OpenNrg(std::move(File), true);
    ExerciseSectors(*Source);
  } catch (const EFormatError&) {
  }
  return 0;
}
