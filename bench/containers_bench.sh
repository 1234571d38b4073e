#!/bin/bash
# Listing speed through the container layer, against the plain image and
# bsdtar:
#   - a CHD of a full CD (chdman createcd with Deflate, see below) against
#     the raw 2352-byte .bin and cue sheet it was made from, both with
#     isotree --long;
#   - a 1 GB image compressed with xz (several blocks) and zstd, isotree
#     --long against bsdtar -tf on the same compressed file. xz writes blocks
#     of 8 MiB, which are read apart; zstd writes one frame that states its
#     size, read from its start as far as the listing needs.
#
#   bench/containers_bench.sh ISOTREE [WORK_DIR]
#
# The images (about 3 GB) are made once in WORK_DIR (default
# /tmp/isotree-containers-bench) and reused. Each command is timed RUNS
# times (default 5) after one run that is not counted; the medians of wall
# and CPU time are printed.
set -euo pipefail

isotree=$(realpath "$1")
work=${2:-/tmp/isotree-containers-bench}
runs=${RUNS:-5}
mkdir -p "$work"
cd "$work"

# A tree of small files and a few large ones, of text-like bytes (base64,
# which compresses to about three quarters, as ordinary content does) or
# of zeros.
make_tree() {
  local dir=$1 large_mib=$2 large_count=$3 content=$4
  [ -f "$dir.done" ] && return
  rm -rf "$dir"
  mkdir -p "$dir"
  for d in $(seq 1 20); do
    mkdir -p "$dir/dir$d/sub"
    for f in $(seq 1 100); do
      echo "file $d $f" >"$dir/dir$d/file$f.txt"
      echo "sub file $d $f" >"$dir/dir$d/sub/more$f.dat"
    done
  done
  for i in $(seq 1 "$large_count"); do
    if [ "$content" = text ]; then
      head -c $((large_mib * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 -w 76 >"$dir/dir$i/large$i.bin"
    else
      truncate -s "${large_mib}M" "$dir/dir$i/large$i.bin"
    fi
  done
  touch "$dir.done"
}

make_image() {
  local tree=$1 image=$2
  [ -f "$image" ] && return
  xorriso -as mkisofs -quiet -J -R -V BENCH -o "$image.partial" "$tree"
  mv "$image.partial" "$image"
}

# About 660 MB: a full CD.
make_tree cd_tree 64 10 text
make_image cd_tree cd.iso
if [ ! -f cd.bin ]; then
  # MODE1/2352 frames: sync, an address in BCD, the user data; the EDC and
  # ECC are left zero, which a listing never reads.
  python3 - <<'EOF'
with open("cd.iso", "rb") as src, open("cd.bin.partial", "wb") as out:
    lba = 0
    sync = b"\x00" + b"\xff" * 10 + b"\x00"
    bcd = lambda v: (v // 10) * 16 + v % 10
    while True:
        data = src.read(2048)
        if not data:
            break
        a = lba + 150
        header = bytes([bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 1])
        out.write(sync + header + data + bytes(288))
        lba += 1
EOF
  mv cd.bin.partial cd.bin
  printf 'FILE "cd.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n' >cd.cue
fi
# Deflate only: chdman's default set (LZMA, Deflate and FLAC tried for every
# hunk) takes most of an hour here, and the listing decodes only the few
# hunks that hold directories.
[ -f cd.chd ] || { chdman createcd -c cdzl -i cd.cue -o cd.chd.partial >/dev/null && mv cd.chd.partial cd.chd; }

# About 1 GB, its large files zeros: xz takes hours for 1 GB of text on a
# loaded two-core machine, and zeros decode fastest, which favours bsdtar,
# who decodes them all.
make_tree zero_tree 100 10 zeros
make_image zero_tree big.iso
[ -f big.iso.xz ] || { xz -T2 -0 --block-size=8MiB -k -c big.iso >big.iso.xz.partial && mv big.iso.xz.partial big.iso.xz; }
[ -f big.iso.zst ] || { zstd -q -T2 -c big.iso >big.iso.zst.partial && mv big.iso.zst.partial big.iso.zst; }

# Prints the medians of wall and CPU (user + system) seconds: on a shared
# machine the CPU figure is the steadier one.
median_of() {
  local i times=$work/.times
  : >"$times"
  "$@" >/dev/null 2>&1 || true
  for i in $(seq 1 "$runs"); do
    /usr/bin/time -a -o "$times" -f '%e %U %S' "$@" >/dev/null 2>/dev/null || true
  done
  local mid='{a[NR]=$1} END {print a[int((NR+1)/2)]}'
  printf 'wall %6.3f s  cpu %6.3f s' "$(awk '{print $1}' "$times" | sort -n | awk "$mid")" \
    "$(awk '{print $2 + $3}' "$times" | sort -n | awk "$mid")"
}

row() {
  local label=$1
  shift
  printf '%-30s %s   %s\n' "$label" "$(median_of "$@")" "$*"
}

ls -l cd.bin cd.chd big.iso big.iso.xz big.iso.zst
row "isotree --long cd.cue" "$isotree" --long cd.cue
row "isotree --long cd.chd" "$isotree" --long cd.chd
row "isotree --long big.iso.xz" "$isotree" --long big.iso.xz
row "bsdtar -tf big.iso.xz" bsdtar -tf big.iso.xz
row "isotree --long big.iso.zst" "$isotree" --long big.iso.zst
row "bsdtar -tf big.iso.zst" bsdtar -tf big.iso.zst
