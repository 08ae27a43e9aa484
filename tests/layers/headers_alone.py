#!/usr/bin/env python3
"""Checks that each header of a layer compiles alone with that layer's flags.

Usage: headers_alone.py COMPILER FLAG... -- HEADER...

A header that only a higher layer's sources include is never compiled with
its own layer's include directories, so a wrong include in it would go
unseen by the build; this compiles each one as a source of its own
("#include "HEADER"", from an empty directory, so that nothing but FLAG's
include directories is searched). Prints the compiler's messages for every
header that fails and exits 1; prints the count and exits 0 when all pass.
"""
import os
import subprocess
import sys
import tempfile


def main():
    args = sys.argv[1:]
    if "--" not in args or args.index("--") < 1:
        print("usage: headers_alone.py COMPILER FLAG... -- HEADER...",
              file=sys.stderr)
        return 2
    cut = args.index("--")
    compiler, flags, headers = args[0], args[1:cut], args[cut + 1:]
    if not headers:
        print("no headers given", file=sys.stderr)
        return 2
    failed = 0
    with tempfile.TemporaryDirectory() as empty:
        for header in headers:
            result = subprocess.run(
                [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-"] +
                flags,
                input=f'#include "{header}"\n', cwd=empty, capture_output=True,
                text=True, env=dict(os.environ, LC_ALL="C"))
            if result.returncode != 0:
                failed += 1
                print(f"{header} does not compile alone:\n{result.stderr}")
    if failed:
        print(f"{failed} of {len(headers)} header(s) fail")
        return 1
    print(f"{len(headers)} header(s) compile alone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
