#!/usr/bin/python3
"""Prints the standard and third-party headers that most of the given
sources include, themselves or through our own headers, as a CMake list.

    pch_headers.py PATTERN ROOT... -- SOURCE...

PATTERN is a regular expression a header name must match to be taken;
ROOTs are the include folders of our own headers, searched for a quoted
include after the including file's own folder.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def direct(path, cache):
    if path not in cache:
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            text = ""
        cache[path] = INCLUDE.findall(text)
    return cache[path]


def closure(source, roots, cache):
    """The angle-bracket names a source reaches, following our own headers."""
    names, seen, todo = set(), set(), [source]
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        for kind, name in direct(path, cache):
            dirs = ([os.path.dirname(path)] if kind == '"' else []) + roots
            found = next((os.path.join(d, name) for d in dirs if os.path.isfile(os.path.join(d, name))), None)
            if found:
                todo.append(os.path.normpath(found))
            elif kind == "<":
                names.add(name)
    return names


def main():
    args = sys.argv[1:]
    pattern, rest = re.compile(args[0]), args[1:]
    split = rest.index("--")
    roots, sources = rest[:split], rest[split + 1:]
    cache, counts = {}, {}
    for source in sources:
        for name in closure(source, roots, cache):
            if pattern.search(name):
                counts[name] = counts.get(name, 0) + 1
    # A header pays for its place once at least a third of the files (and two
    # or more) parse it anyway.
    least = max(2, (len(sources) + 2) // 3)
    print(";".join(sorted(f"<{n}>" for n, c in counts.items() if c >= least)))


main()
