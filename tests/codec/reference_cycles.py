#!/usr/bin/env python3
"""Fails when the object files given form a reference cycle: file A uses a
symbol that file B defines and B, directly or through others, uses one of A's.
The codec's layers run one way (entry points, dispatch, per-level kernels,
shared building blocks and tables), so a cycle means a kernel calls back into
the dispatch or a building block reaches up into a level's file.

    reference_cycles.py NM OBJECT...
"""
import os
import subprocess
import sys


def main():
    nm, objects = sys.argv[1], sys.argv[2:]
    defined, used = {}, {}
    for obj in objects:
        name = os.path.basename(obj)
        for suffix in (".o", ".obj", ".c"):
            if name.endswith(suffix):
                name = name[: -len(suffix)]
        out = subprocess.run([nm, obj], capture_output=True, text=True, check=True).stdout
        used[name] = set()
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TDRBVW":
                defined[parts[2]] = name
            elif len(parts) == 2 and parts[0] == "U":
                used[name].add(parts[1])
    edges = {n: sorted({defined[s] for s in u if s in defined and defined[s] != n}) for n, u in used.items()}
    state, path, cycles = {}, [], []

    def visit(n):
        state[n] = "open"
        path.append(n)
        for m in edges[n]:
            if state.get(m) == "open":
                cycles.append(path[path.index(m):] + [m])
            elif m not in state:
                visit(m)
        path.pop()
        state[n] = "done"

    for n in sorted(edges):
        if n not in state:
            visit(n)
    for c in cycles:
        print("reference cycle: " + " -> ".join(c))
    print("%d files, %d references, %d cycles" % (len(edges), sum(len(e) for e in edges.values()), len(cycles)))
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main())
