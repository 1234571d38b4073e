"""The package against the program: the same records as --json, the same
bytes as --cat, the same reports as --info and --audit, and the errors a
caller can tell apart."""

from __future__ import annotations

import datetime
import errno
import os
import random
import subprocess
import warnings

import pytest

import isotree
from conftest import DEMO, make_iso, program_json


def record_of(entry: isotree.Entry) -> dict:
    """What --json writes of an entry, from the package's fields."""
    record = {
        "path": entry.path, "type": entry.type, "size": entry.size,
        "mtime": entry.mtime,
        "extents": [{"sector": s, "length": n, "file_offset": o} for s, n, o in entry.extents],
    }
    if entry.mode is not None:
        record["mode"] = entry.mode
    return record


def json_record(record: dict) -> dict:
    mtime = record["mtime"]
    return {
        "path": record["path"], "type": record["type"], "size": record["size"],
        "mtime": datetime.datetime.fromisoformat(mtime) if mtime else None,
        "extents": record["extents"], **({"mode": record["mode"]} if "mode" in record else {}),
    }


def test_walk_gives_the_records_of_json_on_every_corpus_image(isotree_exe, corpus):
    compared = 0
    for image in corpus:
        code, records = program_json(isotree_exe, image)
        if code != 0 and not records:
            with pytest.raises(isotree.Error):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    isotree.open(image)
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with isotree.open(image) as disc:
                ours = [record_of(e) for e in disc.walk()]
                summary = records[-1]["summary"]
                assert (disc.format, disc.names, disc.layout) == (
                    summary["format"], summary["names"], summary["layout"]), image.name
        theirs = [json_record(r) for r in records[:-1]]
        assert ours == theirs, image.name
        # Dates at their recorded offset, not only the same instant.
        for a, b in zip(ours, theirs):
            if a["mtime"] is not None:
                assert a["mtime"].utcoffset() == b["mtime"].utcoffset(), (image.name, a["path"])
        compared += 1
    assert compared >= 40


def test_read_gives_the_bytes_of_cat_at_random_seeks(isotree_exe, corpus):
    rnd = random.Random(29)
    checked = 0
    for image in corpus:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                disc = isotree.open(image)
            except isotree.Error:
                continue
            with disc:
                files = [e for e in disc.walk() if e.type == "file" and e.size]
                for entry in rnd.sample(files, min(3, len(files))):
                    cat = subprocess.run([isotree_exe, "--cat", os.fspath(image), entry.path],
                                         capture_output=True).stdout
                    with disc.open(entry.path) as f:
                        assert f.read() == cat, (image.name, entry.path)
                        for _ in range(4):
                            offset = rnd.randrange(len(cat) + 2)
                            count = rnd.choice([1, 7, 2048, 5000, len(cat)])
                            assert f.seek(offset) == offset
                            assert f.read(count) == cat[offset:offset + count]
                            assert f.tell() == min(offset + count, max(offset, len(cat)))
                        # A file cut short by the image's end reads as far as it goes.
                        assert f.seek(0, os.SEEK_END) == entry.size
                        buffer = bytearray(10)
                        if cat:
                            f.seek(len(cat) - 1)
                            assert f.readinto(buffer) == 1 and buffer[0] == cat[-1]
                        assert f.readinto(buffer) == 0
                    checked += 1
    assert checked >= 40


@pytest.fixture(scope="module")
def tree_image(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    (root / "boot/grub").mkdir(parents=True)
    (root / "boot/grub/grub.cfg").write_text("set timeout=5\n")
    (root / "boot/empty").mkdir()
    (root / "install").mkdir()
    (root / "install/vmlinuz").write_bytes(bytes(range(256)) * 40)
    (root / "README").write_text("hello\n")
    os.symlink("boot/grub/grub.cfg", root / "link")
    return make_iso(root, root.parent / "tree.iso")


def test_walk_stat_listdir_from_a_path(tree_image):
    with isotree.open(tree_image) as disc:
        assert disc.names == "rockridge" and disc.format == "iso9660"
        assert [e.path for e in disc.walk("/boot")] == [
            "/boot", "/boot/empty", "/boot/grub", "/boot/grub/grub.cfg"]
        assert [e.path for e in disc.walk("boot//grub/")] == ["/boot/grub", "/boot/grub/grub.cfg"]
        assert sorted(disc.listdir("/")) == ["README", "boot", "install", "link"]
        assert disc.listdir("/boot/empty") == []
        stat = disc.stat("/boot/grub/grub.cfg")
        assert (stat.name, stat.type, stat.size, stat.is_file()) == ("grub.cfg", "file", 14, True)
        assert stat.mtime.tzinfo is not None and stat.mode & 0o170000 == 0o100000
        link = disc.stat("/link")
        assert (link.type, link.link, link.is_symlink()) == ("symlink", "boot/grub/grub.cfg", True)
        assert disc.read_bytes("/install/vmlinuz") == bytes(range(256)) * 40
        # Reading between two entries of a walk: the walk goes on where it was.
        seen = []
        for e in disc.walk():
            seen.append(e.path)
            if e.type == "file":
                assert len(disc.read_bytes(e.path)) == e.size
        assert seen == [e.path for e in disc.walk()]


@pytest.mark.parametrize("call, error", [
    (lambda d: d.stat("/nothing"), FileNotFoundError),
    (lambda d: d.stat("/boot/../README"), FileNotFoundError),
    (lambda d: list(d.walk("/nothing")), FileNotFoundError),
    (lambda d: d.listdir("/nothing"), FileNotFoundError),
    (lambda d: d.listdir("/README"), NotADirectoryError),
    (lambda d: d.open("/boot"), IsADirectoryError),
    (lambda d: d.open("/nothing"), FileNotFoundError),
    (lambda d: d.extract("/tmp/never", ["/nothing"]), FileNotFoundError),
])
def test_paths_not_there_raise_os_errors(tree_image, call, error):
    with isotree.open(tree_image) as disc:
        with pytest.raises(error):
            call(disc)


def test_errors_tell_their_kind(tmp_path, tree_image):
    text = tmp_path / "text.txt"
    text.write_bytes(b"not an image\n" * 5000)
    cases = [
        (tmp_path / "missing.iso", isotree.UnreadableError, "unreadable", errno.ENOENT),
        (tmp_path, isotree.UnreadableError, "unreadable", None),
        (text, isotree.NotAnImageError, "not-an-image", None),
    ]
    for path, cls, kind, code in cases:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with pytest.raises(cls) as raised:
                isotree.open(path)
        assert isinstance(raised.value, OSError) and raised.value.kind == kind, path
        assert raised.value.filename == os.fspath(path)
        if code is not None:
            assert raised.value.errno == code
    with pytest.raises(isotree.NotAnImageError):
        isotree.open(tree_image, names="udf")
    with pytest.raises(ValueError):
        isotree.open(tree_image, names="hfs")


def test_problems_are_warnings_and_kept(corpus):
    image = next(p for p in corpus if p.name == "libarchive-test_read_format_iso_rockridge_ce_loop.iso")
    with pytest.warns(isotree.ImageWarning):
        with isotree.open(image) as disc:
            list(disc.walk())
    assert disc.problems and all(p.level in ("info", "warning", "error") for p in disc.problems)
    assert all(isinstance(p.code, str) and "." in p.code for p in disc.problems)


def test_extract_keeps_the_safety_of_the_program(tmp_path, tree_image):
    with isotree.open(tree_image) as disc:
        counts = disc.extract(tmp_path / "out", paths=["/boot"])
        assert counts["files"] == 1 and counts["skipped"] == 0
        assert (tmp_path / "out/boot/grub/grub.cfg").read_text() == "set timeout=5\n"
        assert not (tmp_path / "out/install").exists()
        (tmp_path / "out/boot/grub/grub.cfg").write_text("mine")
        with pytest.warns(isotree.ImageWarning):
            counts = disc.extract(tmp_path / "out", paths=["/boot"])
        assert counts["skipped"] == 1
        assert (tmp_path / "out/boot/grub/grub.cfg").read_text() == "mine"
        assert disc.extract(tmp_path / "out", paths=["/boot"], force=True)["skipped"] == 0
        assert (tmp_path / "out/boot/grub/grub.cfg").read_text() == "set timeout=5\n"


def test_info_and_audit_are_the_programs_reports(isotree_exe, tree_image):
    import json
    with isotree.open(tree_image) as disc:
        info = disc.info()
        audit = disc.audit()
    for args, ours in ((["--info", "--json"], info), (["--audit", "--json"], audit)):
        out = subprocess.run([isotree_exe, *args, os.fspath(tree_image)], capture_output=True)
        assert json.loads(out.stdout) == ours


def test_a_closed_disc_refuses_work_and_open_files_go_on(tree_image):
    disc = isotree.open(tree_image)
    f = disc.open("/install/vmlinuz")
    walk = disc.walk()
    disc.close()
    with pytest.raises(ValueError):
        disc.stat("/README")
    assert f.read() == bytes(range(256)) * 40
    assert next(walk).path == "/"
    f.close()
    with pytest.raises(ValueError):
        f.read()


def test_a_walk_left_early_ends_its_thread(tree_image):
    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    with isotree.open(tree_image) as disc:
        for _ in range(50):
            walk = disc.walk()
            next(walk)
            del walk
        assert [e.path for e in disc.walk("/install")] == ["/install", "/install/vmlinuz"]
    assert threads() == before
