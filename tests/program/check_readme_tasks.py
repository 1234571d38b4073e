#!/usr/bin/env python3
"""Runs each line of the README's "Common tasks" block, as a user would paste
it, in a folder holding the demo image as disc.iso, a CHD and a .iso.zst of
it and a small bootable image, and checks what each line answers. A line
with no check here, or a check with no line there, fails: the two cannot
drift apart.

    check_readme_tasks.py --isotree EXE --readme README.md --demo demo.iso --content demo/content
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def tasks(readme):
    """The command of each line of the block, without its comment."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Common tasks\n(.*?)^## ", text, re.S | re.M)
    if not section:
        raise SystemExit("README.md has no \"## Common tasks\" section")
    block = re.search(r"^```sh\n(.*?)^```", section.group(1), re.S | re.M)
    if not block:
        raise SystemExit("the Common tasks section has no ```sh block")
    lines = [l for l in block.group(1).splitlines() if l.strip()]
    return [re.split(r"\s{2,}#\s", l, maxsplit=1)[0].strip() for l in lines]


def content_paths(content):
    paths = {"/"}
    for top, dirs, files in os.walk(content):
        for name in dirs + files:
            paths.add("/" + os.path.relpath(os.path.join(top, name), content))
    return paths


def same_tree(expected, got):
    """The differences between two folders' names and file bytes."""
    problems = []
    for top, dirs, files in os.walk(expected):
        rel = os.path.relpath(top, expected)
        for name in dirs:
            if not os.path.isdir(os.path.join(got, rel, name)):
                problems.append(f"folder {os.path.join(rel, name)} missing")
        for name in files:
            theirs = os.path.join(got, rel, name)
            with open(os.path.join(top, name), "rb") as a:
                want = a.read()
            if not os.path.isfile(theirs):
                problems.append(f"file {os.path.join(rel, name)} missing")
                continue
            with open(theirs, "rb") as b:
                if b.read() != want:
                    problems.append(f"file {os.path.join(rel, name)} differs")
    count = lambda root: sum(len(d) + len(f) for _, d, f in os.walk(root))
    if not problems and count(expected) != count(got):
        problems.append(f"{count(got)} entries written, {count(expected)} expected")
    return problems


class Checks:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.paths = content_paths(args.content)

    def long_paths(self, out):
        # The path is the last column; names in the demo hold no blanks.
        return {line.split()[-1] for line in out.splitlines() if line.strip()}

    def listing_of(self, image):
        return run(self.args.isotree_dir, self.folder, f"isotree --long {image}").stdout

    # Each returns what is wrong with a run's answer, or nothing.
    def classic(self, r):
        # The name as recorded, blanks that pad it included.
        if r.returncode != 0 or not re.search(r"The Volume is: ISOTREE_DEMO *\r\nRoot\r\n", r.stdout):
            return "no volume name and Root"
        if "README.TXT" not in r.stdout or "holiday_at_the_seaside.jpg" not in r.stdout:
            return "the tree lacks the demo's files"

    def long(self, r):
        if r.returncode != 0:
            return f"exit {r.returncode}"
        if self.long_paths(r.stdout) != self.paths:
            return f"paths {sorted(self.long_paths(r.stdout) ^ self.paths)} differ from the demo's"

    def json_paths(self, r):
        files = {p for p in self.paths
                 if os.path.isfile(os.path.join(self.args.content, p.lstrip("/")))}
        if r.returncode != 0 or set(r.stdout.splitlines()) != files:
            return f"exit {r.returncode}, paths {r.stdout.splitlines()}, not {sorted(files)}"

    def cat(self, r):
        with open(os.path.join(self.args.content, "README.TXT"), "rb") as f:
            want = f.read()
        got_path = os.path.join(self.folder, "README.TXT")
        if r.returncode != 0 or not os.path.isfile(got_path):
            return f"exit {r.returncode}, no README.TXT"
        with open(got_path, "rb") as f:
            if f.read() != want:
                return "README.TXT differs from the demo's"

    def extract(self, r):
        if r.returncode != 0:
            return f"exit {r.returncode}: {r.stderr}"
        problems = same_tree(self.args.content, os.path.join(self.folder, "out"))
        if problems:
            return "; ".join(problems)

    def info_boot(self, r):
        for want in ["boot_catalog:", "checksum_ok: yes", "bootable: yes", "emulation: none"]:
            if r.returncode != 0 or want not in r.stdout:
                return f"exit {r.returncode}, no {want!r} in the report"

    def audit(self, r):
        # The demo's empty file is in no Joliet tree: a difference mastering makes.
        if r.returncode != 1 or not r.stdout.endswith("grade 1: mastering\n"):
            return f"exit {r.returncode}, not graded 1 (mastering)"

    def same_as_iso(self, r):
        if r.returncode != 0 or r.stdout != self.listing_of("disc.iso"):
            return f"exit {r.returncode}, a listing unlike the plain image's"


# The README's lines and what checks each one's answer; None where the line
# cannot run here. The tools in the last column make the line's input.
TASKS = {
    "isotree disc.iso": ("classic", []),
    "isotree --long disc.iso": ("long", []),
    "isotree --json disc.iso | jq -r 'select(.type == \"file\") | .path'": ("json_paths", ["jq"]),
    "isotree --cat disc.iso /README.TXT > README.TXT": ("cat", []),
    "isotree -x out disc.iso": ("extract", []),
    # Mounting needs FUSE and a daemon; the mount front end tests it itself.
    "isotree --mount disc.iso mnt/": (None, []),
    "isotree --info boot.iso": ("info_boot", ["xorriso"]),
    "isotree --audit disc.iso": ("audit", []),
    "isotree --long disc.chd": ("same_as_iso", ["chdman"]),
    "isotree --long disc.iso.zst": ("same_as_iso", ["zstd"]),
}


def run(isotree_dir, folder, command):
    env = dict(os.environ, PATH=isotree_dir + os.pathsep + os.environ.get("PATH", ""))
    # No input: the classic run's wait for Enter ends at once.
    r = subprocess.run(["sh", "-c", command], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120)
    # Bytes kept as they are: the classic run's lines end in CR LF and hold A9 B8.
    r.stdout, r.stderr = r.stdout.decode("latin-1"), r.stderr.decode("latin-1")
    return r


def make_inputs(args, folder):
    shutil.copyfile(args.demo, os.path.join(folder, "disc.iso"))
    quiet = dict(cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    if shutil.which("chdman"):
        subprocess.run(["chdman", "createcd", "-i", "disc.iso", "-o", "disc.chd"], **quiet)
    if shutil.which("zstd"):
        subprocess.run(["zstd", "-q", "-k", "disc.iso"], **quiet)
    if shutil.which("xorriso"):
        os.makedirs(os.path.join(folder, "boot-tree", "boot"))
        with open(os.path.join(folder, "boot-tree", "boot", "loader.img"), "wb") as f:
            f.write(b"\xeb\xfe" + bytes(2046))  # a loop forever, as boot code
        subprocess.run(["xorriso", "-as", "mkisofs", "-V", "BOOT", "-b", "boot/loader.img",
                        "-no-emul-boot", "-boot-load-size", "4", "-o", "boot.iso", "boot-tree"],
                       **quiet)


def main():
    parser = argparse.ArgumentParser()
    for name in ["isotree", "readme", "demo", "content"]:
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    args.isotree_dir = os.path.dirname(os.path.abspath(args.isotree))
    if os.path.basename(args.isotree) != "isotree":
        raise SystemExit("--isotree must name a program called isotree, as the README does")

    lines = tasks(args.readme)
    failures = []
    for line in lines:
        if line not in TASKS:
            failures.append(f"README line {line!r} has no check here")
    for line in TASKS:
        if line not in lines:
            failures.append(f"the check of {line!r} has no README line")

    with tempfile.TemporaryDirectory() as folder:
        make_inputs(args, folder)
        checks = Checks(args, folder)
        for line in lines:
            check, tools = TASKS.get(line, (None, []))
            missing = [t for t in tools if not shutil.which(t)]
            if check is None or missing:
                print(f"not run: {line}" + (f" ({', '.join(missing)} missing)" if missing else ""))
                continue
            result = run(args.isotree_dir, folder, line)
            problem = getattr(checks, check)(result)
            print(f"{'FAIL' if problem else 'ok'}: {line}")
            if problem:
                failures.append(f"{line}: {problem}\n  stderr: {result.stderr.strip()}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
