#!/usr/bin/env python3
"""Fails when a page shows a snippet of a source file other than as the file has it.

  docs_snippets.py ROOT PAGE...

A page marks a snippet with `<!-- snippet: NAME (PATH) -->` on the line before a fenced code
block; PATH (from ROOT) holds the region between `// [snippet: NAME]` and `// [/snippet: NAME]`.
The block must be that region, its common indentation taken off.
"""
import os
import re
import sys

MARK = re.compile(r"<!-- snippet: (\S+) \((\S+)\) -->\n```\w*\n(.*?)\n```", re.S)


def region(path, name):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"^[ \t]*// \[snippet: %s\]\n(.*?)^[ \t]*// \[/snippet: %s\]\n"
                      % (re.escape(name), re.escape(name)), text, re.S | re.M)
    if not found:
        return None
    lines = found.group(1).rstrip("\n").split("\n")
    indent = min((len(l) - len(l.lstrip()) for l in lines if l.strip()), default=0)
    return "\n".join(l[indent:] for l in lines)


def main() -> int:
    root, pages = sys.argv[1], sys.argv[2:]
    failures = 0
    shown = 0
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for name, path, block in MARK.findall(text):
            shown += 1
            expected = region(os.path.join(root, path), name)
            if expected is None:
                print(f"{page}: snippet {name}: no region '{name}' in {path}")
                failures += 1
            elif block != expected:
                print(f"{page}: snippet {name} differs from {path}; it should read:\n{expected}")
                failures += 1
    if shown == 0:
        print("no snippet found in " + " ".join(pages))
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
