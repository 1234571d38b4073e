#pragma once
// Storage for tree entries. An image of a million files makes a million
// entries at once and frees them at once; taking them from large blocks,
// bump by bump, costs a fraction of one heap allocation each and touches far
// fewer memory pages. A block goes back to the system when its last entry is
// freed.
//
// Each tree has an arena of its own (TImageTree::Arena), so the entries of
// two trees never share a block: one small tree that stays alive cannot
// keep a freed big tree's memory, and two trees can be built and freed on
// two threads at once. An arena and the entries taken from it are used on
// one thread at a time, as the tree they belong to is. Whatever is made
// while no arena is chosen (TArenaScope) comes from blocks of the thread's
// own, which may be freed on any thread.

#include <cstddef>

namespace isotree {

class TEntryArena {
 public:
  TEntryArena() = default;
  // The blocks still holding entries stay until their last entry is freed.
  // Defined out of line: the block form releases its filling blocks, and
  // only the heap form (sanitized builds) has nothing to do.
  ~TEntryArena();  // NOLINT(performance-trivially-destructible)
  TEntryArena(const TEntryArena&) = delete;
  TEntryArena& operator=(const TEntryArena&) = delete;

  // Alignment is a power of two, at most alignof(std::max_align_t). Tree
  // entries hold nothing aligned beyond a pointer, and names are bytes:
  // packing them at that alignment, not the heap's 16 bytes, keeps a million
  // entries some 10 MB smaller.
  void* Allocate(std::size_t Size, std::size_t Alignment);
  // Whichever arena the pointer came from.
  static void Free(void* Pointer) noexcept;

  // Blocks of every arena that the system has handed out and not yet been
  // given back; 0 where entries come from the heap one by one (see
  // kUsesBlocks).
  static std::size_t LiveBlocks() noexcept;
  static const bool kUsesBlocks;

 private:
  friend struct TArenaBlock;
  struct TFilling;
  // Requests of byte alignment (names) have blocks of their own: taken in
  // turn with the entries, which are pointer-aligned, each entry after a
  // name would start with some padding, 3.5 bytes on average.
  void* Filling[2] = {nullptr, nullptr};
  // Set for the arenas of threads, whose entries may be freed on other threads.
  bool SharedAcrossThreads = false;
  struct TOfThread {};
  explicit TEntryArena(TOfThread /*Tag*/) : SharedAcrossThreads(true) {}

 public:
  // The thread's own arena, for what is made outside any TArenaScope.
  static TEntryArena& ThreadArena();
  // The one TArenaScope names on this thread, else the thread's own.
  static TEntryArena& Current();
};

// Chooses the arena that entries, names and lists made on this thread come
// from while it lives; the one before it comes back after. Null chooses the
// thread's own.
class TArenaScope {
 public:
  explicit TArenaScope(TEntryArena* Arena) noexcept;
  ~TArenaScope();
  TArenaScope(const TArenaScope&) = delete;
  TArenaScope& operator=(const TArenaScope&) = delete;

 private:
  TEntryArena* Previous;
};

// From the current arena; given back to whichever arena it came from.
void* ArenaAllocate(std::size_t Size, std::size_t Alignment = alignof(std::max_align_t));
void ArenaFree(void* Pointer) noexcept;

// Gives a class the arena as its operator new and delete: the current one,
// or one named as `new (Arena) T(...)`.
struct TArenaAllocated {
  static void* operator new(std::size_t Size) { return ArenaAllocate(Size, alignof(void*)); }
  static void* operator new(std::size_t Size, TEntryArena& Arena) {
    return Arena.Allocate(Size, alignof(void*));
  }
  static void operator delete(void* Pointer) noexcept { ArenaFree(Pointer); }
  static void operator delete(void* Pointer, TEntryArena& /*Arena*/) noexcept {
    ArenaFree(Pointer);
  }
};

}  // namespace isotree
