#include "stream/CDBufferedStream.h"

#include <algorithm>
#include <cstring>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace isotree {

namespace {
// A refill after a jump asks for this much; refills that follow on in order
// double it up to the whole buffer. Directory extents are mostly short, and a
// jump should not cost a read of megabytes that are never used.
constexpr int64_t kFirstReadAhead = 64 * 1024;
}  // namespace

TCDBufferedStream::TCDBufferedStream(const std::string& Name, uint16_t OpenMode) {
  const bool Exists = FileExists(Name);
  if ((OpenMode == fmOpenExisting || OpenMode == fmOpenExistingAlt) && Exists) {
    // The stream never writes, so reading access is all it asks for: images on
    // read-only media or with read-only permissions open too.
    DataFile.OpenExisting(Name, /*ReadOnly=*/true);
  } else if ((OpenMode == fmCreateNew || OpenMode == fmCreate) && !Exists) {
    DataFile.CreateNew(Name);
  } else {
    throw EGeneralError("Could not open file.");
  }
  Mode = OpenMode;
  SetBufferSize(2048);
  FileName = Name;
  CachedSize = 0;
  GetSize();
  OpenFileSize();
}

TCDBufferedStream::~TCDBufferedStream() = default;

void TCDBufferedStream::SetBufferSize(int32_t Units) {
  Buffer.reset();
  BufferSize = std::max<int64_t>(int64_t{Units} * 1000 - 1, 0);
  Buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(BufferSize));
  BytesInBuffer = std::min(BytesInBuffer, BufferSize);
  BufferIndex = std::min(BufferIndex, BytesInBuffer);
  ReadAhead = std::min(kFirstReadAhead, BufferSize);
}

bool TCDBufferedStream::FillBuffer() {
  const int64_t Want = std::clamp<int64_t>(ReadAhead, 1, std::max<int64_t>(BufferSize, 1));
  const size_t Got = DataFile.Read(
      std::span<uint8_t>(Buffer.get(), static_cast<size_t>(std::min(Want, BufferSize))));
  FilePosition += static_cast<int64_t>(Got);
  FileBytesRead += Got;
  BytesInBuffer = static_cast<int64_t>(Got);
  BufferIndex = 0;
  ReadAhead = std::min(ReadAhead * 2, BufferSize);
  return BytesInBuffer != 0;
}

int64_t TCDBufferedStream::Read(std::span<uint8_t> Destination) {
  int64_t Delivered = 0;
  while (!Destination.empty()) {
    if (BufferIndex == BytesInBuffer && !FillBuffer())
      break;
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(Destination.size()), BytesInBuffer - BufferIndex));
    std::memcpy(Destination.data(), Buffer.get() + BufferIndex, n);
    BufferIndex += static_cast<int64_t>(n);
    Delivered += static_cast<int64_t>(n);
    Destination = Destination.subspan(n);
  }
  return Delivered;
}

int64_t TCDBufferedStream::GetPosition() const {
  return FilePosition - BytesInBuffer + BufferIndex;
}

int64_t TCDBufferedStream::GetSize() {
  if (CachedSize == 0 && FileExists(FileName)) {
    auto Entry = FindDirectoryEntry(ExpandFileName(FileName), faAnyFile);
    CachedSize = Entry ? Entry->Size : -1;
  }
  return CachedSize;
}

int64_t TCDBufferedStream::OpenFileSize() {
  LastFileSize = DataFile.Size();
  return LastFileSize;
}

int64_t TCDBufferedStream::Seek(int64_t Offset, uint16_t Origin) {
  int64_t Base;
  switch (Origin) {
    case soBeginning:
      Base = 0;
      break;
    case soEnd:
      Base = OpenFileSize();
      break;
    default:
      Base = GetPosition();
      break;
  }
  const int64_t Old = GetPosition();
  // Saturate instead of overflowing: such a target lies past any file.
  int64_t Target;
  if (__builtin_add_overflow(Offset, Base, &Target)) {
    Target = Offset > 0 ? INT64_MAX : INT64_MIN;
  }
  if (Target > OpenFileSize())
    return Old;
  const int64_t BufferStart = FilePosition - BytesInBuffer;
  if (Target >= BufferStart && Target <= FilePosition) {
    // The bytes are buffered already: a move only. Reading them again would
    // deliver the same bytes at many times the cost.
    BufferIndex = Target - BufferStart;
    return Target;
  }
  DataFile.SeekTo(Target);
  FilePosition = Target;
  BytesInBuffer = 0;
  BufferIndex = 0;
  ReadAhead = std::min(kFirstReadAhead, BufferSize);
  FillBuffer();
  return Target;
}

}  // namespace isotree
