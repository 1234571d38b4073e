#pragma once
// The dynamic library loader.

#include <string>

namespace isotree {

using TLibraryHandle = void*;
using TEntryPoint = void*;

// Null when the library cannot be loaded. Only the loader's own search path
// is searched; the current directory is not.
TLibraryHandle LoadLibraryByName(const std::string& FileName);
// Null when the library does not export Name.
TEntryPoint GetEntryPoint(TLibraryHandle Library, const std::string& Name);
void FreeLibraryHandle(TLibraryHandle Library);

}  // namespace isotree
