#!/bin/sh
# Runs the 32-bit isotree.exe under 32-bit wine on three images (the demo
# image, the same image in raw 2352-byte sectors, and a Joliet image of the
# corpus) and compares each output, log lines included, byte for byte with
# the Linux program's.
#
#   tools/compare-x86-wine.sh LINUX_ISOTREE ISOTREE_EXE [WORK_DIR]
#
# Needs 32-bit wine (wine32:i386 beside wine64). Where the kernel runs no
# 32-bit programs, the script runs itself again through
# tools/enable-32bit.sh --run, which registers qemu-user for it alone.
#
# The prefix is a 64-bit one, made in WORK_DIR the first time: its own
# processes (services, devices, the console) are then 64-bit and run
# natively, and only isotree.exe itself and the prefix's 32-bit set-up go
# through the emulator. There each listing still takes a minute or more,
# so the images are few and small.
set -eu
cd "$(dirname "$0")/.."

if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  if [ -n "${ISOTREE_WINE32_RETRIED:-}" ]; then
    echo "$0: 32-bit wine (/usr/lib/wine/wine) does not start, even through qemu-user" >&2
    exit 1
  fi
  ISOTREE_WINE32_RETRIED=1 exec tools/enable-32bit.sh --run "$0" "$@"
fi

linux=$(realpath "$1")
exe=$(realpath "$2")
work=${3:-build/wine32-compare}
mkdir -p "$work"
work=$(realpath "$work")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# No Mono or Gecko: a console program needs neither, and wine would offer
# to fetch them.
export WINEDLLOVERRIDES=mscoree,mshtml=
unset DISPLAY WAYLAND_DISPLAY
server=/usr/lib/wine/wineserver64
# Each run may take minutes under emulation on a loaded machine; a run that
# hangs past this is ended and counts as a failed start.
per_run=${ISOTREE_WINE32_TIMEOUT:-900}

cp demo/demo.iso "$work/demo.iso"
cp tests/data/corpus/images/libarchive-test_read_format_iso_joliet.iso "$work/corpus.iso"
# Mode 1 raw sectors: sync, address and mode, the 2048 bytes, zeros for the
# error codes, which nothing here reads.
python3 - "$work/demo.iso" "$work/raw.bin" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
out = bytearray()
bcd = lambda n: (n // 10) << 4 | n % 10
for lba in range(len(data) // 2048):
    frames = lba + 150
    header = bytes([0] + [0xFF] * 10 + [0, bcd(frames // 4500), bcd(frames // 75 % 60),
                                        bcd(frames % 75), 1])
    out += header + data[lba * 2048:(lba + 1) * 2048] + bytes(288)
open(sys.argv[2], "wb").write(out)
PY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "compare-x86-wine: making the wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
  # The prefix is whole only once every process of its making has ended.
  "$server" -w
fi
# One server for the three runs: the prefix's own processes start once.
"$server" -p60 </dev/null >/dev/null 2>&1 || true

# Through qemu-user the wine process ends by SIGKILL after the listing is
# written (on every run here), so its exit status says nothing; the shell's
# "Killed" goes to the run's error file with whatever else wine said.
wine_listing() {
  (cd "$work" && printf '\n' | timeout -k 10 "$per_run" /usr/lib/wine/wine "$exe" "$1" \
    >"$1.wine") 2>"$work/$1.wine-errors"
}

status=0
for image in demo.iso raw.bin corpus.iso; do
  (cd "$work" && printf '\n' | "$linux" "$image" >"$image.linux")
  started=$(date +%s)
  # Under load wine now and then fails to start a program, with no output at
  # all; such a run is made once more. The Linux program's output, log lines
  # included, is the measure.
  if ! wine_listing "$image" && [ ! -s "$work/$image.wine" ]; then
    echo "compare-x86-wine: $image: wine gave no output; running it once more"
    wine_listing "$image" || true
  fi
  took=$(($(date +%s) - started))
  if cmp "$work/$image.linux" "$work/$image.wine"; then
    echo "compare-x86-wine: $image: the same $(wc -c <"$work/$image.wine") bytes (${took} s)"
  else
    echo "compare-x86-wine: $image: isotree.exe under wine wrote other bytes than the Linux program (${took} s)"
    status=1
  fi
done
"$server" -k >/dev/null 2>&1 || true
exit $status
