#include "stream/CDBufferedStream.h"

#include <algorithm>
#include <cerrno>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace isotree {

namespace {
// Large enough that reading on in order costs few system calls, small enough
// that a jump to a short directory extent does not read much it never uses.
constexpr int64_t kBlockSize = int64_t{64} * 1024;
}  // namespace

TCDBufferedStream::TCDBufferedStream(const std::string& FileName, uint16_t Mode) {
  const bool Exists = FileExists(FileName);
  if ((Mode == fmOpenExisting || Mode == fmOpenExistingAlt) && Exists) {
    Source = std::make_unique<TFileSource>(FileName, TFileSource::TOpen::Existing);
  } else if ((Mode == fmCreateNew || Mode == fmCreate) && !Exists) {
    Source = std::make_unique<TFileSource>(FileName, TFileSource::TOpen::CreateNew);
  } else {
    throw EGeneralError("Could not open file.");
  }
  OpenMode = Mode;
  SetBufferSize(2048);
  Name = FileName;
  KnownSize = 0;
  GetSize();
  OpenFileSize();
}

TCDBufferedStream::TCDBufferedStream(std::unique_ptr<TByteSource> From) : Source(std::move(From)) {
  if (!Source) throw EGeneralError("Could not open file.");
  if (const auto Bytes = Source->View()) {
    ServesInPlace = true;
    InPlace = *Bytes;
  }
  OpenMode = fmOpenExisting;
  SetBufferSize(2048);
  KnownSize = 0;
  GetSize();
  OpenFileSize();
}

TCDBufferedStream::~TCDBufferedStream() = default;

void TCDBufferedStream::SetBufferSize(int32_t Units) {
  Capacity = std::max<int64_t>(int64_t{Units} * 1000 - 1, 1);
  BlockSize = std::min(kBlockSize, Capacity);
  // Bytes served in place need no blocks; the others get their memory as
  // they are first read into.
  Blocks.clear();
  Blocks.resize(ServesInPlace ? 0 : static_cast<size_t>(Capacity / BlockSize));
  NoBlock();
}

void TCDBufferedStream::NoBlock() {
  CurrentBytes = {};
  CurrentStart = 0;
  HaveCurrent = false;
  BlockBytes = 0;
  BlockIndex = 0;
}

bool TCDBufferedStream::LoadInPlace(int64_t Start) {
  if (Start >= static_cast<int64_t>(InPlace.size())) {
    NoBlock();
    return false;
  }
  CurrentBytes = InPlace.subspan(static_cast<size_t>(Start))
                     .first(static_cast<size_t>(std::min<int64_t>(
                         BlockSize, static_cast<int64_t>(InPlace.size()) - Start)));
  CurrentStart = Start;
  HaveCurrent = true;
  BlockBytes = static_cast<int64_t>(CurrentBytes.size());
  BlockIndex = std::min(Position - Start, BlockBytes);
  return Position - Start < BlockBytes;
}

bool TCDBufferedStream::LoadBlock() {
  const int64_t Start = Position - Position % BlockSize;
  if (ServesInPlace) return LoadInPlace(Start);
  size_t Found = Blocks.size();
  size_t Oldest = 0;
  for (size_t i = 0; i < Blocks.size(); ++i) {
    if (Blocks[i].Start == Start) Found = i;
    if (Blocks[i].LastUse < Blocks[Oldest].LastUse) Oldest = i;
  }
  // A cached block that ends at Position ended at the end of the file when it
  // was read; ask the file again, as it may have grown since.
  if (Found != Blocks.size() && Position >= Blocks[Found].Start + Blocks[Found].Length &&
      OpenFileSize() <= Blocks[Found].Start + Blocks[Found].Length) {
    Found = Blocks.size() + 1;  // at the end of the file, and it has not grown
  }
  if (Found == Blocks.size() + 1) {
    NoBlock();
    return false;
  }
  if (Found == Blocks.size() || Position >= Blocks[Found].Start + Blocks[Found].Length) {
    const size_t Slot = Found != Blocks.size() ? Found : Oldest;
    Block& B = Blocks[Slot];
    B.Start = -1;  // not valid should the read raise
    // Left uninitialised: the read fills what is looked at.
    if (!B.Bytes)
      B.Bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(BlockSize));
    // A source that claims more than it was given room for must not make the
    // block reach past its memory.
    const size_t Got = std::min(
        Source->ReadAt(Start, std::span<uint8_t>(B.Bytes.get(), static_cast<size_t>(BlockSize))),
        static_cast<size_t>(BlockSize));
    FileBytesRead += Got;
    B.Start = Start;
    B.Length = static_cast<int64_t>(Got);
    Found = Slot;
  }
  Blocks[Found].LastUse = ++UseClock;
  CurrentBytes = std::span<const uint8_t>(Blocks[Found].Bytes.get(),
                                          static_cast<size_t>(Blocks[Found].Length));
  CurrentStart = Start;
  HaveCurrent = true;
  BlockBytes = Blocks[Found].Length;
  BlockIndex = std::min(Position - Start, BlockBytes);
  return Position - Start < BlockBytes;
}

bool TCDBufferedStream::FillBuffer() {
  return LoadBlock();
}

int64_t TCDBufferedStream::Read(std::span<uint8_t> Destination) {
  int64_t Delivered = 0;
  while (!Destination.empty()) {
    if (!HaveCurrent || BlockIndex == BlockBytes || CurrentStart + BlockIndex != Position) {
      if (!LoadBlock()) break;
    }
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(Destination.size()), BlockBytes - BlockIndex));
    std::copy_n(CurrentBytes.subspan(static_cast<size_t>(BlockIndex)).begin(), n,
                Destination.begin());
    BlockIndex += static_cast<int64_t>(n);
    Position += static_cast<int64_t>(n);
    Delivered += static_cast<int64_t>(n);
    Destination = Destination.subspan(n);
  }
  return Delivered;
}

std::span<const uint8_t> TCDBufferedStream::ReadRun(int64_t Offset, size_t Length,
                                                    TRunBuffer& Buffer) {
  if (Offset < 0 || Length == 0) return {};
  if (ServesInPlace) {
    if (Offset >= static_cast<int64_t>(InPlace.size())) return {};
    const auto From = InPlace.subspan(static_cast<size_t>(Offset));
    return From.first(std::min(Length, From.size()));
  }
  if (Buffer.Size < Length) {
    Buffer.Bytes.reset();
    Buffer.Bytes = std::make_unique_for_overwrite<uint8_t[]>(Length);
    Buffer.Size = Length;
  }
  const size_t Got =
      std::min(Source->ReadAt(Offset, std::span<uint8_t>(Buffer.Bytes.get(), Length)), Length);
  FileBytesRead += Got;
  return {Buffer.Bytes.get(), Got};
}

int64_t TCDBufferedStream::GetSize() {
  if (KnownSize == 0 && Name.empty()) {
    KnownSize = Source->Size();
  } else if (KnownSize == 0 && FileExists(Name)) {
    auto Entry = FindDirectoryEntry(ExpandFileName(Name), faAnyFile);
    // Where a file's own name may hold '*' or '?' (POSIX), the lookup refuses
    // it as a search pattern although the file exists and is open here; the
    // open file's size then stands in, or the image would be unreadable only
    // because of its name.
    KnownSize = Entry ? Entry->Size : Source->Size();
  }
  return KnownSize;
}

int64_t TCDBufferedStream::OpenFileSize() {
  LastFileSize = Source->Size();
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
      Base = Position;
      break;
  }
  const int64_t Old = Position;
  // Saturate instead of overflowing: such a target lies past any file.
  int64_t Target;
  if (__builtin_add_overflow(Offset, Base, &Target)) {
    Target = Offset > 0 ? INT64_MAX : INT64_MIN;
  }
  // The size is asked of the system only when the target lies past the size
  // seen last: most seeks are to sectors well inside the file, and a system
  // call per seek would cost more than the rest of reading a sector.
  if (Target > LastFileSize && Target > OpenFileSize()) return Old;
  if (Target < 0) throw EInOutError("Positioning in a file", EINVAL);
  Position = Target;
  // The block is found or read when the bytes are asked for.
  HaveCurrent = false;
  return Target;
}

}  // namespace isotree
