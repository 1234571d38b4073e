#!/usr/bin/python3
"""Differential test: isotree against images written by xorriso and genisoimage.

For each seed a directory tree is generated (gen_tree.py) and packed four
times: by xorriso and by genisoimage, each with and without Joliet.  The
seed also picks a set of writer options (see VARIANTS), so that a handful
of seeds covers plain images with deep directories, Rock Ridge with
relocated directories, relaxed ISO 9660 names, an El Torito boot record and
an ISO 9660:1999 descriptor.  isotree runs in a fresh directory that holds
only demo.iso (a symlink to the image), gets "\\n" on standard input, and
its standard output must equal, byte for byte, what oracle.py derives from
pycdlib's reading of the same image.  The exit code must be 0.

Every mismatch prints the image, the command that wrote it, and the first
differing line of both outputs.  The run ends with "N passed, N failed"
and exits 1 if anything failed or could not be checked.
"""

import argparse
import importlib.util
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gen_tree  # noqa: E402
try:
    import oracle  # noqa: E402
except ImportError:  # pycdlib missing: main() reports it
    oracle = None

TOOL_ENV = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
BOOT_FILE = "boot.img"
ORACLE_LOCK = threading.Lock()

# Writer options per variant (seed % 3).  Each entry: tool -> (common
# options, extra options when Joliet is on).  Notes on what they produce:
#
# plain      No Rock Ridge; directories deeper than ISO 9660's 8 levels are
#            kept in place (genisoimage needs -D, xorriso does it anyway).
# rockridge  Rock Ridge with deep directories relocated to RR_MOVED; the
#            placeholder left behind is a file record of length 0, which
#            isotree must leave out.  Every record carries a system use area.
# relaxed    El Torito boot record between the primary and the other
#            descriptors; long Joliet names (up to 103 characters).
#            genisoimage: ISO 9660:1999 (-iso-level 4) adds a second type 2
#            descriptor that shares the primary root, so without Joliet the
#            walk goes through it.  Iconv charsets are refused with level 4,
#            so names are read as ISO 8859-1 there: the UTF-8 bytes of a name
#            become one Joliet character each.  xorriso: level 3 with
#            untranslated names (lower case, many dots, no version suffix).
#            xorriso's own -iso-level 4 is not used: its ISO 9660:1999 tree
#            is separate from the ones pycdlib reads.
VARIANTS = {
    0: (
        "plain",
        {
            "genisoimage": (["-input-charset", "utf-8", "-D"], ["-J"]),
            "xorriso": (["-input-charset", "utf-8", "--norock"], ["-J"]),
        },
        "Interop Plain",
    ),
    1: (
        "rockridge",
        {
            "genisoimage": (["-input-charset", "utf-8", "-R"], ["-J"]),
            "xorriso": (["-input-charset", "utf-8", "-R", "-rr_reloc_dir", "RR_MOVED"], ["-J"]),
        },
        "Vol é ß ü RockRidge",
    ),
    2: (
        "relaxed",
        {
            "genisoimage": (
                ["-input-charset", "iso8859-1", "-R", "-D", "-iso-level", "4",
                 "-b", BOOT_FILE, "-no-emul-boot", "-c", "boot.cat"],
                ["-J", "-joliet-long"],
            ),
            "xorriso": (
                ["-input-charset", "utf-8", "-iso-level", "3", "-U",
                 "-b", BOOT_FILE, "-no-emul-boot", "-c", "boot.cat"],
                ["-J", "-joliet-long"],
            ),
        },
        "Relaxed Äpfel Öl Übermaß",
    ),
}

# Images from the corpus that cover what the two writers cannot make
# here: multi-extent files (the writers split only files over 4 GiB), Joliet
# names with ";1" (Nero), a second descriptor set after the terminator, UDF
# descriptors after it, and a Joliet label that differs from the primary one.
CORPUS_IMAGES = [
    "libcdio-multi_extent_8k.iso",
    "libcdio-multi_extent_8k_joliet.iso",
    "libcdio-multi_extent_8k_emul_toc_padded.iso",
    "libarchive-test_read_format_iso_multi_extent.iso",
    "libarchive-test_read_format_iso_joliet_by_nero.iso",
    "libcdio-deep-directory.iso",
    "libcdio-test-udf1.iso",
    "util-linux-iso-different-iso-joliet-label.img",
]

TOOLS = {
    "genisoimage": ["genisoimage", "-quiet"],
    "xorriso": ["xorriso", "-as", "mkisofs", "-quiet"],
}


def tool_versions():
    def first_line(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, env=TOOL_ENV, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"unavailable ({e})"
        text = (r.stdout or r.stderr).strip()
        return text.splitlines()[0] if text else "unknown"

    try:
        pycdlib_version = subprocess.run(
            ["dpkg-query", "-W", "-f", "${Version}", "python3-pycdlib"],
            capture_output=True, text=True, timeout=30).stdout.strip() or "unknown"
    except OSError:
        pycdlib_version = "unknown"
    return {
        "xorriso": first_line(["xorriso", "-version"]),
        "genisoimage": first_line(["genisoimage", "-version"]),
        "pycdlib": pycdlib_version,
        "python": sys.version.split()[0],
    }


def build_image(tool, variant, joliet, tree, image):
    _name, options, volid = VARIANTS[variant]
    common, joliet_opts = options[tool]
    cmd = TOOLS[tool] + common + (joliet_opts if joliet else []) + ["-V", volid, "-o", image, tree]
    r = subprocess.run(cmd, capture_output=True, env=TOOL_ENV, stdin=subprocess.DEVNULL, timeout=300)
    if r.returncode != 0 or not os.path.isfile(image):
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}):\n{r.stderr.decode(errors='replace')}")
    return cmd


def first_difference(expected, actual):
    """1-based number and both versions of the first line that differs.
    Lines are split after LF so that a missing CR shows in the repr."""
    exp = expected.split(b"\n")
    act = actual.split(b"\n")
    for i in range(max(len(exp), len(act))):
        e = exp[i] if i < len(exp) else None
        a = act[i] if i < len(act) else None
        if e != a:
            return i + 1, e, a
    return None


def run_isotree(isotree, image, workdir, copy, timeout):
    os.makedirs(workdir)
    target = os.path.join(workdir, "demo.iso")
    if copy:
        shutil.copyfile(image, target)
    else:
        os.symlink(os.path.abspath(image), target)
    return subprocess.run([isotree], cwd=workdir, input=b"\n", capture_output=True, timeout=timeout)


def check_image(label, image, isotree, workdir, args, how_made):
    """Return (status, report lines); status is 'pass', 'fail' or 'error'."""
    try:
        # The oracle keeps its record lists in module state: one at a time.
        with ORACLE_LOCK:
            expected = oracle.expected_output(image)
    except oracle.Unsupported as e:
        return "error", [f"ERROR {label}: oracle cannot predict this image: {e}"]
    except Exception as e:  # pycdlib refusing a writer's image is worth seeing
        return "error", [f"ERROR {label}: pycdlib could not read the image: {type(e).__name__}: {e}"]
    try:
        r = run_isotree(isotree, image, workdir, args.copy, args.timeout)
    except subprocess.TimeoutExpired:
        return "fail", [f"FAIL {label}: isotree did not finish within {args.timeout} s", f"  image made by: {how_made}"]
    report = []
    if r.returncode != 0:
        report.append(f"  exit code {r.returncode} (expected 0)")
    if r.stdout != expected:
        diff = first_difference(expected, r.stdout)
        line, e, a = diff
        report.append(f"  first difference at output line {line}:")
        report.append(f"    expected: {e!r}")
        report.append(f"    actual:   {a!r}")
        report.append(f"  expected {len(expected)} bytes, got {len(r.stdout)} bytes")
    if report:
        if r.stderr:
            report.append(f"  stderr: {r.stderr[:500]!r}")
        if args.keep:
            for name, data in (("expected.out", expected), ("actual.out", r.stdout)):
                with open(os.path.join(workdir, name), "wb") as f:
                    f.write(data)
            report.append(f"  outputs kept in {workdir}")
        report.append("  to reproduce: run again with --seeds <that seed> --keep DIR")
        return "fail", [f"FAIL {label}", f"  image made by: {how_made}"] + report
    note = f" (stderr: {r.stderr[:200]!r})" if r.stderr else ""
    lines = expected.count(b"\n")
    return "pass", [f"ok   {label}: {lines} lines{note}"]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--isotree", required=True, help="the isotree binary to test")
    ap.add_argument("--seeds", default="1,2,3,4,5,6",
                    help="comma-separated seeds; seed %% 3 picks the writer options (default: %(default)s)")
    ap.add_argument("--entries", type=int, default=2000, help="entries per generated tree (default: %(default)s)")
    ap.add_argument("--image", action="append", default=[],
                    help="also compare this existing 2048-byte image (repeatable)")
    ap.add_argument("--corpus", metavar="DIR",
                    help="also compare the corpus images named in CORPUS_IMAGES found in DIR")
    ap.add_argument("--copy", action="store_true", help="copy the image to demo.iso instead of a symlink")
    ap.add_argument("--timeout", type=float, default=60, help="seconds allowed per isotree run")
    ap.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    ap.add_argument("--keep", metavar="DIR", help="keep trees, images and outputs under DIR")
    args = ap.parse_args(argv)

    isotree = os.path.abspath(args.isotree)
    if not os.access(isotree, os.X_OK):
        print(f"isotree binary not found or not executable: {isotree}")
        return 2
    # Without the peers the comparison cannot run: a newcomer's machine reports
    # the test skipped (exit 77); CI sets ISOTREE_REQUIRE_INTEROP=1 to fail.
    missing = [f"{tool} not found (Debian package: {tool})"
               for tool in ("xorriso", "genisoimage") if shutil.which(tool) is None]
    if importlib.util.find_spec("pycdlib") is None:
        missing.append("pycdlib not importable (Debian package: python3-pycdlib)")
    if missing:
        print("\n".join(missing))
        return 2 if os.environ.get("ISOTREE_REQUIRE_INTEROP") == "1" else 77

    start = built = time.monotonic()
    print("interop: tool versions")
    for k, v in tool_versions().items():
        print(f"  {k}: {v}")

    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        base = os.path.abspath(args.keep)
    else:
        base = tempfile.mkdtemp(prefix="isotree-interop-")
    results = {"pass": 0, "fail": 0, "error": 0}
    try:
        jobs = []  # (label, image, workdir, how_made)
        for seed in [int(s) for s in args.seeds.split(",") if s.strip()]:
            variant = seed % 3
            tree = os.path.join(base, f"seed{seed}", "tree")
            if os.path.exists(tree):
                shutil.rmtree(tree)
            counts = gen_tree.generate(tree, seed, args.entries)
            with open(os.path.join(tree, BOOT_FILE), "wb") as f:
                f.write(b"B")
            print(f"seed {seed} ({VARIANTS[variant][0]}): {counts}")
            for tool in ("xorriso", "genisoimage"):
                for joliet in (True, False):
                    label = f"seed{seed}-{VARIANTS[variant][0]}-{tool}-{'joliet' if joliet else 'nojoliet'}"
                    image = os.path.join(base, f"seed{seed}", label + ".iso")
                    cmd = build_image(tool, variant, joliet, tree, image)
                    how = " ".join(c if c and " " not in c else repr(c) for c in cmd)
                    jobs.append((label, image, os.path.join(base, f"seed{seed}", "run-" + label), how))
        extra = list(args.image)
        if args.corpus:
            for name in CORPUS_IMAGES:
                path = os.path.join(args.corpus, name)
                if os.path.isfile(path):
                    extra.append(path)
                else:
                    print(f"corpus image not found, left out: {path}")
        for path in extra:
            label = os.path.basename(path)
            jobs.append((label, os.path.abspath(path), os.path.join(base, "run-" + label), "given with --image"))

        built = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = [pool.submit(check_image, label, image, isotree, wd, args, how)
                       for label, image, wd, how in jobs]
            for fut in futures:
                status, lines = fut.result()
                results[status] += 1
                for line in lines:
                    print(line)
                sys.stdout.flush()
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)

    end = time.monotonic()
    print(f"interop: {len(jobs)} images; trees and images made in {built - start:.1f} s, "
          f"checked in {end - built:.1f} s")
    failed = results["fail"] + results["error"]
    print(f"interop: {results['pass']} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
