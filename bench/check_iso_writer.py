#!/usr/bin/python3
"""Checks bench/iso_writer.py's images against independent readers.

    bench/check_iso_writer.py [--sizes 1,150,10000] [--keep DIR]

For each size, writes an image and compares with what the writer meant
(its plan's paths, in the plan's order):
* `isoinfo -J -f`: the Joliet paths, as a set (isoinfo walks in its own order);
* pycdlib: the Joliet paths with file sizes, and the primary tree's shape
  (the same directories and files), in on-disk order; pycdlib also checks
  path tables against directory records and the descriptors' fields as it
  opens the image;
* `isoinfo -d`: the volume size matches the file size.

Exit 0 when all agree, 1 on a difference, 77 when isoinfo or pycdlib is
missing (2 with ISOTREE_REQUIRE_INTEROP=1).
"""

import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_writer  # noqa: E402


def expected(plan):
    """Joliet paths (with sizes for files) and the primary tree's shape."""
    joliet, primary = [], []
    stack = [(0, "", "")]
    while stack:
        i, jbase, pbase = stack.pop()
        subs = []
        for jn, pn, is_dir, v in plan.children(i):
            jp, pp = jbase + "/" + jn, pbase + "/" + pn
            joliet.append((jp, None if is_dir else v))
            primary.append((pp, is_dir))
            if is_dir:
                subs.append((v, jp, pp))
        stack.extend(reversed(subs))
    return joliet, primary


def pycdlib_trees(path):
    import pycdlib
    iso = pycdlib.PyCdlib()
    iso.open(path)
    try:
        joliet, primary = [], []
        for which, out in (("joliet_path", joliet), ("iso_path", primary)):
            stack = [("/", "")]
            while stack:
                d, base = stack.pop()
                subs = []
                for child in iso.list_children(**{which: d}):
                    ident = bytes(child.file_ident)
                    if ident in (b"\0", b"\1"):
                        continue
                    if which == "joliet_path":
                        name = ident.decode("utf-16-be")
                        item = (base + "/" + name, None if child.is_dir() else child.data_length)
                    else:
                        # The primary names come back with ";1"; the plan's have it too.
                        name = ident.decode("ascii")
                        item = (base + "/" + name, child.is_dir())
                    out.append(item)
                    if child.is_dir():
                        subs.append((item[0] if which == "iso_path" else item[0], item[0]))
                stack.extend(reversed(subs))
        return joliet, primary
    finally:
        iso.close()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"entry {i}: expected {x!r}, got {y!r}"
    return f"expected {len(a)} entries, got {len(b)}"


def check(size, workdir):
    image = os.path.join(workdir, f"writer_{size}.iso")
    plan = iso_writer.write_image(image, size, seed=size)
    want_j, want_p = expected(plan)
    problems = []

    out = subprocess.run(["isoinfo", "-J", "-f", "-i", image], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True).stdout.decode("utf-8")
    got = sorted(out.splitlines())
    want = sorted(p for p, _ in want_j)
    if got != want:
        problems.append("isoinfo -J -f: " + first_difference(want, got))

    info = subprocess.run(["isoinfo", "-d", "-i", image], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout.decode()
    blocks = [ln.split(":")[1].strip() for ln in info.splitlines() if ln.startswith("Volume size is")]
    if blocks != [str(os.path.getsize(image) // iso_writer.SECTOR)]:
        problems.append(f"isoinfo -d: volume size {blocks}, file {os.path.getsize(image)} bytes")
    if "Joliet with UCS level 3 found" not in info:
        problems.append("isoinfo -d: no Joliet level 3")

    # pycdlib lists a directory's children sorted by name; the writer keeps
    # that order on disk, so the lists compare as they are.
    got_j, got_p = pycdlib_trees(image)
    if got_j != want_j:
        problems.append("pycdlib Joliet tree: " + first_difference(want_j, got_j))
    if got_p != want_p:
        problems.append("pycdlib primary tree: " + first_difference(want_p, got_p))
    files = sum(1 for _, v in want_j if v is not None)
    if files != size:
        problems.append(f"the plan holds {files} files, not {size}")
    return problems, len(want_j)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1,150,2000,30000")
    ap.add_argument("--keep", metavar="DIR", help="keep the images in DIR")
    args = ap.parse_args()
    missing = []
    if shutil.which("isoinfo") is None:
        missing.append("isoinfo not found (Debian package: genisoimage)")
    if importlib.util.find_spec("pycdlib") is None:
        missing.append("pycdlib not importable (Debian package: python3-pycdlib)")
    if missing:
        print("\n".join(missing))
        return 2 if os.environ.get("ISOTREE_REQUIRE_INTEROP") == "1" else 77

    workdir = args.keep or tempfile.mkdtemp(prefix="isotree-writer-")
    os.makedirs(workdir, exist_ok=True)
    failed = 0
    try:
        for size in [int(s) for s in args.sizes.split(",") if s.strip()]:
            problems, entries = check(size, workdir)
            status = "ok" if not problems else "FAIL"
            print(f"{size:,} files ({entries:,} entries): {status}")
            for p in problems:
                print("  " + p)
            failed += bool(problems)
    finally:
        if not args.keep:
            shutil.rmtree(workdir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
