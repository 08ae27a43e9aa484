#!/usr/bin/env python3
"""Checks that a program exports to modules exactly the names of its list.

Usage: exported_symbols.py NM PROGRAM LIST

LIST is the linker's dynamic list (the quoted C++ names in it). Every symbol
PROGRAM defines in its dynamic symbol table must be one of them, and each of
them must be there, except what the linker puts there for the libraries the
program links: data of a library placed in the program by copy relocation
(name@VERSION), _IO_stdin_used (the C start-up code's mark of its stdio
ABI), and the program's copies of inline library functions that a library
also exports (std::string's members, say), kept visible so the process has
one definition of each. Prints what is missing or extra and exits 1.
"""
import re
import subprocess
import sys

STARTUP = {"_IO_stdin_used"}


def listed(path):
    with open(path, encoding="utf-8") as text:
        content = re.sub(r"/\*.*?\*/", "", text.read(), flags=re.S)
    return set(re.findall(r'"([^"]+)"', content)) - {"C", "C++"}


def defined(nm, binary, demangle):
    command = [nm, "-D", "-p", "--defined-only"] + (["-C"] if demangle else [])
    out = subprocess.run(command + [binary], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3:
            yield parts[2]


def libraries(program):
    out = subprocess.run(["ldd", program], check=True, capture_output=True,
                         text=True).stdout
    return re.findall(r"=> (/\S+)", out)


def exported(nm, program):
    from_libraries = set()
    for library in libraries(program):
        from_libraries.update(n.split("@")[0] for n in defined(nm, library, False))
    mangled = list(defined(nm, program, False))
    readable = list(defined(nm, program, True))
    names = set()
    for raw, name in zip(mangled, readable):
        if "@" in raw or raw in STARTUP or raw in from_libraries:
            continue
        names.add(name)
    return names


def main():
    if len(sys.argv) != 4:
        print("usage: exported_symbols.py NM PROGRAM LIST", file=sys.stderr)
        return 2
    want = listed(sys.argv[3])
    have = exported(sys.argv[1], sys.argv[2])
    for name in sorted(want - have):
        print(f"missing from the dynamic symbol table: {name}")
    extra = sorted(have - want)
    for name in extra[:50]:
        print(f"exported but not listed: {name}")
    if len(extra) > 50:
        print(f"... and {len(extra) - 50} more exported but not listed")
    if want - have or extra:
        return 1
    print(f"{len(have)} exported, all listed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
