#include "platform/Library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace isotree {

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

TLibraryHandle LoadLibraryByName(const std::string& FileName) {
  // A name with a path separator would be resolved against the current
  // directory; only plain names go to the loader's search.
  if (FileName.empty() || FileName.find_first_of("/\\") != std::string::npos) return nullptr;
  // Not dlopen of the plain name: its search takes an empty or relative entry
  // of LD_LIBRARY_PATH as the current directory. Only absolute folders are
  // tried: those of LD_LIBRARY_PATH, then the system's library folders. The
  // entries are split at ';' as well as ':', as the loader splits them.
  std::vector<std::string> Folders;
  if (const char* Path = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view Rest(Path);
    while (!Rest.empty()) {
      const size_t Separator = Rest.find_first_of(":;");
      const std::string_view Folder = Rest.substr(0, Separator);
      if (!Folder.empty() && Folder.front() == '/') Folders.emplace_back(Folder);
      Rest = Separator == std::string_view::npos ? std::string_view() : Rest.substr(Separator + 1);
    }
  }
  for (const char* Folder : kSystemLibraryFolders)
    Folders.emplace_back(Folder);
  for (const std::string& Folder : Folders) {
    std::string Candidate = Folder;
    Candidate.append("/").append(FileName);
    if (access(Candidate.c_str(), F_OK) != 0) continue;
    if (TLibraryHandle Handle = dlopen(Candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return Handle;
  }
  return nullptr;
}

TEntryPoint GetEntryPoint(TLibraryHandle Library, const std::string& Name) {
  if (Library == nullptr) return nullptr;
  return dlsym(Library, Name.c_str());
}

void FreeLibraryHandle(TLibraryHandle Library) {
  if (Library == nullptr) return;
  dlclose(Library);
}

}  // namespace isotree
