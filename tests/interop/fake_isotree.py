#!/usr/bin/python3
"""Stand-in for the isotree binary, for checking the interop harness itself.

It reads ./demo.iso the way isotree is meant to (2048-byte images only):
descriptor types from sector 16 to the terminator, then the chosen
hierarchy with the 33-byte stepping rule on raw sector bytes.  It shares
no code with oracle.py, which goes through pycdlib, so agreement between
the two on every generated image is evidence that the oracle is right.

FAKE_ISOTREE_FAULT selects a deliberate fault, to show that the harness
notices it:
  keep-nul       names keep their zero bytes
  list-empty     files of length 0 are listed
  lf             lines end in LF only
  dir-indent     directory lines indented 4n instead of 2n
  first-volname  volume name from the first descriptor, not the last
"""

import os
import struct
import sys

S = 2048
FAULT = os.environ.get("FAKE_ISOTREE_FAULT", "")
EOL = b"\n" if FAULT == "lf" else b"\r\n"
out = sys.stdout.buffer


def emit(line):
    out.write(line + EOL)


def strip(b):
    return b if FAULT == "keep-nul" else b.replace(b"\x00", b"")


def walk(data, extent, length, node):
    end = extent + (length + S - 1) // S
    sector = extent
    buf = data[sector * S:(sector + 1) * S].ljust(S, b"\x00")
    cur = sector + 1
    pos = 0
    while cur <= end:
        if S - pos < 33:
            if cur == end:
                break
            buf = data[cur * S:(cur + 1) * S].ljust(S, b"\x00")
            cur += 1
            pos = 0
        rec = buf[pos:pos + 33]
        pos += 33
        n = rec[32]
        ident = buf[pos:pos + n]
        pos += n
        if rec[0] > 33 + n:
            pos += rec[0] - 33 - n
        loc, = struct.unpack_from("<I", rec, 2)
        dlen, = struct.unpack_from("<I", rec, 10)
        if rec[25] & 2:
            if ident not in (b"\x00", b"\x01"):
                child = (strip(ident), [], [])
                node[2].append(child)
                walk(data, loc, dlen, child)
        elif ident and (dlen > 0 or FAULT == "list-empty"):
            node[1].append(strip(ident))


def print_dir(node, level):
    ind = 4 * level if FAULT == "dir-indent" else 2 * level
    emit(b" " * ind + b"\xa9\xb8 <DIR> " + node[0])
    for f in node[1]:
        emit(b" " * (4 * level) + b"\xa9\xb8 " + f)
    for d in node[2]:
        print_dir(d, level + 1)


def main():
    if not os.path.isfile("demo.iso"):
        emit(b'OpenImage : file "demo.iso" not found')
        emit(b"The Volume is: ")
        emit(b"Root")
        sys.stdin.readline()
        return 0
    data = open("demo.iso", "rb").read()
    emit(b'OpenImage : file "demo.iso" opened...')
    emit(b"OpenImage : image contains sector data")
    emit(b"OpenImage : image contains yellow book mode 1 data")
    emit(b"OpenImage : user data sector size is 2048 bytes")
    emit(b"OpenImage : image data offset in image file is 0 bytes")
    names = []
    primary = supplementary = None
    s = 16
    while True:
        vd = data[s * S:(s + 1) * S]
        t = vd[0]
        if t == 0:
            emit(b"OpenImage : Boot Record Volume Descriptor found")
        elif t == 1:
            emit(b"OpenImage : Primary Volume Descriptor found")
            names.append(vd[40:72].split(b"\x00")[0])
            primary = vd
        elif t == 2:
            emit(b"OpenImage : Supplementary Volume Descriptor found")
            names.append(vd[40:72].replace(b"\x00", b""))
            supplementary = vd
        elif t == 255:
            break
        s += 1
    if supplementary is not None:
        emit(b"ParseDirectory : Parsing Directory Using Supplementary Volume Descriptor...")
        vd = supplementary
    else:
        emit(b"ParseDirectory : Parsing Directory Using Primary Volume Descriptor")
        vd = primary
    loc, = struct.unpack_from("<I", vd, 156 + 2)
    dlen, = struct.unpack_from("<I", vd, 156 + 10)
    emit(b"ParseDirectory : directory sector " + str(loc).encode())
    root = (b"", [], [])
    walk(data, loc, dlen, root)
    volname = names[0] if FAULT == "first-volname" else names[-1]
    emit(b"The Volume is: " + volname)
    emit(b"Root")
    for f in root[1]:
        emit(b"\xa9\xb8" + f)
    for d in root[2]:
        print_dir(d, 1)
    out.flush()
    sys.stdin.readline()
    return 0


if __name__ == "__main__":
    sys.exit(main())
