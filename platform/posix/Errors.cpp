/*
 * Copies strerror's text into a string, since later calls may overwrite it.
 */
#include <cstring>

#include "platform/SystemParts.h"

namespace isotree::sys {

std::string ErrorText(int ErrorCode) {
  return std::strerror(ErrorCode);
}

}  // namespace isotree::sys
