#!/usr/bin/python3
"""isotree's --long, --json and --extract against other tools' readings of
images that xorriso and genisoimage make from a generated tree.

* every --json line validates against views/isotree-entry.schema.json;
* paths, sizes and first sectors agree with `isoinfo -l` (Joliet names);
* paths, kinds and sizes agree with `bsdtar -tv`;
* every recorded date and its offset agree with pycdlib's reading of the
  directory records;
* --long shows the same size and sector as --json on every line.

With --large, also: a file of 4.5 GiB (sparse, so it costs no disk) in an
xorriso -iso-level 3 image, written sparse too, is listed as one entry of
the whole size and comes out of --extract byte for byte.

    check_modes.py --isotree PATH --schema PATH [--large] [--keep DIR]

Exit 0 when all agree, 1 when not, 77 when a tool is missing (2 with
ISOTREE_REQUIRE_INTEROP=1).
"""

import argparse
import datetime
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

TOOLS = ["xorriso", "genisoimage", "isoinfo", "bsdtar"]
WRITERS = {
    "xorriso": ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J"],
    "genisoimage": ["genisoimage", "-quiet", "-R", "-D", "-J", "-input-charset", "utf-8"],
}
LARGE_SIZE = 4608 << 20  # 4.5 GiB: past 4 GiB, so stored in two extents
ISOINFO_LINE = re.compile(
    r"^([-d])[-rwxsStTl]{9}\s+\d+\s+\d+\s+\d+\s+(\d+)\s+\w{3}\s+\d+\s+\d{4}\s+"
    r"\[\s*(\d+)\s+\d+\]\s\s(.*?)\s*$")

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


def make_tree(root, seed):
    rnd = random.Random(seed)
    names = ["plain.txt", "two words.dat", "many.dots.in.name", "Ünïcödé €.txt", "UPPER",
             "x" * 60]
    folders = ["", "a", "a/b", "a/b/c", "empty dir", "Mixed Case"]
    for folder in folders:
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    when = 1500000000
    for i in range(40):
        folder = folders[rnd.randrange(len(folders) - 1)] if i else ""
        name = f"{i:02d} {names[i % len(names)]}"
        size = rnd.choice([0, 1, 2047, 2048, 2049, rnd.randrange(1, 200000)])
        path = os.path.join(root, folder, name)
        with open(path, "wb") as out:
            out.write(rnd.randbytes(size))
        when += rnd.randrange(1, 10 ** 7)
        os.utime(path, (when, when))


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs)


def isotree_json(isotree, image):
    # The Joliet names, which isoinfo -J and pycdlib's Joliet walk read too.
    lines = run([isotree, "--json", "--names=joliet", image]).stdout.decode("utf-8").splitlines()
    return [json.loads(line) for line in lines]


def check_schema(records, schema_path, label):
    import jsonschema
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    for record in records:
        errors = list(validator.iter_errors(record))
        check(not errors, f"{label}: {record} does not fit the schema: {errors[:1]}")
    check("summary" in records[-1], f"{label}: the last line is not the summary")


def as_latin1(path):
    return "".join(c if ord(c) < 256 else "_" for c in path)


def isoinfo_entries(image):
    # isoinfo writes Joliet names in Latin-1, '_' for what that cannot hold.
    text = run(["isoinfo", "-l", "-J", "-i", image]).stdout.decode("latin-1")
    entries = {}
    folder = "/"
    for line in text.splitlines():
        if line.startswith("Directory listing of "):
            folder = line[len("Directory listing of "):]
            continue
        m = ISOINFO_LINE.match(line)
        if not m or m.group(4) in (".", ".."):
            continue
        entries[folder + m.group(4)] = (m.group(1), int(m.group(2)), int(m.group(3)))
    return entries


def bsdtar_entries(image):
    text = run(["bsdtar", "-tvf", image], env=dict(os.environ, TZ="UTC")).stdout.decode("utf-8")
    entries = {}
    for line in text.splitlines():
        fields = line.split(None, 8)
        path = "/" + fields[8].rstrip("/")
        if path == "/.":
            continue
        entries[path] = (fields[0][0], int(fields[4]))
    return entries


def pycdlib_dates(image):
    import pycdlib
    iso = pycdlib.PyCdlib()
    iso.open(image)
    dates = {}
    for folder, dirs, files in iso.walk(joliet_path="/"):
        for name in dirs + files:
            path = (folder.rstrip("/") + "/" + name)
            record = iso.get_record(joliet_path=path)
            d = record.date
            offset = d.gmtoffset * 15
            stamp = datetime.datetime(1900 + d.years_since_1900, d.month, d.day_of_month, d.hour,
                                      d.minute, d.second)
            sign = "+" if offset >= 0 else "-"
            dates[path] = stamp.strftime("%Y-%m-%dT%H:%M:%S") + "%s%02d:%02d" % (
                sign, abs(offset) // 60, abs(offset) % 60)
    iso.close()
    return dates


def check_image(args, image, label):
    records = isotree_json(args.isotree, image)
    check_schema(records, args.schema, label)
    entries = {r["path"]: r for r in records[:-1] if r["path"] != "/"}
    summary = records[-1]["summary"]
    check(summary["names"] == "joliet", f"{label}: names {summary['names']}, not joliet")

    theirs = isoinfo_entries(image)
    by_latin1 = {as_latin1(path): record for path, record in entries.items()}
    check(set(theirs) == set(by_latin1),
          f"{label}: isoinfo lists {sorted(set(theirs) ^ set(by_latin1))[:5]} differently")
    for path, (kind, size, sector) in theirs.items():
        ours = by_latin1.get(path)
        if ours is None:
            continue
        check(ours["type"] == ("directory" if kind == "d" else "file"), f"{label}: {path} kind")
        check(ours["size"] == size, f"{label}: {path} size {ours['size']} != isoinfo {size}")
        if size:
            check(ours["extents"][0]["sector"] == sector,
                  f"{label}: {path} sector {ours['extents'][0]['sector']} != isoinfo {sector}")

    theirs = bsdtar_entries(image)
    check(set(theirs) == set(entries),
          f"{label}: bsdtar lists {sorted(set(theirs) ^ set(entries))[:5]} differently")
    for path, (kind, size) in theirs.items():
        ours = entries.get(path)
        if ours is None or kind != "-":
            continue
        check(ours["type"] == "file" and ours["size"] == size,
              f"{label}: {path}: {ours['type']} of {ours['size']}, bsdtar: {kind} of {size}")

    for path, date in pycdlib_dates(image).items():
        ours = entries.get(path)
        check(ours is not None and ours["mtime"] == date,
              f"{label}: {path} mtime {ours and ours['mtime']} != pycdlib {date}")

    lines = run([args.isotree, "--long", "--names=joliet", image]).stdout.decode(
        "utf-8").splitlines()
    check(len(lines) == len(records) - 1, f"{label}: --long and --json count differently")
    for line, record in zip(lines, records):
        fields = line.split()
        check(int(fields[3]) == record["size"], f"{label}: --long size of {record['path']}")
        sector = record["extents"][0]["sector"] if record["extents"] else "-"
        check(fields[7] == str(sector), f"{label}: --long sector of {record['path']}")


def check_large(args, work):
    tree = os.path.join(work, "large-tree")
    os.makedirs(tree)
    big = os.path.join(tree, "big.bin")
    with open(big, "wb") as f:
        for offset, mark in ((0, b"start"), ((4 << 30) - 2, b"across 4 GiB"),
                             (LARGE_SIZE - 3, b"end")):
            f.seek(offset)
            f.write(mark)
    image = os.path.join(work, "large.iso")
    # The image goes through a pipe into a sparse copy: its zeros take no room.
    writer = subprocess.Popen(["xorriso", "-as", "mkisofs", "-quiet", "-iso-level", "3", "-J",
                               "-o", "-", tree], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    run(["cp", "--sparse=always", "/dev/stdin", image], stdin=writer.stdout)
    check(writer.wait() == 0, "xorriso could not write the large image")
    records = isotree_json(args.isotree, image)
    check_schema(records, args.schema, "large")
    entry = next(r for r in records if r.get("path") == "/big.bin")
    check(entry["size"] == LARGE_SIZE, f"large: size {entry['size']}")
    check("multi_extent" in entry["flags"] and len(entry["extents"]) >= 2,
          f"large: stored as {entry['extents']}")
    out = os.path.join(work, "large-out")
    run([args.isotree, "-x", out, image])
    check(subprocess.run(["cmp", "-s", big, os.path.join(out, "big.bin")]).returncode == 0,
          "large: the extracted file differs")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isotree", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--large", action="store_true")
    parser.add_argument("--keep")
    args = parser.parse_args()
    absent = missing_tools()
    if absent:
        print("missing:", " ".join(absent))
        return 2 if os.environ.get("ISOTREE_REQUIRE_INTEROP") == "1" else 77

    work = args.keep or tempfile.mkdtemp(prefix="isotree-modes-")
    os.makedirs(work, exist_ok=True)
    try:
        if args.large:
            check_large(args, work)
        else:
            tree = os.path.join(work, "tree")
            make_tree(tree, 18)
            for writer, command in WRITERS.items():
                image = os.path.join(work, writer + ".iso")
                run(command + ["-o", image, tree])
                check_image(args, image, writer)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
