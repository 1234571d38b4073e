#!/bin/bash
# Cross-builds liblzma, libzstd, libbz2 and libFLAC as static libraries for
# Windows with mingw-w64, from Debian's own source packages, so that the
# Windows isotree.exe reads the same compressed images and CHD codecs as the
# Linux one. Debian ships only zlib built for mingw-w64. The same for
# WebAssembly with Emscripten, zlib included: its ports of zlib and bzip2
# are downloaded from outside Debian, which a build here may not reach.
#
#   tools/build-windows-codecs.sh [TRIPLE...]
#
# TRIPLE is x86_64-w64-mingw32 and/or i686-w64-mingw32 (default: both), or
# wasm32-emscripten. Each lands in $ISOTREE_WINDOWS_CODECS/TRIPLE/{include,lib},
# which the mingw toolchain files and the web preset add to their search
# root. The default folder is build/windows-codecs in the source tree; a
# library whose source version and target are already built there is not
# built again, so a second run only checks the stamps.
#
# The sources come through apt-get with a deb-src line of its own, in a
# private apt state under the cache folder: the machine's apt setup is
# neither needed (no root) nor changed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${ISOTREE_WINDOWS_CODECS:-$here/build/windows-codecs}
triples=("$@")
[ ${#triples[@]} -gt 0 ] || triples=(x86_64-w64-mingw32 i686-w64-mingw32)
packages=(xz-utils libzstd bzip2 flac)
for triple in "${triples[@]}"; do
  [ "$triple" != wasm32-emscripten ] || packages=(zlib "${packages[@]}")
done
jobs=${JOBS:-$(nproc)}

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
apt_dir=$cache/apt
src_dir=$cache/src

# The suite the machine itself uses, so that the sources match its headers
# and its Linux libraries (the same versions are then tested on both).
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
mirror=${ISOTREE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_private() {
  local tool=$1
  shift
  "$tool" -q \
    -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State="$apt_dir/state" -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" -o Debug::NoLocking=1 \
    -o APT::Sandbox::User="$(id -un)" "$@"
}

fetch_sources() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/state" "$apt_dir/cache/archives/partial" "$src_dir"
  local line="deb-src [signed-by=$keyring] $mirror $suite main"
  if [ ! -f "$apt_dir/sources.list" ] || [ "$(cat "$apt_dir/sources.list")" != "$line" ]; then
    echo "$line" >"$apt_dir/sources.list"
    rm -f "$apt_dir/updated"
  fi
  if [ ! -f "$apt_dir/updated" ]; then
    apt_private apt-get update >/dev/null
    touch "$apt_dir/updated"
  fi
  local package version dir upstream
  for package in "${packages[@]}"; do
    version=$(apt_private apt-cache showsrc "$package" 2>/dev/null |
      awk '/^Package:/ {p=$2} /^Version:/ && p=="'"$package"'" {print $2; exit}')
    [ -n "$version" ] || {
      echo "$0: no source package $package in $suite" >&2
      exit 1
    }
    # dpkg-source unpacks into PACKAGE-UPSTREAMVERSION (no epoch, no Debian
    # revision); the marker beside it holds the full version.
    upstream=${version#*:}
    dir="$src_dir/$package-${upstream%-*}"
    if [ "$(cat "$dir.unpacked" 2>/dev/null)" != "$version" ]; then
      rm -rf "$dir"
      (cd "$src_dir" && apt_private apt-get source --only-source "$package=$version" >/dev/null)
      [ -d "$dir" ] || {
        echo "$0: apt-get source $package did not unpack into $dir" >&2
        exit 1
      }
      echo "$version" >"$dir.unpacked"
    fi
    eval "src_$(echo "$package" | tr -c 'a-z0-9\n' _)=\$dir"
  done
}

# One library into one prefix, run in a fresh copy of its source so the two
# targets never share object files.
build_one() {
  local package=$1 source=$2 triple=$3 prefix=$4
  local work=$cache/work/$triple/$package
  rm -rf "$work"
  mkdir -p "$work" "$prefix/include" "$prefix/lib"
  cp -a "$source/." "$work/"
  cd "$work"
  local cc=$triple-gcc-posix ar=$triple-ar ranlib=$triple-ranlib host=$triple
  local xz_threads=vista xz_flags="-O2 -include intrin.h" zstd_flags=
  if [ "$triple" = wasm32-emscripten ]; then
    # One thread: the module runs where blocking on a second one is not
    # allowed (a page's worker, Node's main thread).
    cc=emcc ar=emar ranlib=emranlib host=wasm32-unknown-emscripten
    xz_threads=no xz_flags=-O2 zstd_flags=ZSTD_NO_ASM=1
  fi
  case $package in
    xz-utils)
      # Windows threads for the multi-threaded encoder the tests write
      # blocks with; intrin.h because the encoder takes mingw-w64 for MSVC
      # on x86-64 and calls _BitScanForward64 without declaring it (which
      # is also why the 32-bit assembler files, which would see it too, are
      # left for their C equivalents).
      ./configure -q --host="$host" --prefix="$prefix" --disable-shared --enable-static \
        --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo --disable-lzma-links \
        --disable-scripts --disable-doc --disable-nls --enable-threads="$xz_threads" \
        --disable-assembler CC="$cc" CFLAGS="$xz_flags" >/dev/null
      make -s -j"$jobs" -C src/liblzma >/dev/null
      make -s -C src/liblzma install >/dev/null
      ;;
    libzstd)
      # Decoding is all isotree does with it; threads and the legacy
      # formats are left out.
      make -s -j"$jobs" -C lib libzstd.a CC="$cc" AR="$ar" ZSTD_LEGACY_SUPPORT=0 \
        ZSTD_LIB_DICTBUILDER=0 $zstd_flags >/dev/null
      cp lib/libzstd.a "$prefix/lib/"
      cp lib/zstd.h lib/zstd_errors.h lib/zdict.h "$prefix/include/"
      ;;
    bzip2)
      local objects=()
      for unit in blocksort huffman crctable randtable compress decompress bzlib; do
        "$cc" -O2 -D_FILE_OFFSET_BITS=64 -c "$unit.c" -o "$unit.o"
        objects+=("$unit.o")
      done
      "$ar" rcs libbz2.a "${objects[@]}"
      cp libbz2.a "$prefix/lib/"
      cp bzlib.h "$prefix/include/"
      ;;
    flac)
      ./configure -q --host="$host" --prefix="$prefix" --disable-shared --enable-static \
        --disable-asm-optimizations --disable-ogg --disable-programs --disable-examples --disable-cpplibs --disable-doxygen-docs \
        --disable-xmms-plugin --disable-stack-smash-protection --disable-fortify-source \
        CC="$cc" >/dev/null
      make -s -j"$jobs" -C src/libFLAC >/dev/null
      make -s -C src/libFLAC install >/dev/null
      make -s -C include/FLAC install >/dev/null
      ;;
    zlib)
      local objects=()
      for unit in adler32 crc32 inffast inflate inftrees zutil uncompr deflate trees compress; do
        "$cc" -O2 -c "$unit.c" -o "$unit.o"
        objects+=("$unit.o")
      done
      "$ar" rcs libz.a "${objects[@]}"
      cp libz.a "$prefix/lib/"
      cp zlib.h zconf.h "$prefix/include/"
      ;;
  esac
  # One archive a call: LLVM's ranlib, which Emscripten's is, takes no more.
  local archive
  for archive in "$prefix"/lib/*.a; do
    "$ranlib" "$archive"
  done
  cd "$cache"
  rm -rf "$work"
}

# Emscripten writes the system libraries it builds into its cache, which
# must be writable; the one Debian installs is not, for a user.
if [[ " ${triples[*]} " == *" wasm32-emscripten "* ]]; then
  export EM_CACHE=${EM_CACHE:-$here/build/emcache}
  "$here/tools/seed-emscripten-cache.sh" "$EM_CACHE"
fi

fetch_sources
for triple in "${triples[@]}"; do
  if [ "$triple" = wasm32-emscripten ]; then
    command -v emcc >/dev/null || {
      echo "$0: emcc is not installed (emscripten)" >&2
      exit 1
    }
  else
    command -v "$triple-gcc-posix" >/dev/null || {
      echo "$0: $triple-gcc-posix is not installed (g++-mingw-w64-*-posix)" >&2
      exit 1
    }
  fi
  prefix=$cache/$triple
  for package in "${packages[@]}"; do
    var=src_$(echo "$package" | tr -c 'a-z0-9\n' _)
    source=${!var}
    stamp=$prefix/.built-$(basename "$source")
    if [ -f "$stamp" ]; then
      continue
    fi
    start=$(date +%s)
    build_one "$package" "$source" "$triple" "$prefix"
    touch "$stamp"
    echo "built $(basename "$source") for $triple in $(($(date +%s) - start)) s"
  done
done
