#!/usr/bin/python3
"""Extraction speed: isotree --extract against bsdtar -xf, 7zz x and cp -r.

    bench/extract_bench.py ISOTREE [--work DIR] [--dest DIR] [--runs N]
                           [--tools isotree,bsdtar,7zz,cp] [--baseline OTHER_ISOTREE]

Makes once, in WORK (default /tmp/extract23), a seeded tree of about 70,000
files and 1 GB (a few large files, many small ones, nested folders, bytes
that do not compress) and its image (`xorriso -as mkisofs -J -R`). Then each
tool in turn, the order rotated every round, extracts the image into a fresh
empty folder under DEST (default WORK/out, on the same file system as WORK);
cp -r copies the tree itself, read warm from the page cache. The folder is
removed and the file system synced between runs, neither of them timed.
Prints median, minimum and maximum wall time and median CPU time of each tool and the ratios of
the medians, with the load average before and after.
"""

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

LAYOUT_VERSION = 1
SEED = 23
FILES = 70_000
LARGE_FILES = (96 << 20, 64 << 20, 48 << 20, 32 << 20, 16 << 20, 8 << 20)
SMALL_TOTAL = (1 << 30) - sum(LARGE_FILES)
FILES_PER_FOLDER = 100
NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_-"


def log(message):
    print(message, file=sys.stderr, flush=True)


def small_sizes(rng, count, total):
    # Log-uniform from 1 byte to 1 MiB, then scaled to the total: many files
    # of a few KiB, some of hundreds.
    raw = [int(2 ** rng.uniform(0, 20)) for _ in range(count)]
    scale = total / sum(raw)
    return [max(1, int(size * scale)) for size in raw]


def name(rng, low, high):
    return "".join(rng.choice(NAME_CHARS) for _ in range(rng.randint(low, high)))


def make_tree(tree):
    marker = tree + ".complete"
    if os.path.exists(marker):
        return
    shutil.rmtree(tree, ignore_errors=True)
    log(f"making {tree}")
    rng = random.Random(SEED)
    folders = [tree]
    sizes = list(LARGE_FILES) + small_sizes(rng, FILES - len(LARGE_FILES), SMALL_TOTAL)
    for index, size in enumerate(sizes):
        if index % FILES_PER_FOLDER == 0:
            # Folders nest up to four deep under one another, or start anew.
            parent = rng.choice(folders[-8:]) if len(folders) > 1 else tree
            if parent.count(os.sep) - tree.count(os.sep) >= 4:
                parent = tree
            folder = os.path.join(parent, name(rng, 4, 12))
            os.makedirs(folder, exist_ok=True)
            folders.append(folder)
        path = os.path.join(folders[-1], f"{name(rng, 6, 24)}.{index}")
        with open(path, "wb") as out:
            out.write(rng.randbytes(size))
    open(marker, "w").close()


def make_image(tree, image):
    if os.path.exists(image):
        return
    log(f"mastering {image}")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-J", "-R", "-o", image + ".partial",
                    tree], check=True)
    os.rename(image + ".partial", image)


def commands(tool, isotree, image, tree, dest, baseline):
    return {
        "isotree": [isotree, "--extract", dest, image],
        "baseline": [baseline, "--extract", dest, image],
        "bsdtar": ["bsdtar", "-xf", image, "-C", dest],
        "7zz": ["7zz", "x", "-y", "-bd", f"-o{dest}", image],
        "cp": ["cp", "-r", tree, dest],
    }[tool]


def shown(tool, isotree):
    return {
        "isotree": f"{isotree} --extract DEST IMAGE",
        "baseline": "BASELINE --extract DEST IMAGE",
        "bsdtar": "bsdtar -xf IMAGE -C DEST",
        "7zz": "7zz x -y -bd -oDEST IMAGE",
        "cp": "cp -r TREE DEST",
    }[tool]


def warm(path):
    # Every byte read once, so that all tools start from the page cache.
    files = [path] if os.path.isfile(path) else (
        os.path.join(folder, leaf) for folder, _, leaves in os.walk(path) for leaf in leaves)
    for file in files:
        with open(file, "rb") as source:
            while source.read(1 << 24):
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("isotree")
    parser.add_argument("--work", default="/tmp/extract23")
    parser.add_argument("--dest", help="folder the outputs go under (default WORK/out)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tools", default="isotree,bsdtar,7zz,cp",
                        help="of isotree, baseline, bsdtar, 7zz, cp")
    parser.add_argument("--baseline", help="another isotree, for the tool 'baseline'")
    args = parser.parse_args()

    isotree = os.path.realpath(args.isotree)
    os.makedirs(args.work, exist_ok=True)
    tree = os.path.join(args.work, f"tree_v{LAYOUT_VERSION}")
    image = os.path.join(args.work, f"tree_v{LAYOUT_VERSION}.iso")
    make_tree(tree)
    make_image(tree, image)
    dest_root = args.dest or os.path.join(args.work, "out")
    os.makedirs(dest_root, exist_ok=True)
    tools = args.tools.split(",")

    warm(image)
    warm(tree)
    load_before = os.getloadavg()
    times = {tool: [] for tool in tools}
    cpu = {tool: [] for tool in tools}
    for round_ in range(args.runs):
        order = tools[round_ % len(tools):] + tools[:round_ % len(tools)]
        for tool in order:
            dest = os.path.join(dest_root, f"{tool}-{round_}")
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            subprocess.run(["sync"], check=True)
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            result = subprocess.run(commands(tool, isotree, image, tree, dest, args.baseline),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            took = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[tool].append(after.ru_utime + after.ru_stime - used.ru_utime - used.ru_stime)
            if result.returncode != 0:
                log(f"{tool} failed ({result.returncode}): {result.stderr.decode()[-500:]}")
            times[tool].append(took)
            shutil.rmtree(dest)
            log(f"round {round_ + 1}: {tool} {took:.2f} s")
    load_after = os.getloadavg()

    print(f"image: {image} ({os.path.getsize(image) / 1e9:.2f} GB), "
          f"destination: {dest_root}, runs: {args.runs}")
    print(f"load average before: {load_before[0]:.2f}, after: {load_after[0]:.2f}")
    print()
    print("| tool | command | wall median | min | max | CPU median (user + system) |")
    print("|---|---|---:|---:|---:|---:|")
    medians = {tool: statistics.median(values) for tool, values in times.items()}
    for tool in tools:
        print(f"| {tool} | `{shown(tool, 'isotree')}` | {medians[tool]:.2f} s | "
              f"{min(times[tool]):.2f} s | {max(times[tool]):.2f} s | "
              f"{statistics.median(cpu[tool]):.2f} s |")
    if "isotree" in medians:
        print()
        for tool in tools:
            if tool != "isotree":
                print(f"isotree / {tool}: {medians['isotree'] / medians[tool]:.2f}x")


if __name__ == "__main__":
    main()
