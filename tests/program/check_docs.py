#!/usr/bin/env python3
"""The manual page and the shell completions against `isotree --help`: each
option and --names value that --help shows must be in all three, and each
option they name must be one --help shows; the manual page must hold every
mode's synopsis line and example and render without groff warnings; the bash
completion must complete options, --names values, folders and images.

    check_docs.py --isotree EXE --man isotree.1 --bash isotree.bash --zsh _isotree
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

OPTION = re.compile(r"(?<![\w/.-])(--?[a-z][a-z-]*)")


def help_text(exe):
    run = subprocess.run([exe, "--help"], capture_output=True, text=True, check=True)
    return run.stdout


def help_facts(text):
    """Options, --names values, mode synopsis lines and examples of --help."""
    options = set(OPTION.findall(own_options(text)))
    synopses, examples = [], []
    for line in text.splitlines():
        if line.startswith("      e.g. "):
            examples.append(line[len("      e.g. "):])
        elif re.match(r"  -", line) and not re.match(r"  --[a-z-]+=?[A-Z]*  ", line) \
                and not re.match(r"  --(help|version|force) ", line):
            synopses.append(line.strip())
    names = re.search(r"--names=WHICH.*?: auto.*?\), (.*?) or (\w+)", text, re.S)
    values = {"auto", *re.split(r",\s*", names.group(1)), names.group(2)}
    return options, values, synopses, examples


def man_text(path):
    """The page's words with roff's escapes and font changes taken out."""
    with open(path, encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if not l.startswith('.\\"')]
    text = "\n".join(lines)
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\c\n", "")
    # Macro lines alternate fonts word by word: .BR a b is "ab".
    out = []
    for line in text.splitlines():
        m = re.match(r"\.(BR|RB|BI|IB|IR|RI) (.*)", line)
        if m:
            parts = re.findall(r'"([^"]*)"|(\S+)', m.group(2))
            out.append("".join(a or b for a, b in parts))
        elif re.match(r"\.(B|I) ", line):
            out.append(line[3:])
        else:
            out.append(line)
    return "\n".join(out)


def own_options(text):
    """The text without other programs' options (fusermount3 -u unmounts)."""
    return re.sub(r"fusermount3 -+[a-z]+", "fusermount3", text)


def check_lists(where, text, options, values, failures):
    shown = set(OPTION.findall(own_options(text)))
    for option in sorted(options - shown):
        failures.append(f"{where}: lacks {option}, which --help shows")
    for option in sorted(shown - options):
        failures.append(f"{where}: names {option}, which --help does not show")
    for value in sorted(values):
        if not re.search(rf"\b{value}\b", text):
            failures.append(f"{where}: lacks the --names value {value}")


def bash_complete(script, folder, words):
    """COMPREPLY for the command line `words`, the last being completed."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = (f"source '{os.path.abspath(script)}'; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; "
               "_isotree; printf '%s\\n' \"${COMPREPLY[@]}\"")
    run = subprocess.run(["bash", "--norc", "-c", program], cwd=folder, capture_output=True,
                         text=True, check=True)
    return sorted(l for l in run.stdout.splitlines() if l)


# (what is typed, as bash splits it into words; what completes it). bash
# makes "=" a word of its own.
BASH_CASES = [
    (["isotree", "--na"], ["--names="]),
    (["isotree", "--ex"], ["--extract", "--extract-boot"]),
    (["isotree", "--names", "=", "r"], ["rockridge"]),
    (["isotree", "--names", "="], ["auto", "iso", "joliet", "rockridge", "udf"]),
    (["isotree", "--long", "--names", "j"], ["joliet"]),
    (["isotree", "-x", ""], ["folder"]),
    (["isotree", "--info", "x.iso", "--extract-boot", "f"], ["folder"]),
    (["isotree", "--track", "=", ""], []),
    (["isotree", "--long", ""],
     ["DISC.ISO", "a.iso", "b.cue", "c.chd", "d.iso.zst", "e.nrg", "folder"]),
    (["isotree", "--cat", "d"], ["d.iso.zst"]),
]


def check_bash(script, failures):
    if shutil.which("bash") is None:
        print("bash is missing: the bash completion's behaviour is not checked")
        return
    with tempfile.TemporaryDirectory() as folder:
        for name in ["a.iso", "DISC.ISO", "b.cue", "c.chd", "d.iso.zst", "e.nrg", "notes.txt",
                     "f.bin.txt"]:
            open(os.path.join(folder, name), "w").close()
        os.mkdir(os.path.join(folder, "folder"))
        for words, expected in BASH_CASES:
            got = bash_complete(script, folder, words)
            if got != sorted(expected):
                failures.append(f"bash: {' '.join(words)!r} completes to {got}, not {expected}")


def main():
    parser = argparse.ArgumentParser()
    for name in ["isotree", "man", "bash", "zsh"]:
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    text = help_text(args.isotree)
    options, values, synopses, examples = help_facts(text)
    failures = []
    if len(synopses) < 6 or len(examples) < 6 or "--long" not in options:
        failures.append(f"--help did not parse: {synopses} {examples}")

    man = man_text(args.man)
    check_lists("isotree.1", man, options, values, failures)
    flat = re.sub(r"\s+", " ", man)
    for line in synopses + examples:
        if line not in flat:
            failures.append(f"isotree.1: lacks {line!r}, which --help shows")
    if shutil.which("groff"):
        run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", args.man],
                             capture_output=True, text=True)
        if run.returncode != 0 or run.stderr:
            failures.append(f"isotree.1: groff warns: {run.stderr}")

    with open(args.bash, encoding="utf-8") as f:
        bash = f.read()
    listed = re.search(r'options="([^"]*)"', bash).group(1) + " " + \
        re.search(r'names="([^"]*)"', bash).group(1)
    check_lists("bash completion", listed.replace("=", ""), options, values, failures)
    with open(args.zsh, encoding="utf-8") as f:
        zsh = f.read()
    # The options declared to _arguments: '--force[...]', {-x+,--extract=}'[...]'.
    declared = re.findall(r"(?:'|\{|,|\))(--?[a-z][a-z-]*)[+=]?(?=\[|,|\})", zsh)
    declared += re.findall(r":names:\(([^)]*)\)", zsh)
    check_lists("zsh completion", " ".join(declared), options, values, failures)
    check_bash(args.bash, failures)
    if shutil.which("zsh"):
        run = subprocess.run(["zsh", "-n", args.zsh], capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"zsh completion: {run.stderr}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
