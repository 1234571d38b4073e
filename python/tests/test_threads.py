"""Walks and reads run without the GIL: two threads reading two images give
the same as one after the other, and Python code runs on beside them."""

from __future__ import annotations

import hashlib
import os
import threading
import time

import pytest

import isotree
from conftest import make_iso


@pytest.fixture(scope="module")
def two_images(tmp_path_factory):
    images = []
    for n in range(2):
        root = tmp_path_factory.mktemp(f"big{n}")
        # Incompressible, so that reading is real work.
        (root / "big.bin").write_bytes(os.urandom(24 << 20))
        for d in range(100):
            (root / f"d{d}").mkdir()
            for f in range(100):
                (root / f"d{d}/f{f}").write_bytes(b"x" * (f % 7))
        images.append(make_iso(root, root.parent / f"big{n}.iso"))
    return images


def summary(image):
    h = hashlib.sha256()
    with isotree.open(image) as disc:
        paths = [e.path for e in disc.walk()]
        with disc.open("/big.bin") as f:
            h.update(f.read())
    return paths, h.hexdigest()


def test_two_threads_on_two_images_give_what_one_does(two_images):
    serial = [summary(image) for image in two_images]
    results = [None, None]

    def work(i):
        results[i] = summary(two_images[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial


def test_python_runs_while_a_read_and_a_walk_go_on(two_images):
    """One read of 24 MiB and one whole walk, each a single call into the
    library: a thread counting beside them gets on only if the GIL was let go."""
    with isotree.open(two_images[0]) as disc:
        # The walk lets go between its batches only, and the counter may miss
        # a few of those turns; the read lets go for the whole call.
        for work, least in ((lambda: disc.open("/big.bin").read(), 1000),
                            (lambda: list(disc.walk()), 1)):
            stop = threading.Event()
            counted = [0]

            def count():
                while not stop.is_set():
                    counted[0] += 1

            counter = threading.Thread(target=count)
            counter.start()
            time.sleep(0.01)
            at_start = counted[0]
            started = time.perf_counter()
            work()
            spent = time.perf_counter() - started
            during = counted[0] - at_start
            stop.set()
            counter.join()
            # Held, the GIL would leave the counter no turn: no Python code
            # runs in either call.
            assert during >= least, (during, spent)
