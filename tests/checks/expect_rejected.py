#!/usr/bin/env python3
"""Runs a checker over a planted fixture and compares what it reports with the fixture's marks.

    expect_rejected.py FIXTURE COMMAND...

Each fixture line ending in "// rejected: RULE" must be reported as FIXTURE:LINE with RULE
(the checker's "file:line: rule:" or clang-tidy's "file:line:col: error: ... [rule,...]"), no
other line may be, and the checker must fail. A fixture without marks must pass cleanly.
"""
import pathlib
import re
import subprocess
import sys

fixture = pathlib.Path(sys.argv[1])
command = sys.argv[2:]
marks = set()
for number, line in enumerate(fixture.read_text(encoding="utf-8").splitlines(), 1):
    mark = re.search(r"// rejected: ([\w-]+)\s*$", line)
    if mark:
        marks.add((number, mark.group(1)))

run = subprocess.run(command, capture_output=True, text=True)
output = run.stdout + run.stderr
name = re.escape(fixture.name)
reported = set()
for m in re.finditer(rf"{name}:(\d+):(?:\d+: error: [^\n]*\[([\w-]+)|(?: ([\w-]+):))", output):
    reported.add((int(m.group(1)), m.group(2) or m.group(3)))

status = 0
for line, rule in sorted(marks - reported):
    print(f"{fixture}:{line}: not reported: {rule}")
    status = 1
for line, rule in sorted(reported - marks):
    print(f"{fixture}:{line}: reported, not planted: {rule}")
    status = 1
if marks and run.returncode == 0:
    print(f"the checker passed {fixture.name}, which holds {len(marks)} planted faults")
    status = 1
if not marks and run.returncode != 0:
    print(f"the checker failed {fixture.name}, which holds no planted fault")
    status = 1
if status:
    print("---- checker output ----")
    print(output)
else:
    print(f"{fixture.name}: {len(marks)} planted faults reported, nothing else")
sys.exit(status)
