"""Hostile images: each raises isotree.Error or reads with warnings, and the
interpreter never dies. Every image is read in a child interpreter, so that a
crash shows as its exit status rather than taking the test run with it."""

from __future__ import annotations

import os
import random
import subprocess
import sys
import textwrap

from conftest import DEMO, corpus_images

# Reads everything an image offers through every call, in one child.
READER = textwrap.dedent("""
    import sys, warnings
    import isotree
    warnings.simplefilter("ignore")
    outcome = {"error": 0, "read": 0}
    for image in sys.argv[1:]:
        for names in ("auto", "iso", "joliet", "rockridge", "udf"):
            try:
                with isotree.open(image, names=names) as disc:
                    for e in disc.walk():
                        if e.type == "file":
                            with disc.open(e.path) as f:
                                f.read(); f.seek(e.size // 2); f.read(4096)
                        elif e.type == "directory":
                            disc.listdir(e.path)
                    disc.info(); disc.audit()
                outcome["read"] += 1
            except (isotree.Error, FileNotFoundError, NotADirectoryError) as error:
                outcome["error"] += 1
    print(outcome)
""")


def read_in_child(images, timeout=240):
    run = subprocess.run([sys.executable, "-c", READER, *map(os.fspath, images)],
                         capture_output=True, text=True, timeout=timeout)
    assert run.returncode == 0, run.stderr[-3000:]
    return eval(run.stdout)


def test_corpus_images_of_every_kind_read_or_raise(tmp_path):
    outcome = read_in_child(corpus_images(tmp_path))
    assert outcome["read"] > 0 and outcome["error"] > 0


def test_mutated_images_read_or_raise(tmp_path):
    """The demo image with bytes overwritten where the descriptors and
    directories lie, and cut short: seeded, so a failure comes back."""
    original = DEMO.read_bytes()
    rnd = random.Random(2926)
    images = []
    for n in range(60):
        data = bytearray(original)
        for _ in range(rnd.choice([1, 4, 16, 64])):
            at = rnd.randrange(16 * 2048, min(len(data), 40 * 2048))
            data[at] = rnd.choice([0, 0xFF, rnd.randrange(256)])
        if n % 5 == 0:
            data = data[:rnd.randrange(16 * 2048, len(data))]
        image = tmp_path / f"mutant-{n}.iso"
        image.write_bytes(bytes(data))
        images.append(image)
    outcome = read_in_child(images)
    assert outcome["read"] + outcome["error"] == 5 * len(images)
