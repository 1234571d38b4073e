#!/usr/bin/python3
"""isotree --info --json on the bootable images Debian ships, against
xorriso's -report_el_torito and -report_system_area of the same files.

The packages are fetched with `apt-get download` into --work (a folder of
the build tree, kept between runs) and unpacked there with `dpkg-deb -x`:
grub-rescue-pc (grub-rescue-cdrom.iso, one BIOS entry and a protective MBR,
2.5 MB to download) and memtest86+ (memtest86+x64.iso and ia32.iso, each a
floppy-emulated BIOS entry and an EFI one, with an MBR that points at an
appended EFI partition; 0.12 MB to download).

Checked for every catalog entry: platform, bootable, emulation, load segment,
system type, sector count and block; and for every MBR partition: status,
type, first sector and count; and that the report names no problem.

    check_debian_boot.py --isotree PATH --work DIR

Exit 0 when all agree, 1 when not, 77 when an image or tool is absent (2
with ISOTREE_REQUIRE_INTEROP=1).
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys

PACKAGES = {
    "grub-rescue-pc": ["usr/lib/grub-rescue/grub-rescue-cdrom.iso"],
    "memtest86+": ["usr/lib/memtest86+/memtest86+x64.iso", "usr/lib/memtest86+/memtest86+ia32.iso"],
}
PLATFORMS = {"BIOS": "x86", "UEFI": "efi", "PPC": "powerpc", "Mac": "mac"}
EMULATIONS = {
    "none": "none",
    "fd1.2": "floppy_1.2m",
    "fd1.4": "floppy_1.44m",
    "fd2.8": "floppy_2.88m",
    "hd": "hard_disk",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def fetch(work):
    """Downloads and unpacks each package once; what could not be fetched is
    left absent, and said why."""
    absent = []
    root = os.path.join(work, "root")
    for package, files in PACKAGES.items():
        if all(os.path.exists(os.path.join(root, f)) for f in files):
            continue
        download = os.path.join(work, "download")
        os.makedirs(download, exist_ok=True)
        for old in glob.glob(os.path.join(download, "*.deb")):
            os.remove(old)
        got = subprocess.run(["apt-get", "download", package], cwd=download,
                             capture_output=True, text=True)
        debs = glob.glob(os.path.join(download, "*.deb"))
        if got.returncode != 0 or len(debs) != 1:
            absent.append("%s: apt-get download failed: %s" % (package, got.stderr.strip()))
            continue
        unpacked = subprocess.run(["dpkg-deb", "-x", debs[0], root], capture_output=True, text=True)
        os.remove(debs[0])
        if unpacked.returncode != 0:
            absent.append("%s: dpkg-deb -x failed: %s" % (package, unpacked.stderr.strip()))
            continue
        absent += ["%s: no %s in the package" % (package, f) for f in files
                   if not os.path.exists(os.path.join(root, f))]
    images = [os.path.join(root, f) for fs in PACKAGES.values() for f in fs]
    return [i for i in images if os.path.exists(i)], absent


def report_lines(text, label):
    """The words after " : " of each line whose label is label."""
    out = []
    for line in text.splitlines():
        name, sep, rest = line.partition(" : ")
        if sep and name.strip() == label:
            out.append(rest.split())
    return out


def check_image(isotree, image):
    name = os.path.basename(image)
    info = json.loads(subprocess.run([isotree, "--info", "--json", image], check=True,
                                     capture_output=True, text=True).stdout)
    xorriso = subprocess.run(["xorriso", "-indev", image, "-report_el_torito", "plain",
                              "-report_system_area", "plain"],
                             check=True, capture_output=True, text=True).stdout
    check(info["problems"] == [], "%s: problems %s" % (name, info["problems"]))

    catalog = report_lines(xorriso, "El Torito catalog")
    check(len(catalog) == 1, "%s: xorriso names no catalog" % name)
    ours = info.get("boot_catalog")
    if not catalog or not ours:
        check(False, "%s: no boot catalog in isotree's report" % name)
        return
    check(str(ours["sector"]) == catalog[0][0], "%s: catalog sector %s, xorriso %s"
          % (name, ours["sector"], catalog[0][0]))
    check(ours["validation_entry"]["checksum_ok"], "%s: validation checksum" % name)
    entries = ours["entries"]
    boot = report_lines(xorriso, "El Torito boot img")
    check(len(entries) == len(boot), "%s: %d entries, xorriso %d" % (name, len(entries), len(boot)))
    for e, w in zip(entries, boot):
        where = "%s entry %s" % (name, w[0])
        check(PLATFORMS.get(w[1]) == e["platform_name"], "%s: platform %s, xorriso %s"
              % (where, e["platform_name"], w[1]))
        check(("y" if e["bootable"] else "n") == w[2], where + ": bootable")
        check(EMULATIONS.get(w[3]) == e["emulation"], "%s: emulation %s, xorriso %s"
              % (where, e["emulation"], w[3]))
        check(int(w[4], 16) == e["load_segment"], where + ": load segment")
        check(int(w[5], 16) == e["system_type"], where + ": system type")
        check(int(w[6]) == e["sector_count"], "%s: sector count %d, xorriso %s"
              % (where, e["sector_count"], w[6]))
        check(int(w[7]) == e["load_rba"], "%s: block %d, xorriso %s" % (where, e["load_rba"], w[7]))
        check(e["file_offset"] == e["load_rba"] * 2048, where + ": file offset")
    check(any(e["platform_name"] == "efi" for e in entries) ==
          any(w[1] == "UEFI" for w in boot), name + ": EFI entry")

    mbr = report_lines(xorriso, "MBR partition")
    ours_mbr = info["system_area"].get("mbr")
    check(bool(mbr) == bool(ours_mbr), "%s: MBR present %s, xorriso %s"
          % (name, bool(ours_mbr), bool(mbr)))
    parts = ours_mbr["partitions"] if ours_mbr else []
    check(len(parts) == len(mbr), "%s: %d MBR partitions, xorriso %d" % (name, len(parts), len(mbr)))
    for p, w in zip(parts, mbr):
        where = "%s MBR partition %s" % (name, w[0])
        check(p["number"] == int(w[0]), where + ": number")
        check(p["status"] == int(w[1], 16), where + ": status")
        check(p["type"] == int(w[2], 16), where + ": type")
        check(p["first_lba"] == int(w[3]), where + ": first sector")
        check(p["sectors"] == int(w[4]), where + ": sectors")
    gpt = report_lines(xorriso, "GPT type GUID")
    ours_gpt = info["system_area"].get("gpt", [])
    check(len(ours_gpt) == (1 if gpt else 0), name + ": GPT presence")
    if gpt and ours_gpt:
        check(len(ours_gpt[0]["partitions"]) == len(gpt), name + ": GPT partitions")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isotree", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    required = os.environ.get("ISOTREE_REQUIRE_INTEROP") == "1"
    tools = [t for t in ("apt-get", "dpkg-deb", "xorriso") if not shutil.which(t)]
    if tools:
        print("skipped: missing", " ".join(tools))
        return 2 if required else 77
    os.makedirs(args.work, exist_ok=True)
    images, absent = fetch(args.work)
    for reason in absent:
        print("absent:", reason)
    if absent:
        if required:
            return 2
        if not images:
            print("skipped: no Debian boot image could be fetched")
            return 77
    for image in images:
        check_image(args.isotree, image)
        print("checked", os.path.relpath(image, args.work))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
