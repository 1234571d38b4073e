#!/bin/sh
# Installs the Debian/Ubuntu packages that building isotree needs and that are
# missing. Nothing is changed when all of them are present.
#
#   tools/install-deps.sh program   what building the program needs, every codec included
#   tools/install-deps.sh tests     that, plus what building and running every test needs,
#                                   the web build's included
#   tools/install-deps.sh linux-x86 that, plus what the 32-bit (-m32) build and its tests need
#   tools/install-deps.sh windows   the program's, plus the mingw-w64 cross compilers, wine
#                                   and zlib for mingw; then builds the other codecs for
#                                   64-bit Windows (tools/build-windows-codecs.sh)
#   tools/install-deps.sh web       what the WebAssembly page and its Node and Chromium tests
#                                   need, then the compression libraries built for it and the
#                                   test runner's npm packages
set -eu

# CLI11 (header-only) parses the command line of the program's modes. The
# compression libraries are each optional for a build by hand, but a program
# built without one refuses that format: zlib for gzip, zisofs and CHD zlib
# hunks, liblzma for xz and CHD lzma hunks, libzstd for zstd, libbz2 for
# bzip2, libFLAC for the audio hunks of CHDs. git names the commit that
# --version shows. libfuse 3 and pkg-config for --mount (optional: without
# them the option says this build has no mount), fuse3 for fusermount3.
program_packages="cmake ninja-build g++ git libcli11-dev \
  zlib1g-dev liblzma-dev libzstd-dev libbz2-dev libflac-dev pkg-config libfuse3-dev fuse3"
# GoogleTest for the test programs; gzip for the compressed corpus images;
# xorriso, genisoimage and pycdlib for the interoperability test; the
# compression libraries (each optional) and the tools that write compressed
# images and CHDs for the container tests; locales for the terminal test,
# which makes locales of other character sets; nlohmann's JSON parser and
# python3-jsonschema check the JSON records; bsdtar (in libarchive-tools)
# lists images beside isoinfo; dpkg-dev (dpkg-shlibdeps) and file let cpack
# name the Debian package's run-time dependencies; jq runs the README's JSON
# example; groff checks the man page; zsh checks its completion;
# genisoimage's mkzftree writes zisofs files for the audit test. pybind11 and
# Python's headers build the Python package; pytest runs its tests,
# setuptools, wheel and venv install it as pip does, and Dask's packages run
# its catalog on a local cluster. fuseiso and archivemount are the mount
# benchmark's peers.
python_packages="pybind11-dev python3-dev python3-pytest python3-setuptools python3-wheel \
  python3-venv python3-dask python3-distributed"
test_packages="libgtest-dev gzip python3 xorriso genisoimage python3-pycdlib udftools 7zip locales \
  xz-utils zstd bzip2 mame-tools \
  bchunk nrg2iso mdf2iso ccd2iso nlohmann-json3-dev python3-jsonschema libarchive-tools \
  dpkg-dev file jq groff-base zsh fuseiso archivemount $python_packages"

# The 32-bit build: the multilib compiler, GoogleTest's source (a cross
# build makes its own), qemu-user where the kernel runs no 32-bit programs,
# and the i386 libraries of zlib and the codecs.
x86_packages="g++-multilib googletest qemu-user zlib1g-dev:i386 liblzma-dev:i386 \
  libzstd-dev:i386 libbz2-dev:i386 libflac-dev:i386"

# The Windows build: mingw-w64's compilers (the posix thread model), zlib
# built for them, GoogleTest's source, wine for the tests; dpkg-dev, make and
# the archive keyring fetch and build the other codecs from Debian's sources.
windows_packages="mingw-w64 g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
  libz-mingw-w64-dev googletest wine wine64 dpkg-dev make debian-archive-keyring xz-utils"
# The web build: Debian's Emscripten (with acorn for its JavaScript
# optimiser, and binaryen), Node for the tests and npm for their one package
# (playwright-core, which drives the system's Chromium), the sources of the
# compression libraries (fetched by tools/build-windows-codecs.sh through
# apt), the tools that write the container forms the tests read, and the
# native program's build to compare with.
web_packages="cmake ninja-build g++ zlib1g-dev libcli11-dev emscripten node-acorn binaryen \
  nodejs chromium dpkg-dev xorriso mame-tools gzip xz-utils zstd bzip2 libarchive-tools"
# npm comes with the nodejs of other sources than Debian, where Debian's
# own npm package would not install beside it.
command -v npm >/dev/null 2>&1 || web_packages="$web_packages npm"

case "${1:-}" in
  program) wanted=$program_packages ;;
  tests) wanted="$program_packages $test_packages $web_packages" ;;
  linux-x86) wanted="$program_packages $test_packages $x86_packages" ;;
  windows) wanted="$program_packages $windows_packages" ;;
  web) wanted=$web_packages ;;
  *)
    echo "usage: $0 program|tests|linux-x86|windows|web" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "$0: not a Debian or Ubuntu system; install these (or their equivalents) yourself:" >&2
  echo "  $wanted" >&2
  exit 1
fi

missing=
for package in $wanted; do
  # A line per architecture where the package is installed for several.
  dpkg-query -W -f '${db:Status-Status}\n' "$package" 2>/dev/null | grep -q -x installed ||
    missing="$missing $package"
done
here=$(cd "$(dirname "$0")/.." && pwd)
# What the web build makes for itself once the packages are there.
web_extras() {
  [ "$1" = web ] || [ "$1" = tests ] || return 0
  "$here/tools/seed-emscripten-cache.sh"
  NODE_PATH=/usr/share/nodejs "$here/tools/build-windows-codecs.sh" wasm32-emscripten
  (cd "$here/web" && npm ci --no-audit --no-fund)
}

if [ -z "$missing" ]; then
  echo "install-deps: all needed packages are present"
else
  if [ "$(id -u)" -eq 0 ]; then
    as_root=
  elif command -v sudo >/dev/null 2>&1; then
    as_root=sudo
  else
    echo "$0: missing packages:$missing; run this as root or install sudo" >&2
    exit 1
  fi

  echo "install-deps: installing$missing"
  case $missing in
    *:i386*) $as_root dpkg --add-architecture i386 ;;
  esac
  # A fresh machine's package lists may be empty or stale.
  $as_root apt-get -o DPkg::Lock::Timeout=600 update
  # shellcheck disable=SC2086 # one word per package
  $as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing
fi

if [ "$1" = windows ]; then
  # Debian packages zlib alone for mingw-w64. The script keeps what it built
  # and builds again only what changed, so a second run costs seconds.
  "$(dirname "$0")/build-windows-codecs.sh" x86_64-w64-mingw32
fi
web_extras "${1:-}"
