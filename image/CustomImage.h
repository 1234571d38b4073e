#pragma once

#include <cstdint>

namespace isotree {

// Base of image objects.
class TCustomImage {
 public:
  virtual ~TCustomImage() = default;

 protected:
  // Set to 1 by the image object; nothing reads it.
  uint8_t ImageFlag = 0;
};

}  // namespace isotree
