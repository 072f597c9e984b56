#!/usr/bin/env python3
"""One line for one ctest run: passed, failed, skipped, and why each skip happened.

  ctest_summary.py NAME JUNIT_XML LABELS_JSON

JUNIT_XML is what `ctest --output-junit` wrote; LABELS_JSON is `ctest --show-only=json-v1` for
the same run, which gives each test's labels (the JUnit file has none). Prints

  NAME: 57 passed, 1 failed, 2 skipped (window: a sanitizer reserves ... (2 tests))

and, on a second line, the failed tests by name. A test counts as skipped only when ctest
skipped it on purpose (a skip return code or a skip pattern in its output, or disabled); a test
that could not run at all (a missing executable, a failed fixture) counts as failed, as ctest
itself counts it. Exit status: 0, or 2 when a file cannot be read.
"""

import json
import re
import sys
import xml.etree.ElementTree as ET
from collections import Counter

# What ctest writes as the <skipped> message when it skipped a test on purpose.
ON_PURPOSE = re.compile(r"^(SKIP_RETURN_CODE|SKIP_REGULAR_EXPRESSION|Disabled)")


def skip_reason(output: str, message: str) -> str:
    """The reason a skipped test gave for itself, from its own output."""
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        # GoogleTest: "file.cpp:12: Skipped" then the message given to GTEST_SKIP().
        if line.endswith(": Skipped") and i + 1 < len(lines) and lines[i + 1]:
            return lines[i + 1]
        # Our own programs print "SKIPPED: <why>" before they exit with the skip code.
        if line.startswith("SKIPPED: "):
            return line[len("SKIPPED: "):]
    return message or "no reason given"


def labels_by_test(path: str) -> dict:
    with open(path, encoding="utf-8") as f:
        tests = json.load(f).get("tests", [])
    labels = {}
    for test in tests:
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels[test["name"]] = prop["value"]
    return labels


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    name, junit, labels_json = sys.argv[1:]
    try:
        cases = ET.parse(junit).getroot().iter("testcase")
        labels = labels_by_test(labels_json)
    except (OSError, ET.ParseError, json.JSONDecodeError) as error:
        print(f"{name}: cannot read the test results: {error}")
        return 2
    passed, failed, reasons = 0, [], Counter()
    for case in cases:
        test = case.get("name")
        skipped = case.find("skipped")
        if case.get("status") == "run":
            passed += 1
        elif skipped is not None and ON_PURPOSE.match(skipped.get("message", "")):
            output = case.findtext("system-out") or ""
            label = ",".join(labels.get(test, [])) or "unlabelled"
            reasons[f"{label}: {skip_reason(output, skipped.get('message', ''))}"] += 1
        else:
            failed.append(test)
    skipped_count = sum(reasons.values())
    line = f"{name}: {passed} passed, {len(failed)} failed, {skipped_count} skipped"
    if reasons:
        why = "; ".join(r if n == 1 else f"{r} ({n} tests)" for r, n in sorted(reasons.items()))
        line += f" ({why})"
    print(line)
    if failed:
        print(f"{name}: failed: {', '.join(failed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
