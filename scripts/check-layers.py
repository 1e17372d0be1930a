#!/usr/bin/env python3
"""Holds the folders to their layers: a folder includes only folders below it.

Every #include "..." of the project's C++ sources is resolved to the file it
names and so to the folder that holds it; the include is refused when that
folder is not below the including one in the table below. The README's layout
table gives the same floors in words.

Code in a `tests` folder beside its subject may, besides what its subject may
include, use the test benches: the substitutes, the shared test helpers and
the end-to-end machines. It may not reach a higher floor of its own stack
either. The top-level test, benchmark and fuzz folders stand on everything.

    check-layers.py [ROOT]          exit status 1 and one line per refused include
    check-layers.py --pairs [ROOT]  the include pairs between the service's folders

Only quoted includes count: the platform headers (<windows.h>, <storport.h>,
...) are the interface the code is written against, on the product's platform
as here.
"""
import os
import re
import sys

# Stacks of floors, lowest floor first. A folder may include the folders of
# the lower floors of its own stack and every folder of the stacks named in
# STANDS_ON; folders on one floor know nothing of each other.
STACKS = {
    # The device image with the records, layout, arithmetic and virtual queue
    # contract that the host, the virtual miniport and the device code share
    # byte for byte (nvcc compiles this folder, so it includes nothing else):
    # the floor both the service and the drivers stand on.
    "device": [
        ["zelkoserver/gpu/device"],
    ],
    "service": [
        # Plain building blocks with no dependency of their own; the
        # management API schema.
        ["zelkoserver/base", "zelkoserver/proto"],
        ["zelkoserver/platform"],
        ["zelkoserver/state"],
        ["zelkoserver/gpu"],
        ["zelkoserver/led"],
        ["zelkoserver/storage"],
        ["zelkoserver/core"],
        ["zelkoserver/service"],
    ],
    "substitutes": [
        ["sim/common"],
        ["sim/win32"],
        ["sim/gpu"],
        ["sim/host"],
        ["sim/kernel"],
        ["sim/zelkodriver"],
    ],
    "drivers": [
        ["zelkodriver/windows/virtport", "zelkodriver/windows/zelkonvme"],
    ],
    # The zelko_server program: the machine, the drivers and the service.
    "program": [
        ["boot"],
    ],
    # Test helpers, end-to-end tests, benchmarks and fuzz targets.
    "test benches": [
        ["testing"],
        ["tests"],
        ["bench", "fuzz"],
    ],
}
STANDS_ON = {
    "device": [],
    "service": ["device"],
    "substitutes": [],
    "drivers": ["substitutes", "device"],
    "program": ["device", "service", "substitutes", "drivers"],
    "test benches": ["device", "service", "substitutes", "drivers", "program"],
}
# What the tests beside any folder may use besides their subject's floors:
# the benches, and for the drivers' tests the service's side of the kernel
# interface they are driven through.
TEST_BENCHES = ["substitutes", "program", "test benches"]
TEST_CLIENTS = {"drivers": ["service"]}

# The plug-in seams, where a substitute stands in for the platform below the
# service and so implements an interface the service declares.
EXCEPTIONS = [
    # The simulated GPU implements the GPU runtime interface and runs the host
    # build of the device image.
    ("sim/gpu/", "zelkoserver/gpu/gpu_runtime.h"),
    ("sim/gpu/", "zelkoserver/gpu/device/"),
    # The machine's BMC answers the service's IPMI requests: it is the
    # backend of the IPMI interface.
    ("sim/host/bmc.", "zelkoserver/platform/ipmi.h"),
]

# Folders of headers that stand for the platform's own (Windows API, kernel,
# intrinsics): everybody may include them.
PLATFORM_HEADER_DIRS = ["sim/win32/include", "sim/kernel/include", "sim/common/include",
                        "sim/zelkodriver/include"]
SOURCE_SUFFIXES = (".h", ".cpp", ".cc", ".cu")
SKIP_TOP = {"build", ".git", "scripts", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Headers made at build time from the management API schema.
GENERATED_SCHEMA = re.compile(r"^zelkoapi_\w+\.(grpc\.)?pb\.h$")

FOLDERS = {}  # folder -> (stack, floor)
for stack, floors in STACKS.items():
    for floor, folders in enumerate(floors):
        for folder in folders:
            FOLDERS[folder] = (stack, floor)


def folder_of(path):
    """The table's folder that holds `path` (the longest prefix), or None."""
    best = None
    for folder in FOLDERS:
        if (path + "/").startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def is_test_code(path):
    parts = path.split("/")
    return "tests" in parts[:-1]


def may_include(source_folder, target_folder, test_code):
    if source_folder == target_folder:
        return True
    stack, floor = FOLDERS[source_folder]
    target_stack, target_floor = FOLDERS[target_folder]
    if target_stack == stack:
        return target_floor < floor
    if target_stack in STANDS_ON[stack]:
        return True
    return test_code and (target_stack in TEST_BENCHES
                          or target_stack in TEST_CLIENTS.get(stack, []))


def source_files(root):
    for directory, subdirs, files in os.walk(root):
        if directory == root:
            subdirs[:] = [d for d in subdirs if d not in SKIP_TOP]
        subdirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(directory, name), root)


def resolver(root, paths):
    by_name = {}
    for path in paths:
        by_name.setdefault(os.path.basename(path), []).append(path)

    def resolve(source, name):
        """The project file `name` refers to from `source`, or None."""
        if GENERATED_SCHEMA.match(name):
            return "zelkoserver/proto/" + name
        for base in ["", os.path.dirname(source)]:
            candidate = os.path.normpath(os.path.join(base, name))
            if os.path.isfile(os.path.join(root, candidate)):
                return candidate
        for directory in PLATFORM_HEADER_DIRS:
            if os.path.isfile(os.path.join(root, directory, name)):
                return None
        # A test fixture found through its target's include folders: only a
        # file name that appears once in the tree is taken.
        matches = [p for p in by_name.get(os.path.basename(name), []) if p.endswith("/" + name)]
        return matches[0] if len(matches) == 1 else None

    return resolve


def includes(root):
    """(source, line, target) for every quoted include between two folders."""
    paths = list(source_files(root))
    resolve = resolver(root, paths)
    unknown = set()
    found = []
    for source in paths:
        source_folder = folder_of(source)
        if source_folder is None:
            unknown.add(os.path.dirname(source) or source)
            continue
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(source, match.group(1))
                if target is None:
                    continue
                target_folder = folder_of(target)
                if target_folder is None:
                    unknown.add(os.path.dirname(target))
                    continue
                if target_folder != source_folder:
                    found.append((source, number, target, source_folder, target_folder))
    return found, unknown


def excepted(source, target):
    return any(source.startswith(s) and target.startswith(t) for s, t in EXCEPTIONS)


def check(root):
    found, unknown = includes(root)
    problems = [f"{folder}: a folder the layer table of scripts/check-layers.py does not name"
                for folder in sorted(unknown)]
    for source, number, target, source_folder, target_folder in found:
        if may_include(source_folder, target_folder, is_test_code(source)):
            continue
        if excepted(source, target):
            continue
        problems.append(f"{source}:{number}: includes {target}: {source_folder} "
                        f"is not above {target_folder}")
    for problem in problems:
        print(problem)
    print(f"{len(found)} includes between folders, {len(problems)} refused")
    return 1 if problems else 0


def pairs(root):
    """Ordered pairs of the service's folders joined by an include."""
    found, _ = includes(root)
    joined = {}
    for source, _, _, source_folder, target_folder in found:
        if source_folder.startswith("zelkoserver/") and target_folder.startswith("zelkoserver/"):
            joined.setdefault((source_folder, target_folder), []).append(source)
    upward = 0
    for (source_folder, target_folder), sources in sorted(joined.items()):
        (stack, floor), (target_stack, target_floor) = FOLDERS[source_folder], FOLDERS[target_folder]
        up = target_floor >= floor if target_stack == stack else target_stack not in STANDS_ON[stack]
        upward += up
        print(f"{source_folder:24} -> {target_folder:24} {len(sources):4}{'  upward' if up else ''}")
    print(f"{len(joined)} pairs, {upward} upward")
    return 0


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    return pairs(root) if "--pairs" in argv else check(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
