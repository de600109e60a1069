#!/usr/bin/env python3
"""Fails when a file includes a header of a layer it must not see: the three layers depend in
one direction only (host -> module through COM alone; both -> platform). platform/ includes
nothing of source/ or host/; host/ nothing of source/; source/ nothing of host/; include/, the
interfaces the module publishes for applications, nothing of either. Includes are resolved as
the build resolves them: by each layer's own include folders."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Where a quoted include of each layer's headers resolves (the folders on its include path).
layers = {
    "source": [root / "source"],
    "host": [root / "host"],
}
forbidden = {"platform": ["source", "host"], "host": ["source"], "source": ["host"],
             "include": ["source", "host"]}


def resolves(name, folders):
    return any((folder / name).is_file() for folder in folders)


problems = []
for layer, banned in forbidden.items():
    for path in sorted((root / layer).rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".c", ".inl"):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = include.match(line)
            if not match:
                continue
            name = match.group(1)
            # A header beside the file is its own layer's.
            if (path.parent / name).is_file():
                continue
            # The platform's own include folders win where a name is in both.
            if any(resolves(name, [p]) for p in (root / "platform").glob("**/include")):
                continue
            for other in banned:
                if resolves(name, layers[other]):
                    problems.append(f"{path.relative_to(root)}:{number}: includes \"{name}\" "
                                    f"of {other}/, which {layer}/ must not see")
for problem in problems:
    print(problem)
if problems:
    print(f"check-layers: {len(problems)} include(s) against the layers' one direction")
    sys.exit(1)
print("check-layers: platform/, source/, host/ and include/ keep their one direction")
