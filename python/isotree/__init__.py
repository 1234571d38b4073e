"""Reads disc images: ISO 9660 with Joliet, Rock Ridge and zisofs, UDF, El
Torito, in cue/bin, Nero, Alcohol, CloneCD and CHD containers, and gzip, xz,
zstd or bzip2 compressed.

The API follows zipfile's and os's::

    import isotree

    with isotree.open("debian.iso") as disc:
        print(disc.volume, disc.format, disc.names)
        for entry in disc.walk("/boot"):      # streamed, parents first
            print(entry.path, entry.type, entry.size, entry.mtime)
        with disc.open("/boot/grub/grub.cfg") as f:
            text = f.read().decode()

Errors about the image are :class:`Error` (an ``OSError``): :class:`NotAnImageError`,
:class:`UnreadableError` or :class:`DamagedError`. A path that is not in the image
raises ``FileNotFoundError``. Problems the reader went past are issued as
:class:`ImageWarning` and kept on :attr:`Disc.problems`.

Walks, reads and extraction run without the GIL: threads reading different
images run in parallel.
"""

from __future__ import annotations

import io
import json
import os
import warnings
from typing import Any, Iterable, Iterator, NamedTuple, Optional, Union

from . import _isotree
from ._errors import DamagedError, Error, ImageWarning, NotAnImageError, UnreadableError

__all__ = [
    "open", "Disc", "Entry", "File", "Problem", "Error", "NotAnImageError",
    "UnreadableError", "DamagedError", "ImageWarning", "catalog",
]

__version__ = "0.1.0"

Entry = _isotree.Entry
Entry.__module__ = __name__

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Problem(NamedTuple):
    """A problem met while reading: what, and where (a block of the file
    system and a byte offset in it)."""

    level: str  # "info", "warning" or "error"
    code: str  # stable and dotted: "iso.record.misfit"
    block: int
    offset: int
    text: str

    def __str__(self) -> str:
        where = f" at sector {self.block}, byte {self.offset}" if self.block or self.offset else ""
        return f"{self.level}: {self.code}{where}: {self.text}"


class _ProblemList:
    # Apart from the Disc so that the native object's callback keeps no
    # cycle through it alive.
    def __init__(self, image: str) -> None:
        self.image = image
        self.kept: list[Problem] = []

    def __call__(self, level: str, code: str, block: int, offset: int, text: str) -> None:
        problem = Problem(level, code, block, offset, text)
        self.kept.append(problem)
        warnings.warn(f"{self.image}: {problem}", ImageWarning, stacklevel=3)


class File(io.RawIOBase):
    """One file of an image, opened for reading bytes: read, readinto, seek, tell."""

    def __init__(self, raw: Any, name: str) -> None:
        super().__init__()
        self._raw = raw
        self._pos = 0
        self.name = name

    @property
    def size(self) -> int:
        """The file's size in bytes."""
        return self._raw.size

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def read(self, size: Optional[int] = -1) -> bytes:
        """Up to ``size`` bytes from the position on; all that is left when negative."""
        self._check()
        data = self._raw.read_at(self._pos, -1 if size is None else size)
        self._pos += len(data)
        return data

    def readall(self) -> bytes:
        return self.read(-1)

    def readinto(self, buffer: Any) -> int:
        self._check()
        got = self._raw.readinto_at(self._pos, buffer)
        self._pos += got
        return got

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check()
        if whence == io.SEEK_SET:
            where = offset
        elif whence == io.SEEK_CUR:
            where = self._pos + offset
        elif whence == io.SEEK_END:
            where = self._raw.size + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if where < 0:
            raise ValueError(f"negative seek position {where}")
        self._pos = where
        return where

    def tell(self) -> int:
        self._check()
        return self._pos

    def close(self) -> None:
        if not self.closed:
            self._raw.close()
        super().close()

    def _check(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file.")


class Disc:
    """An opened image; see :func:`open`."""

    def __init__(self, path: StrPath, names: str = "auto", track: Optional[int] = None) -> None:
        self.path = os.fsdecode(path)
        self._problems = _ProblemList(self.path)
        self._native: Any = _isotree.Disc(os.fsencode(path), names, track, self._problems)
        volume = self._native.volume()
        #: The volume's name (label), UTF-8.
        self.volume: str = volume["label"]
        #: "iso9660" or "udf".
        self.format: str = volume["format"]
        #: The tree read: "udf", "rockridge", "joliet" or "iso".
        self.names: str = volume["names"]
        #: How the file stores its sectors: "2048", "raw 2352 @307200"...
        self.layout: str = volume["layout"]
        #: The container ("cue", "nrg", "chd"...), or "" for a plain sector dump.
        self.container: str = volume["container"]
        #: The compression around it ("gzip"...), or "".
        self.compression: str = volume["compression"]
        self.block_size: int = volume["block_size"]
        self.blocks: int = volume["blocks"]
        #: The container's tracks, each a dict; empty for a plain volume.
        self.tracks: list[dict[str, Any]] = self._native.tracks()

    @property
    def problems(self) -> list[Problem]:
        """Every problem met so far, in order (each was also issued as a warning)."""
        return self._problems.kept

    def walk(self, top: str = "/") -> Iterator[Entry]:
        """Every entry at or below ``top`` (the entry at ``top`` first), parents
        before what they hold, streamed: memory grows with the tree's depth,
        not with its size. ``FileNotFoundError`` when nothing is at ``top``."""
        return self._live().walk(top)

    def stat(self, path: str) -> Entry:
        """The entry at ``path``; ``FileNotFoundError`` when there is none."""
        return self._live().stat(path)

    def scandir(self, path: str = "/") -> list[Entry]:
        """The entries directly inside the folder ``path``."""
        return self._live().list(path)

    def listdir(self, path: str = "/") -> list[str]:
        """The names directly inside the folder ``path``, as ``os.listdir`` gives them."""
        return [entry.name for entry in self._live().list(path)]

    def exists(self, path: str) -> bool:
        try:
            self.stat(path)
        except FileNotFoundError:
            return False
        return True

    def open(self, path: str) -> File:
        """The file at ``path`` for reading its bytes (decoded where the image
        compresses them)."""
        return File(self._live().open(path), path)

    def read_bytes(self, path: str) -> bytes:
        with self.open(path) as f:
            return f.read()

    def extract(self, folder: StrPath, paths: Optional[Iterable[str]] = None,
                force: bool = False) -> dict[str, int]:
        """Writes the entries at or below ``paths`` (all when None) under
        ``folder``, with the checks of ``isotree --extract``: no name leaves the
        folder, nothing there is replaced unless ``force``. What is not written
        is reported as a warning and counted in ``skipped``. Returns the counts:
        files, folders, links, bytes, skipped."""
        return self._live().extract(os.fsencode(folder), list(paths or []), force)

    def info(self) -> dict[str, Any]:
        """The report of ``isotree --info --json``."""
        return json.loads(self._live().info_json())

    def audit(self) -> dict[str, Any]:
        """The report of ``isotree --audit --json``: every tree compared."""
        return json.loads(self._live().audit_json())

    def close(self) -> None:
        """Lets go of the image; walks and files still open keep it until they end."""
        self._native = None

    @property
    def closed(self) -> bool:
        return self._native is None

    def __enter__(self) -> "Disc":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __iter__(self) -> Iterator[Entry]:
        return self.walk()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self.format}/{self.names}"
        return f"<isotree.Disc {self.path!r} {self.volume!r} {state}>"

    def _live(self) -> Any:
        if self._native is None:
            raise ValueError("I/O operation on closed disc.")
        return self._native


def open(path: StrPath, names: str = "auto", track: Optional[int] = None) -> Disc:  # noqa: A001
    """Opens the image at ``path``.

    ``names`` picks the tree: "auto" (UDF, then Rock Ridge, then Joliet, then
    the plain ISO 9660 names), "udf", "rockridge", "joliet" or "iso".
    ``track`` (1 to 99) picks a container's track; by default the first data
    track, as a drive does.
    """
    return Disc(path, names, track)


# Last: the catalog uses what is above. The module is callable as
# isotree.catalog(...), and keeps its helpers as attributes.
from . import catalog  # noqa: E402
