#pragma once
// The compression libraries behind one small interface each, so that the
// layers above never see a library's own types and a build without one of
// them still links: every factory answers null when its library was left
// out (ISOTREE_HAVE_ZLIB, _LZMA, _ZSTD, _BZIP2, _FLAC).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.h"

namespace isotree {

// Bytes that do not follow the format they claim; Code is stable and
// dotted ("gzip.truncated"), Offset the byte of the stored file concerned.
class EFormatError : public EIsoTreeError {
 public:
  EFormatError(std::string_view Code, uint64_t Offset, const std::string& Text)
      : EIsoTreeError(Text), CodeText(Code), Where(Offset) {}
  const char* Kind() const noexcept override { return "EFormatError"; }
  const std::string& Code() const noexcept { return CodeText; }
  uint64_t Offset() const noexcept { return Where; }

 private:
  std::string CodeText;
  uint64_t Where;
};

struct TDecodeStep {
  size_t Consumed = 0;
  size_t Produced = 0;
  // The stream (one gzip member, one xz stream, one bzip2 stream, one zstd
  // frame) ended; what follows is not its input.
  bool End = false;
};

// A decoder fed in pieces. Decode throws EFormatError on corrupt input,
// with InputOffset (where the caller's In starts in the stored file) added
// to where the fault was found, as near as the library says.
class TStreamDecoder {
 public:
  virtual ~TStreamDecoder() = default;
  virtual TDecodeStep Decode(std::span<const uint8_t> In, std::span<uint8_t> Out,
                             uint64_t InputOffset) = 0;
  // Back to the state before any input, for the next member or a restart.
  virtual void Reset() = 0;
  // A copy of the whole state, to resume from later; null when the library
  // cannot copy one.
  virtual std::unique_ptr<TStreamDecoder> Clone() const { return nullptr; }
  // Bytes of memory the state holds, for bounding the copies kept.
  virtual size_t StateBytes() const { return 0; }
};

enum class TCodec : uint8_t { Gzip, Xz, Zstd, Bzip2 };
std::string_view CodecName(TCodec Codec);
// Null when the library was not built in.
std::unique_ptr<TStreamDecoder> MakeStreamDecoder(TCodec Codec);
bool CodecAvailable(TCodec Codec);

// One-shot decoding of a whole buffer into exactly Out.size() bytes, as
// container formats store their blocks; false when the input is corrupt,
// too short, or would produce more or fewer bytes. False, too, when the
// library is not built in (see the *Available functions).
bool InflateRaw(std::span<const uint8_t> In, std::span<uint8_t> Out);
// LZMA1 without a header: the properties lc=3 lp=0 pb=2 and DictionarySize.
bool LzmaRaw(std::span<const uint8_t> In, std::span<uint8_t> Out, uint32_t DictionarySize);
bool ZstdFrame(std::span<const uint8_t> In, std::span<uint8_t> Out);
bool LzmaAvailable();
bool ZstdAvailable();
bool FlacAvailable();
bool ZlibAvailable();

// FLAC frames without the stream's header (as CD audio blocks store them):
// 44.1 kHz 16-bit stereo, decoded to exactly Out.size() bytes of samples,
// big- or little-endian; Consumed is where the frames ended in In.
bool FlacRaw(std::span<const uint8_t> In, std::span<uint8_t> Out, uint32_t BlockSize,
             bool BigEndianSamples, size_t& Consumed);

// One compression library as this build has it, for the program to say
// which formats it reads. Version is the linked library's own, and empty when
// the library was left out of the build.
struct TCodecLibrary {
  std::string_view Name;   // "liblzma"
  std::string_view Reads;  // what needs it: "xz files, CHD lzma hunks"
  std::string Version;
};
std::vector<TCodecLibrary> CodecLibraries();

}  // namespace isotree
