// libbz2: .bz2 streams for the filter.
#include "codecs/Codec.h"
#include "codecs/Xz.h"

#ifdef ISOTREE_HAVE_BZIP2
#include <bzlib.h>

#include <algorithm>
#include <limits>
#endif

namespace isotree {

#ifdef ISOTREE_HAVE_BZIP2
namespace {

// libbz2 counts in unsigned, so with 32 bits a larger span is cut to 2147483647 bytes per call;
// Consumed and Produced then tell the caller how much is left to pass again.
constexpr size_t kMaxPiece = std::numeric_limits<unsigned>::max() / 2;

class TBzip2Stream final : public TStreamDecoder {
 public:
  TBzip2Stream() { Start(); }
  ~TBzip2Stream() override { BZ2_bzDecompressEnd(&S); }
  TBzip2Stream(const TBzip2Stream&) = delete;
  TBzip2Stream& operator=(const TBzip2Stream&) = delete;

  TDecodeStep Decode(std::span<const uint8_t> In, std::span<uint8_t> Out,
                     uint64_t InputOffset) override {
    // libbz2 takes a non-const pointer but does not write through it.
    S.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(In.data()));
    S.avail_in = static_cast<unsigned>(std::min(In.size(), kMaxPiece));
    S.next_out = reinterpret_cast<char*>(Out.data());
    S.avail_out = static_cast<unsigned>(std::min(Out.size(), kMaxPiece));
    const unsigned InBefore = S.avail_in;
    const unsigned OutBefore = S.avail_out;
    const int Result = BZ2_bzDecompress(&S);
    TDecodeStep Step{InBefore - S.avail_in, OutBefore - S.avail_out, Result == BZ_STREAM_END};
    if (Result == BZ_OK || Result == BZ_STREAM_END) return Step;
    // An error that comes with output is held back once: if 100 bytes came out before the fault,
    // they are returned with End false, and Failed makes a later error throw even if it has
    // output.
    if (Step.Produced > 0 && !Failed) {
      Failed = true;
      return Step;
    }
    throw EFormatError("bzip2.corrupt", InputOffset + Step.Consumed,
                       "bzip2 data corrupt (libbz2 error " + std::to_string(Result) + ")");
  }
  void Reset() override {
    // Start overwrites S, so the old state has to be released first or its memory would leak. If
    // Start then throws, S holds no state and the destructor's call does nothing.
    BZ2_bzDecompressEnd(&S);
    Start();
  }

 private:
  void Start() {
    S = bz_stream{};
    Failed = false;
    if (BZ2_bzDecompressInit(&S, 0, 0) != BZ_OK)
      throw EFormatError("bzip2.init", 0, "bzip2 did not start");
  }
  bz_stream S{};
  bool Failed = false;
};

}  // namespace

std::unique_ptr<TStreamDecoder> MakeBzip2Decoder() {
  return std::make_unique<TBzip2Stream>();
}
#else
std::unique_ptr<TStreamDecoder> MakeBzip2Decoder() {
  return nullptr;
}
#endif

}  // namespace isotree
