#!/usr/bin/python3
"""Mount speed: isotree --mount against fuseiso and archivemount, side by side.

    bench/mount_bench.py ISOTREE [--work DIR] [--runs N] [--forms iso,zst,cue,chd]
                         [--tools isotree,fuseiso,archivemount] [--no-extract]

On the extraction benchmark's image (bench/extract_bench.py: a seeded tree
of 70,000 files and 1 GiB that does not compress, mastered with
`xorriso -as mkisofs -J -R`, made once in WORK, default /tmp/extract23),
and on its other forms where asked (`zst`: zstd -T2; `cue`: raw 2352-byte
sectors with a cue sheet; `chd`: chdman createcd of the cue), each tool
that reads the form is, in every round (the order of tools rotated):

  mount   from the command's start until the root is listed;
  find    `find DIR | wc -l`;
  du      `du -s DIR`;
  random  1,000 reads of 4 KiB at seeded random places in the largest file
          (96 MiB), before anything has read it;
  tar     `tar cf - DIR | wc -c` (every byte of every file);

then unmounted. Prints the medians (wall seconds) per tool and form, with
the load average, and `isotree --extract` into tmpfs (/dev/shm) as the
yardstick for reading every byte. The image is read once first so that
every tool starts from the page cache.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import extract_bench  # noqa: E402  (the same tree and image)

READS = 1000
READ_SIZE = 4096
STEPS = ["mount", "find", "du", "tar", "random"]


def log(message):
    print(message, file=sys.stderr, flush=True)


def mounted(folder):
    folder = os.path.realpath(folder)
    with open("/proc/self/mountinfo", encoding="utf-8") as info:
        return any(line.split()[4] == folder for line in info)


def write_cue(image, bin_path, cue_path):
    sync = b"\x00" + b"\xff" * 10 + b"\x00"
    with open(image, "rb") as src, open(bin_path + ".partial", "wb") as out:
        lba = 0
        while True:
            data = src.read(2048)
            if not data:
                break
            minute, rest = divmod(lba + 150, 75 * 60)
            second, frame = divmod(rest, 75)
            bcd = bytes(((v // 10) << 4) | (v % 10) for v in (minute, second, frame))
            out.write(sync + bcd + b"\x01" + data.ljust(2048, b"\0") + b"\0" * 288)
            lba += 1
    os.rename(bin_path + ".partial", bin_path)
    with open(cue_path, "w") as cue:
        cue.write(f'FILE "{os.path.basename(bin_path)}" BINARY\n'
                  "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n")


def make_form(form, image, work):
    if form == "iso":
        return image
    if form == "zst":
        out = image + ".zst"
        if not os.path.exists(out):
            log(f"compressing {out}")
            subprocess.run(["zstd", "-q", "-T2", "-o", out + ".partial", image], check=True)
            os.rename(out + ".partial", out)
        return out
    cue = os.path.join(work, "tree.cue")
    if not os.path.exists(os.path.join(work, "tree.bin")):
        log("writing tree.bin")
        write_cue(image, os.path.join(work, "tree.bin"), cue)
    if form == "cue":
        return cue
    chd = os.path.join(work, "tree.chd")
    if not os.path.exists(chd):
        log(f"making {chd}")
        subprocess.run(["chdman", "createcd", "-np", "2", "-i", cue, "-o", chd + ".partial"],
                       check=True, stdout=subprocess.DEVNULL)
        os.rename(chd + ".partial", chd)
    return chd


# What each tool reads at all.
READS_FORM = {
    "isotree": {"iso", "zst", "cue", "chd"},
    "fuseiso": {"iso", "cue"},
    "archivemount": {"iso", "zst"},
}


def mount_command(tool, isotree, image, folder):
    return {
        "isotree": [isotree, "--mount", image, folder],
        "fuseiso": ["fuseiso", image, folder],
        "archivemount": ["archivemount", "-o", "ro,readonly", image, folder],
    }[tool]


def timed_shell(command):
    start = time.monotonic()
    subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def random_reads(path, seed, budget):
    """Seconds for the 1,000 reads, or None when they outlast the budget
    (a peer that decodes a compressed stream again from its start for
    every read backwards would take hours)."""
    rng = random.Random(seed)
    size = os.path.getsize(path)
    places = [rng.randrange(0, size - READ_SIZE) for _ in range(READS)]
    start = time.monotonic()
    handle = os.open(path, os.O_RDONLY)
    try:
        for done, place in enumerate(places):
            if len(os.pread(handle, READ_SIZE, place)) != READ_SIZE:
                raise RuntimeError(f"short read in {path}")
            if time.monotonic() - start > budget:
                log(f"random reads: {done + 1} of {READS} in {budget} s; given up")
                return None
    finally:
        os.close(handle)
    return time.monotonic() - start


def one_round(tool, isotree, image, folder, largest, seed, timeout, budget):
    times = {}
    start = time.monotonic()
    subprocess.run(mount_command(tool, isotree, image, folder), check=True, timeout=timeout,
                   stdout=subprocess.DEVNULL)
    while not mounted(folder):
        if time.monotonic() - start > timeout:
            raise RuntimeError(f"{tool} did not mount")
        time.sleep(0.001)
    os.listdir(folder)
    times["mount"] = time.monotonic() - start
    try:
        quoted = folder.replace("'", "'\\''")
        times["find"] = timed_shell(f"find '{quoted}' | wc -l")
        times["du"] = timed_shell(f"du -s '{quoted}'")
        # Before tar, which leaves every file in the kernel's page cache.
        times["random"] = random_reads(os.path.join(folder, largest), seed, budget)
        times["tar"] = timed_shell(f"tar cf - -C '{quoted}' . | wc -c")
    finally:
        subprocess.run(["fusermount3", "-u", folder], check=False)
        while mounted(folder):
            time.sleep(0.01)
    return times


def largest_file(tree):
    best = (0, "")
    for folder, _, leaves in os.walk(tree):
        for leaf in leaves:
            path = os.path.join(folder, leaf)
            best = max(best, (os.path.getsize(path), os.path.relpath(path, tree)))
    return best[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("isotree")
    parser.add_argument("--work", default="/tmp/extract23")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--forms", default="iso,zst")
    parser.add_argument("--tools", default="isotree,fuseiso,archivemount")
    parser.add_argument("--no-extract", action="store_true")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--read-budget", type=float, default=120,
                        help="seconds allowed for the 1,000 random reads")
    args = parser.parse_args()
    isotree = os.path.abspath(args.isotree)
    os.makedirs(args.work, exist_ok=True)
    tree = os.path.join(args.work, "tree")
    extract_bench.make_tree(tree)
    image = os.path.join(args.work, f"tree_v{extract_bench.LAYOUT_VERSION}.iso")
    extract_bench.make_image(tree, image)
    largest = largest_file(tree)
    tools = [t for t in args.tools.split(",") if t == "isotree" or shutil.which(t)]
    forms = {form: make_form(form, image, args.work) for form in args.forms.split(",")}
    log(f"load average before: {os.getloadavg()}")
    results = {}
    folder = tempfile.mkdtemp(prefix="mount-bench-")
    for run in range(args.runs):
        for form, path in forms.items():
            extract_bench.warm(path)
            order = [t for t in tools if form in READS_FORM[t]]
            order = order[run % len(order):] + order[:run % len(order)]
            for tool in order:
                try:
                    times = one_round(tool, isotree, path, folder, largest, run, args.timeout,
                                      args.read_budget)
                except (subprocess.SubprocessError, RuntimeError, OSError) as error:
                    log(f"{tool} on {form}: {error}")
                    subprocess.run(["fusermount3", "-uz", folder], check=False)
                    continue
                log(f"run {run + 1} {form} {tool}: " + ", ".join(
                    f"{k} {v:.3f}" if v is not None else f"{k} over budget"
                    for k, v in times.items()))
                for step, value in times.items():
                    results.setdefault((form, tool, step), []).append(
                        value if value is not None else float("inf"))
    os.rmdir(folder)
    extract = []
    if not args.no_extract and os.path.isdir("/dev/shm"):
        for run in range(args.runs):
            dest = tempfile.mkdtemp(prefix="mount-bench-extract-", dir="/dev/shm")
            start = time.monotonic()
            subprocess.run([isotree, "--extract", dest, image], check=True)
            extract.append(time.monotonic() - start)
            shutil.rmtree(dest)
    log(f"load average after: {os.getloadavg()}")
    print(f"| form | tool | {' | '.join(STEPS)} |")
    print("|---|---|" + "---:|" * len(STEPS))
    for form in forms:
        for tool in tools:
            cells = [results.get((form, tool, step)) for step in STEPS]
            if not any(cells):
                continue
            shown = [("—" if not c else f"> {args.read_budget:.0f} s"
                      if statistics.median(c) == float("inf") else f"{statistics.median(c):.3f} s")
                     for c in cells]
            print(f"| {form} | {tool} | {' | '.join(shown)} |")
    if extract:
        print(f"\nisotree --extract to /dev/shm: {statistics.median(extract):.3f} s median")
    return 0


if __name__ == "__main__":
    sys.exit(main())
