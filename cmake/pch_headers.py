#!/usr/bin/python3
"""For each target of a list, the standard and third-party headers that at
least a third of its files include, themselves or through our own headers.

    pch_headers.py PATTERN MANIFEST ROOT...

PATTERN is a regular expression a header name must match to be taken.
MANIFEST holds one target a line: its name and its sources, tab-separated.
ROOTs are the include folders of our own headers, searched for a quoted
include after the including file's own folder. Prints one line a target:
its name, a tab, and the headers separated by "|" ("<a>|<b>").
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


class Includes:
    def __init__(self, roots):
        self.roots = roots
        self.files = {}

    def of(self, path):
        """Our headers a file includes, and the other headers' names."""
        if path not in self.files:
            try:
                text = open(path, encoding="utf-8", errors="replace").read()
            except OSError:
                text = ""
            ours, names = [], set()
            for kind, name in INCLUDE.findall(text):
                dirs = ([os.path.dirname(path)] if kind == '"' else []) + self.roots
                found = next((os.path.join(d, name) for d in dirs if os.path.isfile(os.path.join(d, name))), None)
                if found:
                    ours.append(os.path.normpath(found))
                elif kind == "<":
                    names.add(name)
            self.files[path] = (ours, names)
        return self.files[path]

    def reached(self, source):
        names, seen, todo = set(), set(), [source]
        while todo:
            path = todo.pop()
            if path not in seen:
                seen.add(path)
                ours, direct = self.of(path)
                names |= direct
                todo.extend(ours)
        return names


def main():
    pattern, manifest, roots = re.compile(sys.argv[1]), sys.argv[2], sys.argv[3:]
    includes = Includes(roots)
    for line in open(manifest):
        target, *sources = line.rstrip("\n").split("\t")
        counts = {}
        for source in sources:
            for name in includes.reached(source):
                if pattern.search(name):
                    counts[name] = counts.get(name, 0) + 1
        # A header pays for its place once at least a third of the files (and
        # two or more) parse it anyway.
        least = max(2, (len(sources) + 2) // 3)
        common = sorted(f"<{n}>" for n, c in counts.items() if c >= least)
        print(f"{target}\t{'|'.join(common)}")


main()
