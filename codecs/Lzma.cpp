// liblzma: .xz streams and their blocks for the filter, raw LZMA for
// container blocks.
#include "codecs/Codec.h"
#include "codecs/Xz.h"

#ifdef ISOTREE_HAVE_LZMA
#include <lzma.h>

#include <algorithm>
#include <vector>
#endif

namespace isotree {

#ifdef ISOTREE_HAVE_LZMA
namespace {

// Enough for any preset xz writes (-9e needs 64 MiB of dictionary); a file
// that asks for more is refused rather than allowed to take the machine.
constexpr uint64_t kMemoryLimit = 256ull << 20;

std::string LzmaText(lzma_ret Result) {
  switch (Result) {
    case LZMA_MEMLIMIT_ERROR:
      return "it needs more than 256 MiB of memory to decode";
    case LZMA_FORMAT_ERROR:
      return "not in the xz format";
    case LZMA_OPTIONS_ERROR:
      return "options not supported";
    case LZMA_DATA_ERROR:
      return "data corrupt";
    case LZMA_BUF_ERROR:
      return "data truncated";
    default:
      return "liblzma error " + std::to_string(static_cast<int>(Result));
  }
}

class TLzmaBase : public TStreamDecoder {
 public:
  ~TLzmaBase() override { lzma_end(&S); }
  TLzmaBase() = default;
  TLzmaBase(const TLzmaBase&) = delete;
  TLzmaBase& operator=(const TLzmaBase&) = delete;

 protected:
  TDecodeStep Run(std::span<const uint8_t> In, std::span<uint8_t> Out, uint64_t InputOffset,
                  std::string_view Code) {
    S.next_in = In.data();
    S.avail_in = In.size();
    S.next_out = Out.data();
    S.avail_out = Out.size();
    const lzma_ret Result = lzma_code(&S, LZMA_RUN);
    TDecodeStep Step{In.size() - S.avail_in, Out.size() - S.avail_out, Result == LZMA_STREAM_END};
    if (Result == LZMA_OK || Result == LZMA_STREAM_END || Result == LZMA_BUF_ERROR) return Step;
    // What came out before the fault is handed over; the next call fails.
    if (Step.Produced > 0 && !Failed) {
      Failed = true;
      return Step;
    }
    throw EFormatError(Code, InputOffset + Step.Consumed, "xz " + LzmaText(Result));
  }
  lzma_stream S = LZMA_STREAM_INIT;
  bool Failed = false;
};

class TXzStream final : public TLzmaBase {
 public:
  TXzStream() { Reset(); }
  TDecodeStep Decode(std::span<const uint8_t> In, std::span<uint8_t> Out,
                     uint64_t InputOffset) override {
    return Run(In, Out, InputOffset, "xz.corrupt");
  }
  void Reset() override {
    const lzma_ret Result = lzma_stream_decoder(&S, kMemoryLimit, 0);
    if (Result != LZMA_OK) throw EFormatError("xz.init", 0, "xz " + LzmaText(Result));
  }
};

// One block, from its header on: the header is gathered first, since
// liblzma decodes it in one piece.
class TXzBlockDecoder final : public TLzmaBase {
 public:
  explicit TXzBlockDecoder(uint32_t CheckType) : Check(CheckType) {}
  TDecodeStep Decode(std::span<const uint8_t> In, std::span<uint8_t> Out,
                     uint64_t InputOffset) override {
    if (Started) return Run(In, Out, InputOffset, "xz.block.corrupt");
    TDecodeStep Step;
    while (!Started && Step.Consumed < In.size()) {
      Header.push_back(In[Step.Consumed++]);
      if (Header.size() == 1 && Header[0] == 0)
        throw EFormatError("xz.block.missing", InputOffset, "xz index names a block where none is");
      if (Header.size() == lzma_block_header_size_decode(Header[0])) Start(InputOffset);
    }
    return Step;
  }
  void Reset() override {
    lzma_end(&S);
    S = LZMA_STREAM_INIT;
    Header.clear();
    Started = false;
  }

 private:
  void Start(uint64_t InputOffset) {
    lzma_filter Filters[LZMA_FILTERS_MAX + 1];
    // The decoder keeps a pointer to Block until the block ends.
    Block = lzma_block{};
    Block.version = 1;
    Block.check = static_cast<lzma_check>(Check);
    Block.filters = Filters;
    Block.header_size = static_cast<uint32_t>(Header.size());
    lzma_ret Result = lzma_block_header_decode(&Block, nullptr, Header.data());
    // The block decoder takes no memory limit of its own: a header may ask
    // a dictionary of 4 GiB, which the stream decoder would have refused.
    if (Result == LZMA_OK && lzma_raw_decoder_memusage(Filters) > kMemoryLimit)
      Result = LZMA_MEMLIMIT_ERROR;
    if (Result == LZMA_OK) Result = lzma_block_decoder(&S, &Block);
    for (size_t i = 0; i < LZMA_FILTERS_MAX && Filters[i].id != LZMA_VLI_UNKNOWN; ++i)
      free(Filters[i].options);  // NOLINT: liblzma allocates them with malloc
    if (Result == LZMA_MEMLIMIT_ERROR)
      throw EFormatError("xz.memory", InputOffset, "xz block: " + LzmaText(Result));
    if (Result != LZMA_OK)
      throw EFormatError("xz.block.header", InputOffset, "xz block header: " + LzmaText(Result));
    Started = true;
  }
  uint32_t Check;
  lzma_block Block{};
  std::vector<uint8_t> Header;
  bool Started = false;
};

}  // namespace

std::unique_ptr<TStreamDecoder> MakeXzDecoder() {
  return std::make_unique<TXzStream>();
}
std::unique_ptr<TStreamDecoder> MakeXzBlockDecoder(uint32_t CheckType) {
  return std::make_unique<TXzBlockDecoder>(CheckType);
}

std::vector<TXzBlock> XzBlocks(const std::function<size_t(uint64_t, std::span<uint8_t>)>& Read,
                               uint64_t FileSize) {
  lzma_stream S = LZMA_STREAM_INIT;
  lzma_index* Index = nullptr;
  if (lzma_file_info_decoder(&S, &Index, kMemoryLimit, FileSize) != LZMA_OK)
    throw EFormatError("xz.init", 0, "xz index reader did not start");
  std::vector<uint8_t> Buffer(size_t{64} * 1024);
  uint64_t Position = 0;
  lzma_ret Result = LZMA_OK;
  // Each round reads fresh input; the decoder asks for seeks itself, at most
  // a few per stream, and stops at the end of the file.
  for (uint64_t Rounds = 0; Rounds < FileSize / 4 + 16; ++Rounds) {
    if (S.avail_in == 0) {
      const size_t Got = Read(Position, Buffer);
      S.next_in = Buffer.data();
      S.avail_in = Got;
      Position += Got;
    }
    Result = lzma_code(&S, S.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (Result == LZMA_SEEK_NEEDED) {
      Position = S.seek_pos;
      S.avail_in = 0;
      continue;
    }
    if (Result != LZMA_OK) break;
  }
  lzma_end(&S);
  if (Result != LZMA_STREAM_END) {
    if (Index) lzma_index_end(Index, nullptr);
    throw EFormatError("xz.index", Position, "xz index unreadable: " + LzmaText(Result));
  }
  std::vector<TXzBlock> Blocks;
  lzma_index_iter It;
  lzma_index_iter_init(&It, Index);
  while (!lzma_index_iter_next(&It, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
    Blocks.push_back(
        {It.block.compressed_file_offset, It.block.uncompressed_file_offset,
         It.block.uncompressed_size, It.block.total_size,
         static_cast<uint32_t>(It.stream.flags ? It.stream.flags->check : LZMA_CHECK_NONE)});
  }
  lzma_index_end(Index, nullptr);
  return Blocks;
}

bool LzmaRaw(std::span<const uint8_t> In, std::span<uint8_t> Out, uint32_t DictionarySize) {
  lzma_options_lzma Options{};
  if (lzma_lzma_preset(&Options, 9)) return false;
  Options.dict_size = std::max<uint32_t>(DictionarySize, LZMA_DICT_SIZE_MIN);
  Options.lc = 3;
  Options.lp = 0;
  Options.pb = 2;
  lzma_filter Filters[] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream S = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&S, Filters) != LZMA_OK) return false;
  S.next_in = In.data();
  S.avail_in = In.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  lzma_ret Result = lzma_code(&S, LZMA_RUN);
  const bool Full = S.avail_out == 0;
  if (Full && Result == LZMA_OK && S.avail_in > 0) {
    // Room for one byte more: a block that fills it inflates beyond its size.
    uint8_t Extra = 0;
    S.next_out = &Extra;
    S.avail_out = 1;
    Result = lzma_code(&S, LZMA_RUN);
    if (S.avail_out == 0) Result = LZMA_DATA_ERROR;
  }
  lzma_end(&S);
  return Full && (Result == LZMA_OK || Result == LZMA_STREAM_END || Result == LZMA_BUF_ERROR);
}
bool LzmaAvailable() {
  return true;
}
#else
std::unique_ptr<TStreamDecoder> MakeXzDecoder() {
  return nullptr;
}
std::unique_ptr<TStreamDecoder> MakeXzBlockDecoder(uint32_t) {
  return nullptr;
}
std::vector<TXzBlock> XzBlocks(const std::function<size_t(uint64_t, std::span<uint8_t>)>&,
                               uint64_t) {
  return {};
}
bool LzmaRaw(std::span<const uint8_t>, std::span<uint8_t>, uint32_t) {
  return false;
}
bool LzmaAvailable() {
  return false;
}
#endif

}  // namespace isotree
