#!/usr/bin/python3
"""Side-by-side benchmark of isotree against peer ISO listers.

    bench/run_peers.py [--sizes 10000,100000,1000000,10000000] [--runs N] [--no-dvd]
                       [--isotree PATH | --stand-in] [--budget S]
                       [--writer auto|xorriso|stream] [--peers NAME,...]

For each generated image it times isotree and the peers (isoinfo -J -f,
isoinfo -J -l, bsdtar -tf, 7zz l, xorriso -find), records their peak RSS,
counts the bytes each reads from the image with strace, computes the image's
directory floor, and prints a markdown table per image, which is also written
to a results file. See bench/README.md.
"""

import argparse
import datetime
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_bench_tree as gen  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTOR = 2048
MiB = 1 << 20

# Peers: every tool but isotree. {image} is the image's real path.
PEERS = [
    ("isoinfo -J -f", ["isoinfo", "-J", "-f", "-i", "{image}"]),
    ("isoinfo -J -l", ["isoinfo", "-J", "-l", "-i", "{image}"]),
    ("bsdtar -tf", ["bsdtar", "-tf", "{image}"]),
    ("7zz l", ["7zz", "l", "{image}"]),
    ("xorriso -find", ["xorriso", "-indev", "{image}", "-find", "/"]),
]
ISOTREE = "isotree"
# isotree's modes timed beside the classic run (not with --stand-in).
MODES = ["--long", "--json"]
MODE_WALL_TARGET = 0.6
# With --rockridge: the xorriso-made images (Rock Ridge beside Joliet)
# listed by the modes in their Rock Ridge names, beside the peers that read
# those names.
RR_MODES = ["--long", "--json"]
RR_PEERS = [
    ("isoinfo -R -f", ["isoinfo", "-R", "-f", "-i", "{image}"]),
    ("isoinfo -R -l", ["isoinfo", "-R", "-l", "-i", "{image}"]),
    ("bsdtar -tf", ["bsdtar", "-tf", "{image}"]),
]
RR_REFERENCE_PEER = "isoinfo -R -f"
# --json gives size, date and mode for every entry, as isoinfo -R -l does:
# that peer is its like-for-like yardstick, with the same target.
RR_LIKE_PEERS = {"--json": "isoinfo -R -l"}

# Syscalls through which a tool can get bytes of the image. mmap is traced
# only to detect it: mapped bytes that are touched show up in no syscall.
READ_CALLS = ("read", "pread64", "readv", "preadv", "preadv2")
TRACED = READ_CALLS + ("mmap", "sendfile", "copy_file_range", "splice")
STRACE_LINE = re.compile(r"^(\w+)\((\d+)<([^>]*)>, (.*)\)\s+=\s+(-?\d+)")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# The image's floor: what any lister must read at least.


def u32(b, off):
    return int.from_bytes(b[off:off + 4], "little")


def walk_directories(f, root_lba, root_len, visited):
    """Depth-first walk of one hierarchy's directory extents.

    Returns (directory sectors, directories, files with data, files). Extents
    already in `visited` are not counted again, and also stop loops in
    malformed images.
    """
    sectors = dirs = files_data = files = 0
    stack = [(root_lba, root_len)]
    while stack:
        lba, length = stack.pop()
        if lba in visited or length == 0:
            continue
        visited.add(lba)
        n = (length + SECTOR - 1) // SECTOR
        sectors += n
        buf = os.pread(f, n * SECTOR, lba * SECTOR)
        pos = 0
        end = min(length, len(buf))
        while pos < end:
            rl = buf[pos]
            in_sector = pos % SECTOR
            if rl == 0 or rl < 33 or in_sector + rl > SECTOR:
                # Records never straddle sectors; the rest of this one is padding.
                pos += SECTOR - in_sector
                continue
            flags = buf[pos + 25]
            nlen = buf[pos + 32]
            name = buf[pos + 33:pos + 33 + nlen]
            if not (nlen == 1 and name in (b"\x00", b"\x01")):
                if flags & 0x02:
                    dirs += 1
                    stack.append((u32(buf, pos + 2), u32(buf, pos + 10)))
                elif not flags & 0x80:
                    files += 1
                    if u32(buf, pos + 10) > 0:
                        files_data += 1
            pos += rl
    return sectors, dirs, files_data, files


def image_floor(image):
    """Volume descriptors (16 through terminator) plus every directory extent
    of the primary and Joliet hierarchies, and the Joliet listing size."""
    with open(image, "rb") as fobj:
        f = fobj.fileno()
        roots = {}
        sector = 16
        term = None
        while sector < 16 + 256:
            vd = os.pread(f, SECTOR, sector * SECTOR)
            if len(vd) < SECTOR or vd[1:6] != b"CD001":
                break
            kind = vd[0]
            if kind == 255:
                term = sector
                break
            root = vd[156:156 + 34]
            if kind == 1 and "primary" not in roots:
                roots["primary"] = (u32(root, 2), u32(root, 10))
            elif kind == 2 and any(e in vd[88:120] for e in (b"%/@", b"%/C", b"%/E")):
                roots.setdefault("joliet", (u32(root, 2), u32(root, 10)))
            sector += 1
        if term is None:
            raise RuntimeError(f"{image}: no volume descriptor set terminator")
        visited = set()
        res = {"vd_sectors": term - 16 + 1}
        for kind in ("primary", "joliet"):
            if kind in roots:
                s, d, fd, fa = walk_directories(f, *roots[kind], visited)
                res[kind] = {"dir_sectors": s, "dirs": d, "files_with_data": fd, "files": fa}
        res["floor_bytes"] = SECTOR * (res["vd_sectors"] + sum(
            res[k]["dir_sectors"] for k in ("primary", "joliet") if k in res))
        listed = res.get("joliet") or res["primary"]
        # isotree lists every directory below the root and every file with data.
        res["expected_listed"] = listed["dirs"] + listed["files_with_data"]
        return res


def cached_floor(image):
    st = os.stat(image)
    path = image + ".floor.json"
    key = [st.st_size, st.st_mtime_ns]
    try:
        with open(path) as f:
            data = json.load(f)
        if data.get("key") == key:
            return data["floor"]
    except (OSError, ValueError):
        pass
    t0 = time.monotonic()
    floor = image_floor(image)
    log(f"  floor of {os.path.basename(image)}: {floor['floor_bytes'] / MiB:.2f} MiB "
        f"({time.monotonic() - t0:.1f}s to compute)")
    with open(path, "w") as f:
        json.dump({"key": key, "floor": floor}, f)
    return floor


# --------------------------------------------------------------------------
# Running the tools.


class Tool:
    def __init__(self, name, argv, is_isotree=False, is_mode=False):
        self.name, self.argv, self.is_isotree, self.is_mode = name, argv, is_isotree, is_mode
        self.reset()

    def reset(self):
        """Forget the measurements of the previous image."""
        self.walls, self.cpus, self.rss_kib = [], [], []
        self.exit = None
        self.out_lines = None
        self.listed = None
        self.bytes_read = None
        self.read_calls = None
        self.io_note = ""
        self.warm_wall = None
        self.runs = 0

    def command(self, image):
        return [a.replace("{image}", image) for a in self.argv]


def warm_image(path):
    """Read the whole image so that it lies in the page cache.

    Done before every timed run of every tool. The kernel may page out file
    data that went unused for a while (this machine's memory manager does so
    after about a minute): at a million files a round of the slow peers takes
    longer than that, and the tool that ran first in the next round would pay
    for reading the directories back from disk while the ones after it found
    them cached.
    """
    buf = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buf):
            pass


def run_once(argv, cwd, stdin_path, out_path, err_path, timeout):
    """Run one command; wall seconds, exit code and CPU seconds (user + system).

    The CPU comes from wait4() on the child: unlike the peak RSS (see
    run_rss) it starts from zero at exec.
    """
    with open(stdin_path, "rb") as fin, open(out_path, "wb") as fout, open(err_path, "wb") as ferr:
        t0 = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdin=fin, stdout=fout, stderr=ferr)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
            code = os.waitstatus_to_exitcode(status)
            proc.returncode = code
        finally:
            timer.cancel()
        wall = time.perf_counter() - t0
    if code == -9 and wall >= timeout:
        code = "timeout"
    return wall, code, usage.ru_utime + usage.ru_stime


def run_rss(argv, cwd, stdin_path, out_path, err_path, timeout):
    """Run one command under /usr/bin/time; (peak RSS in KiB, exit code).

    Not wait4() on our own child: Linux carries the pre-exec address space's
    high-water mark over exec, so a child spawned from this Python process
    would report at least Python's own RSS. time(1) is small (about 1 MiB),
    which bounds the error from below.
    """
    rss_path = err_path + ".rss"
    _, code, _ = run_once(["/usr/bin/time", "-f", "%M", "-o", rss_path] + argv, cwd, stdin_path,
                       out_path, err_path, timeout)
    try:
        with open(rss_path) as f:
            rss = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        rss = 0
    return rss, code


def report_rockridge(label, image, floor, tools, gen_info, load):
    """The Rock Ridge rows: isotree's modes with --names=rockridge against
    the peers' Rock Ridge listings, and the wall target against the
    reference peer."""
    med = {t.name: statistics.median(t.walls) for t in tools if t.walls}
    lines = [f"### {label}", "",
             f"Image {os.path.basename(image)}: {os.path.getsize(image) / MiB:,.1f} MiB, "
             f"{floor['expected_listed']:,} directories and files with data."]
    if gen_info:
        lines += ["", f"Generated this run: {gen_info}."]
    lines += ["", "Load average (1 min) at start / end of this image: "
              f"{load[0]:.2f} / {load[1]:.2f} on {os.cpu_count()} CPUs.", ""]
    ref = RR_REFERENCE_PEER if RR_REFERENCE_PEER in med else None
    lines += [f"| tool | runs | median wall s | × {RR_REFERENCE_PEER} | median CPU s | peak RSS MiB | "
              "bytes read from image | read calls | output lines | exit |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for t in tools:
        m = med.get(t.name)
        ratio = f"{m / med[ref]:.2f}" if m is not None and ref else "–"
        rss = max(t.rss_kib) / 1024 if t.rss_kib else 0
        br = "–" if t.bytes_read is None else f"{t.bytes_read / MiB:.2f} MiB"
        calls = "–" if t.read_calls is None else f"{t.read_calls:,}"
        lines.append(f"| {t.name} | {len(t.walls)} | {fmt_s(m) if m is not None else '–'} | "
                     f"{ratio} | {cpu_cell(t)} | {rss:.1f} | {br} | {calls} | {t.out_lines:,} | "
                     f"{t.exit} |")
    factor = wall_target(floor["expected_listed"])
    lines += ["", "Against the target:", ""]
    for t in tools:
        if not t.is_mode or t.name not in med or not ref:
            continue
        yardsticks = [ref] + [p for m, p in RR_LIKE_PEERS.items()
                              if m in t.argv and p in med]
        for peer in yardsticks:
            ok = med[t.name] <= factor * med[peer]
            lines.append(f"- {t.name}: wall {fmt_s(med[t.name])} s ≤ {factor:g} × {peer} "
                         f"({fmt_s(med[peer])} s): {med[t.name] / med[peer]:.2f} ×, "
                         f"{'PASS' if ok else 'FAIL'}")
    return "\n".join(lines) + "\n"


def count_lines(path, after_root):
    """Output lines; with after_root, the lines after the first "Root" line."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if not after_root:
        return len(lines), None
    for i, line in enumerate(lines):
        if line.rstrip(b"\r") == b"Root":
            return len(lines), len(lines) - i - 1
    return len(lines), None


def strace_reads(argv, cwd, stdin_path, image_real, workdir, timeout):
    """Bytes and read calls on file descriptors that refer to the image.

    strace -y annotates every fd with the path it refers to, so reads on the
    image are told apart from reads of shared libraries, locale files or
    stdin whatever fd numbers they get; -ff writes one file per thread, so a
    threaded tool's calls are never split into unfinished/resumed halves.
    """
    tdir = tempfile.mkdtemp(prefix="strace-", dir=workdir)
    prefix = os.path.join(tdir, "t")
    # --seccomp-bpf stops the tracee only at traced calls: without it every
    # write of a million-line listing costs a round trip through strace.
    cmd = ["strace", "-ff", "--seccomp-bpf", "-qq", "-y", "-s", "0", "-e", "signal=none",
           "-e", "trace=" + ",".join(TRACED), "-o", prefix] + argv
    _, code, _ = run_once(cmd, cwd, stdin_path, os.devnull, os.path.join(tdir, "stderr"), timeout)
    total = calls = 0
    notes = set()
    for name in os.listdir(tdir):
        if not name.startswith("t."):
            continue
        with open(os.path.join(tdir, name), errors="replace") as f:
            for line in f:
                m = STRACE_LINE.match(line)
                if not m or m.group(3) != image_real:
                    continue
                call, ret = m.group(1), int(m.group(5))
                if call in READ_CALLS:
                    calls += 1
                    if ret > 0:
                        total += ret
                else:
                    notes.add(call)
    shutil.rmtree(tdir)
    note = ", ".join(sorted(notes))
    if note:
        note = f"also {note} on the image: bytes are a lower bound"
    return total, calls, note, code


def build_bench_tools(build_dir):
    """udf_bench_image and udf_floor_bench, in the build of isotree."""
    cfg = ["cmake", "-S", REPO, "-B", build_dir, "-DISOTREE_BUILD_BENCH=ON"]
    for cmd in (cfg, ["cmake", "--build", build_dir, "--target", "udf_bench_image",
                      "udf_floor_bench"]):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stdout[-4000:])
            raise SystemExit("the UDF bench tools did not build")


def build_isotree(build_dir):
    log(f"building isotree (Release) in {build_dir}")
    if not os.path.exists(os.path.join(REPO, "CMakeLists.txt")):
        raise SystemExit("no CMakeLists.txt in the repository; use --isotree PATH or --stand-in")
    cfg = ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DISOTREE_BUILD_TESTS=OFF"]
    for cmd in (cfg, ["cmake", "--build", build_dir, "--target", "isotree"]):
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            sys.stderr.write(r.stdout[-4000:])
            raise SystemExit("isotree build failed; use --isotree PATH or --stand-in meanwhile")
    exe = os.path.join(build_dir, "isotree")
    if not os.access(exe, os.X_OK):
        raise SystemExit(f"build finished but {exe} is missing")
    return exe


def tool_versions():
    def first(cmd):
        try:
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=10)
            lines = [ln.strip() for ln in r.stdout.splitlines() if ln.strip()]
            return lines[0] if lines else "?"
        except (OSError, subprocess.TimeoutExpired):
            return "missing"
    return {
        "isoinfo": first(["isoinfo", "-version"]),
        "bsdtar": first(["bsdtar", "--version"]),
        "7zz": first(["7zz", "i"]),
        "xorriso": first(["xorriso", "-version"]),
        "strace": first(["strace", "-V"]),
    }


# --------------------------------------------------------------------------
# One image.


def bench_image(label, image, tools, args, workdir):
    image_real = os.path.realpath(image)
    floor = cached_floor(image_real)
    run_dir = tempfile.mkdtemp(prefix="run-", dir=workdir)
    os.symlink(image_real, os.path.join(run_dir, "demo.iso"))
    stdin_path = os.path.join(workdir, "enter.txt")
    out_path = os.path.join(workdir, "stdout")
    err_path = os.path.join(workdir, "stderr")
    for t in tools:
        t.reset()

    log(f"== {label}: warm-up run of each tool")
    for t in tools:
        argv = t.command(image_real)
        warm_image(image_real)
        t0 = time.perf_counter()
        rss, code = run_rss(argv, run_dir, stdin_path, out_path, err_path, args.timeout)
        wall = time.perf_counter() - t0
        t.warm_wall, t.exit = wall, code
        t.rss_kib.append(rss)
        t.out_lines, t.listed = count_lines(out_path, t.is_isotree)
        if t.is_isotree and t.listed is None:
            # Stand-in or broken output: no "Root" line to count from.
            t.listed = t.out_lines
        if code != 0:
            with open(err_path, "rb") as f:
                err = f.read()[-300:].decode(errors="replace").strip()
            log(f"  {t.name}: exit {code}: {err}")
        t.runs = plan_runs(wall, args)
        log(f"  {t.name}: {wall:.3f}s, {rss / 1024:.1f} MiB, {t.out_lines:,} lines; "
            f"{t.runs} timed run(s)")

    # Interleave the tools so that drift in machine load hits all of them.
    # Timed runs have no time(1) in between; peak RSS comes from the runs
    # under time(1) before and after them.
    for i in range(max(t.runs for t in tools)):
        for t in tools:
            if i < t.runs:
                warm_image(image_real)
                wall, code, cpu = run_once(t.command(image_real), run_dir, stdin_path, out_path,
                                           err_path, args.timeout)
                t.walls.append(wall)
                t.cpus.append(cpu)
                if code != 0:
                    t.exit = code
        log(f"  timed round {i + 1} done")
    for t in tools:
        rss, code = run_rss(t.command(image_real), run_dir, stdin_path, out_path, err_path,
                            args.timeout)
        t.rss_kib.append(rss)
        if code != 0:
            t.exit = code

    if not args.no_strace:
        log(f"== {label}: counting reads from the image under strace")
        for t in tools:
            t.bytes_read, t.read_calls, t.io_note, _ = strace_reads(
                t.command(image_real), run_dir, stdin_path, image_real, workdir,
                args.timeout * 4)
    shutil.rmtree(run_dir)
    for p in (out_path, err_path):
        if os.path.exists(p):
            os.unlink(p)
    return floor


def plan_runs(warm_wall, args):
    """Timed runs for a tool whose warm-up run took `warm_wall` seconds.

    --runs, but a fast tool gets more (up to 10x) until its runs add up to
    --min-time, since millisecond walls are noisy; a slow one gets fewer so
    that its runs fit in --budget.
    """
    w = max(warm_wall, 1e-6)
    runs = args.runs
    if w * runs < args.min_time:
        runs = min(args.runs * 10, math.ceil(args.min_time / w))
    if w * runs > args.budget:
        runs = max(1, int(args.budget / w))
    return runs


# isotree's targets: wall time against the fastest peer, isoinfo -J -f, by
# image size; peak RSS per listed entry above a fixed 16 MiB.
REFERENCE_PEER = "isoinfo -J -f"
RSS_PER_ENTRY = 96


def wall_target(entries):
    """Largest allowed ratio of isotree's wall time to isoinfo -J -f's."""
    if entries >= 1_000_000:
        return 0.5
    if entries >= 100_000:
        return 0.6
    return 1.0


def fmt_s(x):
    return f"{x:.4f}" if x < 1 else f"{x:.3f}"


def cpu_cell(tool):
    return fmt_s(statistics.median(tool.cpus)) if tool.cpus else "–"


def report_image(label, image, floor, tools, gen_info, load):
    size = os.path.getsize(image)
    med = {t.name: statistics.median(t.walls) for t in tools if t.walls}
    ok_peers = [t for t in tools
                if not t.is_isotree and not t.is_mode and t.exit == 0 and t.name in med]
    fastest = min(ok_peers, key=lambda t: med[t.name]) if ok_peers else None
    lines = [f"### {label}", ""]
    j = floor.get("joliet") or floor["primary"]
    lines.append(
        f"Image {os.path.basename(image)}: {size / MiB:,.1f} MiB; Joliet tree: {j['files']:,} files "
        f"({j['files_with_data']:,} with data) in {j['dirs']:,} directories. Floor: "
        f"{floor['floor_bytes'] / MiB:.2f} MiB = {floor['vd_sectors']} volume descriptor sectors + "
        + " + ".join(f"{floor[k]['dir_sectors']:,} {k} directory sectors"
                     for k in ("primary", "joliet") if k in floor) + ".")
    if gen_info:
        lines += ["", f"Generated this run: {gen_info}."]
    # Other work on the machine shows up in wall times but hardly in the
    # ratios, since the tools' runs are interleaved; the load tells which.
    lines.append("")
    lines.append("Load average (1 min) at start / end of this image: "
                 f"{load[0]:.2f} / {load[1]:.2f} on {os.cpu_count()} CPUs.")
    lines += ["", "| tool | runs | median wall s | × fastest peer | median CPU s | peak RSS MiB "
              "| bytes read from image | × floor | read calls | output lines | exit |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for t in tools:
        m = med.get(t.name)
        ratio = f"{m / med[fastest.name]:.2f}" if m is not None and fastest else "–"
        rss = max(t.rss_kib) / 1024 if t.rss_kib else 0
        if t.bytes_read is None:
            br, xf = "–", "–"
        else:
            br = f"{t.bytes_read:,} ({t.bytes_read / MiB:.2f} MiB)"
            xf = f"{t.bytes_read / floor['floor_bytes']:.2f}"
            if t.io_note:
                br += " †"
        lines.append(
            f"| {t.name} | {len(t.walls)} | {fmt_s(m) if m is not None else '–'} | {ratio} | "
            f"{cpu_cell(t)} | {rss:.1f} | {br} | {xf} | {'–' if t.read_calls is None else f'{t.read_calls:,}'} | "
            f"{t.out_lines:,} | {t.exit} |")
    notes = [f"† {t.name}: {t.io_note}" for t in tools if t.io_note]
    if notes:
        lines += [""] + notes

    iso = next(t for t in tools if t.is_isotree)
    lines += ["", f"{iso.name} against its targets:", ""]
    m = med.get(iso.name)
    if iso.exit != 0:
        lines.append(f"- exit code {iso.exit}: the measurements below are of a failing run")
    listed = iso.listed or 0
    ref = REFERENCE_PEER if REFERENCE_PEER in med else None
    if m is not None and ref:
        factor = wall_target(floor["expected_listed"])
        ok = m <= factor * med[ref]
        lines.append(f"- wall {fmt_s(m)} s ≤ {factor:g} × {ref} ({fmt_s(med[ref])} s): "
                     f"{m / med[ref]:.2f} ×, {'PASS' if ok else 'FAIL'}")
    if m is not None and fastest:
        lines.append(f"- fastest peer: {fastest.name}, {fmt_s(med[fastest.name])} s")
    if iso.bytes_read is not None:
        limit = floor["floor_bytes"] + 4 * MiB
        ok = iso.bytes_read <= limit
        lines.append(f"- bytes read {iso.bytes_read / MiB:.2f} MiB ≤ floor + 4 MiB = "
                     f"{limit / MiB:.2f} MiB: {'PASS' if ok else 'FAIL'}")
    limit = RSS_PER_ENTRY * listed + 16 * MiB
    rss = max(iso.rss_kib) * 1024
    ok = rss <= limit
    lines.append(f"- peak RSS {rss / MiB:.1f} MiB ≤ {RSS_PER_ENTRY} B × {listed:,} listed + 16 MiB = "
                 f"{limit / MiB:.1f} MiB: {'PASS' if ok else 'FAIL'}")
    if listed and m is not None:
        lines.append(f"- per listed entry: {m / listed * 1e9:.0f} ns wall, {rss / listed:.0f} B "
                     f"peak RSS")
    if iso.listed != floor["expected_listed"]:
        lines.append(f"- NOTE: {iso.name} listed {iso.listed:,} entries; the image's Joliet tree "
                     f"has {floor['expected_listed']:,} (directories + files with data)")
    else:
        lines.append(f"- listing: {iso.listed:,} entries, as many as the image's Joliet tree has")
    # The modes: faster than the names-only peer, in no more memory than the
    # classic listing.
    for t in tools:
        if not t.is_mode or t.name not in med or not ref:
            continue
        ok = med[t.name] <= MODE_WALL_TARGET * med[ref]
        mode_rss = max(t.rss_kib) * 1024
        lines.append(f"- {t.name}: wall {fmt_s(med[t.name])} s ≤ {MODE_WALL_TARGET:g} × {ref}: "
                     f"{med[t.name] / med[ref]:.2f} ×, {'PASS' if ok else 'FAIL'}; peak RSS "
                     f"{mode_rss / MiB:.1f} MiB ≤ the classic run's {rss / MiB:.1f} MiB: "
                     f"{'PASS' if mode_rss <= rss else 'FAIL'}")
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------
# Commands timed in pairs: isotree on a container against the plain image it
# holds, or against a peer on the same file. Each command names the file its
# reads are counted on (a cue sheet's reads go to its .bin).


class Command(Tool):
    def __init__(self, name, argv, data):
        super().__init__(name, argv)
        self.data = data


def bench_commands(label, commands, pairs, args, workdir, note=""):
    """Times commands interleaved (each after its data file was read whole,
    as bench_image does), then their peak RSS and reads; a table and, for
    each (a, b, target) in pairs, a's wall and CPU over b's."""
    stdin_path = os.path.join(workdir, "enter.txt")
    out_path = os.path.join(workdir, "stdout")
    err_path = os.path.join(workdir, "stderr")
    for c in commands:
        c.reset()
        warm_image(c.data)
        wall, c.exit = run_once(c.argv, workdir, stdin_path, out_path, err_path, args.timeout)[:2]
        c.out_lines, _ = count_lines(out_path, False)
        c.runs = plan_runs(wall, args)
        log(f"  {c.name}: {wall:.3f}s; {c.runs} timed run(s)")
    for i in range(max(c.runs for c in commands)):
        for c in commands:
            if i < c.runs:
                warm_image(c.data)
                wall, code, cpu = run_once(c.argv, workdir, stdin_path, out_path, err_path,
                                           args.timeout)
                c.walls.append(wall)
                c.cpus.append(cpu)
                if code != 0:
                    c.exit = code
    for c in commands:
        for _ in range(2):
            rss, _ = run_rss(c.argv, workdir, stdin_path, out_path, err_path, args.timeout)
            c.rss_kib.append(rss)
        if not args.no_strace:
            c.bytes_read, c.read_calls, c.io_note, _ = strace_reads(
                c.argv, workdir, stdin_path, os.path.realpath(c.data), workdir, args.timeout * 4)
    lines = [f"### {label}", ""]
    if note:
        lines += [note, ""]
    lines += ["Load average (1 min) at the end: "
              f"{os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs.", "",
              "| command | runs | median wall s | median CPU s | peak RSS MiB | bytes read "
              "| read calls | output lines | exit |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for c in commands:
        m = fmt_s(statistics.median(c.walls)) if c.walls else "–"
        br = "–" if c.bytes_read is None else f"{c.bytes_read / MiB:.2f} MiB ({os.path.basename(c.data)})"
        calls = "–" if c.read_calls is None else f"{c.read_calls:,}"
        lines.append(f"| `{c.name}` | {len(c.walls)} | {m} | {cpu_cell(c)} | "
                     f"{max(c.rss_kib) / 1024:.1f} | {br} | {calls} | {c.out_lines:,} | {c.exit} |")
    lines += ["", "Against the targets:", ""]
    for a, b, target in pairs:
        if not a.walls or not b.walls:
            continue
        wall = statistics.median(a.walls) / statistics.median(b.walls)
        cpu = statistics.median(a.cpus) / statistics.median(b.cpus)
        lines.append(f"- `{a.name}` ÷ `{b.name}`: wall {wall:.2f} ×, CPU {cpu:.2f} × "
                     f"(target {target:g}): {'PASS' if wall <= target else 'FAIL'}")
    return "\n".join(lines) + "\n"


def container_commands(exe, folder):
    """The images bench/containers_bench.sh leaves in folder, those present."""
    def at(name):
        return os.path.join(folder, name)
    commands, pairs = [], []
    if os.path.exists(at("cd.chd")) and os.path.exists(at("cd.cue")):
        chd = Command("isotree --long cd.chd", [exe, "--long", at("cd.chd")], at("cd.chd"))
        cue = Command("isotree --long cd.cue", [exe, "--long", at("cd.cue")], at("cd.bin"))
        commands += [chd, cue]
        pairs.append((chd, cue, 1.2))
    for ext in ("zst", "xz"):
        name = f"big.iso.{ext}"
        if os.path.exists(at(name)) and shutil.which("bsdtar"):
            ours = Command(f"isotree --long {name}", [exe, "--long", at(name)], at(name))
            theirs = Command(f"bsdtar -tf {name}", ["bsdtar", "-tf", at(name)], at(name))
            commands += [ours, theirs]
            pairs.append((ours, theirs, 0.5))
    return commands, pairs


def ensure_udf(cache, label_n, iso, exe, tools_dir):
    """The UDF image of iso's files (udf_bench_image, files in their file
    entries), made once beside the ISO images."""
    path = os.path.join(cache, "images", f"udf_{label_n}_v1.img")
    if os.path.exists(path):
        return path
    log(f"writing {path} from the files of {os.path.basename(iso)}")
    listing = subprocess.run([exe, "--long", iso], stdout=subprocess.PIPE, check=True).stdout
    paths = b"".join(line.rsplit(b" ", 1)[-1] + b"\n" for line in listing.splitlines()
                     if line.startswith(b"-"))
    subprocess.run([os.path.join(tools_dir, "udf_bench_image"), path + ".partial"], input=paths,
                   check=True, stdout=subprocess.DEVNULL)
    os.rename(path + ".partial", path)
    return path


def bench_udf(label, udf, iso, exe, tools_dir, args, workdir):
    """isotree --long of the UDF image against the floor of a UDF listing
    (udf_floor_bench: the directories and file entries read in the order
    they lie, nothing decoded), and against isotree --long of the ISO image
    of the same files."""
    floor = subprocess.run([os.path.join(tools_dir, "udf_floor_bench"), udf, "-n",
                            str(max(args.runs, 5)), "--", exe, "--long", "--names=udf", udf],
                           stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    ours = Command("isotree --long --names=udf (UDF)", [exe, "--long", "--names=udf", udf], udf)
    same = Command("isotree --long (ISO 9660)", [exe, "--long", iso], iso)
    section = bench_commands(label, [ours, same], [(ours, same, 1.5)], args, workdir,
                             f"UDF image {os.path.basename(udf)}, written from the files of "
                             f"{os.path.basename(iso)}.")
    m = re.search(r"ratio: ([0-9.]+) x", floor)
    verdict = ""
    if m:
        verdict = (f"\n- `{ours.name}` ÷ the floor, timed in turn by udf_floor_bench: "
                   f"{float(m.group(1)):.2f} × (target 1.3): "
                   f"{'PASS' if float(m.group(1)) <= 1.3 else 'FAIL'}\n")
    return section + verdict + "\nudf_floor_bench:\n\n```\n" + floor + "\n```\n"


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="10000,100000,1000000",
                    help="file counts of the generated trees (default %(default)s)")
    ap.add_argument("--runs", type=int, default=5,
                    help="timed runs per tool (default 5; see --min-time and --budget)")
    ap.add_argument("--min-time", type=float, default=1.0,
                    help="fast tools get extra runs (up to 10x --runs) until their runs add up "
                         "to this many seconds (default %(default)s)")
    ap.add_argument("--budget", type=float, default=60.0,
                    help="seconds of timed runs per tool and image; slow tools get fewer runs "
                         "(default %(default)s)")
    ap.add_argument("--writer", choices=gen.WRITERS, default="auto",
                    help="how images are made: xorriso from a tree of real files, stream "
                         "(bench/iso_writer.py, no files on disk) or auto: xorriso up to "
                         f"{gen.XORRISO_MAX_FILES:,} files, stream above (default %(default)s)")
    ap.add_argument("--peers", metavar="NAMES",
                    help="comma-separated peers to run (default all: "
                         + ", ".join(n for n, _ in PEERS) + "); the slow ones take minutes "
                         "per listing at 10,000,000 files")
    ap.add_argument("--no-dvd", action="store_true", help="skip the ~4.7 GB image")
    ap.add_argument("--dvd-only", action="store_true", help="only the ~4.7 GB image")
    who = ap.add_mutually_exclusive_group()
    who.add_argument("--isotree", metavar="PATH", help="use this isotree binary instead of building")
    who.add_argument("--stand-in", action="store_true",
                     help="put 'isoinfo -J -f -i demo.iso' in isotree's place (harness testing)")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-bench", "release"))
    ap.add_argument("--cache", default=gen.default_cache(), help="trees, images and results")
    ap.add_argument("--results", help="markdown results file (default <cache>/results/peers-<time>.md)")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds per tool run")
    ap.add_argument("--no-strace", action="store_true", help="skip counting bytes read")
    ap.add_argument("--no-modes", action="store_true",
                    help="leave out the rows of isotree " + " and ".join(MODES))
    ap.add_argument("--rockridge", action="store_true",
                    help="also time, on each image xorriso made (Rock Ridge beside Joliet), "
                         "isotree " + " and ".join(RR_MODES) + " --names=rockridge against "
                         + ", ".join(n for n, _ in RR_PEERS))
    ap.add_argument("--containers", metavar="DIR",
                    help="also time isotree --long on the CHD, xz and zstd images that "
                         "bench/containers_bench.sh made in DIR, against the cue sheet and "
                         "bsdtar -tf")
    ap.add_argument("--udf", action="store_true",
                    help="also time isotree --long on a UDF image of each size's files, against "
                         "the floor of a UDF listing (bench/udf_floor_bench) and the ISO listing")
    ap.add_argument("--bench-tools", metavar="DIR",
                    help="where udf_bench_image and udf_floor_bench are (default: built beside "
                         "isotree, or the bench folder beside --isotree)")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")

    peers = PEERS
    if args.peers:
        wanted = [p.strip() for p in args.peers.split(",") if p.strip()]
        unknown = [p for p in wanted if p not in dict(PEERS)]
        if unknown:
            ap.error(f"unknown peer(s) {unknown}; known: {[n for n, _ in PEERS]}")
        peers = [(n, a) for n, a in PEERS if n in wanted]
    need_xorriso = not args.no_dvd or args.writer == "xorriso" or (
        args.writer == "auto" and any(int(s) <= gen.XORRISO_MAX_FILES
                                      for s in args.sizes.split(",") if s.strip()))
    for exe in ["strace", "/usr/bin/time"] + (["xorriso"] if need_xorriso else []) + [
            argv[0] for _, argv in peers]:
        if not shutil.which(exe):
            raise SystemExit(f"{exe} not found")

    if args.stand_in:
        iso_tool = Tool("isotree (stand-in: isoinfo -J -f)",
                        ["isoinfo", "-J", "-f", "-i", "demo.iso"], True)
        iso_desc = "stand-in: isoinfo -J -f -i demo.iso run like isotree"
    else:
        exe = os.path.abspath(args.isotree) if args.isotree else build_isotree(args.build_dir)
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"{exe} is not an executable")
        iso_tool = Tool(ISOTREE, [exe], True)
        iso_desc = exe
        if not args.isotree:
            r = subprocess.run(["git", "-C", REPO, "describe", "--always", "--dirty"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            iso_desc += f" (Release build of {r.stdout.strip() or 'an uncommitted tree'})"
    # The modes beside the classic run, on the same images: their lines are
    # one per entry, with sizes, dates and sectors.
    modes = []
    if not args.stand_in and not args.no_modes:
        modes = [Tool(f"isotree {m}", [iso_tool.argv[0], m, "{image}"], is_mode=True)
                 for m in MODES]
    tools = [iso_tool] + modes + [Tool(n, a) for n, a in peers]

    images = []
    if not args.dvd_only:
        for n in [int(s) for s in args.sizes.split(",") if s.strip()]:
            t0 = time.monotonic()
            image, info = gen.ensure_size(args.cache, n, args.writer)
            desc = ""
            if info.get("writer_seconds") is not None:
                desc = f"image written by iso_writer.py in {info['writer_seconds']} s"
            elif info:
                desc = (f"tree in {info['tree'].get('seconds', 0)} s (or cached), image in "
                        f"{info.get('xorriso_seconds')} s; {time.monotonic() - t0:.0f} s in all")
            images.append((f"{n:,} files", image, desc))
    # xorriso's mkisofs mode writes Rock Ridge beside Joliet; the streaming
    # writer's images have none.
    rr_images = []
    if args.rockridge and not args.stand_in and not args.dvd_only:
        for n in [int(s) for s in args.sizes.split(",") if s.strip()]:
            if args.writer == "stream" or (args.writer == "auto" and n > gen.XORRISO_MAX_FILES):
                continue
            image, _ = gen.ensure_size(args.cache, n, args.writer)
            rr_images.append((f"{n:,} files, Rock Ridge names", image, ""))
    rr_tools = [Tool(f"isotree {m} --names=rockridge",
                     [iso_tool.argv[0], m, "--names=rockridge", "{image}"], is_mode=True)
                for m in RR_MODES] + [Tool(n, a) for n, a in RR_PEERS if shutil.which(a[0])]
    if not args.no_dvd:
        image, info = gen.ensure_dvd(args.cache)
        if image:
            desc = f"image in {info['xorriso_seconds']} s" if info.get("xorriso_seconds") else ""
            images.append(("DVD-size image (~4.7 GB, 4 large files + 10,000-file tree)", image, desc))
        else:
            images.append(("DVD-size image", None, "skipped: not enough free disk space"))

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    results = args.results or os.path.join(args.cache, "results", f"peers-{stamp}.md")
    os.makedirs(os.path.dirname(os.path.abspath(results)), exist_ok=True)
    head = [f"# isotree vs peer ISO listers — {datetime.datetime.now().isoformat(timespec='seconds')}",
            "",
            f"- isotree: {iso_desc}",
            f"- runs: median of {args.runs} warm runs per tool after one warm-up run; more (up to "
            f"{10 * args.runs}) for tools whose runs add up to less than {args.min_time:g} s, fewer "
            f"for tools whose runs would exceed {args.budget:g} s",
            f"- machine: {os.uname().release}, {os.cpu_count()} CPUs",
            "- peers: " + "; ".join(tool_versions().values()),
            "- wall: spawn to reap, stdout to a file; peak RSS: /usr/bin/time %M (max of 2 runs); bytes read: "
            "sum of read/pread64/readv/preadv results on fds strace -y resolves to the image",
            ""]
    sections = []
    with tempfile.TemporaryDirectory(prefix="isotree-bench-") as workdir:
        with open(os.path.join(workdir, "enter.txt"), "wb") as f:
            f.write(b"\n")
        for label, image, desc in images:
            if image is None:
                sections.append(f"### {label}\n\n{desc}\n")
                print(sections[-1], flush=True)
                continue
            load0 = os.getloadavg()[0]
            floor = bench_image(label, image, tools, args, workdir)
            load = (load0, os.getloadavg()[0])
            sections.append(report_image(label, image, floor, tools, desc, load))
            print(sections[-1], flush=True)
            with open(results, "w") as f:
                f.write("\n".join(head) + "\n" + "\n".join(sections))
        for label, image, desc in rr_images:
            load0 = os.getloadavg()[0]
            floor = bench_image(label, image, rr_tools, args, workdir)
            load = (load0, os.getloadavg()[0])
            sections.append(report_rockridge(label, image, floor, rr_tools, desc, load))
            print(sections[-1], flush=True)
            with open(results, "w") as f:
                f.write("\n".join(head) + "\n" + "\n".join(sections))
        if args.udf and not args.stand_in:
            tools_dir = args.bench_tools or os.path.join(os.path.dirname(iso_tool.argv[0]), "bench")
            if not args.isotree and not args.bench_tools:
                build_bench_tools(args.build_dir)
            for label, image, _ in images:
                if image is None or "files" not in label or "DVD" in label:
                    continue
                n = label.split(" ")[0].replace(",", "")
                # The writer holds the whole image in memory: 2 GiB at a
                # million files.
                if int(n) > 1_000_000:
                    continue
                udf = ensure_udf(args.cache, n, image, iso_tool.argv[0], tools_dir)
                log(f"== UDF, {label}")
                sections.append(bench_udf(f"UDF, {label}", udf, image, iso_tool.argv[0],
                                          tools_dir, args, workdir))
                print(sections[-1], flush=True)
                with open(results, "w") as f:
                    f.write("\n".join(head) + "\n" + "\n".join(sections))
        if args.containers and not args.stand_in:
            commands, pairs = container_commands(iso_tool.argv[0], os.path.abspath(args.containers))
            if commands:
                log("== containers")
                sections.append(bench_commands(
                    "Containers", commands, pairs, args, workdir,
                    f"Images of bench/containers_bench.sh in {args.containers}."))
            else:
                sections.append(f"### Containers\n\nNo images of bench/containers_bench.sh in "
                                f"{args.containers}.\n")
            print(sections[-1], flush=True)
            with open(results, "w") as f:
                f.write("\n".join(head) + "\n" + "\n".join(sections))
    latest = os.path.join(os.path.dirname(os.path.abspath(results)), "latest.md")
    if os.path.dirname(os.path.abspath(results)) == os.path.join(args.cache, "results"):
        if os.path.lexists(latest):
            os.unlink(latest)
        os.symlink(os.path.basename(results), latest)
    log(f"results written to {results}")


if __name__ == "__main__":
    main()
