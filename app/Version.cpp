/*
 * Builds the version text from literals joined at compile time, then appends one padded row per
 * codec library.
 */
#include "app/Version.h"

#include "codecs/Codec.h"

#ifndef ISOTREE_COMMIT
#define ISOTREE_COMMIT "unknown"
#endif

namespace isotree {

std::string VersionText() {
  std::string Text =
      "isotree " ISOTREE_VERSION
      "\n"
      "commit " ISOTREE_COMMIT
      "\n"
      "file systems: ISO 9660, Joliet, Rock Ridge, zisofs, UDF 1.02 to 2.60, El Torito\n"
      "containers: 2048-, 2336- and 2352-byte sectors, cue/bin, nrg, mds/mdf, ccd, CHD\n"
      "codecs:\n";
  constexpr size_t kColumn = 20;
  for (const TCodecLibrary& Library : CodecLibraries()) {
    std::string Name = "  ";
    Name.append(Library.Name).append(" ").append(Library.Version.empty() ? "-" : Library.Version);
    // Only short names are padded, since resize would cut longer ones: 12 characters gain 8
    // spaces, 25 stay whole, and the space appended next still separates them.
    if (Name.size() < kColumn) Name.resize(kColumn, ' ');
    Text.append(Name).append(" ");
    if (Library.Version.empty()) Text.append("left out of this build, so not read: ");
    Text.append(Library.Reads).append("\n");
  }
  return Text;
}

}  // namespace isotree
