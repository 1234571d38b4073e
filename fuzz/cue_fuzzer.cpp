// libFuzzer target for cue sheets: the text, with every named file a small
// in-memory image whose size comes from the input's last bytes. Bytes after
// a NUL are the content of every file named *.wav, so that the RIFF chunk
// walk meets hostile chunk lengths, not only files that are no WAVE at all.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "ContainerFuzz.h"
#include "containers/CueSheet.h"

namespace {
bool IsWaveName(const std::string& Name) {
  if (Name.size() < 4) return false;
  std::string Tail = Name.substr(Name.size() - 4);
  std::transform(Tail.begin(), Tail.end(), Tail.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Tail == ".wav";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  static const std::vector<uint8_t> Bin(200 * 2352, 0x11);
  const size_t BinSize =
      Size >= 2 ? (Data[Size - 1] * 256u + Data[Size - 2]) * 16u % Bin.size() : 0;
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  const size_t Nul = std::min(Input.find('\0'), Input.size());
  const std::string_view Text = Input.substr(0, Nul);
  const std::span<const uint8_t> Wave =
      std::span<const uint8_t>(Data, Size).subspan(std::min(Nul + 1, Size));
  try {
    auto Source = ParseCueSheet(
        Text, [BinSize, Wave](const std::string& Name) -> std::unique_ptr<TByteSource> {
          if (IsWaveName(Name)) return std::make_unique<TMemorySource>(Wave);
          return std::make_unique<TMemorySource>(std::span<const uint8_t>(Bin.data(), BinSize));
        });
    ExerciseSectors(*Source);
  } catch (const EFormatError&) {
  }
  return 0;
}
