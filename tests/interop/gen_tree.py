#!/usr/bin/python3
"""Build a reproducible directory tree to be packed into ISO images.

The tree is a function of the seed alone.  It is shaped to reach the parts
of a directory walk that small hand-made images miss:

* names in mixed case, with blanks, several dots and Latin-1 letters
  (stored on disk as UTF-8; the image writers turn them into UCS-2 for
  Joliet and into d-characters or raw bytes for the primary hierarchy);
* a few characters above U+00FF, including U+0100 whose UCS-2 form has a
  zero low byte, so stripping zero bytes is seen to be applied byte-wise;
* Joliet names up to 64 characters, and some longer ones (the writers
  either truncate them or keep up to 103 characters with -joliet-long);
  every long name starts with a unique counter so that truncation never
  makes two names equal;
* one directory with hundreds of entries, so its extent spans many
  2048-byte sectors, and records end sectors at many different offsets;
* a chain of nested directories deeper than the 8 levels ISO 9660 allows;
* empty directories and zero-length files (the latter must not be listed);
* a few thousand entries in all, each file holding one to three bytes.

Usage: gen_tree.py --seed N --out DIR [--entries N]
"""

import argparse
import os
import random
import sys

ASCII_LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
ASCII_OTHER = "0123456789_-+!#$%&'()@^`{}~=,[] ."
LATIN1 = "éßüÄÖàçñøÅæ¿¡ÿÉÜ±µ§°"
# U+0100 becomes the single byte 0x01 once zero bytes are stripped; the
# others keep both bytes of their UCS-2 form.
ABOVE_LATIN1 = "ĀΩ€中ł"

# Fixed names that the random part could only hit by luck.
FIXED_ROOT_FILES = [
    "README.TXT",
    "readme.txt.bak",
    "Mixed Case Name.Txt",
    "a.b.c.d.e",
    "noext",
    "ÉTÉ été.txt",
    "Straße.dat",
    "Ā-zero-low-byte",
    "Ω中€.bin",
    "x",
]


def _name(rng, low, high, extended):
    length = rng.randint(low, high)
    chars = []
    for i in range(length):
        pick = rng.random()
        if extended and pick < 0.10:
            chars.append(rng.choice(LATIN1))
        elif extended and pick < 0.12:
            chars.append(rng.choice(ABOVE_LATIN1))
        elif pick < 0.25 and 0 < i < length - 1:
            chars.append(rng.choice(ASCII_OTHER))
        else:
            chars.append(rng.choice(ASCII_LETTERS))
    name = "".join(chars).strip(" .")
    return name or "n"


class TreeBuilder:
    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.counter = 0
        self.files = 0
        self.empty_files = 0
        self.dirs = 0
        self.taken = {}

    def _unique(self, directory, base):
        # Unique per directory, ignoring case: several writers and file
        # systems fold case, and collisions are not what this tree tests.
        taken = self.taken.setdefault(directory, set())
        name = base
        n = 0
        while name.lower() in taken:
            n += 1
            name = f"{base}~{n}"
        taken.add(name.lower())
        return name

    def mkdir(self, parent, name):
        name = self._unique(parent, name)
        path = os.path.join(parent, name)
        os.mkdir(path.encode("utf-8"))
        self.dirs += 1
        return path

    def mkfile(self, parent, name, empty=False):
        name = self._unique(parent, name)
        path = os.path.join(parent, name)
        size = 0 if empty else self.rng.randint(1, 3)
        with open(path.encode("utf-8"), "wb") as f:
            f.write(bytes(self.rng.randrange(256) for _ in range(size)))
        if empty:
            self.empty_files += 1
        else:
            self.files += 1
        return path

    def long_name(self, length):
        # A unique counter first: truncation to 64 characters keeps names
        # distinct.
        self.counter += 1
        head = f"L{self.counter:04d}_"
        tail = _name(self.rng, length, length, extended=True)
        return (head + tail)[:length].rstrip(" .")

    def random_name(self):
        return _name(self.rng, 1, 24, extended=self.rng.random() < 0.4)


def generate(root, seed, entries=2000):
    """Create the tree under ROOT (which must not exist); return counts."""
    os.makedirs(root.encode("utf-8"))
    b = TreeBuilder(root, seed)
    rng = b.rng

    for name in FIXED_ROOT_FILES:
        b.mkfile(root, name)
    b.mkfile(root, "zero-length root file", empty=True)
    b.mkdir(root, "empty dir")

    # Many-sector directory: long names make big records, so the extent
    # spans many sectors and the sector ends fall after records of all sizes.
    big = b.mkdir(root, "Big Directory")
    for i in range(rng.randint(180, 260)):
        length = rng.choice([1, 2, 8, 12, 30, 31, 32, 47, 48, 63, 64, 64])
        if rng.random() < 0.08:
            length = rng.randint(65, 100)
        name = b.long_name(length) if length > 7 else b.random_name()
        if rng.random() < 0.15:
            b.mkdir(big, name)
        else:
            b.mkfile(big, name, empty=rng.random() < 0.05)

    # Deep chain: levels 1..depth below the root, a file and an empty
    # directory at every level, and a short name so Joliet path limits hold.
    depth = rng.randint(10, 12)
    here = root
    for level in range(1, depth + 1):
        here = b.mkdir(here, f"d{level}" + ("é" if level % 3 == 0 else ""))
        b.mkfile(here, f"f{level}.txt")
        if level % 2 == 0:
            b.mkdir(here, f"e{level}")
        if level % 4 == 0:
            b.mkfile(here, f"z{level}", empty=True)

    # Random bushy part up to 6 levels, until the entry budget is spent.
    frontier = [(root, 0)]
    while b.files + b.dirs + b.empty_files < entries:
        parent, level = rng.choice(frontier)
        for _ in range(rng.randint(1, 12)):
            r = rng.random()
            if r < 0.15 and level < 6:
                d = b.mkdir(parent, b.random_name())
                frontier.append((d, level + 1))
            elif r < 0.20:
                b.mkfile(parent, b.random_name(), empty=True)
            elif r < 0.25:
                b.mkfile(parent, b.long_name(rng.randint(40, 64)))
            else:
                b.mkfile(parent, b.random_name())

    return {"files": b.files, "empty_files": b.empty_files, "dirs": b.dirs}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--out", required=True, help="directory to create")
    ap.add_argument("--entries", type=int, default=2000)
    args = ap.parse_args(argv)
    counts = generate(args.out, args.seed, args.entries)
    print(counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
