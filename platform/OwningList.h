#pragma once
// An ordered list that owns its entries, with the identity search and the
// checked indexed access the image tree relies on.
//
// The entry pointers are kept packed, in chunks taken from the entry arena,
// never moved once written: a directory of a million files grows its list a
// million times, and a vector would copy and reallocate it on the heap all
// along, leaving freed buffers of every size behind. The first chunks double
// in size from 4 slots so that small directories stay small; from 32 slots
// on every chunk has 32, so a list never holds more than 31 unused slots.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "support/EntryArena.h"
#include "support/PackedPointer.h"

namespace isotree {

template <typename T>
class TObjectList {
 public:
  TObjectList() = default;
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  // Entries go last-added first.
  ~TObjectList() { Clear(); }

  void Add(T* Item) {
    if (Size == Capacity) Grow();
    Slot(Size) = Item;
    ++Size;
  }
  int32_t IndexOf(const T* Item) const {
    for (size_t i = 0; i < Size; ++i) {
      if (Slot(i).Get() == Item) return static_cast<int32_t>(i);
    }
    return -1;
  }
  int32_t Count() const { return static_cast<int32_t>(Size); }
  T* Get(int32_t Index) const {
    if (Index < 0 || static_cast<size_t>(Index) >= Size) {
      throw EListError(Index, static_cast<long long>(Size));
    }
    return Slot(static_cast<size_t>(Index)).Get();
  }
  // Calls Visit with every entry, in order, chunk by chunk: a listing of a
  // million entries without the index arithmetic of Get for each.
  template <typename F>
  void ForEach(F&& Visit) const {
    size_t Left = Size;
    for (size_t Chunk = 0; Left > 0; ++Chunk) {
      const size_t InChunk = std::min(Left, ChunkSlots(Chunk));
      const TPackedPointer<T>* Slots = Chunks[Chunk];
      for (size_t i = 0; i < InChunk; ++i)
        Visit(Slots[i].Get());
      Left -= InChunk;
    }
  }
  // Hands the last entry over to the caller and takes it off the list.
  T* TakeLast() {
    if (Size == 0) return nullptr;
    --Size;
    return std::exchange(Slot(Size), nullptr).Get();
  }
  // Hands every entry over to the caller, in order, leaving the list empty.
  std::vector<std::unique_ptr<T>> TakeAll() {
    std::vector<std::unique_ptr<T>> Taken;
    Taken.reserve(Size);
    for (size_t i = 0; i < Size; ++i)
      Taken.emplace_back(Slot(i).Get());
    Size = 0;
    FreeChunks();
    return Taken;
  }
  void Clear() {
    while (Size > 0) {
      // While it is freed the entry is still counted, its slot already empty.
      T* Item = std::exchange(Slot(Size - 1), nullptr).Get();
      delete Item;
      --Size;
    }
    FreeChunks();
  }

 private:
  static constexpr size_t kFirstChunk = 4;
  static constexpr size_t kLargeChunk = 32;
  // Slots in the chunks that double: 4 + 8 + 16.
  static constexpr size_t kDoublingSlots = kLargeChunk - kFirstChunk;
  static constexpr size_t kDoublingChunks = 3;

  static size_t ChunkSlots(size_t Chunk) {
    return Chunk < kDoublingChunks ? kFirstChunk << Chunk : kLargeChunk;
  }
  TPackedPointer<T>& Slot(size_t Index) const {
    if (Index < kDoublingSlots) {
      const size_t Chunk = static_cast<size_t>(std::bit_width(Index / kFirstChunk + 1)) - 1;
      return Chunks[Chunk][Index - kFirstChunk * ((size_t{1} << Chunk) - 1)];
    }
    const size_t Past = Index - kDoublingSlots;
    return Chunks[kDoublingChunks + Past / kLargeChunk][Past % kLargeChunk];
  }
  void Grow() {
    const size_t Slots = ChunkSlots(Chunks.size());
    Chunks.reserve(Chunks.size() + 1);
    Chunks.push_back(static_cast<TPackedPointer<T>*>(
        ArenaAllocate(Slots * sizeof(TPackedPointer<T>), alignof(TPackedPointer<T>))));
    Capacity += Slots;
  }
  void FreeChunks() noexcept {
    for (TPackedPointer<T>* Chunk : Chunks)
      ArenaFree(Chunk);
    Chunks.clear();
    Chunks.shrink_to_fit();
    Capacity = 0;
  }

  std::vector<TPackedPointer<T>*> Chunks;
  size_t Size = 0;
  size_t Capacity = 0;
};

}  // namespace isotree
