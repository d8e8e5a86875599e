#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer its layer may not use.

The layers and what each may include (its own directory always):
    app       -> server, sim, driver, iio, kernel
    server    -> iio, kernel
    sim/panel -> sim, iio, kernel (the control device: a module over the IIO core)
    sim       -> kernel
    driver    -> iio, kernel
    iio       -> kernel
    kernel    -> nothing above it
A layer is the longest listed directory a file lies in.
tests/, bench/ and fuzz/ may include anything. An include is resolved as the compiler does for
quoted includes (beside the including file first, then from the repository root, which is on
every layer's include path); includes that name no file of the repository are system headers.
Usage: check_layers.py [repository root]; prints each crossing include and exits 1 if there is one.
"""
import os
import re
import sys

ALLOWED = {
    "app": {"app", "server", "sim", "sim/panel", "driver", "iio", "kernel"},
    "server": {"server", "iio", "kernel"},
    "sim/panel": {"sim/panel", "sim", "iio", "kernel"},
    "sim": {"sim", "kernel"},
    "driver": {"driver", "iio", "kernel"},
    "iio": {"iio", "kernel"},
    "kernel": {"kernel"},
}
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def resolve(root, including_dir, name, quoted):
    """The included file's path relative to root, or None for a header outside the repository."""
    candidates = [os.path.join(including_dir, name)] if quoted else []
    candidates.append(os.path.join(root, name))
    for c in candidates:
        if os.path.isfile(c):
            rel = os.path.relpath(os.path.realpath(c), os.path.realpath(root))
            return None if rel.startswith("..") else rel
    return None


def layer_of(rel):
    """The longest listed directory that holds the file (relative path), or None."""
    best = None
    for layer in ALLOWED:
        if rel == layer or rel.startswith(layer + os.sep):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    crossings = 0
    for top in sorted(d for d in ALLOWED if os.sep not in d):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, f)
                layer = layer_of(os.path.relpath(path, root))
                with open(path, encoding="utf-8", errors="replace") as src:
                    for lineno, line in enumerate(src, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, dirpath, m.group(2), m.group(1) == '"')
                        if target is None:
                            continue
                        # Outside every layer (tests/, bench/, ...): its top directory, never allowed.
                        target_layer = layer_of(target) or target.split(os.sep, 1)[0]
                        if target_layer not in ALLOWED[layer]:
                            rel = os.path.relpath(path, root)
                            print(f"{rel}:{lineno}: {layer} may not include {target} ({target_layer})")
                            crossings += 1
    if crossings:
        print(f"{crossings} include(s) cross the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
