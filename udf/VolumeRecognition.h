#pragma once
// Finding a UDF volume: the recognition sequence after the first 32 KiB and
// an anchor at one of the places a recorder puts it, which also tells the
// block size.

#include <cstdint>
#include <optional>

#include "entry/Entry.h"
#include "stream/ByteSource.h"

namespace isotree::udf {

struct TExtentAd {
  uint32_t Length = 0;    // bytes
  uint32_t Location = 0;  // block
};

struct TAnchor {
  uint32_t BlockSize = 2048;
  uint64_t Block = 0;
  TExtentAd Main;
  TExtentAd Reserve;
  bool Recognised = false;  // the recognition sequence names NSR02 or NSR03
};

// Recognition descriptors read at most; a real sequence has a handful.
constexpr int kMaxRecognitionDescriptors = 64;

// True when the recognition sequence holds an NSR descriptor.
bool HasNsrDescriptor(TByteSource& Source);

// Nothing when no anchor is found in any block size.
std::optional<TAnchor> FindAnchor(TByteSource& Source, TEntrySink& Problems);

}  // namespace isotree::udf
