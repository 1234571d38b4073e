/*
 * Maps a TCodec value to its name and to a new decoder. CodecAvailable builds a decoder through
 * the same switch and drops it, so a library that is present but fails to start throws instead of
 * answering false.
 */
#include "codecs/Codec.h"

#include "codecs/Xz.h"

namespace isotree {

std::string_view CodecName(TCodec Codec) {
  switch (Codec) {
    case TCodec::Gzip:
      return "gzip";
    case TCodec::Xz:
      return "xz";
    case TCodec::Zstd:
      return "zstd";
    case TCodec::Bzip2:
      return "bzip2";
  }
  return "?";
}

std::unique_ptr<TStreamDecoder> MakeStreamDecoder(TCodec Codec) {
  switch (Codec) {
    case TCodec::Gzip:
      return MakeGzipDecoder();
    case TCodec::Xz:
      return MakeXzDecoder();
    case TCodec::Zstd:
      return MakeZstdDecoder();
    case TCodec::Bzip2:
      return MakeBzip2Decoder();
  }
  return nullptr;
}

bool CodecAvailable(TCodec Codec) {
  // Whether each factory answers; building one is cheap.
  return MakeStreamDecoder(Codec) != nullptr;
}

}  // namespace isotree
