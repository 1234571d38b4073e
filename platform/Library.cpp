#include "platform/Library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>
#endif

namespace isotree {

#ifndef _WIN32
namespace {
constexpr const char* kSystemLibraryFolders[] = {
    "/lib",
    "/usr/lib",
    "/lib64",
    "/usr/lib64",
    "/usr/local/lib",
#if defined(__x86_64__)
    "/lib/x86_64-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
    "/lib/aarch64-linux-gnu",
    "/usr/lib/aarch64-linux-gnu",
#endif
};
}  // namespace
#endif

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
  // Not dlopen of the plain name: its search takes an empty or relative entry
  // of LD_LIBRARY_PATH as the current directory. Only absolute folders are
  // tried: those of LD_LIBRARY_PATH, then the system's library folders.
  std::vector<std::string> Folders;
  if (const char* Path = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view Rest(Path);
    while (!Rest.empty()) {
      const size_t Colon = Rest.find(':');
      const std::string_view Folder = Rest.substr(0, Colon);
      if (!Folder.empty() && Folder.front() == '/') Folders.emplace_back(Folder);
      Rest = Colon == std::string_view::npos ? std::string_view() : Rest.substr(Colon + 1);
    }
  }
  for (const char* Folder : kSystemLibraryFolders)
    Folders.emplace_back(Folder);
  for (const std::string& Folder : Folders) {
    const std::string Candidate = Folder + "/" + FileName;
    if (access(Candidate.c_str(), F_OK) != 0) continue;
    if (TLibraryHandle Handle = dlopen(Candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return Handle;
  }
  return nullptr;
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
