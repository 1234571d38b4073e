#include "tree/EntryName.h"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "support/EntryArena.h"

namespace isotree {

namespace {
constexpr size_t kLengthSize = sizeof(uint32_t);
}  // namespace

size_t TEntryName::size() const {
  if (Bytes == nullptr) return 0;
  uint32_t Length;
  std::memcpy(&Length, Bytes - kLengthSize, kLengthSize);
  return Length;
}

void TEntryName::Assign(std::string_view Text) {
  if (Text.size() > std::numeric_limits<uint32_t>::max() - kLengthSize) throw std::bad_alloc();
  char* Fresh = nullptr;
  if (!Text.empty()) {
    auto* Block = static_cast<char*>(ArenaAllocate(kLengthSize + Text.size(), alignof(uint32_t)));
    const auto Length = static_cast<uint32_t>(Text.size());
    std::memcpy(Block, &Length, kLengthSize);
    Fresh = Block + kLengthSize;
    std::memcpy(Fresh, Text.data(), Text.size());
  }
  // The text may be this name's own bytes: they go only once copied.
  Release();
  Bytes = Fresh;
}

void TEntryName::Release() noexcept {
  if (Bytes != nullptr) ArenaFree(Bytes - kLengthSize);
  Bytes = nullptr;
}

std::ostream& operator<<(std::ostream& Out, const TEntryName& Name) {
  return Out << Name.View();
}

}  // namespace isotree
