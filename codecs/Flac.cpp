// libFLAC: CD audio blocks of containers, stored as bare FLAC frames.
#include <cstring>
#include <vector>

#include "codecs/Codec.h"

#ifdef ISOTREE_HAVE_FLAC
#include <FLAC/stream_decoder.h>
#endif

namespace isotree {

#ifdef ISOTREE_HAVE_FLAC
namespace {

constexpr size_t kStreamInfoBytes = 42;  // "fLaC", block header, STREAMINFO

// What the callbacks share: libFLAC hands each of them the pointer to this job as Data. Read never
// passes Stream.size() and Written never passes Out.size(); Failed, once set, makes FlacRaw return
// false.
struct TFlacJob {
  std::vector<uint8_t> Stream;  // the made-up header, then the frames
  size_t Read = 0;
  std::span<uint8_t> Out;
  size_t Written = 0;
  bool BigEndian = true;
  bool Failed = false;
};

FLAC__StreamDecoderReadStatus ReadBytes(const FLAC__StreamDecoder*, FLAC__byte Buffer[],
                                        size_t* Bytes, void* Data) {
  auto& Job = *static_cast<TFlacJob*>(Data);
  // The smaller of libFLAC's buffer and what is left, so Read stops at the end of Stream; a count
  // of 0 is then reported as the end of the stream.
  const size_t Count = std::min(*Bytes, Job.Stream.size() - Job.Read);
  std::memcpy(Buffer, Job.Stream.data() + Job.Read, Count);
  Job.Read += Count;
  *Bytes = Count;
  return Count ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE
               : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderTellStatus Tell(const FLAC__StreamDecoder*, FLAC__uint64* Offset, void* Data) {
  *Offset = static_cast<const TFlacJob*>(Data)->Read;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus WriteSamples(const FLAC__StreamDecoder*, const FLAC__Frame* Frame,
                                            const FLAC__int32* const Channels[], void* Data) {
  auto& Job = *static_cast<TFlacJob*>(Data);
  // The loop below reads two channels and writes two bytes a sample, so a frame of another shape
  // is refused before Channels is indexed.
  if (Frame->header.channels != 2 || Frame->header.bits_per_sample != 16) {
    Job.Failed = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  for (uint32_t i = 0; i < Frame->header.blocksize; ++i) {
    for (uint32_t C = 0; C < 2; ++C) {
      if (Job.Written + 2 > Job.Out.size()) {
        Job.Failed = true;  // more samples than the block holds
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
      }
      // The cast keeps the low 16 bits: -2 becomes 0xFFFE, stored as FF FE big-endian or FE FF
      // little-endian, whatever the host's own order.
      const auto Sample = static_cast<uint16_t>(Channels[C][i]);
      const uint8_t High = static_cast<uint8_t>(Sample >> 8);
      const uint8_t Low = static_cast<uint8_t>(Sample);
      Job.Out[Job.Written++] = Job.BigEndian ? High : Low;
      Job.Out[Job.Written++] = Job.BigEndian ? Low : High;
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* Data) {
  // libFLAC may report an error, look for the next frame and go on; the flag keeps output with
  // such a gap from passing as good.
  static_cast<TFlacJob*>(Data)->Failed = true;
}

}  // namespace

bool FlacAvailable() {
  return true;
}

bool FlacRaw(std::span<const uint8_t> In, std::span<uint8_t> Out, uint32_t BlockSize,
             bool BigEndianSamples, size_t& Consumed) {
  TFlacJob Job;
  Job.Out = Out;
  Job.BigEndian = BigEndianSamples;
  Job.Stream.assign(kStreamInfoBytes, 0);
  const char Magic[] = "fLaC";
  std::memcpy(Job.Stream.data(), Magic, 4);
  Job.Stream[4] = 0x80;  // STREAMINFO, the last metadata block
  Job.Stream[7] = 34;
  // Frames give their own sizes; the bounds here only must not exclude them.
  (void)BlockSize;
  // Smallest block 16 samples, largest 65535, in two big-endian 16-bit fields at bytes 8 to 11.
  // The frame sizes after them stay 0, for unknown.
  Job.Stream[9] = 16;
  Job.Stream[10] = Job.Stream[11] = 0xFF;
  // 44100 Hz (20 bits), 2 channels (3 bits, less one), 16 bits (5 bits,
  // less one), sample count unknown (36 bits).
  const uint64_t Format = (uint64_t{44100} << 44) | (uint64_t{1} << 41) | (uint64_t{15} << 36);
  // Big-endian into bytes 18 to 25: Format is 0x0AC442F000000000, so they begin 0A C4 42 F0.
  for (int i = 0; i < 8; ++i)
    Job.Stream[18 + static_cast<size_t>(i)] = static_cast<uint8_t>(Format >> (56 - 8 * i));
  Job.Stream.insert(Job.Stream.end(), In.begin(), In.end());

  FLAC__StreamDecoder* Decoder = FLAC__stream_decoder_new();
  if (!Decoder) return false;
  bool Ok = FLAC__stream_decoder_init_stream(Decoder, ReadBytes, nullptr, Tell, nullptr, nullptr,
                                             WriteSamples, nullptr, Error,
                                             &Job) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  // Each round reads the metadata or one frame; every frame takes input,
  // so the rounds are bounded by the input's size.
  for (size_t Round = 0; Ok && !Job.Failed && Job.Written < Out.size() && Round <= In.size() + 2;
       ++Round) {
    // Input that ends before Out is full reaches END_OF_STREAM, which clears Ok and ends the loop.
    Ok = FLAC__stream_decoder_process_single(Decoder) &&
         FLAC__stream_decoder_get_state(Decoder) < FLAC__STREAM_DECODER_END_OF_STREAM;
  }
  FLAC__uint64 Position = 0;
  // The decode position leaves out bytes libFLAC has read ahead, which Job.Read would include. It
  // counts the made-up header, so position 1042 gives Consumed 1000. Input left after the frames
  // is allowed, and on failure Consumed stays untouched.
  Ok = Ok && !Job.Failed && Job.Written == Out.size() &&
       FLAC__stream_decoder_get_decode_position(Decoder, &Position) &&
       Position >= kStreamInfoBytes && Position - kStreamInfoBytes <= In.size();
  if (Ok) Consumed = static_cast<size_t>(Position - kStreamInfoBytes);
  FLAC__stream_decoder_delete(Decoder);
  return Ok;
}
#else
bool FlacAvailable() {
  return false;
}
bool FlacRaw(std::span<const uint8_t>, std::span<uint8_t>, uint32_t, bool, size_t&) {
  return false;
}
#endif

}  // namespace isotree
