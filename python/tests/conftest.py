"""Fixtures shared by the package's tests: the built program, the corpus of
real images, and small images made on the spot."""

from __future__ import annotations

import gzip
import json
import os
import pathlib
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS = pathlib.Path(os.environ.get("ISOTREE_CORPUS_DIR", REPO / "tests/data/corpus/images"))
DEMO = pathlib.Path(os.environ.get("ISOTREE_DEMO_ISO", REPO / "demo/demo.iso"))


def _exe() -> str:
    exe = os.environ.get("ISOTREE_EXE") or shutil.which("isotree")
    if not exe:
        pytest.skip("no isotree program (set ISOTREE_EXE)")
    return exe


@pytest.fixture(scope="session")
def isotree_exe() -> str:
    return _exe()


def corpus_images(tmp: pathlib.Path) -> list[pathlib.Path]:
    """Every image of the corpus, the compressed ones unpacked into tmp (the
    sheets and containers as they are: they name their own data files)."""
    images = []
    for path in sorted(CORPUS.iterdir()):
        if path.name in ("README.md", "SHA256SUMS") or path.name.startswith(".") or path.suffix == ".bin" and (
                path.with_suffix(".cue")).exists():
            continue
        if path.suffix == ".gz":
            unpacked = tmp / path.stem
            unpacked.write_bytes(gzip.decompress(path.read_bytes()))
            path = unpacked
        images.append(path)
    return images


@pytest.fixture(scope="session")
def corpus(tmp_path_factory) -> list[pathlib.Path]:
    return corpus_images(tmp_path_factory.mktemp("corpus"))


def program_json(exe: str, image: os.PathLike, *args: str) -> tuple[int, list[dict]]:
    """The exit code and the records of `isotree --json`, the summary last."""
    run = subprocess.run([exe, "--json", *args, os.fspath(image)], capture_output=True)
    return run.returncode, [json.loads(line) for line in run.stdout.splitlines()]


def make_iso(folder: pathlib.Path, image: pathlib.Path, *options: str) -> pathlib.Path:
    """An image of folder's contents, made by xorriso (Rock Ridge and Joliet)."""
    if not shutil.which("xorriso"):
        pytest.skip("no xorriso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", *options, "-o",
                    os.fspath(image), os.fspath(folder)], check=True, capture_output=True)
    return image
