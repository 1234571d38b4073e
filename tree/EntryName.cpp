#include "tree/EntryName.h"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "support/EntryArena.h"

namespace isotree {

namespace {
// The length goes just before the bytes, in one byte below 255. A longer
// name has the byte 255 there and its length in the four bytes before that.
// Names are byte-aligned: a name of a Joliet image is some 27 bytes, and
// every byte of padding or length would be a byte per entry of the tree.
constexpr uint8_t kLongName = 255;
constexpr size_t kLongLengthSize = 1 + sizeof(uint32_t);

size_t PrefixSize(size_t Length) {
  return Length < kLongName ? 1 : kLongLengthSize;
}
}  // namespace

size_t TEntryName::size() const {
  if (Bytes == nullptr) return 0;
  const auto Short = static_cast<uint8_t>(Bytes[-1]);
  if (Short != kLongName) return Short;
  uint32_t Length;
  std::memcpy(&Length, Bytes - kLongLengthSize, sizeof Length);
  return Length;
}

void TEntryName::Assign(std::string_view Text) {
  if (Text.size() > std::numeric_limits<uint32_t>::max() - kLongLengthSize) throw std::bad_alloc();
  char* Fresh = nullptr;
  if (!Text.empty()) {
    const size_t Prefix = PrefixSize(Text.size());
    auto* Block = static_cast<char*>(ArenaAllocate(Prefix + Text.size(), 1));
    Fresh = Block + Prefix;
    if (Prefix == 1) {
      Fresh[-1] = static_cast<char>(Text.size());
    } else {
      const auto Length = static_cast<uint32_t>(Text.size());
      std::memcpy(Block, &Length, sizeof Length);
      Fresh[-1] = static_cast<char>(kLongName);
    }
    std::memcpy(Fresh, Text.data(), Text.size());
  }
  // The text may be this name's own bytes: they go only once copied.
  Release();
  Bytes = Fresh;
}

void TEntryName::Release() noexcept {
  if (Bytes != nullptr) ArenaFree(Bytes - PrefixSize(size()));
  Bytes = nullptr;
}

std::ostream& operator<<(std::ostream& Out, const TEntryName& Name) {
  return Out << Name.View();
}

}  // namespace isotree
