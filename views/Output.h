#pragma once
// Where the views' text and bytes go: standard output in the program, a
// string in tests. Views gather their lines and hand them over in large
// blocks.

#include <cstddef>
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

// Lines built in place and written once enough have gathered.
class TLineBuffer {
 public:
  static constexpr size_t kBlock = size_t{64} << 10;
  explicit TLineBuffer(TOutput& Destination) : Out(Destination) { Text.reserve(kBlock + 4096); }
  std::string& Line() { return Text; }
  // Called after each whole line.
  void LineDone() {
    if (Text.size() >= kBlock) Flush();
  }
  void Flush() {
    if (Text.empty()) return;
    Out.Write(Text);
    Text.clear();
  }

 private:
  TOutput& Out;
  std::string Text;
};

}  // namespace isotree
