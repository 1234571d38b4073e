// libFuzzer target for cue sheets: the text, with every named file a small
// in-memory image whose size comes from the input's last bytes.
#include <memory>
#include <string_view>

#include "ContainerFuzz.h"
#include "containers/CueSheet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  static const std::vector<uint8_t> Bin(200 * 2352, 0x11);
  const size_t BinSize =
      Size >= 2 ? (Data[Size - 1] * 256u + Data[Size - 2]) * 16u % Bin.size() : 0;
  try {
    auto Source = ParseCueSheet(
        std::string_view(reinterpret_cast<const char*>(Data), Size),
        [BinSize](const std::string&) -> std::unique_ptr<TByteSource> {
          return std::make_unique<TMemorySource>(std::span<const uint8_t>(Bin.data(), BinSize));
        });
    ExerciseSectors(*Source);
  } catch (const EFormatError&) {
  }
  return 0;
}
