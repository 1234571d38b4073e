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
  switch (Codec) {
    case TCodec::Gzip:
#ifdef ISOTREE_HAVE_ZLIB
      return true;
#else
      return false;
#endif
    case TCodec::Xz:
#ifdef ISOTREE_HAVE_LZMA
      return true;
#else
      return false;
#endif
    case TCodec::Zstd:
#ifdef ISOTREE_HAVE_ZSTD
      return true;
#else
      return false;
#endif
    case TCodec::Bzip2:
#ifdef ISOTREE_HAVE_BZIP2
      return true;
#else
      return false;
#endif
  }
  return false;
}

}  // namespace isotree
