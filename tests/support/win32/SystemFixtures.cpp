#include "support/SystemFixtures.h"

#include <windows.h>

#include <stdexcept>

namespace isotest {

namespace {
HANDLE AsHandle(intptr_t Native) {
  return reinterpret_cast<HANDLE>(Native);
}
}  // namespace

UnopenableEntry::UnopenableEntry(const std::string& Path) {
  // Open without any sharing: every other open fails while this one lasts.
  const HANDLE File = CreateFileA(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile failed");
  Native = reinterpret_cast<intptr_t>(File);
}

UnopenableEntry::~UnopenableEntry() {
  if (Native != -1) CloseHandle(AsHandle(Native));
}

// An open that lets nobody else in fails when any handle has the file open;
// one that lets others only read fails when a handle has it open for writing.
bool HeldForReadingOnly(const std::string& Path) {
  const HANDLE Alone = CreateFileA(Path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Alone != INVALID_HANDLE_VALUE) {
    CloseHandle(Alone);
    return false;  // not held at all
  }
  const HANDLE NoWriters = CreateFileA(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (NoWriters == INVALID_HANDLE_VALUE) return false;
  CloseHandle(NoWriters);
  return true;
}

// Windows byte-range locks are mandatory: another process's read of a locked
// range fails.
ReadFaultBeyond64KiB::ReadFaultBeyond64KiB(const std::string& Path) {
  const HANDLE File =
      CreateFileA(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile failed");
  Native = reinterpret_cast<intptr_t>(File);
  OVERLAPPED From{};
  From.Offset = 64 * 1024;
  if (!LockFileEx(File, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF,
                  0x7FFFFFFF, &From)) {
    throw std::runtime_error("LockFileEx failed");
  }
  // Locks bind every other handle, one of this process too.
  const HANDLE Other = CreateFileA(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Other == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFile failed");
  char Byte = 0;
  DWORD Got = 0;
  OVERLAPPED At = From;
  Works = !ReadFile(Other, &Byte, 1, &Got, &At);
  CloseHandle(Other);
}

ReadFaultBeyond64KiB::~ReadFaultBeyond64KiB() {
  if (Native != -1) CloseHandle(AsHandle(Native));
}

std::vector<std::string> ReadFaultBeyond64KiB::Environment() const {
  return {};
}

}  // namespace isotest
