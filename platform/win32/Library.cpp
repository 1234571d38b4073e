#include "platform/Library.h"

#include <windows.h>

namespace isotree {

TLibraryHandle LoadLibraryByName(const std::string& FileName) {
  // A name with a path separator would be resolved against the current
  // directory; only plain names go to the loader's search.
  if (FileName.empty() || FileName.find_first_of("/\\") != std::string::npos) return nullptr;
  // The system folder only: never the application's folder, the current one
  // or those of PATH, where a planted file of that name could wait.
  return reinterpret_cast<TLibraryHandle>(
      LoadLibraryExA(FileName.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

TEntryPoint GetEntryPoint(TLibraryHandle Library, const std::string& Name) {
  if (Library == nullptr) return nullptr;
  return reinterpret_cast<TEntryPoint>(
      GetProcAddress(reinterpret_cast<HMODULE>(Library), Name.c_str()));
}

void FreeLibraryHandle(TLibraryHandle Library) {
  if (Library == nullptr) return;
  FreeLibrary(reinterpret_cast<HMODULE>(Library));
}

}  // namespace isotree
