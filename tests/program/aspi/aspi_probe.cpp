// Checks the drive interface binding of a whole process: what start-up left
// before main, and what shutdown left after it. The checker object is built
// before every other static object and destroyed after them, so it sees the
// release that runs after main.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aspi/wnaspi32.h"

namespace aspi = isotree::aspi;

namespace {

bool Expect(bool Condition, const char* What) {
  if (!Condition) std::printf("FAILED: %s\n", What);
  return Condition;
}

struct AfterShutdownCheck {
  bool Present = false;
  bool Armed = false;
  ~AfterShutdownCheck() {
    if (!Armed) return;
    bool Ok = Expect(aspi::BindCount() == 1, "bound once") &
              Expect(aspi::ReleaseCount() == 1, "released once") &
              Expect(aspi::ASPIModule == nullptr, "module handle cleared") &
              Expect(aspi::SendASPI32Command == nullptr, "entry cleared") &
              Expect(aspi::GetASPI32SupportInfo == nullptr, "entry cleared");
    if (Present) {
      // The library is really unloaded, not only forgotten.
      Ok &= Expect(dlopen("WNASPI32.dll", RTLD_NOW | RTLD_NOLOAD) == nullptr, "library unloaded");
    }
    std::printf(Ok ? "ok %s\n" : "FAILED %s\n", Present ? "present" : "absent");
    std::fflush(stdout);
    if (!Ok) _Exit(1);
  }
};

__attribute__((init_priority(101))) AfterShutdownCheck Check;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool Present = std::strcmp(argv[1], "present") == 0;
  bool Ok = Expect(aspi::BindCount() == 1, "bound before main") &
            Expect(aspi::ReleaseCount() == 0, "not released before the end") &
            Expect(aspi::ASPIAvailable == Present, "availability") &
            Expect((aspi::ASPIModule != nullptr) == Present, "module handle") &
            Expect(aspi::SendASPI32Command == nullptr, "no SendASPI32Command export") &
            Expect(aspi::GetASPI32SupportInfo == nullptr, "no GetASPI32SupportInfo export");
  if (!Ok) return 1;
  Check.Present = Present;
  Check.Armed = true;
  return 0;
}
