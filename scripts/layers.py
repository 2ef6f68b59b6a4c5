#!/usr/bin/env python3
"""The house drawn as layers, checked: docs/architecture.md shows the picture.

Each host folder stands on the ones below it and includes only their entry
header; no include runs from a lower folder up to a higher one, and no two
parts (a header with the source file that implements it) need each other,
within a folder or across folders. Tests and benchmarks may look inside
the folder they test. Exit status 1, with each fault, when the house is
not as drawn.

    scripts/layers.py [ROOT]
"""
import os
import re
import sys

# Lower first. A folder may include the entry of any folder of a lower layer.
LAYERS = [
    ["lib"],
    ["spool", "run", "sim"],
    ["reports", "store", "mes"],
    ["station"],
    ["cli"],
]
ENTRY = {
    "lib": "lib/lib.h",
    "spool": "spool/spool.h",
    "run": "run/run.h",
    "sim": "sim/board.h",
    "reports": "reports/reports.h",
    "store": "store/store.h",
    "mes": "mes/mes.h",
    "station": "station/station.h",
}
# The board programs' own libraries stand beneath everything.
BOARD = ("common/", "launcher/", "script/", "testcases/")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(folder):
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = []
    # part: "run/plan" for run/plan.h and run/plan.cpp; its includes as parts
    needs = {}
    for folder in ENTRY.keys() | {"cli"}:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if not name.endswith((".h", ".cpp", ".in")):
                continue
            path = f"{folder}/{name}"
            part = f"{folder}/{name.split('.')[0]}"
            with open(os.path.join(root, path), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if target.startswith(BOARD) or target == "manual_text.h":
                    continue
                if "/" not in target:
                    # Beside it, in its own folder.
                    needs.setdefault(part, set()).add(f"{folder}/{target.split('.')[0]}")
                    continue
                other = target.split("/")[0]
                if other == folder:
                    # Its own folder by its path (a file generated elsewhere).
                    needs.setdefault(part, set()).add(target.split(".")[0])
                    continue
                if other not in ENTRY:
                    faults.append(f"{path}: includes {target}, which is in no folder of the house")
                    continue
                if target != ENTRY[other]:
                    faults.append(f"{path}: includes {target}, inside {other}/; only {ENTRY[other]} may be included")
                if layer_of(other) >= layer_of(folder):
                    faults.append(f"{path}: includes {target}: {other}/ is not below {folder}/")
                needs.setdefault(part, set()).add(target.split(".")[0])
    # Parts that need each other, however far round.
    state = {}

    def visit(part, trail):
        state[part] = "open"
        for other in sorted(needs.get(part, ())):
            if other == part:
                continue
            if state.get(other) == "open":
                loop = trail[trail.index(other):] + [other]
                faults.append("parts that need each other: " + " -> ".join(loop))
            elif other not in state:
                visit(other, trail + [other])
        state[part] = "done"

    for part in sorted(needs):
        if part not in state:
            visit(part, [part])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} faults in the layers (docs/architecture.md draws them)")
        return 1
    print("the house is in layers: " + " < ".join("/".join(f) for f in LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
