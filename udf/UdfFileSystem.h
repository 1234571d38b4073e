#pragma once
// A UDF volume as a TFileSystem: found by its anchor, read through its
// partition maps, walked from the file set's root directory.

#include <memory>
#include <optional>
#include <vector>

#include "containers/Volume.h"
#include "entry/Entry.h"
#include "stream/ByteSource.h"
#include "udf/Descriptors.h"

namespace isotree {

// Null when the volume holds no UDF file system that can be read; what was
// found wrong on the way goes to Problems either way.
std::unique_ptr<TFileSystem> OpenUdf(TVolumeBytes& Volume, TEntrySink& Problems);
// The same over bytes that are the image file itself (block N at N times the
// block size), as a plain image or a fuzzer's input is.
std::unique_ptr<TFileSystem> OpenUdf(TByteSource& Bytes, TEntrySink& Problems);

namespace udf {
// What the volume is made of, for --info and for tests.
struct TFacts {
  std::vector<TMapKind> Maps;  // as built; Unknown where a map could not be read
  uint32_t BlockSize = 0;
  uint16_t Revision = 0;  // from the logical volume's domain identifier, 0x0250 for 2.50
};
// Nothing when FileSystem is not a UDF one.
std::optional<TFacts> Facts(const TFileSystem& FileSystem);

// Bounds of the walk; each is reported where it cuts something off.
constexpr uint32_t kMaxDepth = 1024;
constexpr uint64_t kMaxDirectoryBytes = 1ull << 30;
constexpr uint64_t kMaxLinkBytes = 64 * 1024;
// What the walk may read and build beyond twice the volume's bytes.
constexpr uint64_t kWalkSlackBytes = 16ull << 20;
}  // namespace udf

}  // namespace isotree
