"""python3 -m isotree catalog | find | diff: many images at once.

Exit codes: 0 done; 1 find found nothing, or diff found differences; 2 the
command line was not understood, or diff could not read an image; 3 catalog
done, but some images could not be read (their errors are in the catalog).
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import Optional, Sequence


def _catalog(args: argparse.Namespace) -> int:
    from .catalog import catalog

    if args.db is None and args.out is None:
        args.db = "catalog.sqlite"
    client = None
    if args.scheduler:
        import distributed

        client = distributed.Client(args.scheduler)
    started = time.monotonic()
    try:
        counts = catalog(args.images, db=args.db, out=args.out, client=client,
                         hashes=args.sha256, processes=args.processes)
    finally:
        if client is not None:
            client.close()
    seconds = time.monotonic() - started
    where = args.db if args.db is not None else args.out
    print(f"isotree: {counts['images']} images, {counts['entries']} entries into {where} "
          f"in {seconds:.1f} s; {counts['failed']} could not be read", file=sys.stderr)
    return 3 if counts["failed"] else 0


def _find(args: argparse.Namespace) -> int:
    from .catalog import find

    found = False
    for term in args.names:
        for image, path in find(args.db, term):
            print(f"{image}\t{path}")
            found = True
    return 0 if found else 1


def _diff(args: argparse.Namespace) -> int:
    import isotree

    from .catalog import diff

    try:
        changes = diff(args.first, args.second, hashes=args.sha256)
    except (isotree.Error, OSError) as error:
        print(f"isotree: {error}", file=sys.stderr)
        return 2
    for change in changes:
        print(f"{change.what} {change.path}" + (f"  ({change.detail})" if change.detail else ""))
    return 1 if changes else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m isotree", description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("catalog", help="a table of every entry of many images")
    p.add_argument("images", nargs="+", metavar="IMAGE")
    p.add_argument("--db", help="the SQLite file to make or add to (default catalog.sqlite)")
    p.add_argument("--out", metavar="DIR", help="write NDJSON (or Parquet) partitions here instead")
    p.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, tcp://HOST:PORT")
    p.add_argument("--processes", type=int, help="local processes (default: one per core)")
    p.add_argument("--sha256", action="store_true", help="add each file's SHA-256")
    p.set_defaults(run=_catalog)

    p = commands.add_parser("find", help="which images hold an entry of this name or path")
    p.add_argument("--db", required=True)
    p.add_argument("names", nargs="+", metavar="NAME",
                   help="a name (grub.cfg), a glob (*.efi) or a path (/boot/grub/grub.cfg)")
    p.set_defaults(run=_find)

    p = commands.add_parser("diff", help="what changed between two images")
    p.add_argument("first", metavar="A")
    p.add_argument("second", metavar="B")
    p.add_argument("--sha256", action="store_true", help="compare the files' bytes too")
    p.set_defaults(run=_diff)

    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
