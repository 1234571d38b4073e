#!/usr/bin/python3
"""Read calls of the classic listing on trees of several shapes and writers.

    bench/walk_shapes.py --isotree PATH [--baseline [LABEL=]PATH ...] [--runs N]
                         [--cache DIR] [--instructions] [--images IMAGE,...]

Builds small trees of distinct shapes (a wide folder, a deep chain, many
small folders, three levels of about 400 files a folder) and packs each with
`xorriso -as mkisofs -J` and `genisoimage -J -R`, whose directory layouts
differ (xorriso writes the directories in the walk's order, genisoimage in
the primary names' order, which the Joliet walk does not follow). Images
given with --images (such as bench/iso_writer.py's, whose directories lie
level by level) are listed too.

For each image and binary it prints: the directories and directory sectors
of the Joliet hierarchy, the read calls on the image and the bytes they
return (strace), optionally the instructions (valgrind's callgrind, which
does not depend on the machine's load), and the median wall time of --runs
interleaved runs with the listing going to a file. Each baseline's listing
must be byte for byte the same as isotree's; the table says so.
"""

import argparse
import os
import re
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SECTOR = 2048


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "isotree-bench", "shapes")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def write_files(folder, count, stem):
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        name = f"{stem}{i:05d}_{'x' * (8 + i % 24)}"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"d" * (1 + i % 64))


# Each shape: (name, builder(root)). Names stay short enough for Joliet paths.
def shape_wide(root):
    write_files(os.path.join(root, "wide"), 20000, "f")


def shape_deep(root):
    path = root
    for level in range(40):
        path = os.path.join(path, "d")
        write_files(path, 20, f"l{level}_")


def shape_small(root):
    for i in range(3000):
        write_files(os.path.join(root, f"s{i:04d}"), 3, "f")


def shape_levels(root):
    for a in range(10):
        for b in range(10):
            for c in range(5):
                write_files(os.path.join(root, f"a{a}", f"b{b}", f"c{c}"), 80, "f")
            write_files(os.path.join(root, f"a{a}", f"b{b}"), 40, "g")


SHAPES = [
    ("wide", shape_wide),
    ("deep chain", shape_deep),
    ("many small", shape_small),
    ("three levels", shape_levels),
]
WRITERS = {
    "xorriso": ["xorriso", "-as", "mkisofs", "-quiet", "-J", "-iso-level", "3", "-o"],
    "genisoimage": ["genisoimage", "-quiet", "-J", "-R", "-o"],
}


def ensure_images(cache):
    images = []
    for name, build in SHAPES:
        slug = name.replace(" ", "_")
        tree = os.path.join(cache, "trees", slug)
        if not os.path.exists(tree + ".done"):
            log(f"tree {slug}: building")
            build(tree)
            open(tree + ".done", "w").close()
        for writer, argv in WRITERS.items():
            image = os.path.join(cache, "images", f"{slug}_{writer}.iso")
            if not os.path.exists(image):
                os.makedirs(os.path.dirname(image), exist_ok=True)
                subprocess.run(argv + [image + ".partial", tree], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                os.rename(image + ".partial", image)
            images.append((f"{name}, {writer}", image))
    return images


def joliet_directories(image):
    """(directories, directory sectors) of the Joliet hierarchy, or the primary's."""
    with open(image, "rb") as f:
        def sectors(n, k=1):
            f.seek(n * SECTOR)
            return f.read(k * SECTOR)
        chosen = None
        for n in range(16, 64):
            d = sectors(n)
            if len(d) < SECTOR or d[0] == 255:
                break
            if d[0] == 2 or (d[0] == 1 and chosen is None):
                chosen = d
        root = chosen[156:190]
        seen, stack = set(), [(struct.unpack_from("<I", root, 2)[0], struct.unpack_from("<I", root, 10)[0])]
        total = 0
        while stack:
            lba, length = stack.pop()
            if lba in seen:
                continue
            seen.add(lba)
            count = (length + SECTOR - 1) // SECTOR
            total += count
            data = sectors(lba, count)
            for s in range(0, len(data), SECTOR):
                p = 0
                while p + 33 <= SECTOR:
                    size = data[s + p]
                    if size < 34:
                        break
                    rec = data[s + p:s + p + size]
                    if rec[25] & 2 and rec[33:33 + rec[32]] not in (b"\0", b"\1"):
                        stack.append((struct.unpack_from("<I", rec, 2)[0], struct.unpack_from("<I", rec, 10)[0]))
                    p += size
        return len(seen), total


def reads(binary, image, workdir):
    trace = os.path.join(workdir, "trace")
    with open(os.devnull, "wb") as out:
        subprocess.run(["strace", "-f", "-y", "-o", trace, "-e", "trace=read,pread64,readv,preadv",
                        binary, image], stdout=out, stdin=subprocess.DEVNULL, check=True)
    calls = got = 0
    real = os.path.realpath(image)
    pattern = re.compile(r"(?:p?readv?|pread64)\((\d+)<([^>]*)>.*=\s*(\d+)")
    with open(trace, errors="replace") as f:
        for line in f:
            m = pattern.search(line)
            if m and m.group(2) == real:
                calls += 1
                got += int(m.group(3))
    return calls, got


def instructions(binary, image):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", binary, image],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       text=True, check=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    return int(m.group(1)) if m else None


def listing(binary, image, path):
    with open(path, "wb") as out:
        start = time.monotonic()
        subprocess.run([binary, image], stdout=out, stdin=subprocess.DEVNULL, check=True)
        return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--isotree", required=True)
    ap.add_argument("--baseline", action="append", default=[],
                    help="an earlier build to compare with, as LABEL=PATH or PATH; repeatable")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cache", default=default_cache())
    ap.add_argument("--instructions", action="store_true", help="count instructions with callgrind")
    ap.add_argument("--images", default="", help="more images, comma-separated")
    args = ap.parse_args()
    binaries = [("isotree", os.path.abspath(args.isotree))]
    for i, given in enumerate(args.baseline):
        label, _, path = given.rpartition("=")
        binaries.append((label or f"baseline {i + 1}", os.path.abspath(path)))
    images = ensure_images(args.cache)
    images += [(os.path.basename(p), p) for p in args.images.split(",") if p]
    load = os.getloadavg()
    head = ["image", "dirs", "dir sectors"]
    for label, _ in binaries:
        head += [f"{label} read calls", f"{label} MiB read", f"{label} wall"]
        if args.instructions:
            head += [f"{label} instructions"]
    if args.baseline:
        head += ["same bytes"]
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for label, image in images:
            dirs, sectors = joliet_directories(image)
            row = [label, f"{dirs:,}", f"{sectors:,}"]
            walls = {b: [] for b, _ in binaries}
            outs = {b: os.path.join(work, f"out{i}") for i, (b, _) in enumerate(binaries)}
            for b, path in binaries:
                listing(path, image, outs[b])  # warm the page cache
            for _ in range(args.runs):
                for b, path in binaries:
                    walls[b].append(listing(path, image, outs[b]))
            for b, path in binaries:
                calls, got = reads(path, image, work)
                row += [f"{calls:,}", f"{got / (1 << 20):.2f}", f"{statistics.median(walls[b]) * 1000:.1f} ms"]
                if args.instructions:
                    row += [f"{instructions(path, image):,}"]
            if args.baseline:
                with open(outs["isotree"], "rb") as f:
                    mine = f.read()
                same = True
                for b, _ in binaries[1:]:
                    with open(outs[b], "rb") as f:
                        same = same and f.read() == mine
                row += ["yes" if same else "**no**"]
            rows.append(row)
            log(" | ".join(row))
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}, {args.runs} interleaved runs, medians\n")
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(head))) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
