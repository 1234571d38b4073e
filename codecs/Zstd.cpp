// libzstd: frames for the filter and for container blocks.
#include "codecs/Codec.h"
#include "codecs/Xz.h"

#ifdef ISOTREE_HAVE_ZSTD
#include <zstd.h>
#endif

namespace isotree {

#ifdef ISOTREE_HAVE_ZSTD
namespace {

// A window of 2^27 bytes (128 MiB) at most, zstd's own default limit; a
// frame asking for more is refused, not given the memory.
constexpr int kWindowLogMax = 27;

// Owns one libzstd context for its whole life. An error throws at once, even if the call had
// produced output, unlike the bzip2 decoder, which hands that output over first. Clone is not
// overridden and so answers null.
class TZstdStream final : public TStreamDecoder {
 public:
  TZstdStream() : Context(ZSTD_createDCtx()) {
    if (!Context) throw EFormatError("zstd.init", 0, "zstd did not start");
    ZSTD_DCtx_setParameter(Context, ZSTD_d_windowLogMax, kWindowLogMax);
  }
  ~TZstdStream() override { ZSTD_freeDCtx(Context); }
  TZstdStream(const TZstdStream&) = delete;
  TZstdStream& operator=(const TZstdStream&) = delete;

  TDecodeStep Decode(std::span<const uint8_t> In, std::span<uint8_t> Out,
                     uint64_t InputOffset) override {
    ZSTD_inBuffer Input{In.data(), In.size(), 0};
    ZSTD_outBuffer Output{Out.data(), Out.size(), 0};
    // Advances both pos fields, which start at 0 on each call and so become Consumed and Produced.
    // It returns 0 when a frame has ended and is fully flushed, otherwise a hint for the next
    // input size.
    const size_t Result = ZSTD_decompressStream(Context, &Output, &Input);
    if (ZSTD_isError(Result))
      throw EFormatError("zstd.corrupt", InputOffset + Input.pos,
                         std::string("zstd data corrupt: ") + ZSTD_getErrorName(Result));
    return {Input.pos, Output.pos, Result == 0};
  }
  // Resetting only the session keeps the parameters, so the window limit set in the constructor
  // still holds for the next frame.
  void Reset() override { ZSTD_DCtx_reset(Context, ZSTD_reset_session_only); }

 private:
  ZSTD_DCtx* Context;
};

}  // namespace

std::unique_ptr<TStreamDecoder> MakeZstdDecoder() {
  return std::make_unique<TZstdStream>();
}

bool ZstdFrame(std::span<const uint8_t> In, std::span<uint8_t> Out) {
  const unsigned long long Claimed = ZSTD_getFrameContentSize(In.data(), In.size());
  // A frame that states its size must match Out: 4096 against a 2048-byte Out fails before a
  // context is made. The error value for an unreadable header fails here too, while a frame
  // without a size goes on to decoding.
  if (Claimed != ZSTD_CONTENTSIZE_UNKNOWN && Claimed != Out.size()) return false;
  ZSTD_DCtx* Context = ZSTD_createDCtx();
  if (!Context) return false;
  ZSTD_DCtx_setParameter(Context, ZSTD_d_windowLogMax, kWindowLogMax);
  ZSTD_inBuffer Input{In.data(), In.size(), 0};
  ZSTD_outBuffer Output{Out.data(), Out.size(), 0};
  size_t Result = 1;
  // Each call makes progress or fails; a bounded number of calls suffices.
  for (int Round = 0; Round < 64 && Result != 0 && Output.pos < Output.size; ++Round) {
    Result = ZSTD_decompressStream(Context, &Output, &Input);
    if (ZSTD_isError(Result)) break;
  }
  ZSTD_freeDCtx(Context);
  return !ZSTD_isError(Result) && Output.pos == Output.size;
}
bool ZstdAvailable() {
  return true;
}
#else
std::unique_ptr<TStreamDecoder> MakeZstdDecoder() {
  return nullptr;
}
bool ZstdFrame(std::span<const uint8_t>, std::span<uint8_t>) {
  return false;
}
bool ZstdAvailable() {
  return false;
}
#endif

}  // namespace isotree
