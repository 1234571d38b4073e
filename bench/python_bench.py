#!/usr/bin/python3
"""The Python package beside the program and pycdlib.

    PYTHONPATH=build/tests/python/package bench/python_bench.py \\
        --isotree build/tests/isotree [--files 1000000] [--pycdlib-files 100000] \\
        [--big-mib 1024] [--images 1000] [--repeat 3] [--work DIR]

Each figure is the median of --repeat runs, in seconds of wall time:

* walk: every entry of a --files image as an object (`for e in disc.walk()`,
  reading e.path), against `isotree --json IMAGE > /dev/null`;
* pycdlib: its open and walk (`PyCdlib.open`, then `walk(joliet_path="/")`)
  of a --pycdlib-files image, against the package's walk of the same image;
* read: `disc.open(path).read()` of a --big-mib file, and the same read in
  1 MiB readinto calls, against `isotree --cat IMAGE PATH > /dev/null`;
* catalog: --images small images (1,000 entries each) on two local
  processes and on a two-worker distributed.LocalCluster, in images per second.

The images are made once in --work (bench/iso_writer.py; xorriso for the
big file) and kept for the next run.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def median_time(work, repeat):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def made(path, make):
    if not os.path.exists(path):
        print(f"making {path}", file=sys.stderr)
        make(path)
    return path


def writer_image(work, files):
    import iso_writer
    return made(os.path.join(work, f"tree-{files}.iso"),
                lambda out: iso_writer.write_image(out, files))


def big_image(work, mib):
    def make(out):
        folder = os.path.join(work, f"big-{mib}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(mib):
                f.write(chunk)
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", out, folder], check=True)
        os.remove(os.path.join(folder, "big.bin"))
    return made(os.path.join(work, f"big-{mib}.iso"), make)


def program(args):
    with open(os.devnull, "wb") as null:
        subprocess.run(args, stdout=null, check=True)


def walk(image):
    import isotree
    with isotree.open(image) as disc:
        for e in disc.walk():
            e.path


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--isotree", required=True)
    ap.add_argument("--files", type=int, default=1000000)
    ap.add_argument("--pycdlib-files", type=int, default=100000)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--images", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--work", default=os.path.expanduser("~/.cache/isotree-python-bench"))
    ap.add_argument("--skip", default="", help="comma-separated: walk,pycdlib,read,catalog")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    skip = set(filter(None, args.skip.split(",")))
    import isotree
    rows = []

    if "walk" not in skip:
        image = writer_image(args.work, args.files)
        ours = median_time(lambda: walk(image), args.repeat)
        theirs = median_time(lambda: program([args.isotree, "--json", image]), args.repeat)
        rows.append((f"walk, {args.files} files", ours, f"isotree --json {theirs:.3f}",
                     f"{ours / theirs:.2f}x"))

    if "pycdlib" not in skip:
        import pycdlib
        image = writer_image(args.work, args.pycdlib_files)

        def theirs_walk():
            iso = pycdlib.PyCdlib()
            iso.open(image)
            for _ in iso.walk(joliet_path="/"):
                pass
            iso.close()

        ours = median_time(lambda: walk(image), args.repeat)
        theirs = median_time(theirs_walk, 1 if args.repeat < 3 else args.repeat)
        rows.append((f"walk, {args.pycdlib_files} files", ours, f"pycdlib {theirs:.3f}",
                     f"{theirs / ours:.0f}x faster"))

    if "read" not in skip:
        image = big_image(args.work, args.big_mib)

        def read_whole():
            with isotree.open(image) as disc, disc.open("/big.bin") as f:
                assert len(f.read()) == args.big_mib << 20

        def read_chunks():
            buffer = memoryview(bytearray(1 << 20))
            with isotree.open(image) as disc, disc.open("/big.bin") as f:
                while f.readinto(buffer):
                    pass

        cat = median_time(lambda: program([args.isotree, "--cat", image, "/big.bin"]), args.repeat)
        for label, work in (("read()", read_whole), ("readinto 1 MiB", read_chunks)):
            ours = median_time(work, args.repeat)
            rows.append((f"{label}, {args.big_mib} MiB", ours, f"isotree --cat {cat:.3f}",
                         f"{ours / cat:.2f}x"))

    if "catalog" not in skip:
        one = writer_image(args.work, 1000)
        folder = os.path.join(args.work, f"images-{args.images}")
        os.makedirs(folder, exist_ok=True)
        images = []
        for n in range(args.images):
            path = os.path.join(folder, f"{n:05d}.iso")
            if not os.path.exists(path):
                os.link(one, path)
            images.append(path)
        ours = median_time(lambda: isotree.catalog(images, processes=2), args.repeat)
        rows.append((f"catalog, {args.images} images, 2 processes", ours,
                     f"{args.images / ours:.0f} images/s", ""))
        import distributed
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                      dashboard_address=None, silence_logs=40) as cluster:
            with distributed.Client(cluster) as client:
                ours = median_time(lambda: isotree.catalog(images, client=client), args.repeat)
        rows.append((f"catalog, {args.images} images, LocalCluster of 2", ours,
                     f"{args.images / ours:.0f} images/s", ""))

    print(f"{'what':45} {'median s':>9}  {'beside':28} ratio")
    for what, seconds, beside, ratio in rows:
        print(f"{what:45} {seconds:9.3f}  {beside:28} {ratio}")


if __name__ == "__main__":
    main()
