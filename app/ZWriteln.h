#pragma once

#include <string>

namespace isotree {

// Writes each log line of the image object as one console line.
class TZWriteln {
 public:
  void WriteLine(const std::string& Line);
};

}  // namespace isotree
