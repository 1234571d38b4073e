#pragma once
// The tree of an image as one line per entry, for comparing whole listings
// in tests.

#include <string>
#include <vector>

#include "image/ISOImage.h"

namespace isotest {

// Files of a directory ("/dir/name"), then each subdirectory ("/dir/sub/")
// followed by what it holds, depth first, from the root down.
std::vector<std::string> Dump(const isotree::TISOImage& Image);

}  // namespace isotest
