#!/usr/bin/env python3
"""Checks that every include arrow in src/ points down the layers:

    base  <-  platform/, log  <-  app  <-  service  <-  main  <-  win32 (entry)
    base  <-  http  <-  app

- src/base includes nothing of the system's own but base, and neither Boost nor the platform;
- src/platform and the log include only base, the platform and the log;
- src/http includes nothing of src/app or src/service (the product passes its routes in), nor
  the platform or the log (it reports through its own ServerDiagnostics);
- src/app includes nothing of src/service; nothing portable includes main.hpp;
- no two files of src/ share a name in different folders, so a name says which file it means;
- nothing outside src/win32 includes <windows.h> (src/win32 headers that include it are Windows-
  only and may be reached only from src/win32 or behind _WIN32).

Prints one line per rule and ends with "N passed, N failed"; exits non-zero on any failure.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def includes(path):
    return [(kind, name) for kind, name in INCLUDE.findall(path.read_text(encoding="utf-8"))]


def sources(*folders):
    """The C++ files of each folder and the folders under it; "" names the files at the top only."""
    for folder in folders:
        paths = (SRC / folder).rglob("*") if folder else SRC.glob("*.*")
        for path in sorted(paths):
            if path.suffix in (".hpp", ".cpp") and path.is_file():
                yield path


def local(name, *prefixes):
    return any(name == p or name.startswith(p) for p in prefixes)


def rule(description, paths, bad):
    """bad(kind, name) answers whether an include breaks the rule."""
    offences = []
    for path in paths:
        for kind, name in includes(path):
            if bad(kind, name):
                offences.append(f"  {path.relative_to(ROOT)}: {kind}{name}")
    return description, offences


def unique_names():
    folders_by_stem = {}
    for path in sorted(SRC.rglob("*")):
        if path.is_file():
            folders_by_stem.setdefault(path.stem, set()).add(path.parent.relative_to(SRC))
    offences = [f"  {stem}: in {', '.join(sorted(str(f) for f in folders))}"
                for stem, folders in sorted(folders_by_stem.items()) if len(folders) > 1]
    return "no two files in different folders share a name", offences


def main():
    portable = ["base", "platform", "http", "app", "service", ""]
    rules = [
        rule("base includes only base and the standard library", sources("base"),
             lambda k, n: (k == "<" and n.startswith("boost/"))
             or (k == '"' and not local(n, "base/", "unicode_tables.inc"))),
        rule("http includes nothing of app or service", sources("http"),
             lambda k, n: k == '"' and local(n, "app/", "service/", "main.hpp")),
        rule("http includes neither the platform nor the log", sources("http"),
             lambda k, n: k == '"' and local(n, "platform/", "log.hpp")),
        rule("app includes nothing of service or main", sources("app"),
             lambda k, n: k == '"' and local(n, "service/", "main.hpp")),
        rule("service includes nothing of main", sources("service"),
             lambda k, n: k == '"' and local(n, "main.hpp")),
        rule("platform and log include only base", list(sources("platform")) + [SRC / "log.hpp", SRC / "log.cpp"],
             lambda k, n: k == '"' and not local(n, "base/", "platform/", "log.hpp")),
        rule("no <windows.h> outside src/win32", list(sources(*portable)) +
             sorted((ROOT / "tests").rglob("*.[ch]pp")) + sorted((ROOT / "fuzz").glob("*.[ch]pp")) +
             sorted((ROOT / "tools").glob("*.[ch]pp")),
             lambda k, n: n.lower() == "windows.h"),
    ]
    rules.append(unique_names())
    passed = failed = 0
    for description, offences in rules:
        if offences:
            failed += 1
            print(f"FAILED: {description}")
            print("\n".join(offences))
        else:
            passed += 1
            print(f"ok: {description}")
    print(f"include layers: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
