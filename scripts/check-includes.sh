#!/usr/bin/env bash
# Checks that every source and header of src/ includes what it uses. The libraries are compiled in batches, where a
# file may lean on what an earlier file of its batch included; a build without batches (ZELVON_UNITY=OFF) would then
# fail. This compiles each file alone instead, parsing only (-fsyntax-only), as a build without batches would: with
# the flags and the precompiled header (src/pch.h) of its library. A source is compiled as it stands; a header from
# a one-line source that includes it, so that it may come first in any source.
# Usage: scripts/check-includes.sh [--headers] BUILD_DIR, where BUILD_DIR was built (batches or not: the precompiled
# headers are the same); --headers checks the headers only (a build without batches already compiles each source
# alone). ZELVON_JOBS sets how many compilers run at once (default: all processors).
# Prints each file that does not compile alone with the compiler's first errors, and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
headers_only=0
if [ "${1:-}" = --headers ]; then
  headers_only=1
  shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--headers] BUILD_DIR" >&2; exit 2; }
exec python3 - "$1" "${ZELVON_JOBS:-$(nproc)}" "$headers_only" <<'PYTHON'
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

build, jobs, headers_only = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
SRC = os.path.abspath("src")
database = os.path.join(build, "compile_commands.json")
if not os.path.isfile(database):
    sys.exit(f"scripts/check-includes.sh: {database} not found: configure and build {build} first")

# The library that compiles each file of src/, by the file's place (the most specific folder first).
LIBRARIES = [
    ("core/app_state/", "zelvon_app_state"),
    ("base/", "zelvon_base"),
    ("crypto/", "zelvon_crypto"),
    ("platform/", "zelvon_platform"),
    ("core/", "zelvon_core"),
    ("widgets/", "zelvon_widgets"),
    ("features/", "zelvon_features"),
    ("app/", "zelvon_app_objects"),
    ("runner/", "zelvon_runner_objects"),
    ("uhid_helper/", "zelvon_uhid_relay"),
]

# One compile command per library: its flags without the input, the output and the dependency file.
flags = {}
for entry in json.load(open(database)):
    words = shlex.split(entry["command"])
    output = words[words.index("-o") + 1] if "-o" in words[:-1] else ""
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if not match or match.group(1) in flags or "_autogen/" in entry["file"] or "cmake_pch" in entry["file"]:
        continue
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
        elif word in ("-MD", "-MMD") or word == entry["file"]:
            pass
        else:
            kept.append(word)
    # The compiler itself, after a launcher such as ccache.
    while kept and not re.search(r"(^|/)(c\+\+|g\+\+|clang\+\+)(-[\d.]+)?$", kept[0]):
        kept.pop(0)
    flags[match.group(1)] = (entry["directory"], kept)


def library_of(rel):
    for prefix, library in LIBRARIES:
        if rel.startswith(prefix):
            return library
    return None


work = []
for folder, _, names in os.walk(SRC):
    for name in sorted(names):
        if not name.endswith((".h", ".cpp")):
            continue
        rel = os.path.relpath(os.path.join(folder, name), SRC)
        library = library_of(rel)
        if library is None or library not in flags:
            continue  # not built in this configuration (the fuzz build leaves libraries out)
        directory, command = flags[library]
        if name.endswith(".h"):
            if rel == "pch.h":
                continue
            work.append((rel, directory, command + ["-fsyntax-only", "-x", "c++", "-"], f'#include "{rel}"\n'))
        elif not headers_only:
            work.append((rel, directory, command + ["-fsyntax-only", os.path.join(SRC, rel)], None))


def compile_alone(item):
    rel, directory, command, text = item
    result = subprocess.run(command, cwd=directory, input=text, capture_output=True, text=True)
    return rel, result.returncode, result.stderr


failures = []
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for rel, code, errors in pool.map(compile_alone, sorted(work)):
        if code != 0:
            failures.append(rel)
            lines = [line for line in errors.splitlines() if "error" in line][:5]
            print(f"src/{rel} does not compile alone:\n    " + "\n    ".join(lines))
if failures:
    print(f"{len(failures)} of {len(work)} files of src/ do not compile alone")
    sys.exit(1)
print(f"includes: each of {len(work)} files of src/ compiles alone")
PYTHON
