#!/usr/bin/env python3
"""The host's mutation table: host-run of zuv-cli-host-faults against the
simulated device, once without a fault and once with each deliberate host
fault (src/driver/host_faults.hpp), every fault expected to be caught.

  run.py --program PATH --production PATH --source DIR --work DIR
         --yaml2obj PATH --capnp PATH

The run without a fault must pass cleanly: status 0, its PASS line, the
output bytes of the device program, and no WARN event at all. A fault is
caught when the simulated device reports it in a WARN event of its own: a
protocol violation as it happens, or what the host left undone when the
device closes. A run that crashes (a sanitizer report, a signal) counts as
neither. Every fault must also have acted at least once (the program says
how often on standard error); a fault never reached would prove nothing.
And zuv-cli itself, given a fault the device catches, must run as cleanly
as without one: the program never has a fault.

One package shows every fault: 128 tiles in two batches, the first of
20000-byte images (21 frames each), the second of 64-byte images that only
their padding brings to 16692 bytes (17 frames), so the second batch is the
shorter one; a startup mark of 5 where the batch count is 2; a
configuration image whose one write is to the HSP mark register; a call of
three phases and a streamed one of six, run as bump, stream, bump.

Prints one row per fault (what was expected, what came, how the run ended,
how often the fault acted, the device's first WARN line) and fails when a
fault's outcome is not the one listed below."""
import argparse
import os
import re
import shutil
import subprocess
import sys

CAUGHT = "caught"
MISSED = "missed"

# Every fault and the outcome it must have; the device must catch them all.
FAULTS = [
    ("no-host-access", CAUGHT),
    ("primary-left-in-loader", CAUGHT),
    ("ccsr-bits-kept", CAUGHT),
    ("unpadded-images", CAUGHT),
    ("first-byte-flipped", CAUGHT),
    ("stale-frames", CAUGHT),
    ("batch-count-mark", CAUGHT),
    ("acknowledge-two", CAUGHT),
    ("no-detach-all", CAUGHT),
    ("phase-skips-wait", CAUGHT),
    ("sentinel-skips-wait", CAUGHT),
    ("frames-after-mark", CAUGHT),
    ("short-sentinel", CAUGHT),
    ("no-autoloader-readback", CAUGHT),
    ("replays-hsp-write", CAUGHT),
]

TILES = 128
LONG_IMAGE = 20000  # batch 0: 21 frames a tile
SHORT_IMAGE = 64  # batch 1: padded to 16692 bytes, 17 frames a tile
CALLS = ["bump", "stream", "bump"]
INPUTS = {"bump": bytes(range(0x41, 0x51)), "stream": b"wxyz1234"}

SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")
ACTED = re.compile(r"^zuv-cli-host-faults: host fault (\S+) acted (\d+) times$", re.MULTILINE)


def device_output(data):
    """What the device program makes of a call's input: byte k is input
    byte k mod n, plus one. Both calls' outputs start at image offset 0
    and are as long as their inputs."""
    return bytes((data[k % len(data)] + 1) % 256 for k in range(len(data)))


def build_fixtures(args, work):
    tools = os.path.join(args.source, "tests", "commands", "tools")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([args.yaml2obj, os.path.join(args.source, "tests", "commands", "load", "load.test"),
                    "-o", os.path.join(work, "boot.elf")], check=True)
    with open(os.path.join(work, "config.bin"), "wb") as out:
        # A captured mark: the replay must not apply it.
        subprocess.run([sys.executable, os.path.join(tools, "make-config"), "0x302c=7"], stdout=out, check=True)
    short_tiles = [f"--tile={tile}:0x4c010:{SHORT_IMAGE}" for tile in range(TILES // 2, TILES)]
    text = subprocess.run([sys.executable, os.path.join(tools, "make-app"), f"--tiles={TILES}",
                           f"--image-bytes={LONG_IMAGE}", *short_tiles,
                           "--exchange=@" + os.path.join(here, "exchange.txt")],
                          stdout=subprocess.PIPE, check=True).stdout
    schema = os.path.join(args.source, "src", "package", "schema", "application.capnp")
    with open(os.path.join(work, "app.pkg"), "wb") as out:
        subprocess.run([args.capnp, "encode", schema, "Application"], input=text, stdout=out, check=True)
    for name, data in INPUTS.items():
        with open(os.path.join(work, f"{name}.in"), "wb") as out:
            out.write(data)
    # The nearest .env is the only one read: this empty one keeps any above
    # the build folder out of the runs.
    open(os.path.join(work, ".env"), "w").close()


# The device answers `delay` loads after a write: at 0 it takes a mark at
# the host's own read-back, before the host could do anything wrong after
# it; the default leaves the host a read in between. Both must judge alike.
DELAYS = ("delay=0", "delay=1")


class Run:
    def __init__(self, program, work, label, fault, log_filter, delay=DELAYS[1]):
        command = [program, "host-run", "app.pkg", "boot.elf", "config.bin",
                   "--device", f"sim:package=app.pkg,image=config.bin,time=virtual,{delay}"]
        for name in INPUTS:
            command += ["--input", f"{name}={name}.in", "--output", f"{name}={label}.{name}.out"]
        command += ["--", *CALLS]
        env = {k: v for k, v in os.environ.items() if k not in ("ZUV_LOG", "ZUV_LOG_FORMAT", "ZUV_HOST_FAULT")}
        env["ZUV_LOG"] = log_filter
        if fault is not None:
            env["ZUV_HOST_FAULT"] = fault
        done = subprocess.run(command, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.status = done.returncode
        self.stdout = done.stdout.decode("utf-8", "replace")
        self.stderr = done.stderr.decode("utf-8", "replace")
        self.passed = done.returncode == 0 and f"calls={len(CALLS)} hostRun=PASS" in self.stdout.splitlines()
        # Human log lines: timestamp, level right-aligned in five, message.
        self.warnings = [line[line.index(" WARN ") + 1:] for line in self.stdout.splitlines() if " WARN " in line]
        self.crashed = done.returncode < 0 or SANITIZER.search(self.stderr) is not None
        found = ACTED.search(self.stderr)
        self.acted = int(found.group(2)) if found and found.group(1) == fault else 0

    def ending(self):
        if self.crashed:
            return f"crashed ({self.status})"
        return "PASS" if self.passed else f"status {self.status}"

    def show(self):
        return f"--- standard output\n{self.stdout}--- standard error\n{self.stderr}---"


def check_clean(program, work, label, title, fault=None, delay=DELAYS[1]):
    """A run that must pass as if there were no fault, every target's WARN
    events on; its output files are named after `label`."""
    run = Run(program, work, label, fault, "warn", delay)
    problems = []
    if not run.passed:
        problems.append(f"no PASS line with status 0 (status {run.status})")
    if run.warnings:
        problems.append(f"WARN events: {run.warnings}")
    if run.crashed:
        problems.append("crashed")
    if "host fault" in run.stderr:
        problems.append("a host fault acted")
    for name, data in INPUTS.items():
        path = os.path.join(work, f"{label}.{name}.out")
        got = open(path, "rb").read() if os.path.exists(path) else None
        if got != device_output(data):
            problems.append(f"{name}'s output {got!r}, not {device_output(data)!r}")
    print(f"{title}: {run.ending()}, {len(run.warnings)} WARN events")
    if problems:
        print("  " + "; ".join(problems))
        print(run.show())
    return not problems


def check_unknown_name(program, work):
    """A misspelt fault must not pass for a run without one."""
    run = Run(program, work, "unknown", "no-such-fault", "warn")
    refused = run.status == 2 and 'unknown ZUV_HOST_FAULT "no-such-fault"' in run.stderr
    print(f"an unknown fault name: {'refused' if refused else 'not refused: ' + run.ending()}")
    if not refused:
        print(run.show())
    return refused


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="zuv-cli-host-faults")
    parser.add_argument("--production", required=True, help="zuv-cli")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the fixtures and outputs, made afresh")
    parser.add_argument("--yaml2obj", required=True)
    parser.add_argument("--capnp", required=True)
    args = parser.parse_args()

    # The runs work in the work folder.
    args.program, args.production = os.path.abspath(args.program), os.path.abspath(args.production)
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    build_fixtures(args, work)

    ok = True
    for delay in DELAYS:
        ok = check_clean(args.program, work, "clean", f"without a fault, {delay}", delay=delay) and ok
    # A fault the device catches today, so that zuv-cli taking it up would show.
    ok = check_clean(args.production, work, "production", "zuv-cli given ZUV_HOST_FAULT=short-sentinel",
                     "short-sentinel") and ok
    ok = check_unknown_name(args.program, work) and ok

    rows = []
    unexpected = []
    for delay in DELAYS:
        for fault, expected in FAULTS:
            # Only the simulated device's events: any WARN is its report.
            run = Run(args.program, work, fault, fault, "zuv_sim=warn", delay)
            outcome = "crashed" if run.crashed else CAUGHT if run.warnings else MISSED
            first = run.warnings[0] if run.warnings else "-"
            rows.append((fault, delay, expected, outcome, run.ending(), str(run.acted), first))
            if outcome != expected or run.acted == 0:
                unexpected.append((f"{fault} at {delay}", run))

    header = ("fault", "device", "expected", "outcome", "run", "acted", "first WARN of the simulated device")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(6)]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[6])

    caught = sum(1 for row in rows if row[3] == CAUGHT)
    print(f"{caught} of {len(rows)} faults caught")
    for fault, run in unexpected:
        if run.acted == 0:
            print(f"{fault}: the fault never acted")
        if run.crashed:
            print(f"{fault}:\n{run.show()}")
    if unexpected:
        print("not as expected: " + ", ".join(fault for fault, _ in unexpected))
    return 0 if ok and not unexpected else 1


if __name__ == "__main__":
    sys.exit(main())
