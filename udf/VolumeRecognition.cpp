/*
 * Looks for a UDF volume in a byte source and returns the anchor that leads to its descriptor
 * extents. FindAnchor first asks HasNsrDescriptor for the recognition sequence; a missing one does
 * not rule the volume out, but can narrow the places searched and is reported once an anchor turns
 * up. Each pairing of block size and position then goes through AnchorAt, and the first to pass
 * settles the block size. A short read counts as nothing found.
 */
#include "udf/VolumeRecognition.h"

#include <array>
#include <cstring>
#include <vector>

#include "support/ByteView.h"
#include "udf/Tags.h"

namespace isotree::udf {

namespace {

constexpr uint64_t kRecognitionStart = 32768;
constexpr uint32_t kRecognitionStep = 2048;
constexpr std::array<uint32_t, 4> kBlockSizes = {2048, 512, 4096, 1024};

// Byte 0 is skipped, as the five identifier characters start at byte 1.
bool IdentifierIs(std::span<const uint8_t> Descriptor, const char* Id) {
  return Descriptor.size() >= 6 && std::memcmp(Descriptor.data() + 1, Id, 5) == 0;
}

bool Known(std::span<const uint8_t> Descriptor) {
  for (const char* Id : {"BEA01", "NSR02", "NSR03", "TEA01", "CD001", "BOOT2", "CDW02"})
    if (IdentifierIs(Descriptor, Id)) return true;
  return false;
}

std::optional<TAnchor> AnchorAt(TByteSource& Source, uint32_t BlockSize, uint64_t Block,
                                uint64_t Size) {
  if (!RangeFits(Block * BlockSize, 512, Size)) return std::nullopt;
  std::array<uint8_t, 512> Bytes{};
  if (Source.ReadAt(static_cast<int64_t>(Block * BlockSize), Bytes) != Bytes.size())
    return std::nullopt;
  TTag Tag;
  // The recorded location must equal the block asked for, which exposes a wrong block size: an
  // anchor at byte 524288 records 256 with 2048-byte blocks, but would be block 1024 with 512-byte
  // ones.
  if (!ParseTag(Bytes, Tag, false) || Tag.Id != tidAnchor || !Tag.ChecksumOk ||
      Tag.Location != Block)
    return std::nullopt;
  TAnchor Anchor;
  Anchor.BlockSize = BlockSize;
  Anchor.Block = Block;
  Anchor.Main = {GetLE32(Bytes, 16), GetLE32(Bytes, 20)};
  Anchor.Reserve = {GetLE32(Bytes, 24), GetLE32(Bytes, 28)};
  // With both extents empty the anchor leads nowhere, so the search goes on.
  if (Anchor.Main.Length == 0 && Anchor.Reserve.Length == 0) return std::nullopt;
  return Anchor;
}

}  // namespace

bool HasNsrDescriptor(TByteSource& Source) {
  std::vector<uint8_t> Descriptor(kRecognitionStep);
  int Unknown = 0;
  bool InExtended = false;
  for (int i = 0; i < kMaxRecognitionDescriptors; ++i) {
    const uint64_t Offset = kRecognitionStart + static_cast<uint64_t>(i) * kRecognitionStep;
    if (Source.ReadAt(static_cast<int64_t>(Offset), Descriptor) != Descriptor.size()) return false;
    if (!Known(Descriptor)) {
      // Blocks larger than the step leave a gap between descriptors.
      if (++Unknown > 1) return false;
      continue;
    }
    // Only two unknown sectors in a row end the scan. With 4096-byte blocks known and unknown ones
    // alternate, so the count must restart here.
    Unknown = 0;
    // An NSR identifier counts only after BEA01 and before TEA01.
    if (IdentifierIs(Descriptor, "BEA01"))
      InExtended = true;
    else if (IdentifierIs(Descriptor, "TEA01"))
      InExtended = false;
    else if (InExtended && (IdentifierIs(Descriptor, "NSR02") || IdentifierIs(Descriptor, "NSR03")))
      return true;
  }
  return false;
}

std::optional<TAnchor> FindAnchor(TByteSource& Source, TEntrySink& Problems) {
  const int64_t Signed = Source.Size();
  if (Signed <= 0) return std::nullopt;
  const uint64_t Size = static_cast<uint64_t>(Signed);
  const bool Recognised = HasNsrDescriptor(Source);
  // Without a recognition sequence the anchors near the end are a long shot;
  // where reaching them means decoding the whole image first, only the
  // places near the start are tried.
  const bool NearStartOnly = !Recognised && !Source.CheapToSeek();
  for (uint32_t BlockSize : kBlockSizes) {
    const uint64_t Blocks = Size / BlockSize;
    // Keeps Last - 256 from wrapping below zero: 257 blocks give Last = 256 and so block 0. Block
    // 512 may still lie past the end, which AnchorAt's range check turns away.
    if (Blocks < 257) continue;
    const uint64_t Last = Blocks - 1;
    // 256 first; then where a closed disc keeps its others, and 512 where
    // an open one keeps its second.
    for (uint64_t Block : {uint64_t{256}, Last, Last - 256, Last - 255, uint64_t{512}}) {
      if (NearStartOnly && Block != 256 && Block != 512) continue;
      if (auto Anchor = AnchorAt(Source, BlockSize, Block, Size)) {
        Anchor->Recognised = Recognised;
        if (!Recognised)
          Report(Problems, TSeverity::Info, "udf.vrs.missing", 16, 0,
                 "no NSR descriptor in the recognition sequence; read by its anchor");
        return Anchor;
      }
    }
  }
  return std::nullopt;
}

}  // namespace isotree::udf
