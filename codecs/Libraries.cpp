// The versions of the linked compression libraries, asked of each library at
// run time: a program linked against a shared library may meet a newer one.
#include <algorithm>
#include <string>

#include "codecs/Codec.h"

#ifdef ISOTREE_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef ISOTREE_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef ISOTREE_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef ISOTREE_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef ISOTREE_HAVE_FLAC
#include <FLAC/format.h>
#endif

namespace isotree {

std::vector<TCodecLibrary> CodecLibraries() {
  std::vector<TCodecLibrary> Libraries = {
      {"zlib", "gzip files, zisofs files, CHD zlib hunks", {}},
      {"liblzma", "xz files, CHD lzma hunks", {}},
      {"libzstd", "zstd files, CHD zstd hunks", {}},
      {"libbz2", "bzip2 files", {}},
      {"libFLAC", "CHD flac (CD audio) hunks", {}},
  };
#ifdef ISOTREE_HAVE_ZLIB
  Libraries[0].Version = zlibVersion();
#endif
#ifdef ISOTREE_HAVE_LZMA
  Libraries[1].Version = lzma_version_string();
#endif
#ifdef ISOTREE_HAVE_ZSTD
  Libraries[2].Version = ZSTD_versionString();
#endif
#ifdef ISOTREE_HAVE_BZIP2
  // "1.0.8, 13-Jul-2019": the date is not part of the version.
  Libraries[3].Version = BZ2_bzlibVersion();
  Libraries[3].Version.erase(std::min(Libraries[3].Version.find(','), Libraries[3].Version.size()));
#endif
#ifdef ISOTREE_HAVE_FLAC
  Libraries[4].Version = FLAC__VERSION_STRING;
#endif
  return Libraries;
}

}  // namespace isotree
