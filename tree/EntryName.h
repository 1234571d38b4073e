#pragma once
// The name of a tree entry: any bytes, zero bytes included. A million names
// are made while an image is walked and all go when the tree goes, so they
// live in the entries' own storage blocks rather than one heap allocation
// each. The name itself is a packed pointer to the bytes and, below 255, their
// length: seven bytes with no alignment, so that an entry can place it in
// what would otherwise be padding.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "support/PackedPointer.h"

namespace isotree {

class TEntryName {
 public:
  TEntryName() = default;
  // Implicit, as from a std::string before: a name is set from any text.
  TEntryName(std::string_view Text) { Assign(Text); }
  TEntryName(const char* Text) : TEntryName(std::string_view(Text)) {}
  TEntryName(const TEntryName& Other) { Assign(Other.View()); }
  TEntryName(TEntryName&& Other) noexcept { Take(Other); }
  TEntryName& operator=(const TEntryName& Other) {
    if (this != &Other) Assign(Other.View());
    return *this;
  }
  TEntryName& operator=(TEntryName&& Other) noexcept {
    if (this != &Other) {
      Release();
      Take(Other);
    }
    return *this;
  }
  TEntryName& operator=(std::string_view Text) {
    Assign(Text);
    return *this;
  }
  TEntryName& operator=(const char* Text) { return *this = std::string_view(Text); }
  ~TEntryName() { Release(); }

  void Assign(std::string_view Text);

  size_t size() const { return ShortLength != kLongName ? ShortLength : LongSize(); }
  bool empty() const { return Bytes.Get() == nullptr; }
  // The bytes, with no zero after them (a name may hold zeros anyway): hand
  // str().c_str() to an interface that wants a C string.
  const char* data() const {
    const char* At = Bytes.Get();
    return At == nullptr ? "" : At;
  }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  char operator[](size_t Index) const { return data()[Index]; }

  std::string_view View() const { return {data(), size()}; }
  operator std::string_view() const { return View(); }
  std::string str() const { return std::string(View()); }

  friend bool operator==(const TEntryName& A, const TEntryName& B) { return A.View() == B.View(); }
  friend bool operator==(const TEntryName& A, std::string_view B) { return A.View() == B; }
  friend bool operator==(const TEntryName& A, const char* B) { return A.View() == B; }
  friend bool operator==(const TEntryName& A, const std::string& B) { return A.View() == B; }

 private:
  // ShortLength of a name of 255 bytes and more, whose length is kept in the
  // four bytes before its first.
  static constexpr uint8_t kLongName = 255;
  size_t LongSize() const;
  void Release() noexcept;
  void Take(TEntryName& Other) noexcept {
    Bytes = Other.Bytes;
    ShortLength = Other.ShortLength;
    Other.Bytes = nullptr;
    Other.ShortLength = 0;
  }
  // Null for the empty name; else the first byte.
  TPackedPointer<char> Bytes;
  uint8_t ShortLength = 0;
};

std::ostream& operator<<(std::ostream& Out, const TEntryName& Name);

}  // namespace isotree
