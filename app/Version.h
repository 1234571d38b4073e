#pragma once

#include <string>

namespace isotree {

// What --version prints: the version alone on the first line, which scripts
// read, then the commit and what this build reads, the compression
// libraries with their versions or as left out.
std::string VersionText();

}  // namespace isotree
