#!/usr/bin/env python3
"""Fails on an include that runs upward between layers.

Reads the #include lines of every file under src/ and checks them against
two orders, bottom to top: the top-level layers, and the folders of
src/storage (the README's Layout section lists them in the same order). A
file may include its own folder and any folder below it; anything else is
reported as file:line. A storage folder missing from the order is reported
too, so a new folder has to be given its place.

Usage: python3 tests/check_storage_layers.py [repository root]
"""

import os
import re
import sys

# Bottom to top.
LAYERS = ["core", "storage", "query", "load", "py"]

# Bottom to top. "." is the files directly in src/storage. A folder's
# subfolders share its rank unless listed themselves.
STORAGE_ORDER = [
    ".",
    "store",
    "manifest",
    "record",
    "text",
    "memtable",
    "wal",
    "manifest_store",
    "index",
    "cache_base",
    "range_cache",
    "sst/nodes",
    "sst/edges",
    "search",
    "cache",
    "snapshot",
    "lsm_base",
    "search_lsm",
    "lsm",
    "session",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cc", ".cpp", ".inc")


def storage_folder(rel):
    """The entry of STORAGE_ORDER that a path under storage/ belongs to, or
    None when its folder has no place in the order."""
    folder = os.path.dirname(rel)[len("storage"):].strip("/")
    if not folder:
        return "."
    best = None
    for name in STORAGE_ORDER:
        if name != "." and (folder == name or folder.startswith(name + "/")):
            if best is None or len(name) > len(best):
                best = name
    return best


def rank(rel):
    """(layer rank, storage rank) of a path relative to src/, or None when
    the path is not one of our layers."""
    top = rel.split("/", 1)[0]
    if top not in LAYERS or "/" not in rel:
        return None
    if top != "storage":
        return (LAYERS.index(top), 0)
    folder = storage_folder(rel)
    if folder is None:
        return (LAYERS.index(top), None)
    return (LAYERS.index(top), STORAGE_ORDER.index(folder))


def describe(rel):
    top = rel.split("/", 1)[0]
    if top != "storage":
        return top
    folder = storage_folder(rel)
    return "storage" if folder == "." else f"storage/{folder}"


def check(root):
    src = os.path.join(root, "src")
    faults = []
    unplaced = set()
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            own = rank(rel)
            if own is None:
                continue
            if own[1] is None:
                unplaced.add(describe_unplaced(rel))
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = rank(m.group(1))
                    if target is None:
                        continue
                    if target[1] is None:
                        unplaced.add(describe_unplaced(m.group(1)))
                        continue
                    if target[0] > own[0] or (target[0] == own[0] == LAYERS.index("storage") and target[1] > own[1]):
                        faults.append(
                            f"src/{rel}:{lineno}: {describe(rel)} includes {m.group(1)}, "
                            f"from {describe(m.group(1))} above it"
                        )
    for folder in sorted(unplaced):
        faults.append(f"src/{folder}: folder has no place in STORAGE_ORDER of tests/check_storage_layers.py")
    return faults


def describe_unplaced(rel):
    return os.path.dirname(rel)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"no src/ under {root}", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
