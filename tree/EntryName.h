#pragma once
// The name of a tree entry: any bytes, zero bytes included. A million names
// are made while an image is walked and all go when the tree goes, so they
// live in the entries' own storage blocks rather than one heap allocation
// each: the bytes follow their length, and the name itself is one pointer.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace isotree {

class TEntryName {
 public:
  TEntryName() = default;
  // Implicit, as from a std::string before: a name is set from any text.
  TEntryName(std::string_view Text) { Assign(Text); }
  TEntryName(const char* Text) : TEntryName(std::string_view(Text)) {}
  TEntryName(const TEntryName& Other) { Assign(Other.View()); }
  TEntryName(TEntryName&& Other) noexcept : Bytes(std::exchange(Other.Bytes, nullptr)) {}
  TEntryName& operator=(const TEntryName& Other) {
    if (this != &Other) Assign(Other.View());
    return *this;
  }
  TEntryName& operator=(TEntryName&& Other) noexcept {
    std::swap(Bytes, Other.Bytes);
    return *this;
  }
  TEntryName& operator=(std::string_view Text) {
    Assign(Text);
    return *this;
  }
  TEntryName& operator=(const char* Text) { return *this = std::string_view(Text); }
  ~TEntryName() { Release(); }

  void Assign(std::string_view Text);

  size_t size() const;
  bool empty() const { return Bytes == nullptr; }
  const char* data() const { return Bytes == nullptr ? "" : Bytes; }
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
  void Release() noexcept;
  // Null for the empty name; else the first byte, preceded by the length.
  char* Bytes = nullptr;
};

std::ostream& operator<<(std::ostream& Out, const TEntryName& Name);

}  // namespace isotree
