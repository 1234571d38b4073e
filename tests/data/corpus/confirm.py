#!/usr/bin/python3
"""Re-derives the expected isotree output of each corpus image from independent readers.

For every image in the corpus folder this script builds, without any code of
isotree, the complete standard output that isotree must write for it, and
compares it byte for byte with the saved <image>.out file next to this script.

Where the bytes come from (the "peer" derivation):
  * Layout lines (raw or cooked sectors, mode, user-data size, offset): a plain
    byte probe for "CD001" at the start of sector 16 of each layout, at file
    offset 0 and 307200.  A raw MODE1 image is reduced to its 2048-byte user
    data in a temporary file, which is what the peers then read.  Where no
    layout is found, a Nero image's first data track (ETNF/ETN2) or a UDF
    recognition sequence without "CD001" give the lines that say so.
  * Descriptor lines: the type byte of each sector from 16 on, up to the first
    type 255 or the first sector without "CD001" at bytes 1-5.  Every boot record, primary and supplementary descriptor of that
    run is parsed by pycdlib's descriptor parser; the volume name and the root
    extent come from what it parsed.
  * The tree: the directory records as pycdlib parsed them while opening the
    image (identifier bytes, data length, file flags, extent, and the order in
    which it met them, which is their order on disc; pycdlib itself keeps
    children sorted by name), and as isoinfo -l (-J for the supplementary
    hierarchy) lists them (directory flag, size, extent, name, in disc order).
    When both peers read the image they must agree on every record of every
    directory walked (names compared where they are plain ASCII); when only
    one reads it, that one is used and the other's refusal is reported.  From
    isoinfo alone a supplementary hierarchy is only taken when every name is
    ASCII, since isoinfo converts UCS-2 names to a local character set.
  * The primary volume name is also checked against isoinfo -d ("Volume id",
    which isoinfo prints without its trailing blanks).

Listing rules applied to the peers' records: a supplementary descriptor (type
2) selects its hierarchy, else the primary one; a directory record whose
identifier is the single byte 0x00 or 0x01 is skipped; every other directory
is listed and walked; a file is listed when its identifier is not empty and
its data length is above 0, once per record (a file in several extents gives
several lines); names are the identifier bytes with every 0x00 removed.

Images on which the peers refuse, or which hold structures the peers read
differently from isotree's documented rules, are listed in JUDGED.  For them
the script applies those rules to the bytes itself (the "rules" derivation,
written from the documented behaviour, not from isotree's code), compares
that with the saved file, and prints what the peers say.  The rules
derivation also runs on every other image, where it must agree with the
peers, which keeps it honest.  README.md explains each judged image.

Usage:
  confirm.py                 check every image; exit 1 on any mismatch
  confirm.py NAME...         check only these images (corpus file names)
  confirm.py --show NAME     print the peer derivation of one image
  confirm.py --show-rules NAME
                             print the rules derivation of one image
  confirm.py --write NAME... save the derivation (peers, or rules for a
                             judged image) as the expected file
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CORPUS = os.path.join(HERE, "images")
NOT_IMAGES = {"README.md", "SHA256SUMS", ".gitattributes"}
PEER_TIMEOUT = 120  # seconds per image; a peer that loops counts as refusing

COOKED = 2048
RAW = 2352
MODE2 = 2336
PREFIX = b"\xa9\xb8"
MAX_DEPTH = 1000

# Images whose expected output is judged from the documented rules rather than
# confirmed by the peers; the reason is printed with each check.
JUDGED = {
    "go-diskfs-volrecords.iso": "8 KiB descriptor fragment, too small for any layout",
    "hadris-iso_read-fanout_hang.bin": "root records shorter than their fixed part",
    "hadris-iso_read-susp_short_entry.bin": "root sector starts inside a record",
    "isolyzer-iso9660_nopvd.iso": "file ends inside the primary descriptor, no terminator",
    "isolyzer-iso9660_trunc.iso": "root directory lies past the end of the file",
    "isolyzer-udf.iso": "no ISO 9660 descriptor at all",
    "libcdio-bad-dir.iso": "root sector holds garbage instead of records",
    "libcdio-isofs-m1.cue": "a cue sheet, not an image",
    "libcdio-malformed.iso": "descriptor and directory bytes are ASCII '0', no terminator",
    "libcdio-malformed2.iso": "root holds a record with length byte 2",
    "libcdio-videocd.nrg": "mode 2 sectors with subheader in an NRG container",
}


class PeerRefused(Exception):
    """A peer could not read the image, or the peers disagree."""


def crlf(lines):
    return b"".join(line + b"\r\n" for line in lines)


# ---------------------------------------------------------- layout, descriptors


def probe_layout(path):
    """Returns (format, mode, offset): format 'raw', 'sector' or None."""
    size = os.path.getsize(path)
    if size <= 32768:
        return None, None, 0
    with open(path, "rb") as f:

        def at(pos, n):
            if pos + n > size:
                return None
            f.seek(pos)
            return f.read(n)

        for offset in (0, 307200):
            b = at(offset + 16 * COOKED, 6)
            if b and b[1:6] == b"CD001":
                return "sector", 1, offset
            b = at(offset + 16 * MODE2, 6)
            if b and b[1:6] == b"CD001":
                return "sector", 2, offset
            b = at(offset + 16 * RAW, 22)
            if b and b[17:22] == b"CD001":
                return "raw", {1: 1, 2: 2}.get(b[15]), offset
    return None, None, 307200


def user_data_copy(path, offset, tmpdir):
    """Writes the 2048-byte user data of every raw sector to a cooked image."""
    out = os.path.join(tmpdir, "user-data.iso")
    with open(path, "rb") as f:
        data = f.read()
    with open(out, "wb") as o:
        n = 0
        while offset + n * RAW + 16 < len(data):
            start = offset + n * RAW + 16
            chunk = data[start : start + COOKED]
            o.write(chunk + bytes(COOKED - len(chunk)))
            n += 1
    return out


# Nero track modes: (mode name, stored sector size, where the 2048 user bytes begin).
NERO_MODES = {
    0x00: (b"mode 1", 2048, 0),
    0x02: (b"mode 2 (XA)", 2048, 0),
    0x03: (b"mode 2 (XA)", MODE2, 8),
    0x05: (b"mode 1", RAW, 16),
    0x06: (b"mode 2 (XA)", RAW, 24),
    0x07: (b"audio", RAW, 0),
    0x0F: (b"mode 1", 2448, 16),
    0x10: (b"audio", 2448, 0),
    0x11: (b"mode 2 (XA)", 2448, 24),
}


def nero_track(path):
    """(track number, mode name, bytes 0-5 of the user data of its sector 16) of the
    first data track of a Nero image whose tracks an ETNF or ETN2 chunk lists (the
    chunks its footer points to); None for any other file."""
    with open(path, "rb") as f:
        data = f.read()
    be = lambda b: int.from_bytes(b, "big")
    if data[-12:-8] == b"NER5":
        pos = be(data[-8:])
    elif data[-8:-4] == b"NERO":
        pos = be(data[-4:])
    else:
        return None
    while pos + 8 <= len(data):
        cid, size = data[pos : pos + 4], be(data[pos + 4 : pos + 8])
        body = data[pos + 8 : pos + 8 + size]
        if cid == b"END!":
            break
        if cid in (b"ETNF", b"ETN2"):
            step = 20 if cid == b"ETNF" else 32
            for number, i in enumerate(range(0, len(body) - step + 1, step), 1):
                e = body[i : i + step]
                offset = be(e[0:4]) if step == 20 else be(e[0:8])
                code = be(e[8:12]) if step == 20 else be(e[16:20])
                name, stored, user = NERO_MODES[code]
                if name != b"audio":
                    at = offset + 16 * stored + user
                    return number, name, data[at : at + 6]
            return None
        pos += 8 + size
    return None


def holds_udf_alone(path):
    """A UDF recognition sequence (BEA01, then NSR02 or NSR03, in 2048-byte steps
    from byte 32768) and no "CD001" at sector 16."""
    with open(path, "rb") as f:
        f.seek(32768)
        area = f.read(64 * 2048)
    ids = [area[i + 1 : i + 6] for i in range(0, len(area) - 5, 2048)]
    if not ids or ids[0] == b"CD001" or b"BEA01" not in ids:
        return False
    return any(i in (b"NSR02", b"NSR03") for i in ids[ids.index(b"BEA01") :])


def layout_lines(path, tmpdir):
    """The opening lines, and the cooked image to read on (None: not read on)."""
    lines = [b'OpenImage : file "demo.iso" opened...']
    fmt, mode, offset = probe_layout(path)
    if fmt is None:
        # Where no layout is found, a container's disc is read instead: a
        # mode 2 track is reported as a mode 2 image, and not walked.
        nero = nero_track(path)
        if nero and nero[1] == b"mode 2 (XA)" and nero[2][1:6] == b"CD001":
            lines.insert(0, b"OpenImage : image file is a Nero image; reading its track %d, %s"
                         % (nero[0], nero[1]))
            fmt, mode, offset = "sector", 2, 0
        elif nero:
            raise PeerRefused("a Nero image whose track the rules do not derive")
        elif holds_udf_alone(path):
            lines.append(b"OpenImage : image holds a UDF volume and no ISO 9660 volume; "
                         b"list it with: isotree --long --names=udf IMAGE")
            return lines, None
    if fmt == "raw":
        lines.append(b"OpenImage : image contains RAW data")
    elif fmt == "sector":
        lines.append(b"OpenImage : image contains sector data")
    if mode:
        lines.append(b"OpenImage : image contains yellow book mode %d data" % mode)
    size = {1: COOKED, 2: MODE2}.get(mode, 0)
    lines.append(b"OpenImage : user data sector size is %d bytes" % size)
    lines.append(b"OpenImage : image data offset in image file is %d bytes" % offset)
    if size != COOKED:
        lines.append(
            b"OpenImage : sorry, but sector size other than 2048 bytes are not yet supported..."
        )
        return lines, None
    if fmt == "raw":
        return lines, user_data_copy(path, offset, tmpdir)
    if offset:
        cooked = os.path.join(tmpdir, "unshifted.iso")
        with open(path, "rb") as f, open(cooked, "wb") as o:
            f.seek(offset)
            shutil.copyfileobj(f, o)
        return lines, cooked
    return lines, path


def read_sector(data, n):
    chunk = data[n * COOKED : (n + 1) * COOKED]
    return chunk + bytes(COOKED - len(chunk))


def descriptor_run(data):
    """[(sector number, type)] from sector 16 to before the first 255, and how the run
    ended: True at a terminator, False at the end of the file, or the number of the
    first sector whose standard identifier is not "CD001", which ends the set."""
    run = []
    n = 16
    while n * COOKED < len(data):
        if read_sector(data, n)[1:6] != b"CD001":
            return run, n
        t = data[n * COOKED]
        if t == 255:
            return run, True
        run.append((n, t))
        n += 1
    return run, False


DESCRIPTOR_LINES = {
    0: b"OpenImage : Boot Record Volume Descriptor found",
    1: b"OpenImage : Primary Volume Descriptor found",
    2: b"OpenImage : Supplementary Volume Descriptor found",
}
NO_TERMINATOR = (
    b"OpenImage : no Volume Descriptor Set Terminator found before the end of the image file"
)


def no_descriptor_line(sector):
    return (
        b"OpenImage : no Volume Descriptor Set Terminator found before sector %d, "
        b"which holds no volume descriptor" % sector
    )


# ------------------------------------------------------------------ the peers


class Rec:
    """One directory record: identifier bytes, data length, directory flag, extent."""

    def __init__(self, ident, length, is_dir, extent, name=None):
        self.ident, self.length, self.is_dir, self.extent = ident, length, is_dir, extent
        self.name = name  # isoinfo's text, where the identifier is not known as bytes


def pycdlib_descriptors(data, run):
    """Volume name and root extent of the walked hierarchy, as pycdlib's parsers read them."""
    from pycdlib import headervd

    parsed = {}
    for n, t in run:
        try:
            if t == 0:
                headervd.BootRecord().parse(read_sector(data, n), n)
            elif t in (1, 2):
                vd = headervd.PrimaryOrSupplementaryVD(t)
                vd.parse(read_sector(data, n), n)
                parsed[t] = vd
        except Exception as e:
            raise PeerRefused("pycdlib: descriptor at sector %d: %s" % (n, e))
    named = [t for n, t in run if t in (1, 2)]
    volume = b""
    if named and named[-1] == 1:
        volume = parsed[1].volume_identifier.split(b"\x00")[0]
    elif named:
        volume = parsed[2].volume_identifier.replace(b"\x00", b"")
    walked = parsed.get(2) or parsed.get(1)
    root = walked.root_directory_record().extent_location() if walked else 0
    return volume, root


def pycdlib_tree(path, joliet):
    """{directory extent: [Rec]} in disc order, as pycdlib parsed the records."""
    import pycdlib
    from pycdlib import dr

    original = dr.DirectoryRecord.parse
    parsed = {}

    def noting_parse(self, vd, record, parent):
        result = original(self, vd, record, parent)
        # The record class has slots, so what it parsed is kept beside it.
        ident = bytes(record[33 : 33 + record[32]]) if parent else b"\x00"
        rec = Rec(ident, int.from_bytes(record[10:14], "little"), bool(record[25] & 2),
                  int.from_bytes(record[2:6], "little"))
        parsed[id(self)] = (len(parsed), self, rec)
        return result

    dr.DirectoryRecord.parse = noting_parse
    try:
        iso = pycdlib.PyCdlib()
        try:
            iso.open(path)
        except Exception as e:
            raise PeerRefused("pycdlib: %s: %s" % (type(e).__name__, e))
    finally:
        dr.DirectoryRecord.parse = original
    vd = iso.joliet_vd if joliet else iso.pvd
    if vd is None:
        raise PeerRefused("pycdlib: no tree for the supplementary descriptor")
    tree = {}

    def collect(d):
        children = sorted((parsed[id(c)] for c in d.children), key=lambda p: p[0])
        extent = parsed[id(d)][2].extent
        if extent in tree:
            raise PeerRefused("pycdlib: directory extent %d is reached twice" % extent)
        tree[extent] = [rec for _, _, rec in children]
        for _, obj, rec in children:
            if rec.is_dir and rec.ident not in (b"\x00", b"\x01") and rec.length > 0:
                rr = obj.rock_ridge
                if rr is not None and rr.child_link_record_exists():
                    raise PeerRefused("pycdlib: a directory record carries a child link")
                collect(obj)

    collect(vd.root_directory_record())
    iso.close()
    return tree


# isoinfo prints sizes and extents as signed numbers.
ISOINFO_LINE = re.compile(r"^(\S{10})\s+\d+\s+\d+\s+\d+\s+(-?\d+) .*?\[\s*(-?\d+) ")


def isoinfo_tree(path, joliet):
    """{directory extent: [Rec]} in listed order, from isoinfo -l."""
    cmd = ["isoinfo", "-l", "-i", path] + (["-J"] if joliet else [])
    r = subprocess.run(cmd, capture_output=True, timeout=PEER_TIMEOUT)
    if r.returncode != 0 or r.stderr.strip():
        raise PeerRefused(
            "isoinfo -l: rc %d: %s" % (r.returncode, r.stderr.decode("latin-1").strip()[:200])
        )
    tree = {}
    current = None
    for raw in r.stdout.split(b"\n"):
        line = raw.decode("latin-1")
        if line.startswith("Directory listing of "):
            current = []
            continue
        m = ISOINFO_LINE.match(line)
        if not m or current is None:
            continue
        # The name starts 14 columns after the '[' and is followed by one blank.
        name = line[line.index("[") + 14 :]
        name = name[:-1] if name.endswith(" ") else name
        ident = {".": b"\x00", "..": b"\x01"}.get(name)
        if ident is None:
            if not joliet:
                ident = name.encode("latin-1")
            elif name.isascii():
                ident = name.encode("utf-16-be")
        size, extent = int(m.group(2)) % 2**32, int(m.group(3)) % 2**32
        current.append(Rec(ident, size, m.group(1)[0] == "d", extent, name))
        if len(current) == 1:
            tree.setdefault(extent, current)
    return tree


def isoinfo_volume_id(path):
    r = subprocess.run(["isoinfo", "-d", "-i", path], capture_output=True, timeout=PEER_TIMEOUT)
    for line in r.stdout.decode("latin-1").splitlines():
        if line.startswith("Volume id: "):
            return line[len("Volume id: ") :]
    raise PeerRefused("isoinfo -d: rc %d, no volume id" % r.returncode)


def peers_agree(a, b, joliet, root):
    """Checks that pycdlib's tree a and isoinfo's tree b hold the same records."""
    todo = [root]
    while todo:
        extent = todo.pop()
        if extent not in b:
            raise PeerRefused("isoinfo lists no directory at extent %d" % extent)
        ra, rb = a[extent], b[extent]
        if len(ra) != len(rb):
            raise PeerRefused(
                "directory at %d: pycdlib %d records, isoinfo %d" % (extent, len(ra), len(rb))
            )
        for x, y in zip(ra, rb):
            if (x.is_dir, x.length, x.extent) != (y.is_dir, y.length, y.extent):
                raise PeerRefused("directory at %d, record %r: pycdlib %r, isoinfo %r" % (
                    extent, y.name, (x.is_dir, x.length, x.extent), (y.is_dir, y.length, y.extent)))
            text = x.ident.decode("utf-16-be" if joliet else "latin-1", errors="replace")
            text = {"\x00": ".", "\x01": ".."}.get(text, text)
            if text.isascii() and text.isprintable() and text != y.name:
                raise PeerRefused("directory at %d: pycdlib name %r, isoinfo %r" % (extent, text, y.name))
            if x.is_dir and x.ident not in (b"\x00", b"\x01") and x.length > 0:
                todo.append(x.extent)


def listing(tree, root):
    """The driver's lines for a walked tree {extent: [Rec]}."""
    out = []

    def walk(extent, level):
        files, subdirs = [], []
        if extent not in tree:
            raise PeerRefused("no peer lists the directory at extent %d" % extent)
        for r in tree[extent]:
            if r.is_dir:
                if r.ident not in (b"\x00", b"\x01"):
                    subdirs.append(r)
            elif r.ident is None and r.length > 0:
                raise PeerRefused("isoinfo alone cannot give the bytes of name %r" % r.name)
            elif r.ident and r.length > 0:
                files.append(r.ident.replace(b"\x00", b""))
        for name in files:
            out.append(PREFIX + name if level == 0 else b" " * (4 * level) + PREFIX + b" " + name)
        for d in subdirs:
            if d.ident is None:
                raise PeerRefused("isoinfo alone cannot give the bytes of name %r" % d.name)
            out.append(b" " * (2 * level + 2) + PREFIX + b" <DIR> " + d.ident.replace(b"\x00", b""))
            if d.length > 0:  # a directory of length 0 holds no records
                walk(d.extent, level + 1)

    walk(root, 0)
    return out


def derive_from_peers(path):
    """Returns (expected stdout, note) from what pycdlib and isoinfo read."""
    with tempfile.TemporaryDirectory() as tmp:
        lines, image = layout_lines(path, tmp)
        if image is None:
            return crlf(lines + [b"The Volume is: ", b"Root"]), "not read past the layout lines"
        with open(image, "rb") as f:
            data = f.read()
        run, terminated = descriptor_run(data)
        lines += [DESCRIPTOR_LINES[t] for _, t in run if t in DESCRIPTOR_LINES]
        if terminated is not True:
            raise PeerRefused("the descriptor set ends without a terminator")
        joliet = any(t == 2 for _, t in run)
        volume, root = pycdlib_descriptors(data, run)
        if joliet:
            lines.append(b"ParseDirectory : Parsing Directory Using Supplementary Volume Descriptor...")
        else:
            lines.append(b"ParseDirectory : Parsing Directory Using Primary Volume Descriptor")
            shown = isoinfo_volume_id(image)
            if shown.rstrip(" ") != volume.decode("latin-1").rstrip(" "):
                raise PeerRefused("volume id: isoinfo %r, pycdlib %r" % (shown, volume))
        lines.append(b"ParseDirectory : directory sector %d" % root)

        trees, refusals = {}, []
        for peer, read in (("pycdlib", pycdlib_tree), ("isoinfo", isoinfo_tree)):
            try:
                trees[peer] = read(image, joliet)
            except PeerRefused as e:
                refusals.append(str(e))
        if not trees:
            raise PeerRefused("; ".join(refusals))
        if len(trees) == 2:
            peers_agree(trees["pycdlib"], trees["isoinfo"], joliet, root)
            note = "pycdlib and isoinfo agree"
        else:
            note = "%s only; %s" % (next(iter(trees)), "; ".join(refusals))
        tree = trees.get("pycdlib") or trees["isoinfo"]
        if root not in tree:
            raise PeerRefused("no peer lists the root directory")
        lines += [b"The Volume is: " + volume, b"Root"] + listing(tree, root)
        return crlf(lines), note


def peer_statement(path):
    """What isoinfo and pycdlib say about an image file, in one line."""
    said = []
    for cmd in (["isoinfo", "-d", "-i", path], ["isoinfo", "-l", "-i", path]):
        try:
            r = subprocess.run(cmd, capture_output=True, timeout=PEER_TIMEOUT)
        except subprocess.TimeoutExpired:
            said.append("%s: no end within %d s" % (" ".join(cmd[:2]), PEER_TIMEOUT))
            continue
        text = r.stdout.decode("latin-1")
        what = "rc %d" % r.returncode
        err = r.stderr.decode("latin-1").strip().splitlines()
        if err:
            what += ", " + err[-1]
        if cmd[1] == "-d":
            vol = [l for l in text.splitlines() if l.startswith("Volume id:")]
            if vol:
                what += ", " + vol[0]
        else:
            records = [l for l in text.splitlines() if ISOINFO_LINE.match(l)]
            what += ", %d directories, %d records" % (text.count("Directory listing of "), len(records))
        said.append("%s: %s" % (" ".join(cmd[:2]), what))
    try:
        import pycdlib

        iso = pycdlib.PyCdlib()
        iso.open(path)
        said.append("pycdlib: opens it")
        iso.close()
    except Exception as e:
        said.append("pycdlib: %s: %s" % (type(e).__name__, str(e)[:120]))
    return "; ".join(said)


# ------------------------------------------------------- the documented rules


def derive_from_rules(path):
    """Applies isotree's documented walk rules, including its handling of damage, to the bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        lines, image = layout_lines(path, tmp)
        if image is None:
            return crlf(lines + [b"The Volume is: ", b"Root"])
        with open(image, "rb") as f:
            data = f.read()
    run, terminated = descriptor_run(data)
    lines += [DESCRIPTOR_LINES[t] for _, t in run if t in DESCRIPTOR_LINES]
    if terminated is False:
        lines.append(NO_TERMINATOR)
    elif terminated is not True:
        lines.append(no_descriptor_line(terminated))
    volume, chosen = b"", {}
    for n, t in run:
        field = read_sector(data, n)[40:72]
        if t == 1:
            volume = field.split(b"\x00")[0]
        elif t == 2:
            volume = field.replace(b"\x00", b"")
        if t in (1, 2):
            chosen[t] = read_sector(data, n)
    log = lines.append
    if 2 in chosen:
        log(b"ParseDirectory : Parsing Directory Using Supplementary Volume Descriptor...")
    else:
        log(b"ParseDirectory : Parsing Directory Using Primary Volume Descriptor")
    # Without any descriptor the default one, whose root record is all zero, is used.
    rootrec = chosen.get(2, chosen.get(1, bytes(COOKED)))[156:190]
    le32 = lambda b, o: int.from_bytes(b[o : o + 4], "little")
    log(b"ParseDirectory : directory sector %d" % le32(rootrec, 2))

    sectors = (len(data) + COOKED - 1) // COOKED
    read = set()
    out = []

    def in_file(n):
        return n < sectors and n <= 0x7FFFFFFF

    def walk(extent, length, level):
        """Returns the entries of one directory: (files, [(name, extent, length)])."""
        files, dirs = [], []
        if length == 0:
            return files, dirs
        end = extent + (length + COOKED - 1) // COOKED
        if not in_file(extent):
            log(b"ParseDirectory : directory at sector %d lies past the end of the image file, not read" % extent)
            return files, dirs
        if extent in read:
            log(b"ParseDirectory : directory at sector %d has been read before, not read again" % extent)
            return files, dirs
        buf = read_sector(data, extent)
        read.add(extent)
        nxt, pos = extent + 1, 0
        while nxt <= end:
            if COOKED - pos < 33:
                if nxt == end:
                    break
                if not in_file(nxt):
                    log(b"ParseDirectory : directory sector %d lies past the end of the image file, rest of the directory skipped" % nxt)
                    break
                if nxt in read:
                    log(b"ParseDirectory : directory sector %d has been read before, rest of the directory skipped" % nxt)
                    break
                buf = read_sector(data, nxt)
                read.add(nxt)
                nxt, pos = nxt + 1, 0
                continue
            idlen = buf[pos + 32]
            step = max(buf[pos], 33 + idlen)
            if pos + step > COOKED:
                log(b"ParseDirectory : directory record at sector %d, offset %d runs past the end of its sector, rest of the sector skipped" % (nxt - 1, pos))
                pos = COOKED
                continue
            rec = buf[pos : pos + 33]
            ident = buf[pos + 33 : pos + 33 + idlen]
            pos += step
            if rec[25] & 2:
                if ident in (b"\x00", b"\x01"):
                    continue
                node = [ident.replace(b"\x00", b""), None]
                dirs.append(node)
                # The walks under way are this one and those of its ancestors.
                if level + 1 >= MAX_DEPTH:
                    log(b"ParseDirectory : directory at sector %d nests deeper than %d levels, not read" % (le32(rec, 2), MAX_DEPTH))
                    node[1] = ([], [])
                else:
                    node[1] = walk(le32(rec, 2), le32(rec, 10), level + 1)
            elif ident and le32(rec, 10) > 0:
                files.append(ident.replace(b"\x00", b""))
        return files, dirs

    def emit(entries, level):
        files, dirs = entries
        for name in files:
            out.append(PREFIX + name if level == 0 else b" " * (4 * level) + PREFIX + b" " + name)
        for name, sub in dirs:
            out.append(b" " * (2 * level + 2) + PREFIX + b" <DIR> " + name)
            emit(sub, level + 1)

    emit(walk(le32(rootrec, 2), le32(rootrec, 10), 0), 0)
    return crlf(lines + [b"The Volume is: " + volume, b"Root"] + out)


# ------------------------------------------------------------------------ main


def image_files(corpus):
    return sorted(n for n in os.listdir(corpus) if n not in NOT_IMAGES)


def expected_name(image):
    return (image[:-3] if image.endswith(".gz") else image) + ".out"


def with_plain_image(corpus, image, action):
    src = os.path.join(corpus, image)
    if not image.endswith(".gz"):
        return action(src)
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, image[:-3])
        with gzip.open(src, "rb") as g, open(plain, "wb") as o:
            shutil.copyfileobj(g, o)
        return action(plain)


def run_child(corpus, image, mode):
    """Runs one derivation in a child process, so that a looping peer can be stopped."""
    cmd = [sys.executable, os.path.abspath(__file__), "--corpus", corpus, mode, image]
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=PEER_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "did not finish within %d s" % PEER_TIMEOUT
    note = r.stderr.decode("utf-8", "replace").strip()
    return (r.stdout if r.returncode == 0 else None), note


def first_difference(a, b):
    la, lb = a.split(b"\r\n"), b.split(b"\r\n")
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return "line %d: saved %r, derived %r" % (i + 1, x, y)
    return "saved has %d lines, derived %d" % (len(la) - 1, len(lb) - 1)


def check(corpus, image, write):
    """Prints one result line; returns False on a failure."""
    saved_path = os.path.join(HERE, expected_name(image))
    peers, peer_note = run_child(corpus, image, "--peers")
    rules, rules_note = run_child(corpus, image, "--rules")
    if rules is None:
        print("%-56s FAILED: rules derivation: %s" % (image, rules_note))
        return False
    judged = image in JUDGED
    if write:
        chosen = rules if judged else peers
        if chosen is None:
            print("%-56s not written: peers: %s" % (image, peer_note))
            return False
        with open(saved_path, "wb") as f:
            f.write(chosen)
    if not os.path.exists(saved_path):
        print("%-56s FAILED: %s is missing" % (image, expected_name(image)))
        return False
    with open(saved_path, "rb") as f:
        saved = f.read()
    if judged:
        if rules != saved:
            print("%-56s FAILED: judged, rules differ: %s" % (image, first_difference(saved, rules)))
            return False
        if peers is None:
            derived = "refused: " + peer_note
        elif peers == saved:
            derived = "agrees (%s)" % peer_note
        else:
            derived = "differs, " + first_difference(saved, peers)
        _, said = run_child(corpus, image, "--peer-says")
        print("%-56s judged: %s\n%58s peers: %s\n%58s peer derivation %s"
              % (image, JUDGED[image], "", said, "", derived))
        return True
    if peers is None:
        print("%-56s FAILED: peers refuse: %s" % (image, peer_note))
        return False
    if peers != saved:
        print("%-56s FAILED: %s" % (image, first_difference(saved, peers)))
        return False
    if rules != saved:
        print("%-56s FAILED: rules derivation differs: %s" % (image, first_difference(saved, rules)))
        return False
    print("%-56s ok (%s)" % (image, peer_note))
    return True


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=os.environ.get("ISOTREE_CORPUS_DIR", DEFAULT_CORPUS))
    ap.add_argument("--peers", metavar="NAME", help=argparse.SUPPRESS)
    ap.add_argument("--rules", metavar="NAME", help=argparse.SUPPRESS)
    ap.add_argument("--peer-says", metavar="NAME", help=argparse.SUPPRESS)
    ap.add_argument("--show", metavar="NAME")
    ap.add_argument("--show-rules", metavar="NAME")
    ap.add_argument("--write", action="store_true")
    ap.add_argument("images", nargs="*")
    args = ap.parse_args()

    if args.peers:
        try:
            data, note = with_plain_image(args.corpus, args.peers, derive_from_peers)
        except PeerRefused as e:
            print(e, file=sys.stderr)
            return 3
        sys.stdout.buffer.write(data)
        print(note, file=sys.stderr)
        return 0
    if args.peer_says:
        print(with_plain_image(args.corpus, args.peer_says, peer_statement), file=sys.stderr)
        return 0
    if args.rules:
        sys.stdout.buffer.write(with_plain_image(args.corpus, args.rules, derive_from_rules))
        return 0
    if args.show or args.show_rules:
        data, note = run_child(args.corpus, args.show or args.show_rules,
                               "--peers" if args.show else "--rules")
        print(note, file=sys.stderr)
        if data is None:
            return 3
        sys.stdout.buffer.write(data)
        return 0

    ok = True
    for image in args.images or image_files(args.corpus):
        ok = check(args.corpus, image, args.write) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
