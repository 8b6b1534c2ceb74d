#!/usr/bin/env python3
"""check_layers.py <src dir> | --self-test

Fails when a file of a layer includes a file of a higher layer. Every file below src/
belongs to the deepest part of LAYERS that holds it; a part may include its own files and
those of the parts listed after it, never those listed before it.
"""
import os
import re
import sys
import tempfile

# Highest first, the order of the design notes.
LAYERS = [
    "main.cpp",
    "docs",
    "routes",  # the route table and the server set-up
    "routes/api/v1",
    "routes/crud",
    "routes/codec",
    "routes/http",
    "caldav",
    "models",
    "mail",
    "db",
    "config",
    "log",
    "utils",
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def part_of(path):
    """The part of LAYERS that holds path (relative to src/), or None."""
    best = None
    for part in LAYERS:
        if path == part or path.startswith(part + "/"):
            if best is None or len(part) > len(best):
                best = part
    return best


def violations(src):
    found = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            part = part_of(rel)
            if part is None:
                found.append(f"{rel}: in no layer")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # Includes beside the file ("foo.h" for src/x/foo.h) stay in its part.
                    if os.path.exists(os.path.join(root, target)) and "/" not in target:
                        continue
                    if not os.path.exists(os.path.join(src, target)):
                        continue  # generated or third-party
                    other = part_of(target)
                    if other is None:
                        found.append(f"{rel}:{number}: includes {target}, which is in no layer")
                    elif LAYERS.index(other) < LAYERS.index(part):
                        found.append(f"{rel}:{number}: {part} includes {target} of the higher layer {other}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as src:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as f:
                f.write(text)

        write("utils/a.h", "#pragma once\n")
        write("models/b.h", '#include "utils/a.h"\n')
        write("routes/route_table.h", '#include "models/b.h"\n')
        write("routes/http/c.h", '#include "utils/a.h"\n')
        if violations(src):
            print("self-test: a clean tree was refused:", violations(src))
            return 1
        write("routes/http/c.h", '#include "routes/route_table.h"\n')
        write("models/b.h", '#include "utils/a.h"\n#include "routes/http/c.h"\n')
        got = violations(src)
        want = ["models/b.h:2: models includes routes/http/c.h of the higher layer routes/http",
                "routes/http/c.h:1: routes/http includes routes/route_table.h of the higher layer routes"]
        if sorted(got) != want:
            print("self-test: expected", want, "got", got)
            return 1
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    found = violations(sys.argv[1])
    for v in found:
        print(v)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
