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
    """One read of 24 MiB and one whole walk, each without Python code of
    its own: a thread counting beside them gets a turn during the call only
    if the GIL was let go. No forced switches (a switch interval of hours),
    and the counter lets go after each step, so it runs only when the main
    thread lets it. It may miss a short call: a few tries are allowed."""
    import sys
    interval = sys.getswitchinterval()
    stop = threading.Event()
    counted = [0]

    def count():
        while not stop.is_set():
            counted[0] += 1
            time.sleep(0)

    counter = threading.Thread(target=count)
    sys.setswitchinterval(3600)
    counter.start()
    try:
        with isotree.open(two_images[0]) as disc:
            for work in (lambda: disc.open("/big.bin").read(), lambda: list(disc.walk())):
                for _ in range(50):
                    at_start = counted[0]
                    work()
                    if counted[0] > at_start:
                        break
                else:
                    pytest.fail("nothing ran beside the call in 50 tries")
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        counter.join()
