#pragma once
// A pointer kept in six bytes with no alignment, for the fields that every
// entry of a tree holds: with ten million entries each byte saved is 10 MB.
//
// The user-space addresses of the 64-bit systems this builds for lie below
// 2^47 (x86-64 and AArch64 hand out higher ones only to a program that asks
// for them by address, which this one never does), so six bytes hold any
// pointer it makes. A pointer that does not fit is refused as memory that
// cannot be had, never stored cut short. On 32-bit systems the pointer
// keeps its own four bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace isotree {

template <typename T>
class TPackedPointer {
 public:
  static constexpr size_t kSize = sizeof(void*) < 6 ? sizeof(void*) : 6;

  TPackedPointer() = default;
  TPackedPointer(T* Pointer) { Set(Pointer); }  // NOLINT: as a plain pointer converts

  // Every listing reads these once or more per entry. Compilers turn the
  // byte loop into six loads, shifts and ors; on a little-endian system the
  // bytes are already the value's low ones, so two loads do.
  T* Get() const {
    std::uintptr_t Value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&Value, Bytes, kSize);
    } else {
      for (size_t i = 0; i < kSize; ++i)
        Value |= static_cast<std::uintptr_t>(Bytes[i]) << (8 * i);
    }
    return reinterpret_cast<T*>(Value);
  }
  void Set(T* Pointer) {
    auto Value = reinterpret_cast<std::uintptr_t>(Pointer);
    if constexpr (kSize < sizeof(Value)) {
      if ((Value >> (8 * kSize)) != 0) throw std::bad_alloc();
    }
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(Bytes, &Value, kSize);
    } else {
      for (size_t i = 0; i < kSize; ++i) {
        Bytes[i] = static_cast<unsigned char>(Value);
        Value >>= 8;
      }
    }
  }
  operator T*() const { return Get(); }  // NOLINT
  T* operator->() const { return Get(); }

 private:
  unsigned char Bytes[kSize] = {};
};

}  // namespace isotree
