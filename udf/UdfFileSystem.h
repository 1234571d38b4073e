#pragma once
// A UDF volume as a TFileSystem: found by its anchor, read through its
// partition maps, walked from the file set's root directory.

#include <memory>

#include "containers/Volume.h"
#include "entry/Entry.h"
#include "stream/ByteSource.h"

namespace isotree {

// Null when the volume holds no UDF file system that can be read; what was
// found wrong on the way goes to Problems either way.
std::unique_ptr<TFileSystem> OpenUdf(TVolumeBytes& Volume, TEntrySink& Problems);
// The same over bytes that are the image file itself (block N at N times the
// block size), as a plain image or a fuzzer's input is.
std::unique_ptr<TFileSystem> OpenUdf(TByteSource& Bytes, TEntrySink& Problems);

namespace udf {
// Bounds of the walk; each is reported where it cuts something off.
constexpr uint32_t kMaxDepth = 1024;
constexpr uint64_t kMaxDirectoryBytes = 1ull << 30;
constexpr uint64_t kMaxLinkBytes = 64 * 1024;
}  // namespace udf

}  // namespace isotree
