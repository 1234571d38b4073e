#pragma once
// Byte-addressed access to one file. Every failure raises EInOutError with
// the operating system's error code.

#include <cstdint>
#include <span>
#include <string>

namespace isotree {

class TFileHandle {
 public:
  TFileHandle() = default;
  ~TFileHandle();
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  // Opens an existing file, positioned at byte 0.
  void OpenExisting(const std::string& Name, bool ReadOnly);
  // Creates a new, empty file; fails if one of that name exists.
  void CreateNew(const std::string& Name);
  // Reads up to Destination.size() bytes; fewer only at the end of the file.
  size_t Read(std::span<uint8_t> Destination);
  // Reads up to Destination.size() bytes from Offset on, without moving the
  // file position; fewer only at the end of the file.
  size_t ReadAt(int64_t Offset, std::span<uint8_t> Destination);
  void SeekTo(int64_t Offset);
  int64_t Position();
  int64_t Size();
  void Close();
  bool IsOpen() const { return Native != kClosed; }

 private:
  // The system's descriptor or handle. -1 is no valid descriptor and, as
  // INVALID_HANDLE_VALUE, no valid handle either.
  static constexpr intptr_t kClosed = -1;
  intptr_t Native = kClosed;
};

}  // namespace isotree
