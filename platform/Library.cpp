#include "platform/Library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace isotree {

TLibraryHandle LoadLibraryByName(const std::string& FileName) {
  // A name with a path separator would be resolved against the current
  // directory; only plain names go to the loader's search.
  if (FileName.empty() || FileName.find_first_of("/\\") != std::string::npos) return nullptr;
#ifdef _WIN32
  // The system directories only: never the application's or current directory,
  // where a planted file of that name could wait.
  return reinterpret_cast<TLibraryHandle>(
      LoadLibraryExA(FileName.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
#else
  // dlopen of a plain name searches LD_LIBRARY_PATH, the cache and the
  // system directories, never the current directory.
  return dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

TEntryPoint GetEntryPoint(TLibraryHandle Library, const std::string& Name) {
  if (Library == nullptr) return nullptr;
#ifdef _WIN32
  return reinterpret_cast<TEntryPoint>(
      GetProcAddress(reinterpret_cast<HMODULE>(Library), Name.c_str()));
#else
  return dlsym(Library, Name.c_str());
#endif
}

void FreeLibraryHandle(TLibraryHandle Library) {
  if (Library == nullptr) return;
#ifdef _WIN32
  FreeLibrary(reinterpret_cast<HMODULE>(Library));
#else
  dlclose(Library);
#endif
}

}  // namespace isotree
