#include "stream/ByteSource.h"

#include <algorithm>

namespace isotree {

TFileSource::TFileSource(const std::string& Name, TOpen How) {
  // The stream never writes, so reading access is all it asks for: images on
  // read-only media or with read-only permissions open too.
  if (How == TOpen::Existing) {
    File.OpenExisting(Name, /*ReadOnly=*/true);
  } else {
    File.CreateNew(Name);
  }
}

size_t TFileSource::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  return File.ReadAt(Offset, Destination);
}

int64_t TFileSource::Size() {
  return File.Size();
}

size_t TMemorySource::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  if (Offset < 0 || static_cast<uint64_t>(Offset) >= Bytes.size()) return 0;
  const auto From = Bytes.subspan(static_cast<size_t>(Offset));
  const size_t n = std::min(From.size(), Destination.size());
  std::copy_n(From.begin(), n, Destination.begin());
  return n;
}

}  // namespace isotree
