"""A table of every entry of many images: image, path, name, type, size,
mtime and, when asked, the SHA-256 of each file's bytes.

``isotree.catalog(paths, db="catalog.sqlite")`` builds it on this machine with
a process per core; ``client=`` (a ``distributed.Client``) builds the same on a
Dask cluster, where each worker opens its images itself, so no image bytes
cross the network. The rows go into an SQLite database (``db``), NDJSON (or
Parquet where pyarrow is there) partitions in a folder (``out``), or, with
neither, come back as a list.

The table is the same whichever way it was made: images in the order given,
each image's entries in its walk's order.
"""

from __future__ import annotations

import hashlib
import json
import os
import sqlite3
import sys
import types
import warnings
from typing import Any, Callable, Iterable, Iterator, NamedTuple, Optional, Sequence

#: The columns of a row, in order.
COLUMNS = ("image", "path", "name", "type", "size", "mtime", "sha256")


class Row(NamedTuple):
    image: str
    path: str
    name: str
    type: str
    size: int
    mtime: Optional[str]  # ISO 8601 at the recorded offset
    sha256: Optional[str]


class ImageResult(NamedTuple):
    """What reading one image gave: its rows, or why there are none."""

    image: str
    format: Optional[str]
    names: Optional[str]
    volume: Optional[str]
    problems: int
    error: Optional[str]  # "not-an-image: ..." and the like
    rows: list


def _digest(disc: Any, path: str) -> str:
    h = hashlib.sha256()
    with disc.open(path) as f:
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        while True:
            got = f.readinto(view)
            if not got:
                break
            h.update(view[:got])
    return h.hexdigest()


def image_rows(image: str, hashes: bool = False, names: str = "auto") -> ImageResult:
    """Reads one image into rows; run where the image is (a worker)."""
    import isotree

    with warnings.catch_warnings():
        # Counted, not shown: a worker has no one to show them to.
        warnings.simplefilter("ignore", isotree.ImageWarning)
        try:
            with isotree.open(image, names=names) as disc:
                rows = []
                for e in disc.walk():
                    mtime = e.mtime
                    digest = _digest(disc, e.path) if hashes and e.type == "file" else None
                    rows.append(Row(image, e.path, e.name, e.type, e.size,
                                    mtime.isoformat() if mtime is not None else None, digest))
                return ImageResult(image, disc.format, disc.names, disc.volume,
                                   len(disc.problems), None, rows)
        except isotree.Error as error:
            return ImageResult(image, None, None, None, 0, f"{error.kind}: {error}", [])


def _partition_rows(images: Sequence[str], hashes: bool, names: str) -> list:
    return [image_rows(image, hashes, names) for image in images]


def _results(images: list[str], hashes: bool, names: str, client: Any, processes: Optional[int],
             on_image: Optional[Callable[[int, int], None]]) -> Iterator[ImageResult]:
    """Each image's result, in the order given, as they are made."""
    total = len(images)
    done = 0
    if client is not None:
        import dask.bag

        # A few images a task: a lost worker costs little to do again, and
        # the scheduler is not swamped by tiny tasks.
        size = max(1, min(16, total // (8 * max(1, len(client.scheduler_info()["workers"])))))
        bag = dask.bag.from_sequence(images, partition_size=size)
        parts = bag.map_partitions(_partition_rows, hashes, names).to_delayed()
        futures = client.compute(parts)
        for i, future in enumerate(futures):
            for result in future.result():
                done += 1
                if on_image:
                    on_image(done, total)
                yield result
            futures[i] = None  # the worker may let go of it
        return
    if processes == 1 or total <= 1:
        for image in images:
            result = image_rows(image, hashes, names)
            done += 1
            if on_image:
                on_image(done, total)
            yield result
        return
    from concurrent.futures import ProcessPoolExecutor

    workers = processes or os.cpu_count() or 1
    with ProcessPoolExecutor(max_workers=workers) as pool:
        chunk = max(1, min(16, total // (8 * workers)))
        for result in pool.map(image_rows, images, [hashes] * total, [names] * total,
                               chunksize=chunk):
            done += 1
            if on_image:
                on_image(done, total)
            yield result


SCHEMA = """
CREATE TABLE IF NOT EXISTS images (
  image TEXT PRIMARY KEY, format TEXT, names TEXT, volume TEXT,
  entries INTEGER NOT NULL, problems INTEGER NOT NULL, error TEXT);
CREATE TABLE IF NOT EXISTS entries (
  image TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
  size INTEGER NOT NULL, mtime TEXT, sha256 TEXT);
CREATE INDEX IF NOT EXISTS entries_name ON entries(name);
CREATE INDEX IF NOT EXISTS entries_image ON entries(image);
"""


def _to_sqlite(db: str, results: Iterable[ImageResult]) -> dict[str, int]:
    counts = {"images": 0, "entries": 0, "failed": 0}
    connection = sqlite3.connect(db)
    try:
        connection.executescript(SCHEMA)
        for result in results:
            with connection:
                # An image catalogued again replaces what was there.
                connection.execute("DELETE FROM entries WHERE image = ?", (result.image,))
                connection.execute(
                    "INSERT OR REPLACE INTO images VALUES (?, ?, ?, ?, ?, ?, ?)",
                    (result.image, result.format, result.names, result.volume, len(result.rows),
                     result.problems, result.error))
                connection.executemany("INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?, ?)",
                                       result.rows)
            _count(counts, result)
    finally:
        connection.close()
    return counts


def _count(counts: dict[str, int], result: ImageResult) -> None:
    counts["images"] += 1
    counts["entries"] += len(result.rows)
    counts["failed"] += result.error is not None


def _image_record(result: ImageResult) -> dict[str, Any]:
    return {"image": result.image, "format": result.format, "names": result.names,
            "volume": result.volume, "entries": len(result.rows), "problems": result.problems,
            "error": result.error}


def _write_part(folder: str, number: int, results: Sequence[ImageResult]) -> None:
    with open(os.path.join(folder, f"part-{number:05d}.ndjson"), "w", encoding="utf-8") as out:
        for result in results:
            for row in result.rows:
                out.write(json.dumps(dict(zip(COLUMNS, row)), ensure_ascii=False) + "\n")


def _have_pyarrow() -> bool:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


def _to_folder(out: str, results: Iterable[ImageResult], per_part: int = 64) -> dict[str, int]:
    """NDJSON partitions (Parquet where pyarrow is there) and images.ndjson."""
    os.makedirs(out, exist_ok=True)
    counts = {"images": 0, "entries": 0, "failed": 0}
    parquet = _have_pyarrow()
    part: list[ImageResult] = []
    number = 0
    with open(os.path.join(out, "images.ndjson"), "w", encoding="utf-8") as images:
        for result in results:
            images.write(json.dumps(_image_record(result), ensure_ascii=False) + "\n")
            _count(counts, result)
            part.append(result)
            if len(part) == per_part:
                _flush(out, number, part, parquet)
                number += 1
                part = []
        if part:
            _flush(out, number, part, parquet)
    return counts


def _flush(out: str, number: int, part: list[ImageResult], parquet: bool) -> None:
    if not parquet:
        _write_part(out, number, part)
        return
    import pyarrow
    import pyarrow.parquet

    rows = [row for result in part for row in result.rows]
    table = pyarrow.table({name: [row[i] for row in rows] for i, name in enumerate(COLUMNS)})
    pyarrow.parquet.write_table(table, os.path.join(out, f"part-{number:05d}.parquet"))


def catalog(images: Iterable[Any], db: Optional[str] = None, out: Optional[str] = None, *,
            client: Any = None, hashes: bool = False, names: str = "auto",
            processes: Optional[int] = None,
            on_image: Optional[Callable[[int, int], None]] = None) -> Any:
    """Catalogs ``images`` (paths; kept as absolute paths in the table).

    - ``db``: an SQLite file, made or added to (an image done again replaces
      its rows); returns the counts ``{"images", "entries", "failed"}``.
    - ``out``: a folder of partitions (NDJSON, or Parquet with pyarrow) and
      ``images.ndjson``; returns the counts.
    - neither: returns the list of :class:`Row`.

    ``client`` runs it on a Dask cluster; otherwise ``processes`` processes
    (all cores by default; 1 runs it here). ``hashes`` adds each file's
    SHA-256; ``on_image(done, total)`` is called as images are done. An image
    that cannot be read has no rows and its error in the images table.
    """
    paths = [os.path.abspath(os.fsdecode(image)) for image in images]
    results = _results(paths, hashes, names, client, processes, on_image)
    if db is not None:
        return _to_sqlite(db, results)
    if out is not None:
        return _to_folder(out, results)
    return [row for result in results for row in result.rows]


def find(db: str, term: str) -> list[tuple[str, str]]:
    """(image, path) of every entry named ``term`` (a glob when it holds * ? or
    [), or at the path ``term`` when it holds a '/'."""
    if "/" in term:
        where, value = "path = ?", "/" + term.strip("/")
    elif any(c in term for c in "*?["):
        where, value = "name GLOB ?", term
    else:
        where, value = "name = ?", term
    connection = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return list(connection.execute(
            f"SELECT image, path FROM entries WHERE {where} ORDER BY image, path", (value,)))
    finally:
        connection.close()


class Change(NamedTuple):
    """One difference between two images: ``"+"`` only in the second,
    ``"-"`` only in the first, ``"M"`` in both but different."""

    what: str
    path: str
    detail: str


def _index(image: str, hashes: bool) -> dict[str, tuple]:
    import isotree

    index = {}
    with isotree.open(image) as disc:
        for e in disc.walk():
            digest = _digest(disc, e.path) if hashes and e.type == "file" else None
            index[e.path] = (e.type, e.size, e.mtime, digest)
    return index


def diff(first: str, second: str, hashes: bool = False) -> list[Change]:
    """What changed from ``first`` to ``second``: entries added, removed, and
    changed in type, size, date or (with ``hashes``) bytes, by path."""
    a = _index(first, hashes)
    b = _index(second, hashes)
    changes = []
    for path in sorted(a.keys() | b.keys()):
        if path not in b:
            changes.append(Change("-", path, a[path][0]))
        elif path not in a:
            changes.append(Change("+", path, b[path][0]))
        elif a[path] != b[path]:
            changes.append(Change("M", path, _what_changed(a[path], b[path])))
    return changes


def _what_changed(a: tuple, b: tuple) -> str:
    parts = []
    for name, x, y in zip(("type", "size", "mtime", "sha256"), a, b):
        if x != y:
            shown_x = x.isoformat() if hasattr(x, "isoformat") else x
            shown_y = y.isoformat() if hasattr(y, "isoformat") else y
            parts.append(f"{name} {shown_x} -> {shown_y}")
    return ", ".join(parts)


class _CallableModule(types.ModuleType):
    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return catalog(*args, **kwargs)


# isotree.catalog(...) calls catalog(); the module's other names stay as they are.
sys.modules[__name__].__class__ = _CallableModule
