#pragma once
// Byte access to one image file through a large read-ahead buffer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/File.h"

namespace isotree {

class TCDBufferedStream {
 public:
  enum : uint16_t {
    fmOpenExisting = 0,
    fmCreateNew = 1,
    fmOpenExistingAlt = 2,
    fmCreate = 0xFFFF,
  };
  enum : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

  // Raises EGeneralError "Could not open file." when the mode does not fit
  // the file (or is unknown), EInOutError when the system refuses.
  TCDBufferedStream(const std::string& FileName, uint16_t Mode);
  virtual ~TCDBufferedStream();
  TCDBufferedStream(const TCDBufferedStream&) = delete;
  TCDBufferedStream& operator=(const TCDBufferedStream&) = delete;

  // Size from the file's directory entry, cached once it is not 0; -1 when
  // the entry cannot be found.
  int64_t GetSize();
  int64_t GetPosition() const;
  // Returns the position after the call; a target past the end of the file
  // leaves everything as it was and returns the old position.
  int64_t Seek(int64_t Offset, uint16_t Origin);
  // Delivers up to Destination.size() bytes; fewer only at the end of the file.
  int64_t Read(std::span<uint8_t> Destination);
  void SetBufferSize(int32_t Units);
  bool FillBuffer();

  int64_t BufferSize = 0;
  int64_t BytesInBuffer = 0;
  int64_t BufferIndex = 0;
  int64_t CachedSize = 0;
  std::string FileName;
  uint16_t Mode = 0;

  // Size of the open file as the last Seek saw it, and as it is now.
  int64_t KnownFileSize() const { return LastFileSize; }
  int64_t OpenFileSize();

  // Bytes asked of the file so far; lets benchmarks and tests see how much
  // reading a listing costs.
  uint64_t BytesReadFromFile() const { return FileBytesRead; }

 private:
  std::unique_ptr<uint8_t[]> Buffer;
  TFileHandle DataFile;
  // Where the file stands: just behind the bytes of the last refill.
  int64_t FilePosition = 0;
  // How much the next refill asks for; see FillBuffer.
  int64_t ReadAhead = 0;
  uint64_t FileBytesRead = 0;
  int64_t LastFileSize = 0;
};

}  // namespace isotree
