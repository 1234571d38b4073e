#pragma once
// An ordered list that owns its entries, with the identity search and the
// checked indexed access the image tree relies on.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Errors.h"

namespace isotree {

template <typename T>
class TObjectList {
 public:
  TObjectList() = default;
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  // Entries go last-added first, which a vector of unique_ptr would not do.
  ~TObjectList() { Clear(); }

  void Add(T* Item) { Items.emplace_back(Item); }
  int32_t IndexOf(const T* Item) const {
    for (size_t i = 0; i < Items.size(); ++i) {
      if (Items[i].get() == Item) return static_cast<int32_t>(i);
    }
    return -1;
  }
  int32_t Count() const { return static_cast<int32_t>(Items.size()); }
  T* Get(int32_t Index) const {
    if (Index < 0 || static_cast<size_t>(Index) >= Items.size()) {
      throw EListError(Index, static_cast<long long>(Items.size()));
    }
    return Items[static_cast<size_t>(Index)].get();
  }
  // Hands every entry over to the caller, in order, leaving the list empty.
  std::vector<std::unique_ptr<T>> TakeAll() { return std::exchange(Items, {}); }
  void Clear() {
    while (!Items.empty()) {
      Items.back().reset();
      Items.pop_back();
    }
  }

 private:
  std::vector<std::unique_ptr<T>> Items;
};

}  // namespace isotree
