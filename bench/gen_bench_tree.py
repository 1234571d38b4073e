#!/usr/bin/python3
"""Generate the directory trees and ISO images that bench/run_peers.py lists.

Trees and images live in a cache directory outside the repository and are
reused when present; a tree or image is only trusted once its completion
marker exists, so an interrupted run is redone rather than half-used.

Usable on its own:
    bench/gen_bench_tree.py [--cache DIR] [--sizes 10000,100000] [--dvd]
                            [--writer auto|xorriso|stream]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# Bump when the layout changes so stale cached trees are not reused.
LAYOUT_VERSION = 1

NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_-"
AVG_FILES_PER_DIR = 400
# Joliet paths are limited to 240 bytes (120 UCS-2 characters); image writers
# drop longer paths from the Joliet tree. Directory names are kept short
# enough that DIR_LEVELS of them plus a 40-character file name always fit.
DIR_NAME_MAX = 20
DIR_LEVELS = 3
ROOT_FILES = 20

# A single-layer DVD holds 4,700,372,992 bytes.
DVD_BYTES = 4_700_372_992
DVD_BIG_FILES = 4
DVD_TREE_FILES = 10_000

SECTOR = 2048


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "isotree-bench")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def fmt_bytes(n):
    for unit, div in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div:
            return f"{n / div:.2f} {unit}"
    return f"{n} B"


def free_bytes(path):
    while not os.path.exists(path):
        path = os.path.dirname(path) or "/"
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize, st.f_favail


class Progress:
    """Throttled progress line on stderr: count, rate and time left."""

    def __init__(self, label, total):
        self.label, self.total = label, total
        self.start = self.last = time.monotonic()

    def update(self, done, force=False):
        now = time.monotonic()
        if not force and now - self.last < 2.0:
            return
        self.last = now
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        eta = (self.total - done) / rate if rate > 0 else 0.0
        log(f"  {self.label}: {done:,}/{self.total:,} ({100.0 * done / self.total:5.1f}%), "
            f"{rate:,.0f}/s, {elapsed:.0f}s elapsed, ~{eta:.0f}s left")


def unique_name(rng, taken, longest=40):
    while True:
        n = rng.randint(8, longest)
        name = "".join(rng.choice(NAME_CHARS) for _ in range(n))
        # Leading '-' makes names awkward for command-line tools; avoid it.
        if name[0] == "-" or name in taken:
            continue
        taken.add(name)
        return name


def plan_tree(n_files, seed):
    """Decide directory layout and per-directory file counts.

    DIR_LEVELS levels of directories with a fan-out chosen so that directories
    hold about AVG_FILES_PER_DIR files each (varying by a factor of ~3), which
    gives multi-sector directory extents at every size.
    """
    rng = random.Random(seed)
    want_dirs = max(2, n_files // AVG_FILES_PER_DIR)
    fanout = 2
    while sum(fanout ** k for k in range(1, DIR_LEVELS + 1)) < want_dirs:
        fanout += 1
    # dirs: list of (relative path parts); root is ().
    dirs = [()]
    frontier = [()]
    for _ in range(DIR_LEVELS):
        nxt = []
        for parent in frontier:
            taken = set()
            for _ in range(fanout):
                d = parent + (unique_name(rng, taken, DIR_NAME_MAX),)
                dirs.append(d)
                nxt.append(d)
        frontier = nxt
    # Trim from the end if the fan-out overshoots a lot, keeping whole levels
    # balanced enough: only the deepest level is trimmed.
    if len(dirs) - 1 > want_dirs * 1.5:
        keep = max(want_dirs, len(dirs) - len(frontier))
        dirs = dirs[: keep + 1]
    root_files = min(ROOT_FILES, n_files)
    rest = n_files - root_files
    weights = [rng.uniform(0.5, 1.5) for _ in dirs[1:]]
    total_w = sum(weights)
    counts = [int(rest * w / total_w) for w in weights]
    for i in range(rest - sum(counts)):
        counts[i % len(counts)] += 1
    return dirs, [root_files] + counts


def generate_tree(path, n_files):
    """Create the tree at `path` unless a complete one is already there."""
    # The marker sits beside the tree so that it does not end up in the image.
    marker = path + ".complete.json"
    if os.path.exists(marker):
        with open(marker) as f:
            info = json.load(f)
        if info.get("layout") == LAYOUT_VERSION and info.get("files") == n_files:
            log(f"tree {path}: cached ({info['files']:,} files, {info['dirs']:,} dirs)")
            return info
    if os.path.exists(path):
        log(f"tree {path}: incomplete or stale, removing")
        shutil.rmtree(path)
    if os.path.exists(marker):
        os.unlink(marker)

    dirs, counts = plan_tree(n_files, seed=n_files)
    need_bytes = n_files * 4096 + len(dirs) * 65536
    avail, inodes = free_bytes(os.path.dirname(path))
    if avail < need_bytes + (1 << 30) or inodes < n_files + len(dirs) + 1000:
        raise SystemExit(f"not enough space for {path}: need ~{fmt_bytes(need_bytes)} and "
                         f"{n_files + len(dirs):,} inodes, have {fmt_bytes(avail)} and {inodes:,}")

    log(f"tree {path}: creating {n_files:,} files in {len(dirs):,} directories")
    t0 = time.monotonic()
    tmp = path + ".partial"
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    os.makedirs(tmp)
    children = {}
    for d in dirs[1:]:
        children.setdefault(d[:-1], set()).add(d[-1])
    rng = random.Random(n_files + 1)
    prog = Progress("files", n_files)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    done = 0
    data_bytes = 0
    for d, count in zip(dirs, counts):
        dpath = os.path.join(tmp, *d)
        if d:
            os.mkdir(dpath)
        # Sibling directory names must not collide with file names.
        taken = set(children.get(d, ()))
        dfd = os.open(dpath, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(count):
                name = unique_name(rng, taken)
                # 1..64 bytes: never empty, since empty files are not listed.
                size = rng.randint(1, 64)
                fd = os.open(name, flags, 0o644, dir_fd=dfd)
                os.write(fd, (name * 2).encode()[:size].ljust(size, b"."))
                os.close(fd)
                data_bytes += size
                done += 1
                if (done & 1023) == 0:
                    prog.update(done)
        finally:
            os.close(dfd)
    prog.update(done, force=True)
    info = {"layout": LAYOUT_VERSION, "files": n_files, "dirs": len(dirs) - 1,
            "data_bytes": data_bytes, "seconds": round(time.monotonic() - t0, 1)}
    os.rename(tmp, path)
    with open(marker, "w") as f:
        json.dump(info, f)
    log(f"tree {path}: done in {info['seconds']}s")
    return info


def generate_big_files(path):
    """A few sparse files that, with a modest tree, make a DVD-size image."""
    marker = path + ".complete.json"
    if os.path.exists(marker):
        with open(marker) as f:
            return json.load(f)
    if os.path.exists(path):
        shutil.rmtree(path)
    os.makedirs(path)
    # Leave room for the tree's sectors and the directories.
    tree_room = DVD_TREE_FILES * SECTOR + (16 << 20)
    each = (DVD_BYTES - tree_room) // DVD_BIG_FILES // SECTOR * SECTOR
    names = []
    for i in range(DVD_BIG_FILES):
        name = f"disc_payload_{i + 1:02d}.bin"
        with open(os.path.join(path, name), "wb") as f:
            # Sparse: costs no disk, and the image writer reads zeros from it.
            f.truncate(each)
        names.append(name)
    info = {"files": names, "each": each}
    with open(marker, "w") as f:
        json.dump(info, f)
    return info


def run_xorriso(out, volid, sources, est_bytes):
    """Build `out` with Joliet from `sources` (list of (iso_path, disk_path))."""
    if os.path.exists(out):
        log(f"image {out}: cached ({fmt_bytes(os.path.getsize(out))})")
        return None
    avail, _ = free_bytes(os.path.dirname(out))
    if avail < est_bytes + (1 << 30):
        raise SystemExit(f"not enough space for {out}: need ~{fmt_bytes(est_bytes)} + 1 GiB "
                         f"margin, have {fmt_bytes(avail)}")
    tmp = out + ".partial"
    if os.path.exists(tmp):
        os.unlink(tmp)
    cmd = ["xorriso", "-as", "mkisofs", "-quiet", "-J", "-iso-level", "3", "-V", volid,
           "-o", tmp, "-graft-points"]
    cmd += [f"{iso}={disk}" for iso, disk in sources]
    log(f"image {out}: building with xorriso (~{fmt_bytes(est_bytes)})")
    t0 = time.monotonic()
    # stderr goes to a file: a pipe nobody drains could stall xorriso.
    err_path = tmp + ".log"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        last = 0.0
        # xorriso is silent while it scans the tree; report the image's growth.
        while proc.poll() is None:
            time.sleep(0.5)
            now = time.monotonic()
            if now - last >= 5.0:
                last = now
                size = os.path.getsize(tmp) if os.path.exists(tmp) else 0
                log(f"  xorriso: {now - t0:.0f}s, {fmt_bytes(size)} of ~{fmt_bytes(est_bytes)} written")
    with open(err_path, errors="replace") as f:
        err = f.read()
    os.unlink(err_path)
    if proc.returncode != 0:
        raise SystemExit(f"xorriso failed ({proc.returncode}):\n{err[-4000:]}")
    os.rename(tmp, out)
    secs = round(time.monotonic() - t0, 1)
    log(f"image {out}: done in {secs}s ({fmt_bytes(os.path.getsize(out))})")
    return secs


# Above this many files the images come from bench/iso_writer.py unless asked
# otherwise: xorriso needs every file on disk (a million take 4 GiB and 1M
# inodes, ten million would take ten times that).
XORRISO_MAX_FILES = 1_000_000
WRITERS = ("auto", "xorriso", "stream")


def ensure_stream(cache, n_files):
    """Image for `n_files` from the streaming writer; (image path, info)."""
    import iso_writer
    os.makedirs(os.path.join(cache, "images"), exist_ok=True)
    image = os.path.join(cache, "images", f"stream_{n_files}_v{iso_writer.WRITER_VERSION}.iso")
    if os.path.exists(image):
        log(f"image {image}: cached ({fmt_bytes(os.path.getsize(image))})")
        return image, {}
    est = n_files * 160 + (8 << 20)
    avail, _ = free_bytes(os.path.dirname(image))
    if avail < est + (1 << 30):
        raise SystemExit(f"not enough space for {image}: need ~{fmt_bytes(est)} + 1 GiB "
                         f"margin, have {fmt_bytes(avail)}")
    log(f"image {image}: writing {n_files:,} files with iso_writer (~{fmt_bytes(est)})")
    t0 = time.monotonic()
    prog = {}

    def progress(stage, done, total):
        if stage not in prog:
            prog[stage] = Progress(f"iso_writer {stage}", total)
        prog[stage].update(done, force=done == total)

    iso_writer.write_image(image, n_files, seed=n_files, progress=progress)
    secs = round(time.monotonic() - t0, 1)
    log(f"image {image}: done in {secs}s ({fmt_bytes(os.path.getsize(image))})")
    return image, {"writer_seconds": secs}


def ensure_size(cache, n_files, writer="auto"):
    """Image for `n_files` (a tree packed by xorriso, or the streaming writer's
    image); returns (image path, generation info)."""
    if writer == "stream" or (writer == "auto" and n_files > XORRISO_MAX_FILES):
        return ensure_stream(cache, n_files)
    os.makedirs(os.path.join(cache, "trees"), exist_ok=True)
    os.makedirs(os.path.join(cache, "images"), exist_ok=True)
    tree = os.path.join(cache, "trees", f"tree_{n_files}")
    image = os.path.join(cache, "images", f"tree_{n_files}_v{LAYOUT_VERSION}.iso")
    info = {}
    if not os.path.exists(image):
        info["tree"] = generate_tree(tree, n_files)
        est = n_files * SECTOR * 11 // 10 + (8 << 20)
        info["xorriso_seconds"] = run_xorriso(image, f"BENCH_{n_files}", [("/", tree)], est)
    return image, info


def ensure_dvd(cache):
    """DVD-size image, or None with a message when disk space is short."""
    image = os.path.join(cache, "images", f"dvd_4_7g_v{LAYOUT_VERSION}.iso")
    if os.path.exists(image):
        log(f"image {image}: cached ({fmt_bytes(os.path.getsize(image))})")
        return image, {}
    os.makedirs(os.path.join(cache, "images"), exist_ok=True)
    avail, _ = free_bytes(cache)
    need = DVD_BYTES + DVD_TREE_FILES * 4096 + (2 << 30)
    if avail < need:
        log(f"SKIP dvd image: needs ~{fmt_bytes(need)} free in {cache}, have {fmt_bytes(avail)}")
        return None, {}
    tree_info = generate_tree(os.path.join(cache, "trees", f"tree_{DVD_TREE_FILES}"), DVD_TREE_FILES)
    big = os.path.join(cache, "trees", "dvd_big")
    generate_big_files(big)
    secs = run_xorriso(image, "BENCH_DVD",
                       [("/payload", big), ("/tree", os.path.join(cache, "trees", f"tree_{DVD_TREE_FILES}"))],
                       DVD_BYTES)
    return image, {"tree": tree_info, "xorriso_seconds": secs}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cache", default=default_cache())
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--dvd", action="store_true", help="also build the ~4.7 GB image")
    ap.add_argument("--writer", choices=WRITERS, default="auto",
                    help="xorriso (a tree of real files), stream (bench/iso_writer.py) or auto: "
                         f"xorriso up to {XORRISO_MAX_FILES:,} files (default %(default)s)")
    args = ap.parse_args()
    for n in [int(s) for s in args.sizes.split(",") if s]:
        t0 = time.monotonic()
        image, _ = ensure_size(args.cache, n, args.writer)
        log(f"== {image} ready ({time.monotonic() - t0:.0f}s)")
    if args.dvd:
        ensure_dvd(args.cache)


if __name__ == "__main__":
    main()
