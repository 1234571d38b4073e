// libFuzzer target for the compressed-image filters: the input's first
// byte picks the codec and the cache sizes, the rest is the compressed
// file. Reads go forward, back and past the end, and every read must give
// the same bytes as the first read of the same range.
#include <cstring>
#include <vector>

#include "filters/Filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace isotree;
  if (Size < 1) return 0;
  const TCodec Codecs[] = {TCodec::Gzip, TCodec::Xz, TCodec::Zstd, TCodec::Bzip2};
  const TCodec Codec = Codecs[Data[0] % 4];
  TFilterLimits Limits;
  Limits.CacheBytes = (Data[0] & 0x10) ? 1 : 300 * 1024;
  Limits.CheckpointSpacing = 64 * 1024;
  Limits.MaxCheckpoints = 2;
  // A small ratio, so that the point where decoding gives up is met often.
  Limits.MinDecodeBytes = (Data[0] & 0x20) ? 128 * 1024 : Limits.MinDecodeBytes;
  try {
    TDecodedSource Source(
        std::make_unique<TMemorySource>(std::span<const uint8_t>(Data + 1, Size - 1)), Codec,
        Limits);
    std::vector<uint8_t> First(4096);
    std::vector<uint8_t> Again(4096);
    const size_t Got = Source.ReadAt(100000, First);
    Source.ReadAt(0, Again);
    // Before the end is met the size is a bound: the exact size, once
    // learned, never exceeds it.
    const bool Known = Source.SizeKnown();
    const int64_t Bound = Source.Size();
    const int64_t Total = Source.ExactSize();
    if (Total < 0 || Total > Bound || !Source.SizeKnown() || (Known && Total != Bound))
      __builtin_trap();
    if (Source.ReadAt(100000, Again) != Got || std::memcmp(First.data(), Again.data(), Got) != 0)
      __builtin_trap();
    Source.ReadAt(Total, Again);
  } catch (const EFormatError&) {
  }
  return 0;
}
