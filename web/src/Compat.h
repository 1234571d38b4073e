#pragma once
// What the C++ library of Debian's Emscripten (libc++ of LLVM 14) lacks of
// C++20 and the library uses, given to every file of the WebAssembly build
// by -include. Each piece stands down where the library has its own.

#include <atomic>
#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

namespace std {

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
template <class T>
requires is_unbounded_array_v<T> unique_ptr<T> make_unique_for_overwrite(size_t Count) {
  return unique_ptr<T>(new remove_extent_t<T>[Count]);
}
template <class T>
requires(!is_array_v<T>) unique_ptr<T> make_unique_for_overwrite() {
  return unique_ptr<T>(new T);
}
#endif

#if !defined(__cpp_lib_atomic_ref)
// The operations on integers that the library takes, on the compiler's own
// atomic built-ins.
template <class T>
class atomic_ref {
 public:
  explicit atomic_ref(T& Object) : Target(&Object) {}
  T load(memory_order = memory_order_seq_cst) const {
    return __atomic_load_n(Target, __ATOMIC_SEQ_CST);
  }
  void store(T Value, memory_order = memory_order_seq_cst) const {
    __atomic_store_n(Target, Value, __ATOMIC_SEQ_CST);
  }
  T fetch_add(T Delta, memory_order = memory_order_seq_cst) const {
    return __atomic_fetch_add(Target, Delta, __ATOMIC_SEQ_CST);
  }
  T fetch_sub(T Delta, memory_order = memory_order_seq_cst) const {
    return __atomic_fetch_sub(Target, Delta, __ATOMIC_SEQ_CST);
  }

 private:
  T* Target;
};
#endif

#if !defined(__cpp_lib_three_way_comparison)
// Strings ordered as compare() orders them, for the defaulted <=> of
// structures that hold one.
template <class Char, class Traits, class Allocator>
strong_ordering operator<=>(const basic_string<Char, Traits, Allocator>& Left,
                            const basic_string<Char, Traits, Allocator>& Right) noexcept {
  return Left.compare(Right) <=> 0;
}
#endif

}  // namespace std
