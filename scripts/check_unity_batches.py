#!/usr/bin/env python3
"""Reports what one library file of a unity batch leaks into a later file of
the same batch.

A batch is one translation unit, so a file sees everything its predecessors
declared. Clashes of identical names fail the compile; the quiet ones do not:
a file-local helper that joins another file's overload set or hides a name it
looked up in an enclosing namespace, a macro left defined, a file-scope
using-directive. For each batch CMake wrote (build/.../Unity/unity_*.cxx) this
lists, pair by pair, the file-local names (anonymous namespaces, static
functions and variables, macros not taken back with #undef) of an earlier file
that a later file spells and can see from where its code sits, and every
file-scope `using namespace` followed by another file. A reported file goes on
the `velk_unity_lib_alone` list in CMakeLists.txt (or its helper gets a
distinct name). Names are collected with Universal Ctags; the check errs on
the side of reporting.

Usage: python3 scripts/check_unity_batches.py BUILD_DIR [TARGET ...]
(targets default to the libraries and the extension module). Exits 1 when
anything is reported.
"""

import glob
import json
import os
import re
import subprocess
import sys
from functools import lru_cache

LIBRARIES = ["velk_core", "velk_storage", "velk_query", "velk_load", "velk_load_parquet", "_lib"]
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def batches(build, targets):
    ninja = open(os.path.join(build, "build.ninja")).read()
    for target in targets:
        # CMake leaves the files of batches that no longer exist behind.
        for unit in sorted(glob.glob(os.path.join(build, "CMakeFiles", target + ".dir", "Unity", "unity_*.cxx"))):
            if os.path.relpath(unit, build) + ".o" in ninja:
                yield re.findall(r'#include "([^"]+)"', open(unit).read())


def code_only(text):
    text = re.sub(r'R"([^(\s]*)\((.*?)\)\1"', '""', text, flags=re.S)
    text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(\\.|[^'\\\n])*'", "''", text)


def named(scope):
    return "::".join(c for c in scope.split("::") if c and not c.startswith("__anon"))


@lru_cache(maxsize=None)
def scan(path):
    """(file-local name -> namespace or None for macros, identifiers, namespaces, using-directives)"""
    text = open(path, encoding="utf-8", errors="replace").read()
    tags = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+sKZ", "--kinds-C++=+pl", "--language-force=C++", "-f", "-", path],
        capture_output=True, text=True, check=True).stdout
    local, spaces = {}, set()
    for line in tags.splitlines():
        tag = json.loads(line)
        if tag.get("_type") != "tag":
            continue
        kind, name = tag.get("kind"), tag["name"]
        scope, scope_kind = tag.get("scope", ""), tag.get("scopeKind")
        if kind == "namespace":
            spaces.add(named(scope + "::" + name))
            continue
        if scope_kind == "namespace":
            spaces.add(named(scope))
        if kind == "macro":
            local[name] = None
        elif name.startswith("__anon"):
            continue
        elif scope_kind == "namespace" and scope.split("::")[-1].startswith("__anon"):
            local[name] = named(scope)
        elif tag.get("file") and scope_kind in (None, "namespace") and kind in ("function", "variable", "prototype"):
            local[name] = named(scope)
        elif kind == "enumerator" and scope_kind == "enum" and "__anon" in scope:
            local[name] = named(scope.rsplit("::", 1)[0])
    for undone in re.findall(r"^\s*#\s*undef\s+(\w+)", text, flags=re.M):
        local.pop(undone, None)
    using = re.findall(r"^using namespace [\w:]+;", text, flags=re.M)
    return local, set(IDENT.findall(code_only(text))), spaces, using


SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


@lru_cache(maxsize=None)
def headers(path):
    """The project headers a file includes, directly or not."""
    found = set()
    for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', open(path, errors="replace").read(), flags=re.M):
        for base in (SRC, os.path.dirname(path)):
            h = os.path.normpath(os.path.join(base, inc))
            if os.path.isfile(h):
                found.add(h)
                found |= headers(h)
                break
    return frozenset(found)


def seen(name, space, idents, spaces):
    # Seen from code in that namespace or one inside it, or through a
    # qualified name; macros and the global namespace reach everything.
    return name in idents and (
        space is None or not space or name.startswith("operator")
        or any(s == space or s.startswith(space + "::") for s in spaces)
        or space.split("::")[-1] in idents)


def leaks(earlier, later, before):
    """What `earlier` brings to `later`; `before` is every file ahead of `later`."""
    local, _, _, using = scan(earlier)
    _, idents, spaces, _ = scan(later)
    # The later file's headers that the batch has not included yet are
    # compiled after the earlier file's code, so they see its names too.
    ahead = set().union(*(headers(f) | {f} for f in before))
    idents, spaces = set(idents), set(spaces)
    for h in headers(later) - ahead:
        idents |= scan(h)[1]
        spaces |= scan(h)[2]
    found = list(using) + [n for n, space in sorted(local.items()) if seen(n, space, idents, spaces)]
    # The earlier file's headers that the later file does not include make
    # names visible there that its own file-local names may meet.
    mine, _, my_spaces, _ = scan(later)
    for h in headers(earlier) - headers(later) - set().union(*(headers(f) for f in before if f != earlier)):
        _, h_idents, h_spaces, _ = scan(h)
        found += [f"{n} (in {os.path.relpath(h)})" for n, space in sorted(mine.items())
                  if space is not None and seen(n, space, h_idents, h_spaces)]
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build, targets = argv[1], argv[2:] or LIBRARIES
    reported = 0
    for files in batches(build, targets):
        for i, earlier in enumerate(files):
            for j in range(i + 1, len(files)):
                later = files[j]
                found = leaks(earlier, later, files[:j])
                if found:
                    reported += 1
                    print(f"{os.path.relpath(earlier)} -> {os.path.relpath(later)}: {', '.join(found)}")
    return 1 if reported else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
