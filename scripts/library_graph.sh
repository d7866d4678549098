#!/usr/bin/env bash
# Prints the library graph as CMake states it (`cmake --graphviz`), bottom-up,
# with the libraries each native test executable links, and fails when the
# graph has a cycle or when a source file includes a header of a library that
# its own library does not link.
#
#     bash scripts/library_graph.sh [build folder]   # default build/library-graph
#
# The folder is configured only (nothing is built); <folder>/libraries.dot can
# be rendered with Graphviz (`dot -Tsvg`). CMake runs with the Python
# environment and build tools of scripts/demo.sh (scripts/python_env.sh): the
# configuration looks for NumPy's headers.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/library-graph}
need_apt=()
source scripts/python_env.sh >&2
cmake -S . -B "$out" -G Ninja -DQUORLANE_BUILD_TESTS=ON -DPython_EXECUTABLE="$python" \
  --graphviz="$out/libraries.dot" >/dev/null
"$python" - "$out/libraries.dot" <<'EOF'
import os
import re
import sys
from collections import defaultdict

edges = defaultdict(set)
for line in open(sys.argv[1]):
    m = re.search(r"// (\S+) -> (\S+)$", line)
    if m:
        edges[m.group(1)].add(m.group(2))
ours = lambda name: name.startswith(("quorlane_", "_quorlane", "test_"))
graph = {a: sorted(b for b in bs if ours(b)) for a, bs in edges.items() if ours(a)}
for deps in list(graph.values()):
    for d in deps:
        graph.setdefault(d, [])

# Topological order, bottom-up; whatever cannot be ordered lies on a cycle.
order, placed = [], set()
while len(placed) < len(graph):
    ready = sorted(n for n in graph if n not in placed and all(d in placed for d in graph[n]))
    if not ready:
        print("cycle among: " + ", ".join(sorted(n for n in graph if n not in placed)))
        sys.exit(1)
    order += ready
    placed.update(ready)

def closure(name):
    seen, stack = set(), list(graph[name])
    while stack:
        n = stack.pop()
        if n not in seen:
            seen.add(n)
            stack += graph[n]
    return seen

print("libraries, bottom-up (each links only the ones before it):")
for name in order:
    if name.startswith("quorlane_") or name == "_quorlane":
        print(f"  {name:22} -> {', '.join(graph[name]) or '-'}")
print("test executables (all libraries linked, direct and indirect):")
for name in order:
    if name.startswith("test_"):
        print(f"  {name:22} -> {', '.join(sorted(closure(name)))}")

# Source folder -> library: quorlane_library(<name> DIR <folder>) in src/, plus
# the binding layer and the module sources of src/python/CMakeLists.txt.
folder_library = {"python/binding": "quorlane_binding", "python/module": "_quorlane"}
for d, _, names in os.walk("src"):
    if "CMakeLists.txt" in names:
        text = open(os.path.join(d, "CMakeLists.txt")).read()
        for name, sub in re.findall(r"quorlane_library\((\S+) DIR \$\{CMAKE_CURRENT_SOURCE_DIR\}(\S*)", text):
            folder_library[os.path.relpath(d, "src") + sub] = name

def library_of(path):
    best = max((f for f in folder_library if path == f or path.startswith(f + "/")), key=len, default=None)
    return folder_library.get(best)

faults = 0
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
for d, _, names in os.walk("src"):
    for n in names:
        if not n.endswith((".h", ".cpp")):
            continue
        rel = os.path.relpath(os.path.join(d, n), "src")
        here = library_of(rel)
        for target in include.findall(open(os.path.join(d, n)).read()):
            there = library_of(target) if os.path.exists(os.path.join("src", target)) else None
            if here and there and there != here and there not in closure(here):
                print(f"  {rel} includes {target}, but {here} does not link {there}")
                faults += 1
print(f"{len(order)} targets, no cycle; {faults} includes outside the linked libraries")
sys.exit(1 if faults else 0)
EOF
