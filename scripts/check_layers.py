#!/usr/bin/env python3
"""Checks that every `#include "<folder>/..."` of src/ goes to a layer below the including one, and
that no file opens the namespace of a layer that is not below its own (a forward declaration of a
higher layer's type is as much an upward edge as its include).

The layers of src/, from the ground up; a layer may include the layers of lower ranks only, so no
two folders can include each other. Layers of one rank are independent of each other. The same
order is in src/CMakeLists.txt (one static library per layer) and in docs/architecture.md.

  scripts/check_layers.py [--root DIR] [--graph]

Exits 1 and names every wrong include or namespace (file:line) when one is found. --graph prints which
folders each folder includes.
"""

import argparse
import pathlib
import re
import sys

RANKS = [
    ["json"],
    ["core"],
    ["text"],
    ["runtime"],
    ["config"],
    ["assets", "platform"],
    ["session", "okey"],
    ["okey_transport"],
    ["dispatch"],
    ["ops"],
    ["commands"],
    ["app"],
    ["shell_gtk"],
    ["bin"],
]

RANK = {layer: rank for rank, layers in enumerate(RANKS) for layer in layers}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# `namespace veltrom::<name>` opened (not an alias); the layer's namespace is its folder's name,
# but for the runtime's `rt`.
NAMESPACE = re.compile(r"^\s*namespace\s+veltrom::(\w+)[\w:]*\s*\{")
NAMESPACE_LAYER = {"rt": "runtime"}
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def allowed_below(layer):
    return [other for other in RANK if RANK[other] < RANK[layer]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    parser.add_argument("--graph", action="store_true")
    options = parser.parse_args()
    src = options.root / "src"

    errors = []
    graph = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            continue  # files beside the layers (none today) belong to no layer
        layer = rel.parts[0]
        if layer not in RANK:
            errors.append(f"src/{rel}: the folder src/{layer} is not a layer; add it to scripts/check_layers.py")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            opened = NAMESPACE.match(line)
            if opened:
                to = NAMESPACE_LAYER.get(opened.group(1), opened.group(1))
                if to != layer and to in RANK and RANK[to] >= RANK[layer]:
                    below = ", ".join(allowed_below(layer)) or "nothing"
                    errors.append(
                        f"src/{rel}:{number}: {layer} may not declare names of namespace veltrom::{opened.group(1)} "
                        f"({to} is not below {layer}; {layer} may name: {below})"
                    )
                continue
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1).split("/")
            if len(target) < 2 or not (src / target[0]).is_dir():
                continue  # a header beside the file, or not one of src/
            to = target[0]
            if to == layer:
                continue
            graph.setdefault(layer, set()).add(to)
            if to not in RANK:
                errors.append(f"src/{rel}:{number}: includes {match.group(1)}, but src/{to} is not a layer")
            elif RANK[to] >= RANK[layer]:
                below = ", ".join(allowed_below(layer)) or "nothing"
                errors.append(
                    f"src/{rel}:{number}: {layer} may not include {match.group(1)} "
                    f"({to} is not below {layer}; {layer} may include: {below})"
                )

    if options.graph:
        for layer in sorted(graph, key=lambda l: (RANK.get(l, 99), l)):
            print(f"{layer} -> {', '.join(sorted(graph[layer], key=lambda l: (RANK.get(l, 99), l)))}")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"layer check: {len(errors)} wrong include(s) or namespace(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
