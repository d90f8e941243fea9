#!/usr/bin/env python3
"""Inputs built to be expensive against same-size benign controls.

    hostile_inputs.py ZUV_CLI WORK_DIR

Each case generates a hostile input and a control of about the same size
(with the test generators), times the command on both in one hyperfine run
and prints the ratio of the medians, with the peak resident memory of one
hostile run. A reader whose cost is linear
in its input keeps the ratio near 1 (below it when the hostile input is
refused early); a quadratic one shows a ratio in the hundreds.
"""
import json
import os
import resource
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = os.path.join(ROOT, "tests/commands/package-inspect/Inputs/hostile_package.py")

# name, generator, hostile arguments, control arguments, command (the input as {})
CASES = [
    ("colliding tile numbers", PACKAGES, ["colliding-tiles", "50000"], ["sequential-tiles", "50000"],
     ["package-inspect", "{}"]),
    ("colliding page indices", PACKAGES, ["colliding-pages", "50000"], ["sequential-pages", "50000"],
     ["package-inspect", "{}"]),
    ("zero-sized host calls", PACKAGES, ["empty-calls", "4000000"], ["honest-calls", "4000000"],
     ["package-inspect", "{}"]),
]


def generate(work, generator, arguments, label):
    path = os.path.join(work, "-".join([label] + arguments).replace("/", "_"))
    if not os.path.exists(path):
        subprocess.run([sys.executable, generator] + arguments + [path], check=True)
    return path


def measure_peak(command):
    code = ("import resource, subprocess, sys\n"
            "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code] + command, capture_output=True, text=True, check=True)
    return int(out.stdout) * 1024


def main():
    cli, work = sys.argv[1], sys.argv[2]
    runs = os.environ.get("RUNS", "5")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, ZUV_LOG="off")
    rows = []
    for name, generator, hostile_args, control_args, command in CASES:
        hostile = generate(work, generator, hostile_args, "hostile")
        control = generate(work, generator, control_args, "control")
        argv = lambda path: [cli] + [a.replace("{}", path) for a in command]
        report = os.path.join(work, "hyperfine.json")
        subprocess.run(["hyperfine", "--warmup", "1", "--runs", runs, "-i", "--output=null", "--export-json", report,
                        "-n", "hostile", " ".join(f"'{a}'" for a in argv(hostile)),
                        "-n", "control", " ".join(f"'{a}'" for a in argv(control))],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = {r["command"]: r["median"] for r in json.load(open(report))["results"]}
        size = os.path.getsize(hostile)
        peak = measure_peak(argv(hostile))
        rows.append((name, size, os.path.getsize(control), results["hostile"], results["control"], peak))

    print(f"{'case':28} {'hostile':>10} {'control':>10} {'hostile':>10} {'control':>10} {'ratio':>7} {'hostile':>9}")
    print(f"{'':28} {'bytes':>10} {'bytes':>10} {'median':>10} {'median':>10} {'':>7} {'peak MiB':>9}")
    for name, size, control_size, hostile_time, control_time, peak in rows:
        print(f"{name:28} {size:>10} {control_size:>10} {hostile_time * 1000:>8.1f}ms {control_time * 1000:>8.1f}ms "
              f"{hostile_time / control_time:>6.2f}x {peak / 2**20:>9.1f}")


if __name__ == "__main__":
    main()
