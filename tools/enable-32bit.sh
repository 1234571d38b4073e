#!/bin/sh
# Makes 32-bit x86 Linux programs runnable on a 64-bit x86 machine whose
# kernel does not run them itself (some virtual machines and containers have
# no 32-bit support): qemu-user's i386 emulator is registered with
# binfmt_misc, so that the kernel hands 32-bit x86 programs to it. 32-bit wine
# then runs too. Nothing is changed where 32-bit programs already run.
#
#   tools/enable-32bit.sh --run COMMAND [ARGUMENT...]
#       runs COMMAND where 32-bit programs run: the emulator is registered for
#       COMMAND and its children alone, in a user and mount namespace with a
#       binfmt_misc of its own (Linux 6.7 or later; root is not needed where
#       the system lets users make namespaces)
#   tools/enable-32bit.sh --check
#       probe only: exit 0 when 32-bit programs run
#   tools/enable-32bit.sh
#       registers the emulator for the whole machine, until the next boot
#       (root). Every 32-bit program then runs emulated, some hundred times
#       slower; 32-bit wine among them, which makes a 64-bit wine prefix
#       slow to create, since it starts 32-bit helpers where it can.
#
# qemu-user is installed when it is missing and this runs as root. The probe
# is a 32-bit program built with the C++ compiler's -m32 (gcc-multilib).
set -eu

emulator=/usr/bin/qemu-i386
binfmt=/proc/sys/fs/binfmt_misc
# The header of a 32-bit x86 ELF executable or shared object (class 1,
# little-endian, machine 3), as qemu's own binfmt set-up writes it. F: the
# kernel opens the emulator at once, so it is found from any mount namespace.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

work=$(mktemp -d)
# Called before each exec too, which would leave the trap unrun.
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
printf 'int main() { return 0; }\n' >"$work/probe.cpp"
if ! ${CXX:-g++} -m32 "$work/probe.cpp" -o "$work/probe" 2>"$work/cc.log"; then
  echo "$0: cannot build a 32-bit program (install gcc-multilib g++-multilib):" >&2
  cat "$work/cc.log" >&2
  exit 1
fi
runs() { "$work/probe" 2>/dev/null; }

register() {
  printf '%s' ":qemu-i386:M::$magic:$mask:$emulator:F" >"$binfmt/register"
}

need_emulator() {
  [ -x "$emulator" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: $emulator is missing (package qemu-user)" >&2
    exit 1
  fi
  apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends qemu-user
}

case "${1:-}" in
--check)
  if runs; then
    echo "enable-32bit: 32-bit programs run here"
    exit 0
  fi
  echo "enable-32bit: 32-bit programs do not run here"
  exit 1
  ;;
--run)
  shift
  [ $# -gt 0 ] || { echo "usage: $0 --run COMMAND [ARGUMENT...]" >&2; exit 2; }
  if runs; then
    cleanup
    exec "$@"
  fi
  need_emulator
  cleanup
  # Inside, this script again: the mount and registration are the
  # namespace's, gone when its last process ends.
  exec unshare --user --map-root-user --mount -- "$0" --in-namespace "$@"
  ;;
--in-namespace)
  shift
  if ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>"$work/mount.log" || ! register 2>>"$work/mount.log"; then
    echo "$0: no binfmt_misc of a namespace's own here (it needs Linux 6.7 or later):" >&2
    cat "$work/mount.log" >&2
    echo "$0: tools/enable-32bit.sh without arguments registers the emulator for the whole machine" >&2
    exit 1
  fi
  if ! runs; then
    echo "$0: 32-bit programs still do not run after registering $emulator" >&2
    exit 1
  fi
  cleanup
  exec "$@"
  ;;
"") ;;
*)
  echo "usage: $0 [--check | --run COMMAND [ARGUMENT...]]" >&2
  exit 2
  ;;
esac

if runs; then
  echo "enable-32bit: 32-bit programs run here"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: 32-bit programs do not run here, and registering qemu-user for them needs root" >&2
  exit 1
fi
need_emulator
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-i386" ]; then
  register
else
  echo 1 >"$binfmt/qemu-i386"
fi

if runs; then
  echo "enable-32bit: 32-bit programs now run through $emulator"
else
  echo "$0: 32-bit programs still do not run after registering $emulator" >&2
  exit 1
fi
