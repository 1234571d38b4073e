/*
 * Turns input that can only be read forward into a seekable in-memory source. Standard input and
 * named files each supply an fread callback to one shared loop, which appends chunks until a read
 * returns nothing, then hands the buffer to a TMemorySource.
 */
#include <cerrno>
#include <cstdio>

#include "filters/Filters.h"
#include "platform/Errors.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace isotree {

std::unique_ptr<TByteSource> ReadWholeStream(const std::function<size_t(std::span<uint8_t>)>& Read,
                                             uint64_t Limit) {
  constexpr size_t kStep = 1 << 20;
  std::vector<uint8_t> Bytes;
  for (;;) {
    const size_t Have = Bytes.size();
    // One byte past the limit tells a stream of exactly Limit bytes from a
    // longer one.
    const uint64_t Room = Limit + 1 - Have;
    // Never zero, since Have cannot exceed Limit here: with a 3 MiB limit, three full steps leave
    // Room at 1, and that last read either ends the loop or throws.
    const size_t Want = static_cast<size_t>(std::min<uint64_t>(kStep, Room));
    Bytes.resize(Have + Want);
    const size_t Got = Read(std::span<uint8_t>(Bytes).subspan(Have, Want));
    // A short read, usual with pipes, only trims the buffer so the next chunk follows without a
    // gap.
    Bytes.resize(Have + Got);
    if (Bytes.size() > Limit)
      throw EFormatError("stdin.too-large", Limit,
                         "standard input holds more than " + std::to_string(Limit >> 20) +
                             " MiB, the most read into memory; give the image as a file");
    if (Got == 0) break;
  }
  Bytes.shrink_to_fit();
  return std::make_unique<TMemorySource>(std::move(Bytes));
}

std::unique_ptr<TByteSource> ReadStandardInput(uint64_t Limit) {
#ifdef _WIN32
  // Text mode would turn CR LF into LF inside the image.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  return ReadWholeStream(
      [](std::span<uint8_t> Into) { return std::fread(Into.data(), 1, Into.size(), stdin); },
      Limit);
}

std::unique_ptr<TByteSource> ReadWholeFile(const std::string& Path, uint64_t Limit) {
  // The deleter closes the file even when the limit error is thrown.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> File(std::fopen(Path.c_str(), "rb"), std::fclose);
  if (!File) throw EInOutError("Opening \"" + Path + "\"", errno);
  return ReadWholeStream(
      [&File](std::span<uint8_t> Into) {
        return std::fread(Into.data(), 1, Into.size(), File.get());
      },
      Limit);
}

}  // namespace isotree
