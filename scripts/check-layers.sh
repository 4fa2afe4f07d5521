#!/usr/bin/env bash
# Checks that includes run one way between the layers of src/ and prints every include that breaks a rule:
#   - the layers, lowest first: base, crypto, core, core/app_state, widgets, features, app. An include may name its
#     own layer or one below it, never one above; platform/ uses base/ only and is used from core/ up; runner/ (the
#     executable, which loads the application module at run time) uses base/ and platform/ only; uhid_helper/ (the
#     security key's helper, a program of its own) uses base/ only and nothing includes it;
#   - every module of features/ (a header and its source) draws: one of its files names a class of Qt Widgets or
#     includes widgets/, itself or through the project's headers it includes. Code that draws nothing belongs in
#     core/;
#   - a feature never includes app/;
#   - a header of features/ passes on no core/ header: each core/ header it includes declares a name (a type, an
#     alias, a function or a constant) that the header itself uses. A screen's header that needs none of a core
#     header's names leaves the include to the sources that do, so that includers do not reach core internals
#     through it;
#   - a feature area reaches another only through that area's public header (the table below), and no two areas
#     depend on each other, directly or round a longer loop;
#   - libsodium (<sodium.h>) and OpenSSL (<openssl/...>) are included only in crypto/, and OpenSSL also in the one
#     platform layer that stands in for an operating system's own cryptography (platform/cng_signature.cpp: on
#     Windows the runner asks the system to check a signature, not the vault's cryptography, which it does not link);
#   - no member with a leading underscore of the application state or its parts (the public ones declared in
#     src/core/app_state/) is used outside src/core/app_state/ and tests/core/app_state/;
#   - the parts of the application state stand on floors: each names its floor (kFloor), the files of a part (its
#     header and the sources that define its members) call no part<T>() or existingPart<T>() (a part takes the
#     parts it calls in its constructor) and include no header of a part on its own floor or a higher one.
# Tests may include what they test: only src/ is checked for includes.
# Exits 1 when a rule is broken.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PYTHON'
import os
import re
import sys
from collections import defaultdict

SRC = "src"

# The one header through which other areas reach a feature area. An area that no other area uses needs no row.
PUBLIC_HEADERS = {
    "export": "export_screen.h",
    "files": "files_screen.h",
    "health": "health_views.h",
    "import": "import_screen.h",
    "passkeys": "passkeys.h",
    "servers": "servers_screen.h",
    "settings": "settings_screen.h",
    "sign_in": "recovery_code_view.h",
    "teams": "teams_screen.h",
    "terminal": "terminal.h",
    "updates": "update_views.h",
    "quick_access": "quick_access.h",
    "vault": "vault_screen.h",
}

RANKS = {
    "base": 0,
    "crypto": 1,
    "core": 2,
    "core/app_state": 3,
    "widgets": 4,
    "features": 5,
    "app": 6,
}
PLATFORM_USERS_FROM = RANKS["core"]
# The stand-in for the Windows cryptography API's signature check, the one place outside crypto/ that may include
# OpenSSL (ARCHITECTURE.md).
OPENSSL_STAND_IN = "platform/cng_signature.cpp"

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(path):
    """The layer of a path relative to src/ ("core/app_state/x.h" -> "core/app_state"), or None."""
    parts = path.split("/")
    if len(parts) < 2:
        return None
    top = parts[0]
    if top == "core" and len(parts) > 2 and parts[1] == "app_state":
        return "core/app_state"
    if top in RANKS or top in ("platform", "runner", "uhid_helper"):
        return top
    return None


def feature_area(path):
    parts = path.split("/")
    return parts[1] if parts[0] == "features" and len(parts) > 2 else None


def sources(root):
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


problems = []
for area, header in sorted(PUBLIC_HEADERS.items()):
    if not os.path.isfile(os.path.join(SRC, "features", area, header)):
        problems.append(f"scripts/check-layers.sh: the public header features/{area}/{header} does not exist")
area_edges = defaultdict(set)
edge_example = {}

for file in sorted(sources(SRC)):
    rel = os.path.relpath(file, SRC)
    own = layer_of(rel)
    if own is None:
        continue
    own_area = feature_area(rel)
    with open(file, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            where = f"{file}:{number}"
            bracket, target = match.groups()
            if bracket == "<":
                if target.startswith("openssl/") and rel == OPENSSL_STAND_IN:
                    continue
                if (target == "sodium.h" or target.startswith(("sodium/", "openssl/"))) and own != "crypto":
                    problems.append(f"{where}: <{target}> outside crypto/: call it through a function of crypto/")
                continue
            other = layer_of(target)
            if other is None:
                continue
            if own == "features" and other == "app":
                problems.append(f"{where}: a feature includes app/ ({target})")
                continue
            if own in ("platform", "uhid_helper"):
                if other not in (own, "base"):
                    problems.append(f"{where}: {own}/ uses base/ only ({target})")
                continue
            if own == "runner":
                if other not in (own, "base", "platform"):
                    problems.append(f"{where}: runner/ uses base/ and platform/ only ({target})")
                continue
            if other == "runner":
                problems.append(f"{where}: {target} belongs to the runner, which nothing else includes")
                continue
            if other == "uhid_helper":
                problems.append(f"{where}: {target} belongs to the helper program, which nothing else includes")
                continue
            if other == "platform":
                if RANKS[own] < PLATFORM_USERS_FROM:
                    problems.append(f"{where}: {own}/ includes platform/ ({target}), which is used from core/ up")
                continue
            if RANKS[other] > RANKS[own]:
                problems.append(f"{where}: {own}/ includes {target}, a layer above it")
                continue
            other_area = feature_area(target)
            if own_area and other_area and own_area != other_area:
                area_edges[own_area].add(other_area)
                edge_example.setdefault((own_area, other_area), where)
                public = PUBLIC_HEADERS.get(other_area)
                if target != f"features/{other_area}/{public}":
                    named = f"features/{other_area}/{public}" if public else "none named in scripts/check-layers.sh"
                    problems.append(f"{where}: {target} is not the public header of features/{other_area}/ "
                                    f"({named})")


# Modules of features/ that draw nothing. A file draws when it includes a header of Qt Widgets or of widgets/, or
# declares a class of Qt Widgets, or includes a project header that draws.
def qt_widgets_classes():
    headers = os.popen("qtpaths6 --query QT_INSTALL_HEADERS 2>/dev/null").read().strip()
    folder = os.path.join(headers, "QtWidgets")
    if not headers or not os.path.isdir(folder):
        sys.exit("scripts/check-layers.sh: the headers of Qt Widgets were not found (qtpaths6 --query QT_INSTALL_HEADERS)")
    return {name for name in os.listdir(folder) if re.fullmatch(r"Q[A-Z]\w*", name)}


WIDGETS_CLASSES = qt_widgets_classes()
DECLARED_CLASS = re.compile(r"^\s*class\s+(Q[A-Z]\w*)\s*;")
drawing_files = {}


def draws(rel, visiting=frozenset()):
    if rel in drawing_files:
        return drawing_files[rel]
    if rel in visiting:
        return False
    path = os.path.join(SRC, rel)
    found = False
    if os.path.isfile(path):
        with open(path, encoding="utf-8") as text:
            for line in text:
                declared = DECLARED_CLASS.match(line)
                match = INCLUDE.match(line)
                if declared:
                    found = declared.group(1) in WIDGETS_CLASSES
                elif match:
                    bracket, target = match.groups()
                    if bracket == "<":
                        found = target.startswith("QtWidgets/") or target in WIDGETS_CLASSES
                    else:
                        found = target.startswith("widgets/") or draws(target, visiting | {rel})
                if found:
                    break
    drawing_files[rel] = found
    return found


modules = defaultdict(list)
for file in sources(os.path.join(SRC, "features")):
    rel = os.path.relpath(file, SRC)
    modules[os.path.splitext(rel)[0]].append(rel)
for module, files in sorted(modules.items()):
    if not any(draws(rel) for rel in files):
        problems.append(f"{SRC}/{module}: draws nothing (no Qt Widgets class, no widgets/ header): move it to core/")


# Headers of features/ that pass a core/ header on: the names a core header declares, against the words of the
# including header outside its includes and comments.
def declared_names(rel):
    with open(os.path.join(SRC, rel), encoding="utf-8") as text:
        code = re.sub(r"/\*.*?\*/", "", re.sub(r"//[^\n]*", "", text.read()), flags=re.S)
    names = set(re.findall(r"^\s*(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)"
                           r"\s*(?:final\b)?\s*[:{;]", code, re.M))
    names.update(re.findall(r"^\s*using\s+(\w+)\s*=", code, re.M))
    names.update(re.findall(r"^(?:inline\s+|static\s+)*(?:constexpr|const)\s+[\w:<>, ]+?\s+(\w+)\s*[={\[]", code, re.M))
    # Functions declared at namespace level (which this project does not indent); macros are not declarations.
    names.update(name for name in re.findall(r"^(?![\s#])[^;{}()=]*?\b([A-Za-z_]\w*)\s*\(", code, re.M)
                 if not name.isupper() and not name.startswith("Q_"))
    return names


def used_words(rel):
    with open(os.path.join(SRC, rel), encoding="utf-8") as text:
        code = re.sub(r"/\*.*?\*/", "", re.sub(r"//[^\n]*", "", text.read()), flags=re.S)
    return set(re.findall(r"\b[A-Za-z_]\w*\b", "\n".join(line for line in code.splitlines() if not INCLUDE.match(line))))


for file in sources(os.path.join(SRC, "features")):
    if not file.endswith(".h"):
        continue
    rel = os.path.relpath(file, SRC)
    words = None
    with open(file, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) != '"' or layer_of(match.group(2)) not in ("core", "core/app_state"):
                continue
            target = match.group(2)
            if not os.path.isfile(os.path.join(SRC, target)):
                continue
            words = used_words(rel) if words is None else words
            if not declared_names(target) & words:
                problems.append(f"{file}:{number}: {target} declares nothing this header uses: include it where "
                                "it is used, and include what this header names from the header that declares it")


# Loops between feature areas: every strongly connected group of more than one area.
def loops(graph):
    index, low, on_stack, stack, groups, counter = {}, {}, set(), [], [], [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


for group in loops(area_edges):
    members = set(group)
    edges = [f"{a} -> {b} ({edge_example[(a, b)]})" for a in group for b in sorted(area_edges[a]) if b in members]
    problems.append("feature areas in a loop: " + ", ".join(group) + "\n    " + "\n    ".join(edges))


# The public members with a leading underscore of the classes declared in src/core/app_state/.
def state_underscore_members():
    names = set()
    declared = re.compile(r"\b(_[A-Za-z]\w*)\s*(?:\(|;|=|\{|\[)")
    for file in sources(os.path.join(SRC, "core", "app_state")):
        if not file.endswith(".h"):
            continue
        depth = 0
        scopes = []  # (depth of the body, whether the current section is public)
        pending_class = None
        with open(file, encoding="utf-8") as text:
            for line in text:
                code = line.split("//", 1)[0]
                head = re.match(r"\s*(class|struct)\s+(?:\w+\s+)*?(\w+)\b[^;]*$", code)
                if head:
                    pending_class = head.group(1)
                label = re.match(r"\s*(public|private|protected)\s*:", code)
                if label and scopes and scopes[-1][0] == depth:
                    scopes[-1] = (depth, label.group(1) == "public")
                elif scopes and scopes[-1][0] == depth and scopes[-1][1]:
                    # The declaration without inline bodies; member initialisers are not declarations.
                    bare = code
                    while re.search(r"\{[^{}]*\}", bare):
                        bare = re.sub(r"\{[^{}]*\}", ";", bare)
                    if not bare.strip().startswith((":", ",")):
                        names.update(declared.findall(bare))
                for char in code:
                    if char == "{":
                        depth += 1
                        if pending_class:
                            scopes.append((depth, pending_class == "struct"))
                            pending_class = None
                    elif char == "}":
                        if scopes and scopes[-1][0] == depth:
                            scopes.pop()
                        depth -= 1
                if ";" in code and "{" not in code:
                    pending_class = None
    return names


members = state_underscore_members()
if members:
    use = re.compile(r"(?:\.|->)\s*(" + "|".join(sorted(members, key=len, reverse=True)) + r")\b")
    skip = (os.path.join(SRC, "core", "app_state") + os.sep, os.path.join("tests", "core", "app_state") + os.sep)
    for root in (SRC, "tests"):
        for file in sorted(sources(root)):
            if file.startswith(skip):
                continue
            with open(file, encoding="utf-8") as text:
                for number, line in enumerate(text, 1):
                    code = line.split("//", 1)[0]
                    for name in use.findall(code):
                        problems.append(f"{file}:{number}: {name} is a member of the application state's own operations")

# The floors of the application state's parts.
def state_floors():
    folder = os.path.join(SRC, "core", "app_state")
    declared = re.compile(r"class\s+(\w+)\s+final\s*:\s*public\s+(?:QObject,\s*public\s+)?AppStatePart\b")
    floors, headers = {}, {}
    for file in sources(folder):
        if not file.endswith(".h"):
            continue
        with open(file, encoding="utf-8") as text:
            code = text.read()
        for match in declared.finditer(code):
            name = match.group(1)
            body = code[match.end():code.find("\n};", match.end())]
            floor = re.search(r"static constexpr int kFloor = (\d+);", body)
            headers[name] = os.path.relpath(file, SRC)
            floors[name] = int(floor.group(1)) if floor else None
            if not floor:
                problems.append(f"{file}: the part {name} names no floor (static constexpr int kFloor)")
    part_of_header = {header: name for name, header in headers.items()}
    calls = re.compile(r"\b(?:existingPart|part)<\w+>\s*\(")
    for file in sorted(sources(folder)):
        rel = os.path.relpath(file, SRC)
        with open(file, encoding="utf-8") as text:
            lines = text.read().split("\n")
        owners = {part_of_header[rel]} if rel in part_of_header else set()
        for line in lines:
            defined = re.match(r"[^\s/#].*?\b(\w+)::~?\w+\(", line)
            if defined and defined.group(1) in floors:
                owners.add(defined.group(1))
        if len(owners) != 1:
            continue
        owner = owners.pop()
        for number, line in enumerate(lines, 1):
            code = line.split("//", 1)[0]
            if calls.search(code):
                problems.append(f"{file}:{number}: the part {owner} calls part<>(): it takes the parts it calls in its "
                                f"constructor")
            match = INCLUDE.match(code)
            other = part_of_header.get(match.group(2)) if match else None
            if other and other != owner and floors[owner] is not None and floors[other] is not None and \
                    floors[other] >= floors[owner]:
                problems.append(f"{file}:{number}: the part {owner} (floor {floors[owner]}) includes {match.group(2)}, "
                                f"the part {other} on floor {floors[other]}")


state_floors()

for message in problems:
    print(message)
if problems:
    print(f"{len(problems)} layer rule(s) broken")
    sys.exit(1)
print("layers: every include runs one way")
PYTHON
