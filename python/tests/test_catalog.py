"""The catalog: serial, on local processes and on a Dask cluster of two
worker processes on the loopback address, row for row the same; a worker
killed mid-run costs no row. And the command line's catalog, find and diff."""

from __future__ import annotations

import os
import shutil
import signal
import sqlite3
import subprocess
import sys

import pytest

import isotree
from conftest import corpus_images, make_iso


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("catalog")
    found = corpus_images(folder)
    # Sheets and containers name their data files; a plain list of copies
    # of the others makes the run long enough to kill a worker in.
    plain = [p for p in found if p.suffix in (".iso", ".img")]
    copies = []
    for n in range(3):
        for p in plain:
            copy = folder / f"{n}-{p.name}"
            shutil.copyfile(p, copy)
            copies.append(copy)
    return found + copies


def table(db):
    with sqlite3.connect(db) as c:
        return (list(c.execute("SELECT * FROM entries ORDER BY rowid")),
                list(c.execute("SELECT * FROM images ORDER BY image")))


def test_local_processes_give_the_serial_table(images, tmp_path):
    serial = isotree.catalog(images, processes=1)
    assert isotree.catalog(images, processes=2) == serial
    counts = isotree.catalog(images, db=str(tmp_path / "c.sqlite"), processes=2)
    rows, image_rows = table(tmp_path / "c.sqlite")
    assert [tuple(r) for r in serial] == rows and counts["entries"] == len(rows)
    assert counts["images"] == len(images) == len(image_rows)
    # Unreadable images are listed with why, and have no rows.
    failed = [r for r in image_rows if r[-1] is not None]
    assert counts["failed"] == len(failed) > 0
    assert all(r[-1].split(":")[0] in ("not-an-image", "unreadable", "damaged") for r in failed)
    # Done again, an image's rows are replaced, not doubled.
    isotree.catalog(images[:3], db=str(tmp_path / "c.sqlite"), processes=1)
    assert sorted(table(tmp_path / "c.sqlite")[0]) == sorted(rows)


def test_hashes_are_the_files_sha256(tmp_path):
    import hashlib
    root = tmp_path / "t"
    root.mkdir()
    (root / "a.bin").write_bytes(b"abc" * 100000)
    image = make_iso(root, tmp_path / "t.iso")
    rows = isotree.catalog([image], hashes=True, processes=1)
    by_path = {r.path: r for r in rows}
    assert by_path["/a.bin"].sha256 == hashlib.sha256(b"abc" * 100000).hexdigest()
    assert by_path["/"].sha256 is None


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as local:
        with distributed.Client(local) as client:
            yield client


def test_dask_gives_the_serial_table_and_survives_a_killed_worker(images, cluster, tmp_path):
    serial = isotree.catalog(images, db=str(tmp_path / "serial.sqlite"), processes=1)
    isotree.catalog(images, db=str(tmp_path / "dask.sqlite"), client=cluster)
    assert table(tmp_path / "dask.sqlite") == table(tmp_path / "serial.sqlite")

    pids = list(cluster.run(os.getpid).values())
    killed = []

    def kill_one(done, total):
        # Early, while the other images are still being read or held.
        if done == 3 and not killed:
            os.kill(pids[0], signal.SIGKILL)
            killed.append(pids[0])

    counts = isotree.catalog(images, db=str(tmp_path / "killed.sqlite"), client=cluster,
                             on_image=kill_one)
    assert killed and counts["images"] == serial["images"]
    assert table(tmp_path / "killed.sqlite") == table(tmp_path / "serial.sqlite")
    cluster.wait_for_workers(2, timeout=60)


def test_dask_writes_partitions(images, cluster, tmp_path):
    import json
    counts = isotree.catalog(images[:10], out=str(tmp_path / "parts"), client=cluster)
    rows = [json.loads(line) for part in sorted((tmp_path / "parts").glob("part-*.ndjson"))
            for line in part.read_text().splitlines()]
    expected = isotree.catalog(images[:10], processes=1)
    assert [tuple(r[c] for c in isotree.catalog.COLUMNS) for r in rows] == [tuple(r) for r in expected]
    assert counts["entries"] == len(rows)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "isotree", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


def test_command_line_catalog_find_and_diff(tmp_path):
    a = tmp_path / "a"
    (a / "boot/grub").mkdir(parents=True)
    (a / "boot/grub/grub.cfg").write_text("one")
    (a / "gone.txt").write_text("x")
    first = make_iso(a, tmp_path / "a.iso")
    (a / "boot/grub/grub.cfg").write_text("three")
    (a / "gone.txt").unlink()
    (a / "new.txt").write_text("y")
    second = make_iso(a, tmp_path / "b.iso")
    bad = tmp_path / "bad.iso"
    bad.write_bytes(b"\0" * 70000)

    run = run_cli("catalog", "--db", "c.sqlite", "--processes", "2", first, second, bad,
                  cwd=tmp_path)
    assert run.returncode == 3 and "3 images" in run.stderr and "1 could not" in run.stderr
    run = run_cli("find", "--db", "c.sqlite", "grub.cfg", cwd=tmp_path)
    assert run.returncode == 0
    assert run.stdout.splitlines() == [f"{first}\t/boot/grub/grub.cfg",
                                       f"{second}\t/boot/grub/grub.cfg"]
    run = run_cli("find", "--db", "c.sqlite", "/new.txt", "*.nothing", cwd=tmp_path)
    assert run.stdout.splitlines() == [f"{second}\t/new.txt"]
    assert run_cli("find", "--db", "c.sqlite", "nothing", cwd=tmp_path).returncode == 1

    run = run_cli("diff", first, second, cwd=tmp_path)
    assert run.returncode == 1
    lines = run.stdout.splitlines()
    assert [line.split()[:2] for line in lines if not line.startswith("M /")] == [
        ["-", "/gone.txt"], ["+", "/new.txt"]]
    assert any(line.startswith("M /boot/grub/grub.cfg  (size 3 -> 5") for line in lines)
    assert run_cli("diff", first, first, cwd=tmp_path).returncode == 0
    assert run_cli("diff", first, bad, cwd=tmp_path).returncode == 2
    assert run_cli("catalog", cwd=tmp_path).returncode == 2
