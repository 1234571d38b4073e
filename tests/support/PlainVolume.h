#pragma once
// A volume that is the image file itself, 2048 bytes a sector: what the
// readers above the containers see for a plain .iso, without the container
// detection. For tests of those readers.

#include <memory>
#include <string>
#include <utility>

#include "containers/Volume.h"
#include "stream/ByteSource.h"

namespace isotest {

class PlainVolume final : public isotree::TVolumeBytes {
 public:
  explicit PlainVolume(std::unique_ptr<isotree::TByteSource> Source) : Source(std::move(Source)) {}
  static std::unique_ptr<PlainVolume> OfFile(const std::string& Path) {
    return std::make_unique<PlainVolume>(
        std::make_unique<isotree::TFileSource>(Path, isotree::TFileSource::TOpen::Existing));
  }
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination) override {
    return Source->ReadAt(Offset, Destination);
  }
  int64_t Size() override { return Source->Size(); }
  std::optional<std::span<const uint8_t>> View() const override { return Source->View(); }
  int64_t FileOffset(uint64_t VolumeOffset) const override {
    return static_cast<int64_t>(VolumeOffset);
  }
  std::string_view Layout() const override { return "2048"; }

 private:
  std::unique_ptr<isotree::TByteSource> Source;
};

}  // namespace isotest
