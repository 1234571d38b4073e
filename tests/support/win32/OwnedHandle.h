#pragma once
// A Windows handle that the test owns and closes once, whatever path it
// leaves by.

#include <windows.h>

namespace isotest {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Close(); }
  void Close() {
    if (H != nullptr && H != INVALID_HANDLE_VALUE) CloseHandle(H);
    H = nullptr;
  }
  HANDLE H = nullptr;
};

}  // namespace isotest
