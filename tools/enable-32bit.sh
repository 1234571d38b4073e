#!/bin/sh
# Makes 32-bit x86 Linux programs runnable on a 64-bit x86 machine whose
# kernel does not run them itself (some virtual machines and containers have
# no 32-bit support): registers qemu-user's i386 emulator with binfmt_misc, so
# that the kernel hands every 32-bit x86 program to it. 32-bit wine then runs
# too. Does nothing where 32-bit programs already run.
#
#   tools/enable-32bit.sh          probe, and register the emulator if needed
#   tools/enable-32bit.sh --check  probe only: exit 0 when 32-bit programs run
#
# Registering needs root (the registration lasts until the next boot) and
# installs qemu-user when it is missing. The probe is a 32-bit program built
# with the C++ compiler's -m32 (gcc-multilib).
set -eu

emulator=/usr/bin/qemu-i386
binfmt=/proc/sys/fs/binfmt_misc

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'int main() { return 0; }\n' >"$work/probe.cpp"
if ! ${CXX:-g++} -m32 "$work/probe.cpp" -o "$work/probe" 2>"$work/cc.log"; then
  echo "$0: cannot build a 32-bit program (install gcc-multilib g++-multilib):" >&2
  cat "$work/cc.log" >&2
  exit 1
fi
runs() { "$work/probe" 2>/dev/null; }

if runs; then
  echo "enable-32bit: 32-bit programs run here"
  exit 0
fi
if [ "${1:-}" = --check ]; then
  echo "enable-32bit: 32-bit programs do not run here"
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: 32-bit programs do not run here, and registering qemu-user for them needs root" >&2
  exit 1
fi

if [ ! -x "$emulator" ]; then
  apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends qemu-user
fi
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-i386" ]; then
  # The header of a 32-bit x86 ELF executable or shared object (class 1,
  # little-endian, machine 3), as qemu's own binfmt set-up writes it. F: the
  # kernel opens the emulator now, so it is found from any mount namespace.
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":qemu-i386:M::$magic:$mask:$emulator:F" >"$binfmt/register"
else
  echo 1 >"$binfmt/qemu-i386"
fi

if runs; then
  echo "enable-32bit: 32-bit programs now run through $emulator"
else
  echo "$0: 32-bit programs still do not run after registering $emulator" >&2
  exit 1
fi
