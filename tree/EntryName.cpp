#include "tree/EntryName.h"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "support/EntryArena.h"

namespace isotree {

namespace {
// Names are byte-aligned and carry no length of their own below 255 bytes:
// a name of a Joliet image is some 27 bytes, and every byte of padding or
// length would be a byte per entry of the tree.
constexpr size_t kLongLengthSize = sizeof(uint32_t);

size_t PrefixSize(size_t Length) {
  return Length < 255 ? 0 : kLongLengthSize;
}
}  // namespace

size_t TEntryName::LongSize() const {
  uint32_t Length;
  std::memcpy(&Length, Bytes.Get() - kLongLengthSize, sizeof Length);
  return Length;
}

void TEntryName::Assign(std::string_view Text) {
  if (Text.size() > std::numeric_limits<uint32_t>::max() - kLongLengthSize) throw std::bad_alloc();
  TPackedPointer<char> Fresh;
  const size_t Prefix = PrefixSize(Text.size());
  if (!Text.empty()) {
    auto* Block = static_cast<char*>(ArenaAllocate(Prefix + Text.size(), 1));
    try {
      Fresh = Block + Prefix;
    } catch (...) {
      ArenaFree(Block);
      throw;
    }
    if (Prefix != 0) {
      const auto Length = static_cast<uint32_t>(Text.size());
      std::memcpy(Block, &Length, sizeof Length);
    }
    std::memcpy(Fresh.Get(), Text.data(), Text.size());
  }
  // The text may be this name's own bytes: they go only once copied.
  Release();
  Bytes = Fresh;
  ShortLength = Prefix != 0 ? kLongName : static_cast<uint8_t>(Text.size());
}

void TEntryName::Release() noexcept {
  if (char* First = Bytes.Get()) ArenaFree(First - PrefixSize(size()));
  Bytes = nullptr;
  ShortLength = 0;
}

std::ostream& operator<<(std::ostream& Out, const TEntryName& Name) {
  return Out << Name.View();
}

}  // namespace isotree
