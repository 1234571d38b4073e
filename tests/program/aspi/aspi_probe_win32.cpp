// Checks the drive interface binding of a whole process on Windows, where
// wine and Windows install WNASPI32.dll in the system folder: it is bound
// with both entry points before main, answers a call, and is released and
// unloaded after main. A stand-in of the same name lies in this program's
// folder and in the current one (the image's); it must never be the one
// loaded. The checker object is built before every other static object and
// destroyed after them, so it sees the release that runs after main.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "aspi/wnaspi32.h"

namespace aspi = isotree::aspi;

namespace {

bool Expect(bool Condition, const char* What) {
  if (!Condition) std::printf("FAILED: %s\n", What);
  return Condition;
}

struct AfterShutdownCheck {
  bool Armed = false;
  ~AfterShutdownCheck() {
    if (!Armed) return;
    bool Ok = Expect(aspi::BindCount() == 1, "bound once") &
              Expect(aspi::ReleaseCount() == 1, "released once") &
              Expect(aspi::ASPIModule == nullptr, "module handle cleared") &
              Expect(aspi::SendASPI32Command == nullptr, "entry cleared") &
              Expect(aspi::GetASPI32SupportInfo == nullptr, "entry cleared") &
              // Really unloaded, not only forgotten.
              Expect(GetModuleHandleA("WNASPI32.dll") == nullptr, "library unloaded");
    std::printf(Ok ? "ok present\n" : "FAILED present\n");
    std::fflush(stdout);
    if (!Ok) _Exit(1);
  }
};

__attribute__((init_priority(101))) AfterShutdownCheck Check;

std::string Lower(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

}  // namespace

int main() {
  bool Ok = Expect(aspi::BindCount() == 1, "bound before main") &
            Expect(aspi::ReleaseCount() == 0, "not released before the end") &
            Expect(aspi::ASPIAvailable, "availability") &
            Expect(aspi::ASPIModule != nullptr, "module handle") &
            Expect(aspi::SendASPI32Command != nullptr, "SendASPI32Command bound") &
            Expect(aspi::GetASPI32SupportInfo != nullptr, "GetASPI32SupportInfo bound");
  if (!Ok) return 1;
  const auto Module = reinterpret_cast<HMODULE>(aspi::ASPIModule);
  Ok &= Expect(GetProcAddress(Module, "StandInMarker") == nullptr, "not the stand-in");
  char Loaded[MAX_PATH] = {};
  char System[MAX_PATH] = {};
  GetModuleFileNameA(Module, Loaded, MAX_PATH);
  GetSystemDirectoryA(System, MAX_PATH);
  Ok &= Expect(Lower(Loaded).rfind(Lower(System) + "\\", 0) == 0, "loaded from the system folder");
  // The interface's calls take no argument here and use the C convention;
  // the answer (adapter count and status) depends on the machine.
  using SupportInfoCall = DWORD(__cdecl*)();
  reinterpret_cast<SupportInfoCall>(aspi::GetASPI32SupportInfo)();
  if (!Ok) return 1;
  Check.Armed = true;
  return 0;
}
