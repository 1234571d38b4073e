#pragma once
// Where the views' text and bytes go: standard output in the program, a
// string in tests. Views gather their lines and hand them over in large
// blocks.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace isotree {

class TOutput {
 public:
  virtual ~TOutput() = default;
  virtual void Write(std::string_view Bytes) = 0;
};

class TStringOutput final : public TOutput {
 public:
  void Write(std::string_view Bytes) override { Text.append(Bytes); }
  std::string Text;
};

// Lines built in place and written once enough have gathered. A line is
// written straight into the block through a pointer: a string append per
// piece cost more than formatting the pieces.
class TLineBuffer {
 public:
  static constexpr size_t kBlock = size_t{64} << 10;
  explicit TLineBuffer(TOutput& Destination)
      : Out(Destination), Capacity(kBlock + kSlack), Data(new char[Capacity]) {}
  TLineBuffer(const TLineBuffer&) = delete;
  TLineBuffer& operator=(const TLineBuffer&) = delete;

  // Room for at least Bytes more, at the end of what is held.
  char* Reserve(size_t Bytes) {
    if (Capacity - Used < Bytes) {
      Flush();
      if (Capacity < Bytes) {
        Capacity = Bytes;
        Data.reset(new char[Capacity]);
      }
    }
    return Data.get() + Used;
  }
  // Keeps what was written from Reserve's pointer up to End.
  void Commit(const char* End) { Used = static_cast<size_t>(End - Data.get()); }
  void Append(std::string_view Bytes) {
    char* At = Reserve(Bytes.size());
    std::memcpy(At, Bytes.data(), Bytes.size());
    Commit(At + Bytes.size());
  }
  // Called after each whole line.
  void LineDone() {
    if (Used >= kBlock) Flush();
  }
  void Flush() {
    if (Used == 0) return;
    Out.Write({Data.get(), Used});
    Used = 0;
  }

 private:
  // Past a block, room for the longest line the views build in one go.
  static constexpr size_t kSlack = size_t{16} << 10;
  TOutput& Out;
  size_t Capacity;
  std::unique_ptr<char[]> Data;
  size_t Used = 0;
};

}  // namespace isotree
