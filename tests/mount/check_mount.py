#!/usr/bin/python3
"""isotree --mount through the kernel's FUSE, one group of checks per run:

  corpus      every corpus image mounted: the tree equals --extract's
              (diff -r) and stat() equals --json's fields wherever the
              extraction is whole; the rest (and the fuzz corpus) walked
              with find and cat, the mount alive afterwards
  containers  one disc written by genisoimage (UDF, Rock Ridge, Joliet) in
              every container and compression form, and every --names
  readers     eight threads reading random ranges of random files at once,
              plain and gzip-compressed, each range compared with --cat
  faults      unusable mount points refused; the image truncated while
              mounted gives EIO and a log line; SIGTERM, SIGINT and
              fusermount3 -u leave no mount and no process behind

    check_mount.py --isotree PATH --group GROUP [--corpus DIR] [--fuzz DIR]

Exit 0 when all holds, 1 when not, 77 when mounting is impossible here
(1 then with ISOTREE_REQUIRE_FUSE=1) or a tool is missing.
"""

import argparse
import datetime
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return condition


def skip(message):
    if os.environ.get("ISOTREE_REQUIRE_FUSE") == "1":
        print("mounting is required here, but:", message)
        sys.exit(1)
    print("SKIP:", message)
    sys.exit(SKIP)


def mounted(folder):
    folder = os.path.realpath(folder)
    with open("/proc/self/mountinfo", encoding="utf-8") as info:
        for line in info:
            fields = line.split()
            if len(fields) > 4 and fields[4].replace("\\040", " ") == folder:
                return True
    return False


class Mount:
    """isotree --mount -f IMAGE DIR as a child process, up until stopped."""

    def __init__(self, isotree, image, folder, extra=()):
        self.folder = folder
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([isotree, "--mount", "-f", *extra, image, folder],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 20
        while not mounted(folder):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.up = False
                return
            time.sleep(0.02)
        self.up = True

    def alive(self):
        return self.process.poll() is None and mounted(self.folder)

    def stop(self, how="fusermount"):
        """Unmounts; the exit code, or None when it would not end."""
        if self.process.poll() is None:
            if how == "fusermount":
                subprocess.run(["fusermount3", "-u", self.folder], check=False)
            else:
                self.process.send_signal(how)
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            subprocess.run(["fusermount3", "-uz", self.folder], check=False)
            return None
        return code

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, check=False, **kwargs)


def can_mount(isotree, image, work):
    if not os.path.exists("/dev/fuse"):
        skip("/dev/fuse is not there")
    if shutil.which("fusermount3") is None:
        skip("fusermount3 is not installed")
    folder = os.path.join(work, "probe")
    os.makedirs(folder, exist_ok=True)
    m = Mount(isotree, image, folder)
    if not m.up:
        m.stop()
        skip("a mount could not be made: " + m.stderr().strip())
    m.stop()


def json_entries(isotree, image, names=()):
    result = run([isotree, "--json", *names, image])
    entries = []
    # Split on newlines alone: a name may hold other line breaks.
    for line in result.stdout.split(b"\n"):
        if not line:
            continue
        record = json.loads(line.decode("utf-8", "surrogateescape"))
        if "path" in record:
            entries.append(record)
    return result.returncode, entries


def seconds(text):
    return int(datetime.datetime.fromisoformat(text).timestamp())


TYPES = {"file": stat.S_IFREG, "directory": stat.S_IFDIR, "symlink": stat.S_IFLNK}


def compare_stat(folder, entries, label):
    """stat() of every entry against its --json record; hard links by serial."""
    by_serial = {}
    for e in entries:
        path = folder + e["path"] if e["path"] != "/" else folder
        try:
            st = os.lstat(path)
        except OSError as error:
            check(False, f"{label}: {e['path']}: {error}")
            continue
        where = f"{label}: {e['path']}"
        kind = TYPES.get(e["type"])
        if kind is not None:
            check(stat.S_IFMT(st.st_mode) == kind, f"{where}: type {oct(st.st_mode)}")
        if e["type"] == "file":
            check(st.st_size == e["size"], f"{where}: size {st.st_size} != {e['size']}")
        if e["type"] == "symlink" and "link" in e:
            check(os.readlink(path) == e["link"], f"{where}: link {os.readlink(path)}")
        if "mode" in e:
            check(stat.S_IMODE(st.st_mode) == e["mode"] & 0o7777, f"{where}: mode {oct(st.st_mode)}")
            # UDF's "none recorded" (all ones) is the mounting user's.
            uid = e.get("uid", os.getuid())
            gid = e.get("gid", os.getgid())
            check(st.st_uid == uid and st.st_gid == gid, f"{where}: owner {st.st_uid}")
            check(st.st_nlink == max(e["nlink"], 1), f"{where}: links {st.st_nlink}")
            if e.get("serial") is not None and e["nlink"] > 1 and e["type"] != "directory":
                by_serial.setdefault(e["serial"], set()).add(st.st_ino)
        else:
            default = {"directory": 0o555, "symlink": 0o777}.get(e["type"], 0o444)
            check(stat.S_IMODE(st.st_mode) == default, f"{where}: default mode {oct(st.st_mode)}")
            check(st.st_uid == os.getuid() and st.st_gid == os.getgid(), f"{where}: default owner")
        if "mtime" in e and e["mtime"]:
            check(int(st.st_mtime) == seconds(e["mtime"]),
                  f"{where}: mtime {st.st_mtime} != {e['mtime']}")
        check(os.lstat(path).st_ino == st.st_ino, f"{where}: inode number changed")
    for serial, inodes in by_serial.items():
        check(len(inodes) == 1, f"{label}: hard links of serial {serial} show inodes {inodes}")


def same_tree(isotree, image, folder, work, label, names=()):
    """The mount against --extract (diff -r) and --json (stat)."""
    extracted = os.path.join(work, "extracted")
    shutil.rmtree(extracted, ignore_errors=True)
    code = run([isotree, "-x", extracted, *names, image]).returncode
    if code != 0:
        return False
    diff = run(["diff", "-r", "--no-dereference", extracted, folder])
    check(diff.returncode == 0,
          f"{label}: mount differs from --extract:\n{diff.stdout.decode(errors='replace')[:2000]}"
          f"{diff.stderr.decode(errors='replace')[:1000]}")
    _, entries = json_entries(isotree, image, names)
    compare_stat(folder, entries, label)
    return True


def walk(folder, label):
    """find and cat over everything; failures are the image's, not ours."""
    found = run(["find", folder], timeout=120)
    for line in found.stdout.decode("utf-8", "replace").splitlines():
        if os.path.isfile(line) and not os.path.islink(line):
            try:
                with open(line, "rb") as f:
                    while f.read(1 << 20):
                        pass
            except OSError:
                pass


def group_corpus(isotree, args, work):
    images = []
    for folder in filter(None, [args.corpus, args.fuzz]):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and name not in ("README.md", "SHA256SUMS") and name[0] != ".":
                images.append(path)
    check(len(images) > 50, f"only {len(images)} images")
    can_mount(isotree, images[0], work)
    folder = os.path.join(work, "m")
    os.makedirs(folder)
    whole = walked = refused = 0
    for image in images:
        label = os.path.basename(image)
        code, entries = json_entries(isotree, image)
        m = Mount(isotree, image, folder)
        if not m.up:
            # Nothing to show: said so, exit 1, nothing left mounted.
            code = m.stop()
            check(not entries and code == 1 and not mounted(folder),
                  f"{label}: not mounted (exit {code}): {m.stderr()[-500:]}")
            refused += 1
            continue
        if code == 0 and same_tree(isotree, image, folder, work, label):
            whole += 1
        else:
            walk(folder, label)
            walked += 1
        check(m.alive(), f"{label}: the mount died: {m.stderr()[-2000:]}")
        code = m.stop()
        check(code == 0, f"{label}: exit {code} at unmount: {m.stderr()[-2000:]}")
        check(not mounted(folder), f"{label}: still mounted")
    print(f"{whole} images compared whole, {walked} walked, {refused} without a tree")
    check(whole > 30, f"only {whole} images compared whole")


def make_tree(root, big=False):
    rng = random.Random(28)
    os.makedirs(os.path.join(root, "deep/a/b/c/d/e/f/g/h/i"))
    with open(os.path.join(root, "deep/a/b/c/d/e/f/g/h/i/bottom.txt"), "w") as f:
        f.write("at the bottom\n")
    os.makedirs(os.path.join(root, "wide"))
    for i in range(300):
        with open(os.path.join(root, "wide", f"file-{i:04}.txt"), "w") as f:
            f.write(f"{i}\n" * i)
    sizes = [3 << 20, 5 << 20 | 123, 1 << 20, 70000] if big else [300000, 4097, 0]
    for i, size in enumerate(sizes):
        with open(os.path.join(root, f"data{i}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
    with open(os.path.join(root, "Mixed Case ünïcode.txt"), "w") as f:
        f.write("names\n")
    os.symlink("data0.bin", os.path.join(root, "link-to-data"))
    os.symlink("/nowhere/at/all", os.path.join(root, "dangling"))
    os.link(os.path.join(root, "data1.bin"), os.path.join(root, "hard-link-to-data1"))
    os.chmod(os.path.join(root, "data0.bin"), 0o600)


def write_iso(tree, image, udf=True):
    command = ["genisoimage", "-quiet", "-R", "-J", "-joliet-long", "-input-charset", "utf-8",
               "-V", "MOUNTTEST", "-o", image, tree]
    if udf:
        command[1:1] = ["-udf"]
    result = run(command)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.decode(errors="replace"))


def write_cue(image, bin_path, cue_path):
    """Mode 1 raw sectors: sync, header (address, mode), user data, no EDC."""
    sync = b"\x00" + b"\xff" * 10 + b"\x00"
    with open(image, "rb") as src, open(bin_path, "wb") as out:
        lba = 0
        while True:
            data = src.read(2048)
            if not data:
                break
            address = lba + 150
            minute, rest = divmod(address, 75 * 60)
            second, frame = divmod(rest, 75)
            bcd = bytes(((v // 10) << 4) | (v % 10) for v in (minute, second, frame))
            out.write(sync + bcd + b"\x01" + data.ljust(2048, b"\0") + b"\0" * 288)
            lba += 1
    with open(cue_path, "w") as cue:
        cue.write(f'FILE "{os.path.basename(bin_path)}" BINARY\n'
                  "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n")


def container_forms(image, work):
    """Every form of one disc that the tools here can write."""
    forms = [("plain", image)]
    for name, command in [("gzip", ["gzip", "-c"]), ("xz", ["xz", "-c", "--block-size=1MiB"]),
                          ("zstd", ["zstd", "-q", "-c"]), ("bzip2", ["bzip2", "-c"])]:
        if shutil.which(command[0]) is None:
            continue
        out = os.path.join(work, "disc.iso." + name)
        with open(image, "rb") as src, open(out, "wb") as dst:
            subprocess.run(command, stdin=src, stdout=dst, check=True)
        forms.append((name, out))
    cue = os.path.join(work, "disc.cue")
    write_cue(image, os.path.join(work, "disc.bin"), cue)
    forms.append(("cue", cue))
    if shutil.which("chdman"):
        chd = os.path.join(work, "disc.chd")
        if run(["chdman", "createcd", "-i", cue, "-o", chd]).returncode == 0:
            forms.append(("chd", chd))
    return forms


def group_containers(isotree, args, work):
    if shutil.which("genisoimage") is None:
        skip("genisoimage is not installed")
    tree = os.path.join(work, "tree")
    make_tree(tree)
    image = os.path.join(work, "disc.iso")
    write_iso(tree, image)
    can_mount(isotree, image, work)
    folder = os.path.join(work, "m")
    os.makedirs(folder)
    # Every form is compared with the plain image's extraction.
    cases = [(form, path, image, ()) for form, path in container_forms(image, work)]
    cases += [(f"--names={n}", image, image, (f"--names={n}",))
              for n in ("udf", "rockridge", "joliet", "iso")]
    # Hard links recorded as one file (Rock Ridge serial numbers).
    linked = os.path.join(work, "linked.iso")
    if shutil.which("xorriso") and run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J",
                                        "--hardlinks", "-o", linked, tree]).returncode == 0:
        cases.append(("xorriso --hardlinks", linked, linked, ("--names=rockridge",)))
    for label, path, reference, names in cases:
        m = Mount(isotree, path, folder, names)
        if not check(m.up, f"{label}: not mounted: {m.stderr()[-1000:]}"):
            m.stop()
            continue
        check(same_tree(isotree, reference, folder, work, label, names),
              f"{label}: the image does not extract whole")
        if "hardlinks" in label:
            check(os.stat(os.path.join(folder, "data1.bin")).st_ino ==
                  os.stat(os.path.join(folder, "hard-link-to-data1")).st_ino,
                  "hard links do not share an inode number")
        check(m.stop() == 0, f"{label}: unclean unmount: {m.stderr()[-1000:]}")


def group_readers(isotree, args, work):
    if shutil.which("genisoimage") is None:
        skip("genisoimage is not installed")
    tree = os.path.join(work, "tree")
    make_tree(tree, big=True)
    image = os.path.join(work, "disc.iso")
    write_iso(tree, image, udf=False)
    can_mount(isotree, image, work)
    names = [n for n in sorted(os.listdir(tree)) if n.startswith("data")]
    expected = {n: run([isotree, "--cat", image, "/" + n]).stdout for n in names}
    for n in names:
        with open(os.path.join(tree, n), "rb") as f:
            check(expected[n] == f.read(), f"--cat {n} differs from the file put in")
    packed = os.path.join(work, "disc.iso.gz")
    with open(image, "rb") as src, open(packed, "wb") as dst:
        subprocess.run(["gzip", "-c"], stdin=src, stdout=dst, check=True)
    folder = os.path.join(work, "m")
    os.makedirs(folder)
    for label, path in [("plain", image), ("gzip", packed)]:
        m = Mount(isotree, path, folder)
        if not check(m.up, f"{label}: not mounted: {m.stderr()[-1000:]}"):
            m.stop()
            continue
        wrong = []

        def reader(seed):
            rng = random.Random(seed)
            handles = {n: os.open(os.path.join(folder, n), os.O_RDONLY) for n in names}
            try:
                for _ in range(60):
                    n = rng.choice(names)
                    size = len(expected[n])
                    start = rng.randrange(max(size, 1))
                    length = rng.choice([1, 4096, 65536, 1 << 20, rng.randrange(1, 300000)])
                    got = os.pread(handles[n], length, start)
                    if got != expected[n][start:start + length]:
                        wrong.append(f"{label}: {n} bytes {start}+{length}")
            except OSError as error:
                wrong.append(f"{label}: {error}")
            finally:
                for h in handles.values():
                    os.close(h)

        threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check(not wrong, f"{len(wrong)} ranges wrong, first {wrong[:3]}")
        check(m.stop() == 0, f"{label}: unclean unmount: {m.stderr()[-1000:]}")


def processes_with(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def group_faults(isotree, args, work):
    if shutil.which("genisoimage") is None:
        skip("genisoimage is not installed")
    tree = os.path.join(work, "tree")
    make_tree(tree, big=True)
    image = os.path.join(work, "disc.iso")
    write_iso(tree, image, udf=False)
    can_mount(isotree, image, work)
    folder = os.path.join(work, "m")
    os.makedirs(folder)

    # Mount points that will not do, each refused with a line that says why.
    busy = os.path.join(work, "busy")
    os.makedirs(busy)
    open(os.path.join(busy, "something"), "w").close()
    plain_file = os.path.join(work, "a-file")
    open(plain_file, "w").close()
    empty_image = os.path.join(work, "empty.iso")
    with open(empty_image, "wb") as f:
        f.write(b"\0" * 40 * 2048)
    for label, command, said in [
        ("not empty", [image, busy], "not empty"),
        ("missing", [image, os.path.join(work, "nowhere")], "No such file"),
        ("a file", [image, plain_file], "not a folder"),
        ("no file system", [empty_image, folder], "no file system"),
        ("no image", [os.path.join(work, "none.iso"), folder], "none.iso"),
    ]:
        result = run([isotree, "--mount", "-f", *command], timeout=30)
        err = result.stderr.decode(errors="replace")
        check(result.returncode == 1 and said in err, f"{label}: exit {result.returncode}: {err}")
        check(not mounted(command[1]), f"{label}: mounted anyway")

    # Truncated while mounted: the bytes that went away give EIO and one
    # line each; the mount stays up and what is left reads.
    copy = os.path.join(work, "copy.iso")
    shutil.copyfile(image, copy)
    m = Mount(isotree, copy, folder)
    if check(m.up, f"truncation: not mounted: {m.stderr()}"):
        sizes = {n: os.lstat(os.path.join(folder, n)).st_size for n in os.listdir(folder)}
        os.truncate(copy, os.path.getsize(copy) // 2)
        errors = 0
        for n in sorted(n for n in sizes if n.startswith("data")):
            try:
                with open(os.path.join(folder, n), "rb") as f:
                    f.read()
            except OSError as error:
                errors += error.errno == 5
        check(errors > 0, "truncation: no read failed with EIO")
        check(m.alive(), "truncation: the mount died")
        check(os.path.isdir(os.path.join(folder, "wide")), "truncation: the root is gone")
        code = m.stop()
        check(code == 0, f"truncation: exit {code}")
        lines = [l for l in m.stderr().splitlines() if "not in the image" in l]
        check(0 < len(lines) <= errors * 64, f"truncation: {len(lines)} log lines for {errors}")

    # Each way to end a mount leaves no mount and no process behind.
    for how in (signal.SIGTERM, signal.SIGINT, "fusermount"):
        m = Mount(isotree, image, folder)
        if not check(m.up, f"{how}: not mounted"):
            m.stop()
            continue
        os.listdir(folder)
        code = m.stop(how)
        check(code == 0, f"{how}: exit {code}: {m.stderr()}")
        check(not mounted(folder), f"{how}: still mounted")
    # In the background: the command returns once the mount is up.
    result = run([isotree, "--mount", image, folder], timeout=30)
    check(result.returncode == 0 and mounted(folder), f"background: exit {result.returncode}")
    check(os.path.isfile(os.path.join(folder, "data0.bin")), "background: no files")
    subprocess.run(["fusermount3", "-u", folder], check=False)
    deadline = time.monotonic() + 10
    while processes_with(folder) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(not processes_with(folder), "background: a process is left after unmounting")
    check(not mounted(folder), "background: still mounted")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isotree", required=True)
    parser.add_argument("--group", required=True,
                        choices=["corpus", "containers", "readers", "faults"])
    parser.add_argument("--corpus")
    parser.add_argument("--fuzz")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="isotree-mount-") as work:
        try:
            globals()["group_" + args.group](os.path.abspath(args.isotree), args, work)
        finally:
            # Nothing stays mounted under the folder about to be removed.
            for name in ("m", "probe"):
                path = os.path.join(work, name)
                if os.path.isdir(path) and mounted(path):
                    subprocess.run(["fusermount3", "-uz", path], check=False)
    print(f"{len(failures)} failures" if failures else "all held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
