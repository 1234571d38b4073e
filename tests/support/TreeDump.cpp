/*
 * Appends paths to one vector passed down by reference, in the tree's own order, so comparing two
 * dumps compares order too.
 */
#include "support/TreeDump.h"

namespace isotest {

namespace {
void DumpDirectory(const isotree::TDirectoryEntry& D, const std::string& Prefix,
                   std::vector<std::string>& Out) {
  for (int32_t i = 0; i < D.FileCount(); ++i)
    Out.push_back(Prefix + D.Files(i)->Name.str());
  for (int32_t i = 0; i < D.DirectoryCount(); ++i) {
    // The closing slash tells a directory from a file of the same name and starts the prefix for
    // its content.
    const std::string Path = Prefix + D.Directories(i)->Name.str() + "/";
    Out.push_back(Path);
    DumpDirectory(*D.Directories(i), Path, Out);
  }
}
}  // namespace

std::vector<std::string> Dump(const isotree::TISOImage& Image) {
  std::vector<std::string> Out;
  DumpDirectory(*Image.Tree->RootDirectory(), "/", Out);
  return Out;
}

}  // namespace isotest
