#include "aspi/wnaspi32.h"

namespace isotree::aspi {

bool ASPIAvailable = false;
TEntryPoint SendASPI32Command = nullptr;
TEntryPoint GetASPI32SupportInfo = nullptr;
TLibraryHandle ASPIModule = nullptr;

namespace {

constexpr char kLibraryName[] = "WNASPI32.dll";
int Binds = 0;
int Releases = 0;

void Bind() {
  if (Binds++ > 0) return;
  // Searched in absolute library folders only, so a file planted beside the
  // image or in the current directory is never loaded.
  ASPIModule = LoadLibraryByName(kLibraryName);
  if (ASPIModule != nullptr) {
    SendASPI32Command = GetEntryPoint(ASPIModule, "SendASPI32Command");
    GetASPI32SupportInfo = GetEntryPoint(ASPIModule, "GetASPI32SupportInfo");
    ASPIAvailable = true;
  } else {
    ASPIAvailable = false;
  }
}

void Release() {
  if (Releases++ > 0) return;
  if (!ASPIAvailable) return;
  FreeLibraryHandle(ASPIModule);
  ASPIModule = nullptr;
  SendASPI32Command = nullptr;
  GetASPI32SupportInfo = nullptr;
}

// Constructed before main and destroyed after it.
struct Binding {
  Binding() { Bind(); }
  ~Binding() { Release(); }
} TheBinding;

}  // namespace

int BindCount() {
  return Binds;
}
int ReleaseCount() {
  return Releases;
}

}  // namespace isotree::aspi
