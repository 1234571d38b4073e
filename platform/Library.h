#pragma once
// The dynamic library loader.

#include <string>

namespace isotree {

using TLibraryHandle = void*;
using TEntryPoint = void*;

// Null when the library cannot be loaded. Only absolute folders are searched
// (LD_LIBRARY_PATH's and the system's; on Windows the system folder): never
// the current directory, where a planted file of that name could wait.
TLibraryHandle LoadLibraryByName(const std::string& FileName);
// Null when the library does not export Name.
TEntryPoint GetEntryPoint(TLibraryHandle Library, const std::string& Name);
void FreeLibraryHandle(TLibraryHandle Library);

}  // namespace isotree
