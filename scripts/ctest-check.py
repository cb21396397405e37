#!/usr/bin/env python3
"""ctest-check.py JUNIT [NAME...]: fails when ctest's JUnit report (ctest --output-junit) shows a
test that did not run (skipped, disabled, not built) or lacks one of the named tests.

ctest counts a skipped test as a success and exits 0, so a missing tool or permission would
otherwise turn a test off without anyone noticing. scripts/test.sh calls this under CI=true.
"""

import sys
import xml.etree.ElementTree as ET


def main(argv):
    if len(argv) < 2:
        print("usage: ctest-check.py JUNIT [NAME...]", file=sys.stderr)
        return 2
    try:
        suite = ET.parse(argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print("ctest-check: cannot read %s: %s" % (argv[1], e), file=sys.stderr)
        return 1
    problems = []
    names = set()
    for case in suite.iter("testcase"):
        name = case.get("name", "")
        names.add(name)
        status = case.get("status", "run")
        if status not in ("run", "fail") or case.find("skipped") is not None:
            why = case.find("skipped")
            text = why.get("message", "") if why is not None else ""
            out = case.findtext("system-out") or ""
            reason = [l for l in out.splitlines() if "SKIP" in l.upper()][-1:] or [text]
            problems.append("%s did not run (%s): %s" % (name, status, reason[0].strip()))
    for want in argv[2:]:
        if want not in names:
            problems.append("%s is not among the tests" % want)
    if not names:
        problems.append("no tests at all")
    for p in problems:
        print("ctest-check: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
