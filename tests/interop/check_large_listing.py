#!/usr/bin/python3
"""isotree's listing of a large generated image against `isoinfo -J -f`.

    check_large_listing.py --isotree PATH [--files 100000] [--keep DIR]

Writes an image of --files files with bench/iso_writer.py (about 400 files a
directory, a wide directory, a chain of nested directories; every file has
data, so isotree lists every entry), runs isotree on it, turns the tree it
prints back into paths, and compares them as a set with the paths that
`isoinfo -J -f` prints. The two walk in different orders, so the order is
not compared; every entry must be listed once, under its own directory.

Exit 0 when they agree, 1 when not, 77 when isoinfo is missing (2 with
ISOTREE_REQUIRE_INTEROP=1).
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import iso_writer  # noqa: E402

PREFIX = b"\xa9\xb8"


def listing_paths(out):
    """Paths of the entries in isotree's listing (the lines after "Root")."""
    lines = out.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    start = lines.index(b"Root") + 1
    paths = []
    parents = []  # names of the open directories, by level
    for n, line in enumerate(lines[start:], start + 1):
        body = line.lstrip(b" ")
        indent = len(line) - len(body)
        if not body.startswith(PREFIX):
            raise ValueError(f"line {n}: no entry prefix: {line!r}")
        rest = body[len(PREFIX):]
        if rest.startswith(b" <DIR> "):
            level = indent // 2
            if indent % 2 or level < 1 or level > len(parents) + 1:
                raise ValueError(f"line {n}: directory at indent {indent} below level {len(parents)}")
            del parents[level - 1:]
            parents.append(rest[len(b" <DIR> "):])
            paths.append(b"/" + b"/".join(parents))
        elif indent == 0:
            paths.append(b"/" + rest)
        else:
            level = indent // 4
            if indent % 4 or level != len(parents) or not rest.startswith(b" "):
                raise ValueError(f"line {n}: file at indent {indent} in a directory at level "
                                 f"{len(parents)}: {line!r}")
            paths.append(b"/" + b"/".join(parents + [rest[1:]]))
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--isotree", required=True)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--keep", metavar="DIR", help="keep the image and both listings in DIR")
    args = ap.parse_args()
    if shutil.which("isoinfo") is None:
        print("isoinfo not found (Debian package: genisoimage)")
        return 2 if os.environ.get("ISOTREE_REQUIRE_INTEROP") == "1" else 77

    workdir = args.keep or tempfile.mkdtemp(prefix="isotree-large-")
    os.makedirs(workdir, exist_ok=True)
    try:
        image = os.path.join(workdir, "demo.iso")
        iso_writer.write_image(image, args.files, seed=args.files)
        run = subprocess.run([os.path.abspath(args.isotree)], cwd=workdir, input=b"\n",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        oracle = subprocess.run(["isoinfo", "-J", "-f", "-i", image], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=True, timeout=600).stdout
        if args.keep:
            for name, data in (("isotree.out", run.stdout), ("isoinfo.out", oracle)):
                with open(os.path.join(workdir, name), "wb") as f:
                    f.write(data)
        if run.returncode != 0:
            print(f"isotree exited {run.returncode}: {run.stderr[-500:]!r}")
            return 1
        got = collections.Counter(listing_paths(run.stdout))
        # isoinfo prints Joliet names as UTF-8; the generated names are ASCII,
        # the same bytes isotree prints.
        want = collections.Counter(oracle.splitlines())
        if got != want:
            missing = sorted((want - got).elements())
            extra = sorted((got - want).elements())
            print(f"isotree listed {sum(got.values()):,} entries, isoinfo -J -f {sum(want.values()):,}")
            for label, items in (("missing", missing), ("extra or repeated", extra)):
                if items:
                    print(f"  {label} ({len(items):,}): " + ", ".join(repr(p) for p in items[:5]))
            return 1
        print(f"{args.files:,} files: isotree and isoinfo -J -f list the same "
              f"{sum(got.values()):,} entries")
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(workdir)


if __name__ == "__main__":
    sys.exit(main())
