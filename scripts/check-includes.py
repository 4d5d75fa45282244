#!/usr/bin/python3
"""make lint's include check: every file in app/, net/ and platform/ includes
only its own room and the rooms its row of the table under "## Rooms" in
docs/ARCHITECTURE.md lists in its "may use" column, so that the code and the
document cannot drift apart.

A room is a folder with a row; a subfolder with a row of its own
(platform/widgets/) is a room apart from its parent. Only the folders in
backticks ending in "/" count in "may use" (Qt, POSIX, OpenSSL and prose are
for the reader). Each row may list only rooms in rows above it, so the
arrows never go round in a circle. Includes in <...> are not checked.

Usage: check-includes.py [ROOT]   (ROOT: the tree, by default this one)
Prints each offence as file:line and the rule it breaks; exits 1 if any.
"""
import os
import re
import sys

CHECKED = ("app", "net", "platform")
SOURCE_SUFFIXES = (".c", ".cpp", ".h")
DOC = os.path.join("docs", "ARCHITECTURE.md")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ROOM = re.compile(r"`([^`\s]+/)`")
HEADER = ["folder", "library", "owns", "may use"]


def read_rooms(doc_path, errors):
    """The table's rows in order: a list of (folder, [folders it may use])."""
    rows = []
    section = None
    in_table = False
    with open(doc_path, encoding="utf-8") as doc:
        for number, line in enumerate(doc, 1):
            if line.startswith("## "):
                section = line.strip()
            if not line.startswith("|"):
                in_table = False
                continue
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if section == "## Rooms" and cells == HEADER:
                in_table = True
            elif in_table and not set(line.strip()) <= set("|-: "):
                folder = ROOM.fullmatch(cells[0])
                if len(cells) != len(HEADER) or folder is None:
                    errors.append(f"{DOC}:{number}: not a row of folder | library | owns | may use")
                    continue
                rows.append((folder.group(1), ROOM.findall(cells[3])))
    if not rows:
        errors.append(f"{DOC}: no table of folder | library | owns | may use under '## Rooms'")
    return rows


def check_table(rows, root, errors):
    above = set()
    for folder, uses in rows:
        if folder in above:
            errors.append(f"{DOC}: {folder} has two rows")
        if not os.path.isdir(os.path.join(root, folder)):
            errors.append(f"{DOC}: the row of {folder} names no folder of the tree")
        for used in uses:
            if used not in above:
                errors.append(f"{DOC}: {folder} may use {used}, which is not a room in a row above it")
        above.add(folder)


def included_room(folder, name):
    """The folder (with a trailing "/") that an include names."""
    if "/" in name and not name.startswith(("./", "../")):
        path = name
    else:
        path = os.path.normpath(os.path.join(folder, name))
    return os.path.dirname(path) + "/"


def check_sources(rows, root, errors):
    uses = dict(rows)
    may_use = {folder: set(used) | {folder} for folder, used in rows}
    for top in CHECKED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            folder = os.path.relpath(dirpath, root) + "/"
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = folder + filename
                if folder not in may_use:
                    errors.append(f"{path}: {folder} has no row in the rooms table of {DOC}")
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        include = INCLUDE.match(line)
                        if include is None:
                            continue
                        room = included_room(folder, include.group(1))
                        if room not in may_use[folder]:
                            allowed = ", ".join(uses[folder]) or "no other room"
                            errors.append(
                                f"{path}:{number}: includes \"{include.group(1)}\", but {folder} may use only "
                                f"itself and {allowed} ({DOC})")


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    root = sys.argv[1] if len(sys.argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    errors = []
    rows = read_rooms(os.path.join(root, DOC), errors)
    check_table(rows, root, errors)
    check_sources(rows, root, errors)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
