"""Against pycdlib, an independent reader: the same paths and sizes on every
corpus image it reads, in the tree both read (Joliet where there is one, else
Rock Ridge, else the plain ISO 9660 names)."""

from __future__ import annotations

import warnings

import pytest

import isotree

pycdlib = pytest.importorskip("pycdlib")


def data_length(record, folder) -> int:
    # A file of several records (multi-extent) is the sum of their lengths:
    # the records of one name in its folder.
    name = record.file_identifier()
    return sum(c.get_data_length() for c in folder.children
               if c is not None and c.file_identifier() == name)


def pycdlib_entries(image):
    iso = pycdlib.PyCdlib()
    iso.open(str(image))
    try:
        if iso.has_joliet():
            key, names = "joliet_path", "joliet"
        elif iso.has_rock_ridge():
            key, names = "rr_path", "rockridge"
        else:
            key, names = "iso_path", "iso"
        entries = {}
        for folder, dirs, files in iso.walk(**{key: "/"}):
            folder_record = iso.get_record(**{key: folder})
            for name in dirs:
                entries[folder.rstrip("/") + "/" + name] = None
            for name in files:
                path = folder.rstrip("/") + "/" + name
                entries[path] = data_length(iso.get_record(**{key: path}), folder_record)
        return names, entries
    finally:
        iso.close()


def plain(path: str, names: str) -> str:
    # pycdlib keeps a name's version (";1") where it is recorded, in Joliet
    # names too; isotree shows names without it, and a plain ISO 9660 name
    # with no extension without its dot.
    if names == "rockridge":
        return path
    parts = []
    for part in path.split("/"):
        if ";" in part:
            part = part.split(";")[0]
            if names == "iso":
                part = part.rstrip(".")
        parts.append(part)
    return "/".join(parts)


def test_paths_and_sizes_agree_with_pycdlib(corpus):
    compared = 0
    for image in corpus:
        if image.suffix not in (".iso", ".img"):
            continue
        try:
            names, theirs = pycdlib_entries(image)
        except Exception:  # pycdlib refuses many images isotree reads
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                disc = isotree.open(image, names=names)
            except isotree.Error:
                continue
            with disc:
                walked = [e for e in disc.walk() if e.path != "/"]
        # pycdlib leaves relocated directories where they were moved to
        # (rr_moved); isotree puts them back.
        if any("relocated" in e.flags for e in walked):
            continue
        ours = {e.path: (e.size if e.type != "directory" else None) for e in walked}
        theirs = {plain(p, names): size for p, size in theirs.items()}
        assert sorted(ours) == sorted(theirs), image.name
        assert ours == theirs, image.name
        compared += 1
    assert compared >= 20
