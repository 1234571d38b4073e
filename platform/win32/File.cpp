/*
 * Gives blocking, byte-exact access to one file through a Windows handle kept as an integer.
 * Opening or creating fills the handle, and the other calls work on it until Close or the
 * destructor gives it back. Read moves the file position, while ReadAt takes its own offset and
 * puts the position back after a completed read. Both return fewer bytes than asked for only at
 * the end of the file; system errors are thrown as EInOutError with the Windows code.
 */
#include "platform/File.h"

#include <windows.h>

#include <algorithm>

#include "platform/Errors.h"

namespace isotree {

namespace {
// ReadFile counts in 32 bits.
constexpr size_t kLargestRead = 1u << 30;

HANDLE AsHandle(intptr_t Native) {
  return reinterpret_cast<HANDLE>(Native);
}

intptr_t AsNative(HANDLE Handle) {
  return reinterpret_cast<intptr_t>(Handle);
}

int LastError() {
  return static_cast<int>(GetLastError());
}

// Never inherited by a child process (no security attributes).
HANDLE Open(const std::string& Name, DWORD Access, DWORD Disposition) {
  // Shared for reading and writing, so that an image another program has open
  // (a writer too) can be read.
  return CreateFileA(Name.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, Disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

TFileHandle::~TFileHandle() {
  // A destructor cannot report a failed close; a caller who needs to know calls Close first.
  if (IsOpen()) CloseHandle(AsHandle(Native));
}

void TFileHandle::OpenExisting(const std::string& Name, bool ReadOnly) {
  const HANDLE New =
      Open(Name, ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (New == INVALID_HANDLE_VALUE) throw EInOutError("Opening \"" + Name + "\"", LastError());
  // The old handle goes only after the new one is open, so a failed open leaves the object with
  // the file it had.
  if (IsOpen()) CloseHandle(AsHandle(Native));
  Native = AsNative(New);
}

void TFileHandle::CreateNew(const std::string& Name) {
  // CREATE_NEW fails when the name is taken, so an existing file is never emptied or overwritten.
  const HANDLE New = Open(Name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (New == INVALID_HANDLE_VALUE) throw EInOutError("Creating \"" + Name + "\"", LastError());
  if (IsOpen()) CloseHandle(AsHandle(Native));
  Native = AsNative(New);
}

size_t TFileHandle::Read(std::span<uint8_t> Destination) {
  size_t Done = 0;
  while (Done < Destination.size()) {
    const DWORD Chunk = static_cast<DWORD>(std::min(Destination.size() - Done, kLargestRead));
    DWORD Got = 0;
    if (!ReadFile(AsHandle(Native), Destination.data() + Done, Chunk, &Got, nullptr)) {
      throw EInOutError("Reading a file", LastError());
    }
    // Success with no bytes means the end of the file; a merely short read goes round again.
    if (Got == 0) break;
    Done += Got;
  }
  return Done;
}

size_t TFileHandle::ReadAt(int64_t Offset, std::span<uint8_t> Destination) {
  // A read at an offset moves the position of a handle opened for ordinary
  // (not overlapped) access; it is put back afterwards.
  const int64_t Kept = Position();
  size_t Done = 0;
  while (Done < Destination.size()) {
    const uint64_t At = static_cast<uint64_t>(Offset) + Done;
    OVERLAPPED Where{};
    // The offset travels as two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    Where.Offset = static_cast<DWORD>(At);
    Where.OffsetHigh = static_cast<DWORD>(At >> 32);
    const DWORD Chunk = static_cast<DWORD>(std::min(Destination.size() - Done, kLargestRead));
    DWORD Got = 0;
    if (!ReadFile(AsHandle(Native), Destination.data() + Done, Chunk, &Got, &Where)) {
      const int Error = LastError();
      // With an explicit offset the end of the file comes back as this error, not as a successful
      // read of nothing.
      if (Error == ERROR_HANDLE_EOF) break;
      throw EInOutError("Reading a file", Error);
    }
    if (Got == 0) break;
    Done += Got;
  }
  SeekTo(Kept);
  return Done;
}

void TFileHandle::SeekTo(int64_t Offset) {
  LARGE_INTEGER Target{};
  Target.QuadPart = Offset;
  if (!SetFilePointerEx(AsHandle(Native), Target, nullptr, FILE_BEGIN)) {
    throw EInOutError("Positioning in a file", LastError());
  }
}

int64_t TFileHandle::Position() {
  LARGE_INTEGER Zero{};
  LARGE_INTEGER Pos{};
  if (!SetFilePointerEx(AsHandle(Native), Zero, &Pos, FILE_CURRENT)) {
    throw EInOutError("Asking the position in a file", LastError());
  }
  return Pos.QuadPart;
}

int64_t TFileHandle::Size() {
  LARGE_INTEGER Bytes{};
  if (!GetFileSizeEx(AsHandle(Native), &Bytes)) {
    throw EInOutError("Asking the size of a file", LastError());
  }
  return Bytes.QuadPart;
}

void TFileHandle::Close() {
  if (!IsOpen()) return;
  const HANDLE Old = AsHandle(Native);
  // Marked closed before the call, so that after a throw the destructor does not close the same
  // handle again.
  Native = kClosed;
  if (!CloseHandle(Old)) throw EInOutError("Closing a file", LastError());
}

}  // namespace isotree
