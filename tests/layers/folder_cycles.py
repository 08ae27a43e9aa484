#!/usr/bin/env python3
"""Fails when the folders of a source tree include each other in a cycle.

Usage: folder_cycles.py ROOT [PREFIX]

ROOT is an include root (the module's server/ folder): an include line
"frame/module_state.h" names the folder frame, "torvsh.h" the root's own top
files ("."). With PREFIX (bbshost) only ROOT/PREFIX is read, and its include
lines name folders as "PREFIX/folder/x.h" (as the host's do; the folders of
one host layer may include each other, so this is what keeps them apart).
Each folder's files may include the headers of other folders,
but no chain of such includes may lead back to where it started. Prints every
cycle with one include line per edge and exits 1; prints nothing and exits 0
when the folders form a graph without cycles.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(relative_path):
    parts = relative_path.split("/")
    return parts[0] if len(parts) > 1 else "."


def edges(root, prefix):
    found = {}
    top = os.path.join(root, prefix) if prefix else root
    for directory, _, files in os.walk(top):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(directory, name)
            source = folder_of(os.path.relpath(path, top))
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    if not os.path.isfile(os.path.join(root, header)):
                        continue  # not a header of this tree
                    if prefix:
                        if not header.startswith(prefix + "/"):
                            continue
                        header = header[len(prefix) + 1:]
                    target = folder_of(header)
                    if target != source:
                        where = f"{os.path.relpath(path, root)}:{number}"
                        found.setdefault((source, target), where)
    return found


def cycles(found):
    graph = {}
    for source, target in found:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    # Tarjan's strongly connected components; a component of more than one
    # folder is a cycle.
    index, low, stack, on_stack, result = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for next_node in sorted(graph[node]):
            if next_node not in index:
                visit(next_node)
                low[node] = min(low[node], low[next_node])
            elif next_node in on_stack:
                low[node] = min(low[node], index[next_node])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def main():
    if len(sys.argv) not in (2, 3) or not os.path.isdir(sys.argv[1]):
        print("usage: folder_cycles.py ROOT [PREFIX]", file=sys.stderr)
        return 2
    found = edges(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "")
    bad = cycles(found)
    for component in bad:
        print("folders in a cycle: " + ", ".join(component))
        for (source, target), where in sorted(found.items()):
            if source in component and target in component:
                print(f"  {source} -> {target} ({where})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
