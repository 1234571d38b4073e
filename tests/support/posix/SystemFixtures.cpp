/*
 * Sets up file conditions for tests through POSIX and Linux means: an entry that cannot be opened,
 * a check of how this process holds a file, and read failures in a child. The first is a bound
 * Unix socket, which open refuses. The last takes effect only in a child started with the strings
 * from Environment.
 */
#include "support/SystemFixtures.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace isotest {

UnopenableEntry::UnopenableEntry(const std::string& Path) {
  const int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  if (Socket < 0) throw std::runtime_error("socket failed");
  Native = Socket;
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  // The path needs room for its ending zero: with 108 bytes, 107 characters fit.
  if (Path.size() >= sizeof Address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  if (bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    throw std::runtime_error("bind failed");
  }
}

UnopenableEntry::~UnopenableEntry() {
  if (Native >= 0) close(static_cast<int>(Native));
}

// Checked through /proc because permissions do not stop root from opening
// for writing.
bool HeldForReadingOnly(const std::string& Path) {
  // The links in /proc show resolved paths, so Path must be resolved too; canonical throws if it
  // does not exist.
  const auto Wanted = std::filesystem::canonical(Path);
  bool Held = false;
  for (const auto& Fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code Ec;
    const auto Target = std::filesystem::read_symlink(Fd.path(), Ec);
    if (Ec || Target != Wanted) continue;
    std::ifstream Info("/proc/self/fdinfo/" + Fd.path().filename().string());
    std::string Key;
    while (Info >> Key) {
      if (Key == "flags:") {
        std::string Octal;
        Info >> Octal;
        // The flags are octal: 0100002 masks to 2, O_RDWR, and one such descriptor settles the
        // answer.
        if ((std::stoul(Octal, nullptr, 8) & O_ACCMODE) != O_RDONLY) return false;
        Held = true;
        break;
      }
    }
  }
  return Held;
}

ReadFaultBeyond64KiB::ReadFaultBeyond64KiB(const std::string&) {}
ReadFaultBeyond64KiB::~ReadFaultBeyond64KiB() = default;

std::vector<std::string> ReadFaultBeyond64KiB::Environment() const {
  // Under AddressSanitizer the preloaded library would otherwise be refused
  // for coming before the sanitizer's runtime.
  return {std::string("LD_PRELOAD=") + ISOTREE_FAILING_READS_LIB,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

}  // namespace isotest
