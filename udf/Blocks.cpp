#include "udf/Blocks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/ByteView.h"
#include "udf/Tags.h"

namespace isotree::udf {

namespace {
// Large enough that the file entries of a directory listed in one go come
// in a few reads, small enough to be read again cheaply when a lookup jumps.
constexpr size_t kWindowBytes = size_t{64} * 1024;
// A listing reads file entries on in order: the window grows while it does,
// which saves system calls, up to what still stays in the processor's cache.
constexpr size_t kLongWindowBytes = size_t{512} * 1024;
}  // namespace

// One read at a time on a thread of its own: the buffer belongs to that
// thread from the moment a read is asked for until it is done.
struct TBlockReader::TAhead {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<uint8_t> Buffer;
  std::vector<uint8_t> Verdicts;
  uint32_t BlockSize = 0;
  uint64_t Start = 0;
  size_t Wanted = 0;
  size_t Length = 0;
  bool Asked = false;
  bool Done = false;
  // A failed read is only dropped: the walk's own read of those bytes, if it
  // comes to them, meets the failure and raises it on the walk's thread.
  bool Failed = false;
  bool Quit = false;
  std::thread Worker;

  // The file entries' CRCs, the largest part of checking them, taken off
  // the walk's thread; everything else is read there as before.
  void Check(size_t Got) {
    const std::span<const uint8_t> Read = std::span(Buffer).first(Got);
    Verdicts.assign(Got / BlockSize, 0);
    for (size_t i = 0; i < Verdicts.size(); ++i) {
      const auto Block = Read.subspan(i * BlockSize, BlockSize);
      const uint16_t Id = GetLE16(Block, 0);
      if (Id == tidFileEntry || Id == tidExtendedFileEntry)
        Verdicts[i] = TagCrcHolds(Block) ? 1 : 2;
    }
  }

  void Run(TByteSource& Source) {
    std::unique_lock Hold(Lock);
    for (;;) {
      Changed.wait(Hold, [&] { return Asked || Quit; });
      if (Quit) return;
      Hold.unlock();
      size_t Got = 0;
      bool Failure = false;
      try {
        Got = Source.ReadAt(static_cast<int64_t>(Start), std::span(Buffer).first(Wanted));
        Check(Got);
      } catch (...) {
        Failure = true;
      }
      Hold.lock();
      Length = Got;
      Failed = Failure;
      Asked = false;
      Done = true;
      Changed.notify_all();
    }
  }
};

TBlockReader::TBlockReader(TByteSource& Source, uint32_t BlockSize)
    : Bytes(Source),
      Size(BlockSize),
      Total(static_cast<uint64_t>(std::max<int64_t>(Source.Size(), 0))),
      Count(BlockSize ? Total / BlockSize : 0),
      InPlace(Source.View()) {}

TBlockReader::~TBlockReader() {
  if (!Ahead) return;
  {
    const std::lock_guard Hold(Ahead->Lock);
    Ahead->Quit = true;
  }
  Ahead->Changed.notify_all();
  Ahead->Worker.join();
}

void TBlockReader::Settle() {
  if (!Ahead) return;
  std::unique_lock Hold(Ahead->Lock);
  Ahead->Changed.wait(Hold, [&] { return !Ahead->Asked; });
}

bool TBlockReader::TakeAhead(uint64_t Offset) {
  if (!Ahead) return false;
  Settle();
  if (!Ahead->Done) return false;
  Ahead->Done = false;
  if (Ahead->Failed || Ahead->Start != Offset || Ahead->Length < Size) return false;
  std::swap(Window, Ahead->Buffer);
  std::swap(Verdicts, Ahead->Verdicts);
  WindowStart = Offset;
  WindowLength = Ahead->Length;
  return true;
}

void TBlockReader::StartAhead() {
  if (AheadLast == 0 || !Bytes.ReadsInParallel()) return;
  const uint64_t Next = WindowStart + WindowLength;
  const uint64_t End = AheadLast < Count ? (AheadLast + 1) * Size : Total;
  if (Next >= End) return;
  const uint64_t Length =
      std::min<uint64_t>(std::min(Window.size() * 2, kLongWindowBytes), End - Next) / Size * Size;
  if (Length == 0) return;
  if (!Ahead) {
    auto Made = std::make_unique<TAhead>();
    Made->BlockSize = Size;
    try {
      Made->Worker = std::thread([Raw = Made.get(), this] { Raw->Run(Bytes); });
    } catch (const std::system_error&) {
      // No thread to be had: reads stay on the walk's thread.
      AheadLast = 0;
      return;
    }
    Ahead = std::move(Made);
  }
  {
    const std::lock_guard Hold(Ahead->Lock);
    // Sized once: the windows read ahead differ in length, and growing a
    // buffer clears the bytes it gains.
    if (Ahead->Buffer.size() < kLongWindowBytes) Ahead->Buffer.resize(kLongWindowBytes);
    Ahead->Wanted = static_cast<size_t>(Length);
    Ahead->Start = Next;
    Ahead->Done = false;
    Ahead->Asked = true;
  }
  Ahead->Changed.notify_all();
}

std::span<const uint8_t> TBlockReader::Block(uint64_t Number) {
  if (Number > Count) return {};
  const uint64_t Offset = Number * Size;
  if (!RangeFits(Offset, Size, Total)) return {};
  AskedBytes += Size;
  if (InPlace) return InPlace->subspan(Offset, Size);
  if (Offset < WindowStart || !RangeFits(Offset - WindowStart, Size, WindowLength)) {
    const bool OnInOrder = WindowLength > 0 && Offset == WindowStart + WindowLength;
    if (!TakeAhead(Offset)) {
      const size_t Wanted =
          OnInOrder ? std::min(Window.size() * 2, kLongWindowBytes) : kWindowBytes;
      Window.resize(std::max<size_t>(Wanted, Size));
      Verdicts.clear();
      WindowStart = Offset;
      WindowLength = Bytes.ReadAt(static_cast<int64_t>(Offset), Window);
    }
    if (WindowLength < Size) return {};
    if (OnInOrder) StartAhead();
  }
  return std::span<const uint8_t>(Window).subspan(Offset - WindowStart, Size);
}

std::optional<bool> TBlockReader::KnownCrc(uint64_t Number) const {
  if (InPlace || Verdicts.empty() || Number > Count) return std::nullopt;
  const uint64_t Offset = Number * Size;
  if (Offset < WindowStart) return std::nullopt;
  const uint64_t Index = (Offset - WindowStart) / Size;
  if (Index >= Verdicts.size() || Verdicts[Index] == 0) return std::nullopt;
  return Verdicts[Index] == 1;
}

size_t TBlockReader::ReadAt(uint64_t Offset, std::span<uint8_t> Destination) {
  if (Offset >= Total) return 0;
  AskedBytes += std::min<uint64_t>(Destination.size(), Total - Offset);
  if (InPlace) {
    const size_t Copied =
        static_cast<size_t>(std::min<uint64_t>(Destination.size(), Total - Offset));
    std::copy_n(InPlace->begin() + static_cast<ptrdiff_t>(Offset), Copied, Destination.begin());
    return Copied;
  }
  return Bytes.ReadAt(static_cast<int64_t>(Offset), Destination);
}

}  // namespace isotree::udf
