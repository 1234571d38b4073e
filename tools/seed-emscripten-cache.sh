#!/bin/sh
# Makes the Emscripten cache folder given (default build/emcache) a copy of
# the one Debian installs, so that emcc finds its prebuilt system libraries
# there and can write the ones it builds itself: the installed cache is
# read-only for a user, and one made from nothing costs minutes of building
# the C and C++ libraries.
#
#   tools/seed-emscripten-cache.sh [FOLDER]
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${1:-$here/build/emcache}
installed=${ISOTREE_EMSCRIPTEN_CACHE:-/usr/share/emscripten/cache}
if [ -f "$cache/sysroot_install.stamp" ]; then
  exit 0
fi
[ -d "$installed" ] || {
  echo "$0: no Emscripten cache at $installed (is emscripten installed?)" >&2
  exit 1
}
# Copied beside it and renamed, so that an interrupted copy is made again.
rm -rf "$cache.part"
mkdir -p "$(dirname "$cache")"
cp -R "$installed" "$cache.part"
chmod -R u+w "$cache.part"
rm -rf "$cache"
mv "$cache.part" "$cache"
