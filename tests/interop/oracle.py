#!/usr/bin/python3
"""Expected standard output of isotree for an ISO image, from pycdlib.

The expectation is built from an independent reader (pycdlib) and never
from isotree's own code.  How each part of the output is derived:

* Layout lines.  Only plain images are accepted: 2048-byte sectors from
  byte 0, with "CD001" at bytes 32769..32773.  For those the layout lines
  are fixed (sector data, mode 1, 2048 bytes, offset 0).  Anything else
  raises Unsupported instead of guessing.

* Descriptor lines.  pycdlib keeps one list per descriptor type and reads
  on past the set terminator, so it does not say in which order the types
  stood, nor where the set ended.  The oracle therefore reads the type byte
  of sector 16, 17, ... itself, up to and including the first sector of
  type 255.  Each primary (1) and supplementary (2) sector found there is
  matched, by its sector number, with the descriptor pycdlib parsed; the
  identifiers and root records are taken from that pycdlib object.

* Volume name.  Taken from the last type 1 or type 2 descriptor of the
  set: a primary volume identifier up to its first zero byte (blanks
  kept); a supplementary one as all 32 bytes with every zero byte removed.

* Hierarchy.  The walk starts from the last supplementary descriptor if
  the set holds one, else from the last primary one.  The "directory
  sector" line gives the extent of that descriptor's root record.  pycdlib
  walks only the primary and the Joliet hierarchy; a chosen descriptor
  whose root record is neither of those two roots (same extent, same
  length) raises Unsupported.  genisoimage's ISO 9660:1999 descriptor
  shares the primary root, so it is predictable; xorriso's has a tree of
  its own, so it is not.

* Records.  pycdlib keeps a directory's children sorted by identifier,
  which is not necessarily the order on disk (writers sort ISO 9660 names
  with blank padding and Joliet names by UCS-2, and relocated or
  multi-extent records add their own twists).  While pycdlib parses, the
  oracle hooks DirectoryRecord.track_child, which pycdlib's parser calls
  once per record in the order it reads them from the extent, and keeps,
  per parent, a snapshot of each record's raw identifier, flags, extent
  and data length as parsed.  The listing is generated from those lists.

* Listing rules.  Identifiers 0x00 and 0x01 (one byte) are skipped; a
  record with flag bit 1 is a directory and is listed and descended into
  depth first, even when empty; any other record is a file and is listed
  when its identifier is not empty and its data length is above 0; every
  record of a multi-extent file is listed; names are the identifier bytes
  with every zero byte removed and no other change.  Indentation: root
  files 0 blanks and no blank after the prefix bytes A9 B8; a directory at
  level n 2n blanks, files in it 4n blanks.

Usage: oracle.py IMAGE [--out FILE]   (writes the expected bytes)
"""

import argparse
import os
import sys

import pycdlib
import pycdlib.dr

SECTOR = 2048
PREFIX = b"\xa9\xb8"
EOL = b"\r\n"
IMAGE_NAME = b"demo.iso"


class Unsupported(Exception):
    """The image is outside what this oracle can predict."""


# Per-parent record lists, in the order pycdlib's parser met the records.
# Keyed by id() of the parent DirectoryRecord; the PyCdlib object is kept
# open while the lists are used, so the ids stay valid.
_records_by_parent = {}
_orig_track_child = pycdlib.dr.DirectoryRecord.track_child


def _tracking_track_child(self, child, logical_block_size, allow_duplicate=False):
    _orig_track_child(self, child, logical_block_size, allow_duplicate)
    # Only reached when pycdlib accepted the record; a rejected duplicate
    # (first half of a multi-extent file pair) is retried and lands here once.
    _records_by_parent.setdefault(id(self), []).append(
        (
            child,
            bytes(child.file_ident),
            child.file_flags,
            child.orig_extent_loc,
            child.data_length,
        )
    )


pycdlib.dr.DirectoryRecord.track_child = _tracking_track_child


# pycdlib probes the system use area of every record for a CD-XA record by
# looking for the letters "XA" at two guessed offsets; a Rock Ridge name that
# happens to hold "XA" there makes it reject the whole image ("Unused fields
# should be 0").  The generated images carry no CD-XA data and the listing
# never depends on it, so the probe is turned off.
def _no_xa_record(self, xastr, len_fi):
    return False


pycdlib.dr.XARecord.parse = _no_xa_record


def _strip_nul(b):
    return bytes(c for c in b if c != 0)


def _descriptor_types(path):
    """Type bytes of sectors 16.. up to and including the first 255."""
    types = []
    with open(path, "rb") as f:
        f.seek(16 * SECTOR)
        first = f.read(6)
        if len(first) < 6 or first[1:6] != b"CD001":
            raise Unsupported("no CD001 at sector 16 of a 2048-byte image")
        f.seek(16 * SECTOR)
        while True:
            sector = f.read(SECTOR)
            if len(sector) < 1:
                raise Unsupported("image ends before the set terminator")
            types.append(sector[0])
            if sector[0] == 255:
                return types


def _listing(lines, parent_record, level):
    """Append the lines for the children of PARENT_RECORD (a directory at LEVEL;
    level 0 is the root)."""
    files = []
    dirs = []
    for rec, ident, flags, _extent, length in _records_by_parent.get(id(parent_record), []):
        if flags & 0x02:
            if ident in (b"\x00", b"\x01"):
                continue
            dirs.append((rec, _strip_nul(ident)))
        elif ident and length > 0:
            files.append(_strip_nul(ident))
    # isotree keeps files and subdirectories in two lists, and prints a
    # directory's files before its subdirectories.
    for name in files:
        if level == 0:
            lines.append(PREFIX + name)
        else:
            lines.append(b" " * (4 * level) + PREFIX + b" " + name)
    for rec, name in dirs:
        lines.append(b" " * (2 * (level + 1)) + PREFIX + b" <DIR> " + name)
        _listing(lines, rec, level + 1)


def _walked_root(iso, chosen_root):
    """The root record, among those pycdlib walked, that stands for CHOSEN_ROOT.

    pycdlib walks the primary and the Joliet hierarchy only.  Another
    descriptor (an ISO 9660:1999 enhanced descriptor, a second primary) is
    predictable only when its root record names the same extent and length
    as one of those two, since the walk then reads the very same records.
    """
    key = (chosen_root.orig_extent_loc, chosen_root.data_length)
    for vd in (iso.joliet_vd, iso.pvd):
        if vd is None:
            continue
        root = vd.root_directory_record()
        if (root.orig_extent_loc, root.data_length) == key:
            return root
    raise Unsupported("the chosen descriptor's hierarchy was not walked by pycdlib")


def expected_output(path):
    """Return the exact bytes isotree should write for the image at PATH."""
    types = _descriptor_types(path)

    _records_by_parent.clear()
    iso = pycdlib.PyCdlib()
    iso.open(path)
    try:
        by_extent = {}
        for vd in list(iso.pvds) + list(iso.svds):
            by_extent[vd.extent_location()] = vd

        log = [
            b'OpenImage : file "' + IMAGE_NAME + b'" opened...',
            b"OpenImage : image contains sector data",
            b"OpenImage : image contains yellow book mode 1 data",
            b"OpenImage : user data sector size is 2048 bytes",
            b"OpenImage : image data offset in image file is 0 bytes",
        ]
        volume_name = b""
        last_primary = last_supplementary = None
        for i, t in enumerate(types):
            sector = 16 + i
            if t == 0:
                log.append(b"OpenImage : Boot Record Volume Descriptor found")
            elif t in (1, 2):
                vd = by_extent.get(sector)
                if vd is None:
                    raise Unsupported(f"pycdlib did not parse the descriptor at sector {sector}")
                ident = bytes(vd.volume_identifier)
                if t == 1:
                    log.append(b"OpenImage : Primary Volume Descriptor found")
                    volume_name = ident.split(b"\x00", 1)[0]
                    last_primary = vd
                else:
                    log.append(b"OpenImage : Supplementary Volume Descriptor found")
                    volume_name = _strip_nul(ident)
                    last_supplementary = vd

        if last_supplementary is not None:
            log.append(b"ParseDirectory : Parsing Directory Using Supplementary Volume Descriptor...")
            chosen = last_supplementary
        elif last_primary is not None:
            log.append(b"ParseDirectory : Parsing Directory Using Primary Volume Descriptor")
            chosen = last_primary
        else:
            raise Unsupported("no primary or supplementary descriptor")

        chosen_root = chosen.root_directory_record()
        log.append(b"ParseDirectory : directory sector " + str(chosen_root.orig_extent_loc).encode())
        root = _walked_root(iso, chosen_root)

        lines = log + [b"The Volume is: " + volume_name, b"Root"]
        _listing(lines, root, 0)
        return b"".join(line + EOL for line in lines)
    finally:
        iso.close()
        _records_by_parent.clear()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Print the stdout isotree should produce for IMAGE.")
    ap.add_argument("image")
    ap.add_argument("--out", help="write here instead of standard output")
    args = ap.parse_args(argv)
    data = expected_output(os.path.abspath(args.image))
    if args.out:
        with open(args.out, "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
