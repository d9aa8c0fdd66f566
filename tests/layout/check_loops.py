#!/usr/bin/env python3
"""No include loop and no call loop in the frame or the programs.

Include graph: every source file and header is a node, with an edge to
each header it includes by name (the one beside it first, as the compiler
looks); a loop there is headers that include each other.  Call graph: a
module is a source file with its header (dos_text.cpp and dos_text.h);
from the object files of a build, `nm` gives each object's undefined and
defined global symbols, and an object depends on the object that defines a
symbol it leaves undefined (weak definitions, such as inline functions
emitted in many objects, make no edge: the include graph has them).  Both graphs are also folded onto
their layers (frame/base, frame/dos, ..., one per program folder).  Any
strongly connected part of more than one node is a loop: it is printed and
the check fails.

    check_loops.py SOURCE_DIR [BUILD_DIR]
"""
import os
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

CODE_DIRS = ["frame", "splitter", "grid_game", "backup", "disk_tester",
             "finder", "dir_sizer", "page_counter", "multi_copier",
             "replacer", "silencer", "coin_toss", "reminder",
             "list_collector"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    parts = Path(rel).parts
    return "/".join(parts[:2]) if parts[0] == "frame" else parts[0]


def module_of(rel):
    return str(Path(rel).with_suffix(""))


def sources(root):
    for top in CODE_DIRS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                yield path.relative_to(root).as_posix()


def include_graph(root):
    files = list(sources(root))
    by_name = defaultdict(list)
    for rel in files:
        by_name[Path(rel).name].append(rel)
    graph = defaultdict(set)
    for rel in files:
        text = (root / rel).read_text(errors="replace")
        for name in INCLUDE.findall(text):
            target = Path(name).name
            found = by_name.get(target, [])
            # The header beside the includer wins, as the compiler takes it.
            near = [f for f in found if Path(f).parent == Path(rel).parent]
            for dep in near or found:
                if dep != rel:
                    graph[rel].add(dep)
    return graph


def object_files(build):
    for path in sorted(build.rglob("*.o")):
        rel = path.relative_to(build).as_posix()
        m = re.match(r"(.*?)/?CMakeFiles/[^/]+\.dir/(.*)\.(cpp|c)\.o$", rel)
        if not m:
            continue
        source = "/".join(x for x in (m.group(1), m.group(2)) if x)
        top = Path(source).parts[0]
        if top in CODE_DIRS:
            yield path, source


def call_graph(build):
    defined = {}
    undefined = {}
    for path, source in object_files(build):
        out = subprocess.run(["nm", "--defined-only", "-g", str(path)],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[1] in "TDBRu":
                defined.setdefault(fields[2], module_of(source))
        out = subprocess.run(["nm", "-u", str(path)], capture_output=True,
                             text=True, check=True).stdout
        undefined[module_of(source)] = {l.split()[-1] for l in out.splitlines()
                                        if l.strip()}
    graph = defaultdict(set)
    for module, symbols in undefined.items():
        for symbol in symbols:
            owner = defined.get(symbol)
            if owner and owner != module:
                graph[module].add(owner)
    return graph, len(undefined)


def folded(graph):
    layers = defaultdict(set)
    for a, deps in graph.items():
        for b in deps:
            if layer_of(a) != layer_of(b):
                layers[layer_of(a)].add(layer_of(b))
    return layers


def loops(graph):
    """Tarjan's strongly connected parts with more than one node."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    nodes = set(graph) | {b for deps in graph.values() for b in deps}
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


def report(title, graph):
    bad = loops(graph)
    for part in bad:
        print(f"{title} loop: " + ", ".join(part))
        for a in part:
            inside = sorted(b for b in graph.get(a, ()) if b in part)
            print(f"    {a} -> {', '.join(inside)}")
    return not bad


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    root = Path(sys.argv[1]).resolve()
    ok = True
    includes = include_graph(root)
    ok &= report("include", includes)
    ok &= report("layer include", folded(includes))
    if len(sys.argv) == 3:
        calls, objects = call_graph(Path(sys.argv[2]).resolve())
        if objects == 0:
            print("no object files of the frame or the programs found",
                  file=sys.stderr)
            return 2
        ok &= report("call", calls)
        ok &= report("layer call", folded(calls))
        print(f"{objects} objects, {sum(map(len, calls.values()))} call edges")
    print(f"{len(includes)} files, "
          f"{sum(map(len, includes.values()))} include edges")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
