#!/usr/bin/env python3
"""Fails, naming the circle, when the launcher's modules or folders include each other in a circle.

A module is a .cpp and its .h of the same name in one folder (a lone file is a module of its own);
a folder is the folder a module lives in (launcher and launcher/base are two). An include line
counts when it names a file of the launcher's sources, as written relative to the including file's
folder or to the top of the source tree; system and generated headers are not the launcher's own.

    check_layout.py SOURCE_DIR              check the launcher's sources in SOURCE_DIR
    check_layout.py --self-test SOURCE_DIR  plant circles in copies of them and expect each found
"""

import os
import re
import shutil
import sys
import tempfile

# The launcher's own folders, below the top of the source tree; what else is there is not its code.
LAUNCHER_FOLDERS = ["launcher", "payload", "child", "pathspec", "disk", "contract"]
SOURCE_SUFFIXES = (".h", ".cpp")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def launcher_files(top):
    """Every source file of the launcher, as a path relative to top with forward slashes."""
    files = []
    for folder in LAUNCHER_FOLDERS:
        for root, _, names in os.walk(os.path.join(top, folder)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.relpath(os.path.join(root, name), top).replace(os.sep, "/"))
    return sorted(files)


def module_of(path):
    return os.path.splitext(path)[0]


def folder_of(module):
    return os.path.dirname(module)


def included_files(top, path, known):
    """The launcher's files that path includes, resolved as the compiler would find them."""
    with open(os.path.join(top, path), encoding="utf-8") as source:
        text = source.read()
    found = []
    for name in INCLUDE_LINE.findall(text):
        beside = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
        from_top = os.path.normpath(name).replace(os.sep, "/")
        if beside in known:
            found.append(beside)
        elif from_top in known:
            found.append(from_top)
    return found


def include_graphs(top):
    """Edges between modules and between folders, each a dict of node -> set of nodes."""
    files = launcher_files(top)
    known = set(files)
    modules = {}
    folders = {}
    for path in files:
        module = module_of(path)
        modules.setdefault(module, set())
        folders.setdefault(folder_of(module), set())
        for included in included_files(top, path, known):
            target = module_of(included)
            if target != module:
                modules[module].add(target)
            if folder_of(target) != folder_of(module):
                folders[folder_of(module)].add(folder_of(target))
    return modules, folders


def circles(graph):
    """For each group of nodes that reach each other, one circle through them (a list of nodes
    whose last one includes the first) and the whole group; found with Tarjan's strongly
    connected components."""
    index = {}
    lowest = {}
    stack = []
    on_stack = set()
    groups = []
    counter = [0]

    def visit(node):
        index[node] = lowest[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph.get(node, ())):
            if target not in index:
                visit(target)
                lowest[node] = min(lowest[node], lowest[target])
            elif target in on_stack:
                lowest[node] = min(lowest[node], index[target])
        if lowest[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(set(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return [(circle_within(graph, group), sorted(group)) for group in groups]


def circle_within(graph, group):
    """A shortest way from the group's first node back to itself, staying inside the group."""
    start = min(group)
    came_from = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for target in sorted(graph.get(node, ())):
            if target not in group:
                continue
            if target == start:
                path = [node]
                while came_from[path[-1]] is not None:
                    path.append(came_from[path[-1]])
                return list(reversed(path))
            if target not in came_from:
                came_from[target] = node
                queue.append(target)
    raise AssertionError("a strongly connected group without a circle through " + start)


def describe(kind, circle, group):
    text = "%s include each other in a circle: %s" % (kind, " -> ".join(circle + [circle[0]]))
    if len(group) > len(circle):
        text += " (and all of %s reach each other)" % ", ".join(group)
    return text


def problems(top):
    modules, folders = include_graphs(top)
    if not modules:
        return ["no launcher sources below " + top]
    return [describe("modules", circle, group) for circle, group in circles(modules)] + [
        describe("folders", circle, group) for circle, group in circles(folders)
    ]


# ---- Self-test: circles planted in copies of the sources ----

# Each plant adds one include line to one file and names what the circle then reported must pass
# through: two modules of one folder; three folders whose modules form no circle; and the failure
# path calling into child/ again, a circle of folders whose header is written relative to its own
# folder in one place and to the top in the other.
PLANTS = [
    ("launcher/base/state.cpp", "fatal.h", "modules", ["launcher/base/fatal", "launcher/base/state"]),
    ("disk/private_folder.cpp", "pathspec/pathspec.h", "folders", ["disk", "pathspec", "launcher/base"]),
    ("launcher/base/fatal.cpp", "child/cleanup.h", "folders", ["launcher/base", "child"]),
]


def circle_named(text):
    """The nodes of the circle in a problem's text."""
    return text.split(": ", 1)[1].split(" (", 1)[0].split(" -> ")


def plant(top, path, include):
    with open(os.path.join(top, path), "a", encoding="utf-8") as source:
        source.write('\n#include "%s"\n' % include)


def self_test(top):
    failures = []
    if problems(top):
        failures.append("the sources themselves must be free of circles for the self-test")
    for path, include, kind, members in PLANTS:
        with tempfile.TemporaryDirectory(prefix="launcher-layout-") as copy:
            for folder in LAUNCHER_FOLDERS:
                shutil.copytree(os.path.join(top, folder), os.path.join(copy, folder))
            plant(copy, path, include)
            found = [text for text in problems(copy) if text.startswith(kind + " ")]
            # The circle named must pass through every member, in any rotation.
            if not any(set(members) <= set(circle_named(text)) for text in found):
                failures.append("%s including %s: expected a circle of %s through %s, got %s"
                                % (path, include, kind, ", ".join(members), found or "none"))
    return failures


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "--self-test":
        failures = self_test(arguments[1])
    elif len(arguments) == 1 and not arguments[0].startswith("-"):
        failures = problems(arguments[0])
    else:
        sys.stderr.write(__doc__)
        return 2
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
