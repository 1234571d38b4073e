#!/usr/bin/python3
"""Streaming writer of large ISO 9660 + Joliet images for the benchmark.

    bench/iso_writer.py --files N --out IMAGE [--seed S] [--volid ID]
    bench/iso_writer.py --files N --list        # the Joliet paths, one a line

Making an image of ten million files with xorriso needs ten million real
files on disk. This writer needs none: every name is a function of the seed,
the directory and the position in it, so the image is written in two passes
over a plan that holds only the directories (about one per 400 files), never
the files. Memory is bounded by the number of directories plus the widest
directory's extent.

What the image holds:

* A primary volume descriptor, a Joliet supplementary one (UCS-2 level 3)
  and a set terminator; L and M path tables for both hierarchies.
* Both hierarchies, with the same directories in the same order. Joliet
  names are 8 to 40 characters of [a-z0-9_-] (directories 6 to 16) without
  a version suffix; primary names are the same names in upper case with '_'
  for '-', cut to 28 characters for files (plus ".;1") and 31 for
  directories. Every name starts with the child's position in base 36 at a
  fixed width, so names are unique and already in the order both
  hierarchies must keep, whatever follows.
* About 400 files per directory in three levels (multi-sector extents); a
  wide directory with a tenth of the files (at most 200,000: an extent of
  several MiB); a chain of 16 nested directories with three files each,
  whose Joliet paths stay under 120 characters.
* Files of 1 to 64 bytes that all share one data sector: no file is empty
  (empty files are not listed by isotree), and the image stays small:
  about 140 bytes per entry, 1.4 GB for ten million files.

No Rock Ridge: the primary tree is smaller than that of the xorriso images
(`xorriso -as mkisofs` adds Rock Ridge by default), the Joliet tree is alike.
"""

import argparse
import os
import random
import struct
import sys

SECTOR = 2048
# Bump when the layout or the names change, so that cached images are remade.
WRITER_VERSION = 1

NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_-"
B36 = "0123456789abcdefghijklmnopqrstuvwxyz"
AVG_FILES_PER_DIR = 400
DIR_LEVELS = 3
ROOT_FILES = 20
WIDE_MAX = 200_000
DEEP_LEVELS = 16
DEEP_FILES = 3

# (shortest, longest) name per kind of child.
FILE_NAMES = (8, 40)
DIR_NAMES = (6, 16)
DEEP_DIR_NAMES = (5, 5)
DEEP_FILE_NAMES = (8, 16)
PRIMARY_FILE_MAX = 28
PRIMARY_DIR_MAX = 31

POOL_LEN = 1 << 16
DATE = bytes([126, 1, 1, 0, 0, 0, 0])  # 2026-01-01 00:00:00 GMT
VD_DATE = b"2026010100000000\x00"
VD_NO_DATE = b"0000000000000000\x00"
MASK = 0xFFFFFFFF


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def mix(a, b):
    """A 32-bit hash of two integers (murmur3's finaliser)."""
    h = (a * 0x9E3779B1 + b * 0x85EBCA77 + 0x165667B1) & MASK
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK
    return h ^ (h >> 16)


class Dir:
    __slots__ = ("parent", "level", "kind", "k", "subs", "files", "name", "width",
                 "plba", "psize", "jlba", "jsize", "stride")

    def __init__(self, parent, level, kind, k):
        self.parent, self.level, self.kind, self.k = parent, level, kind, k
        self.subs = []  # indices of subdirectories, in order
        self.files = 0
        self.name = ""


class Plan:
    """The directories of an image of `n_files` files; files are implicit."""

    def __init__(self, n_files, seed=1):
        if n_files < 1:
            raise ValueError("at least one file")
        self.n_files, self.seed = n_files, seed
        rng = random.Random(seed)
        self.pool = "".join(rng.choice(NAME_CHARS) for _ in range(POOL_LEN + 64))
        self.pool_up = self.pool.upper().replace("-", "_")
        self.dirs = []
        self._build(rng)
        for d in self.dirs:
            self._finish(d)

    def _new(self, parent, kind):
        d = Dir(parent, 0 if parent is None else self.dirs[parent].level + 1, kind,
                0 if parent is None else len(self.dirs[parent].subs))
        self.dirs.append(d)
        if parent is not None:
            self.dirs[parent].subs.append(len(self.dirs) - 1)
        return len(self.dirs) - 1

    def _build(self, rng):
        n = self.n_files
        root_files = min(ROOT_FILES, n)
        rest = n - root_files
        deep = DEEP_LEVELS * DEEP_FILES if rest >= 10 * DEEP_LEVELS * DEEP_FILES else 0
        rest -= deep
        wide = min(WIDE_MAX, rest // 10)
        rest -= wide
        want = max(2, rest // AVG_FILES_PER_DIR)
        fanout = 2
        while sum(fanout ** k for k in range(1, DIR_LEVELS + 1)) < want:
            fanout += 1

        # Breadth first, so that the index of a directory is its number in
        # the path tables less one (path tables go level by level, and by
        # parent within a level).
        root = self._new(None, "regular")
        self.dirs[root].files = root_files
        frontier = [root]
        regular = []
        wide_dir = deep_dir = None
        for level in range(DIR_LEVELS):
            nxt = []
            for p in frontier:
                for _ in range(fanout):
                    if level == DIR_LEVELS - 1 and len(regular) >= want * 1.5:
                        break
                    nxt.append(self._new(p, "regular"))
            regular += nxt
            frontier = nxt
            if level == 0:
                # The wide directory and the top of the chain follow the
                # first level's directories among the root's children.
                wide_dir = self._new(root, "regular") if wide else None
                deep_dir = self._new(root, "deep") if deep else None
        if wide_dir is not None:
            self.dirs[wide_dir].files = wide
        weights = [rng.uniform(0.5, 1.5) for _ in regular]
        total = sum(weights)
        counts = [int(rest * w / total) for w in weights]
        for i in range(rest - sum(counts)):
            counts[i % len(counts)] += 1
        for d, c in zip(regular, counts):
            self.dirs[d].files = c
        if deep_dir is not None:
            cur = deep_dir
            self.dirs[cur].files = DEEP_FILES
            for _ in range(DEEP_LEVELS - 1):
                cur = self._new(cur, "deep")
                self.dirs[cur].files = DEEP_FILES
        # The chain was made after the regular levels: number again.
        self._renumber()

    def _renumber(self):
        order = [0]
        new_index = {0: 0}
        i = 0
        while i < len(order):
            d = self.dirs[order[i]]
            for s in d.subs:
                new_index[s] = len(order)
                order.append(s)
            i += 1
        dirs = [self.dirs[o] for o in order]
        for d in dirs:
            if d.parent is not None:
                d.parent = new_index[d.parent]
            d.subs = [new_index[s] for s in d.subs]
        self.dirs = dirs

    def _finish(self, d):
        n = len(d.subs) + d.files
        width = 2
        while 36 ** width < n:
            width += 1
        d.width = width
        # Subdirectories spread evenly among the files: subdirectory i is
        # child number i * stride.
        d.stride = max(1, n // len(d.subs)) if d.subs else 0
        if d.parent is not None:
            p = self.dirs[d.parent]
            lo, hi = DEEP_DIR_NAMES if d.kind == "deep" else DIR_NAMES
            d.name = self.name(d.parent, p.stride * d.k, p.width, lo, hi)[0]

    def name(self, parent, k, width, lo, hi):
        """(Joliet name, hash) of child number k of directory `parent`."""
        h = mix(parent * 7919 + self.seed, k)
        length = lo + h % (hi - lo + 1)
        prefix = ""
        v = k
        for _ in range(width):
            v, r = divmod(v, 36)
            prefix = B36[r] + prefix
        off = (h >> 8) % POOL_LEN
        return prefix + self.pool[off:off + length - width], h

    def children(self, i):
        """(Joliet name, primary name, is_dir, subdir index or file size)
        of directory i's children, in order."""
        d = self.dirs[i]
        n = len(d.subs) + d.files
        flo, fhi = DEEP_FILE_NAMES if d.kind == "deep" else FILE_NAMES
        nsub = len(d.subs)
        stride = d.stride
        width = d.width
        pool, pool_up = self.pool, self.pool_up
        seed = self.seed
        span = fhi - flo + 1
        for k in range(n):
            if stride and k % stride == 0 and k // stride < nsub:
                s = d.subs[k // stride]
                name = self.dirs[s].name
                yield name, name.upper().replace("-", "_")[:PRIMARY_DIR_MAX], True, s
                continue
            # Inlined name(): this loop runs once per file.
            h = (((i * 7919 + seed) * 0x9E3779B1 + k * 0x85EBCA77 + 0x165667B1) & MASK)
            h ^= h >> 16
            h = (h * 0x85EBCA6B) & MASK
            h ^= h >> 13
            h = (h * 0xC2B2AE35) & MASK
            h ^= h >> 16
            length = flo + h % span
            prefix = ""
            v = k
            for _ in range(width):
                v, r = divmod(v, 36)
                prefix = B36[r] + prefix
            off = (h >> 8) % POOL_LEN
            tail = length - width
            up = (prefix.upper() + pool_up[off:off + tail])[:PRIMARY_FILE_MAX] + ".;1"
            yield prefix + pool[off:off + tail], up, False, 1 + (h >> 24) % 64

    def paths(self):
        """Every Joliet path below the root ("/a", "/a/b"), depth first."""
        stack = [(0, "")]
        while stack:
            i, base = stack.pop()
            subs = []
            for jn, _pn, is_dir, v in self.children(i):
                path = base + "/" + jn
                yield path
                if is_dir:
                    subs.append((v, path))
            stack.extend(reversed(subs))


def record_len(len_fi):
    return 33 + len_fi + (1 - len_fi % 2)


def extent_sizes(plan, i):
    """Sizes in bytes (whole sectors) of directory i's primary and Joliet extents."""
    psize = jsize = 68  # the "." and ".." records
    for jn, pn, _is_dir, _v in plan.children(i):
        for which, lf in ((0, len(pn)), (1, 2 * len(jn))):
            rl = 33 + lf + (1 - lf % 2)
            pos = psize if which == 0 else jsize
            room = SECTOR - pos % SECTOR
            if rl > room:
                pos += room
            pos += rl
            if which == 0:
                psize = pos
            else:
                jsize = pos
    up = lambda x: (x + SECTOR - 1) // SECTOR * SECTOR  # noqa: E731
    return up(psize), up(jsize)


def dir_record(lba, size, flags, ident):
    lf = len(ident)
    rl = 33 + lf + (1 - lf % 2)
    return (bytes((rl, 0)) + both32(lba) + both32(size) + DATE + bytes((flags, 0, 0)) +
            both16(1) + bytes((lf,)) + ident + (b"\0" if lf % 2 == 0 else b""))


def path_table(plan, joliet, big_endian):
    out = bytearray()
    fmt = ">IH" if big_endian else "<IH"
    for d in plan.dirs:
        if d.parent is None:
            ident, parent = b"\0", 1
        else:
            ident = (d.name.encode("utf-16-be") if joliet
                     else d.name.upper().replace("-", "_")[:PRIMARY_DIR_MAX].encode())
            parent = d.parent + 1
        lba = d.jlba if joliet else d.plba
        out += bytes((len(ident), 0)) + struct.pack(fmt, lba, parent) + ident
        if len(ident) % 2:
            out += b"\0"
    return bytes(out)


def pad_str(s, n, joliet=False):
    if joliet:
        b = s.encode("utf-16-be")[:n]
        return b + " ".encode("utf-16-be") * ((n - len(b)) // 2)
    return s.encode()[:n].ljust(n, b" ")


def volume_descriptor(kind, volid, total, pt_size, l_pt, m_pt, root):
    j = kind == 2
    vd = bytearray(SECTOR)
    vd[0] = kind
    vd[1:6] = b"CD001"
    vd[6] = 1
    vd[8:40] = pad_str("LINUX", 32, j)
    vd[40:72] = pad_str(volid, 32, j)
    vd[80:88] = both32(total)
    if j:
        vd[88:91] = b"%/E"
    vd[120:124] = both16(1)
    vd[124:128] = both16(1)
    vd[128:132] = both16(SECTOR)
    vd[132:140] = both32(pt_size)
    vd[140:144] = struct.pack("<I", l_pt)
    vd[148:152] = struct.pack(">I", m_pt)
    vd[156:190] = root
    for a, b in ((190, 318), (318, 446), (446, 574), (574, 702), (702, 739), (739, 776),
                 (776, 813)):
        vd[a:b] = pad_str("", b - a, j)
    vd[813:830] = VD_DATE
    vd[830:847] = VD_DATE
    vd[847:864] = VD_NO_DATE
    vd[864:881] = VD_DATE
    vd[881] = 1
    return bytes(vd)


def write_image(out, n_files, seed=1, volid=None, progress=None):
    """Write the image of `n_files` files to `out`; returns the plan."""
    plan = Plan(n_files, seed)
    volid = volid or f"BENCH_{n_files}"
    dirs = plan.dirs
    for i, d in enumerate(dirs):
        d.psize, d.jsize = extent_sizes(plan, i)
        if progress:
            progress("sizes", i + 1, len(dirs))

    secs = lambda b: (b + SECTOR - 1) // SECTOR  # noqa: E731
    # Path table sizes do not depend on where the directories go.
    for d in dirs:
        d.plba = d.jlba = 0
    ppt = len(path_table(plan, False, False))
    jpt = len(path_table(plan, True, False))
    lba = 19
    p_l, lba = lba, lba + secs(ppt)
    p_m, lba = lba, lba + secs(ppt)
    j_l, lba = lba, lba + secs(jpt)
    j_m, lba = lba, lba + secs(jpt)
    for d in dirs:
        d.plba, lba = lba, lba + d.psize // SECTOR
    for d in dirs:
        d.jlba, lba = lba, lba + d.jsize // SECTOR
    data_lba, total = lba, lba + 1

    # Every file record differs from another only in its size and name.
    file_head = {}

    tmp = out + ".partial"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        root = dirs[0]
        os.pwrite(fd, volume_descriptor(1, volid, total, ppt, p_l, p_m,
                                        dir_record(root.plba, root.psize, 2, b"\0")), 16 * SECTOR)
        os.pwrite(fd, volume_descriptor(2, volid, total, jpt, j_l, j_m,
                                        dir_record(root.jlba, root.jsize, 2, b"\0")), 17 * SECTOR)
        term = bytearray(SECTOR)
        term[0:7] = b"\xffCD001\x01"
        os.pwrite(fd, bytes(term), 18 * SECTOR)
        for joliet, at_l, at_m in ((False, p_l, p_m), (True, j_l, j_m)):
            os.pwrite(fd, path_table(plan, joliet, False), at_l * SECTOR)
            os.pwrite(fd, path_table(plan, joliet, True), at_m * SECTOR)

        for i, d in enumerate(dirs):
            parent = dirs[d.parent] if d.parent is not None else d
            pparts = [dir_record(d.plba, d.psize, 2, b"\0"),
                      dir_record(parent.plba, parent.psize, 2, b"\1")]
            jparts = [dir_record(d.jlba, d.jsize, 2, b"\0"),
                      dir_record(parent.jlba, parent.jsize, 2, b"\1")]
            ppos = jpos = 68
            for jn, pn, is_dir, v in plan.children(i):
                if is_dir:
                    s = dirs[v]
                    prec = dir_record(s.plba, s.psize, 2, pn.encode())
                    jrec = dir_record(s.jlba, s.jsize, 2, jn.encode("utf-16-be"))
                else:
                    pb, jb = pn.encode(), jn.encode("utf-16-be")
                    ph = file_head.get((len(pb), v))
                    if ph is None:
                        ph = file_head[(len(pb), v)] = dir_record(data_lba, v, 0, pb)[:33]
                    jh = file_head.get((len(jb), v))
                    if jh is None:
                        jh = file_head[(len(jb), v)] = dir_record(data_lba, v, 0, jb)[:33]
                    prec = ph + pb + (b"\0" if len(pb) % 2 == 0 else b"")
                    jrec = jh + jb + (b"\0" if len(jb) % 2 == 0 else b"")
                room = SECTOR - ppos % SECTOR
                if len(prec) > room:
                    pparts.append(bytes(room))
                    ppos += room
                pparts.append(prec)
                ppos += len(prec)
                room = SECTOR - jpos % SECTOR
                if len(jrec) > room:
                    jparts.append(bytes(room))
                    jpos += room
                jparts.append(jrec)
                jpos += len(jrec)
            pext = b"".join(pparts)
            jext = b"".join(jparts)
            assert len(pext) <= d.psize and len(jext) <= d.jsize, "extent sizes disagree"
            os.pwrite(fd, pext.ljust(d.psize, b"\0"), d.plba * SECTOR)
            os.pwrite(fd, jext.ljust(d.jsize, b"\0"), d.jlba * SECTOR)
            if progress:
                progress("directories", i + 1, len(dirs))
        data = (b"isotree benchmark file data. " * 80)[:SECTOR]
        os.pwrite(fd, data, data_lba * SECTOR)
        os.ftruncate(fd, total * SECTOR)
    finally:
        os.close(fd)
    os.rename(tmp, out)
    return plan


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--volid")
    ap.add_argument("--out", help="image to write")
    ap.add_argument("--list", action="store_true", help="print the Joliet paths instead")
    args = ap.parse_args()
    if args.list:
        out = sys.stdout
        for p in Plan(args.files, args.seed).paths():
            out.write(p + "\n")
        return
    if not args.out:
        ap.error("--out or --list is needed")
    write_image(args.out, args.files, args.seed, args.volid)


if __name__ == "__main__":
    main()
