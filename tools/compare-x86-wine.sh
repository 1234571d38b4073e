#!/bin/sh
# Runs the 32-bit isotree.exe under 32-bit wine on three images (the demo
# image, the same image in raw 2352-byte sectors, and a Joliet image of the
# corpus) and compares each output, log lines included, byte for byte with
# the Linux program's.
#
#   tools/compare-x86-wine.sh LINUX_ISOTREE ISOTREE_EXE [WORK_DIR]
#
# Needs 32-bit wine (wine32:i386) and a machine that runs 32-bit programs
# (tools/enable-32bit.sh). The wine prefix is made in WORK_DIR the first
# time, which takes some minutes where wine runs through qemu-user; so does
# each listing (about 75 s), so the images are few and small.
set -eu
cd "$(dirname "$0")/.."

linux=$(realpath "$1")
exe=$(realpath "$2")
work=${3:-build/wine32-compare}
mkdir -p "$work"
work=$(realpath "$work")
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all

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
  wine wineboot -i >/dev/null 2>&1 || true
  # The prefix is whole only once every process of its making has ended.
  wineserver -w
fi

status=0
for image in demo.iso raw.bin corpus.iso; do
  (cd "$work" && printf '\n' | "$linux" "$image" >"$image.linux")
  (cd "$work" && printf '\n' | wine "$exe" "$image" >"$image.wine") || true
  if cmp "$work/$image.linux" "$work/$image.wine"; then
    echo "compare-x86-wine: $image: the same $(wc -c <"$work/$image.wine") bytes"
  else
    echo "compare-x86-wine: $image: isotree.exe under wine wrote other bytes than the Linux program"
    status=1
  fi
done
exit $status
