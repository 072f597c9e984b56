#!/usr/bin/env python3
"""Fails when a program's --help names an option that its manual page does not document.

  man_covers_help.py PROGRAM MANPAGE
"""
import re
import subprocess
import sys


def main() -> int:
    program, manpage = sys.argv[1:3]
    help_text = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
    options = sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", help_text)))
    if not options:
        print(f"no --options found in the output of {program} --help")
        return 1
    with open(manpage, encoding="utf-8") as f:
        page = f.read().replace("\\-", "-")
    missing = [option for option in options if option not in page]
    for option in missing:
        print(f"{manpage}: {option} (from {program} --help) is not documented")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
