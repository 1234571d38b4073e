#include "udf/Blocks.h"

#include <algorithm>

#include "support/ByteView.h"

namespace isotree::udf {

namespace {
// Large enough that the file entries of a directory listed in one go come
// in a few reads, small enough to be read again cheaply when a lookup jumps.
constexpr size_t kWindowBytes = size_t{64} * 1024;
// A listing reads file entries on in order: the window grows while it does,
// which saves system calls, up to what still stays in the processor's cache.
constexpr size_t kLongWindowBytes = size_t{512} * 1024;
}  // namespace

TBlockReader::TBlockReader(TByteSource& Source, uint32_t BlockSize)
    : Bytes(Source),
      Size(BlockSize),
      Total(static_cast<uint64_t>(std::max<int64_t>(Source.Size(), 0))),
      Count(BlockSize ? Total / BlockSize : 0),
      InPlace(Source.View()) {}

std::span<const uint8_t> TBlockReader::Block(uint64_t Number) {
  if (Number > Count) return {};
  const uint64_t Offset = Number * Size;
  if (!RangeFits(Offset, Size, Total)) return {};
  AskedBytes += Size;
  if (InPlace) return InPlace->subspan(Offset, Size);
  if (Offset < WindowStart || !RangeFits(Offset - WindowStart, Size, WindowLength)) {
    const bool OnInOrder = WindowLength > 0 && Offset == WindowStart + WindowLength;
    const size_t Wanted = OnInOrder ? std::min(Window.size() * 2, kLongWindowBytes) : kWindowBytes;
    Window.resize(std::max<size_t>(Wanted, Size));
    WindowStart = Offset;
    ++Refills;
    WindowLength = Bytes.ReadAt(static_cast<int64_t>(Offset), Window);
    if (WindowLength < Size) return {};
  }
  return std::span<const uint8_t>(Window).subspan(Offset - WindowStart, Size);
}

size_t TBlockReader::ReadAt(uint64_t Offset, std::span<uint8_t> Destination) {
  if (Offset >= Total) return 0;
  AskedBytes += std::min<uint64_t>(Destination.size(), Total - Offset);
  if (InPlace) {
    const size_t Copied =
        static_cast<size_t>(std::min<uint64_t>(Destination.size(), Total - Offset));
    std::copy_n(InPlace->begin() + static_cast<ptrdiff_t>(Offset), Copied, Destination.begin());
    return Copied;
  }
  return Bytes.ReadAt(static_cast<int64_t>(Offset), Destination);
}

}  // namespace isotree::udf
