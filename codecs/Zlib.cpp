// zlib: gzip members for the filter, raw deflate for container blocks.
#include "codecs/Codec.h"

#ifdef ISOTREE_HAVE_ZLIB
#include <zlib.h>

#include <limits>
#endif

namespace isotree {

#ifdef ISOTREE_HAVE_ZLIB
namespace {

// zlib counts in uInt; pieces are handed over at most this large.
constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max() / 2;

class TInflate final : public TStreamDecoder {
 public:
  explicit TInflate(int WindowBits) : Bits(WindowBits) {
    if (inflateInit2(&Z, Bits) != Z_OK) throw EFormatError("zlib.init", 0, "zlib did not start");
  }
  ~TInflate() override { inflateEnd(&Z); }
  TInflate(const TInflate&) = delete;
  TInflate& operator=(const TInflate&) = delete;

  TDecodeStep Decode(std::span<const uint8_t> In, std::span<uint8_t> Out,
                     uint64_t InputOffset) override {
    Z.next_in = const_cast<Bytef*>(In.data());  // zlib's interface is not const
    Z.avail_in = static_cast<uInt>(std::min(In.size(), kMaxPiece));
    Z.next_out = Out.data();
    Z.avail_out = static_cast<uInt>(std::min(Out.size(), kMaxPiece));
    const uInt InBefore = Z.avail_in;
    const uInt OutBefore = Z.avail_out;
    const int Result = inflate(&Z, Z_NO_FLUSH);
    TDecodeStep Step{InBefore - Z.avail_in, OutBefore - Z.avail_out, Result == Z_STREAM_END};
    if (Result == Z_OK || Result == Z_STREAM_END || Result == Z_BUF_ERROR) return Step;
    // What came out before the fault is handed over; the next call fails.
    if (Step.Produced > 0) return Step;
    throw EFormatError(Result == Z_MEM_ERROR ? "gzip.memory" : "gzip.corrupt",
                       InputOffset + Step.Consumed,
                       std::string("deflate data corrupt: ") + (Z.msg ? Z.msg : "zlib error"));
  }
  void Reset() override { inflateReset(&Z); }
  std::unique_ptr<TStreamDecoder> Clone() const override {
    auto Copy = std::unique_ptr<TInflate>(new TInflate());
    Copy->Bits = Bits;
    if (inflateCopy(&Copy->Z, const_cast<z_stream*>(&Z)) != Z_OK) return nullptr;
    return Copy;
  }
  // The state and its 32 KiB window.
  size_t StateBytes() const override { return size_t{48} * 1024; }

 private:
  TInflate() = default;
  z_stream Z{};
  int Bits = 0;
};

}  // namespace

std::unique_ptr<TStreamDecoder> MakeGzipDecoder() {
  return std::make_unique<TInflate>(15 + 16);
}

bool InflateRaw(std::span<const uint8_t> In, std::span<uint8_t> Out) {
  if (In.size() > kMaxPiece || Out.size() > kMaxPiece) return false;
  z_stream Z{};
  if (inflateInit2(&Z, -15) != Z_OK) return false;
  Z.next_in = const_cast<Bytef*>(In.data());
  Z.avail_in = static_cast<uInt>(In.size());
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  int Result = inflate(&Z, Z_FINISH);
  // Filled, and either ended or out of input: a stream with more to give
  // would inflate beyond its room.
  const bool Full = Z.avail_out == 0;
  const bool Ended = Result == Z_STREAM_END || Z.avail_in == 0;
  inflateEnd(&Z);
  return Full && Ended && Result != Z_DATA_ERROR && Result != Z_MEM_ERROR;
}
bool ZlibAvailable() {
  return true;
}
#else
std::unique_ptr<TStreamDecoder> MakeGzipDecoder() {
  return nullptr;
}
bool InflateRaw(std::span<const uint8_t>, std::span<uint8_t>) {
  return false;
}
bool ZlibAvailable() {
  return false;
}
#endif

}  // namespace isotree
