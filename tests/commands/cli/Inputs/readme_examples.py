#!/usr/bin/env python3
"""Runs README's examples as a reader would:

    readme_examples.py README WORKSPACE

Every command line of every ```sh block (a line ending in a backslash goes
on to the next; comment lines are passed over) runs in WORKSPACE, the demo's
workspace (scripts/demo-workspace.sh), with bash and pipefail, in the order
README gives them, so that one example may use what an earlier one made. It
must end with status 0, or with the status its comment names ("exit status
N"). Blocks fenced as ```bash are the set-up commands run from the
repository (the demo, the test suite, the build itself) and are left to
README's own two commands. Prints one line per example and exits 1 after
the first that fails, with its output.
"""
import re
import subprocess
import sys


def examples(readme):
    lines = open(readme, encoding="utf-8").read().splitlines()
    inside = False
    pending = ""
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            inside = line.strip() == "```sh"
            continue
        if not inside:
            continue
        if pending:
            pending += "\n" + line
        elif line.strip() and not line.lstrip().startswith("#"):
            pending, start = line, number
        if pending and not pending.endswith("\\"):
            yield start, pending
            pending = ""


def main():
    readme, workspace = sys.argv[1], sys.argv[2]
    count = 0
    for number, command in examples(readme):
        expected = re.search(r"#.*exit status (\d+)", command)
        status = int(expected.group(1)) if expected else 0
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=workspace, capture_output=True,
                                text=True, errors="replace")
        count += 1
        if result.returncode != status:
            print(f"README line {number}: exit status {result.returncode}, expected {status}: {command}")
            print(result.stdout + result.stderr)
            sys.exit(1)
        print(f"README line {number}: ok")
    print(f"{count} examples")


if __name__ == "__main__":
    main()
