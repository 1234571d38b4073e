/*
 * Writes a test file's exact bytes, replacing any earlier content, and throws when the stream
 * reports a failure.
 */
#include "support/RunProgram.h"

#include <fstream>
#include <stdexcept>

namespace isotest {

void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out.good()) throw std::runtime_error("writing a test file failed");
}

}  // namespace isotest
