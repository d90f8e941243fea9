#!/usr/bin/env python3
"""Inputs built to be expensive against same-size benign controls.

    hostile_inputs.py ZUV_CLI WORK_DIR

Each case generates a hostile input and a control of about the same size
(with the command tests' generators), times the command on both in one
hyperfine run and prints the ratio of the medians, with the peak resident
memory of one hostile run. A reader whose cost is linear in its input keeps
the ratio near 1 (below it when the hostile input is refused early); one
that is quadratic shows a ratio in the hundreds. RUNS sets the number of
timed runs (default 5); ONLY, when set, runs only the cases whose names
contain it.
"""
import json
import os
import shlex
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
import figures  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests", "commands")
PACKAGES = os.path.join(TESTS, "package-inspect", "Inputs", "hostile_package.py")
OBJECTS = os.path.join(TESTS, "object-inspect", "Inputs", "costly_objects.py")
FILTERS = os.path.join(TESTS, "logging", "Inputs", "filter-dotenv.py")
VARIABLES = os.path.join(TESTS, "logging", "Inputs", "variables-dotenv.py")
PROFILES = os.path.join(TESTS, "profile-inspect", "Inputs", "hostile_profile.py")
TREES = os.path.join(TESTS, "kernel-build-id", "Inputs", "deep_tree.py")
EXCHANGES = os.path.join(TESTS, "host-run", "Inputs", "hostile_exchange.py")


def package(kind, n):
    return ("file", [sys.executable, PACKAGES, kind, str(n)], [], ["package-inspect"])


def simulated(kind, n):
    # The package is the simulated device's: {path} stands in the command.
    return ("file", [sys.executable, PACKAGES, kind, str(n)], [], ["device-probe", "--device", "sim:package={path}"])


def profile(kind, n, command=("profile-inspect",)):
    return ("file", [sys.executable, PROFILES, kind, str(n)], [], list(command))


def profile_diff(kind, n, options=()):
    # The profile against itself, so both reads and both queries meet it.
    return ("file", [sys.executable, PROFILES, kind, str(n)], [], ["profile-diff", "{path}", "{path}"] + list(options))


def object_file(kind, size, control):
    return ("file", [sys.executable, OBJECTS, kind, str(size)], ["--control"] if control else [], ["object-inspect"])


def host_run(kind, n, calls):
    # A package run on the simulated device; {boot}, {config}, {input} and
    # {wide_input} are files main() makes in the work folder.
    return ("file", [sys.executable, EXCHANGES, kind, str(n)], [],
            ["host-run", "{path}", "{boot}", "{config}", "--device", "sim:package={path}"] + calls)


def source_tree(directories, files, flat):
    # The input is a folder; nested or side by side.
    return ("file", [sys.executable, TREES, str(directories), str(files)], ["--flat"] if flat else [],
            ["kernel-build-id"])


def dotenv(generator, count, control):
    # The input is a folder holding the .env; the command runs there.
    return ("dotenv", [sys.executable, generator, str(count)] + (["--benign"] if control else []), [],
            ["object-inspect"])


PLACES = {}

# name, hostile input, control input
CASES = [
    ("colliding tile numbers", package("colliding-tiles", 50000), package("sequential-tiles", 50000)),
    ("colliding page indices", package("colliding-pages", 50000), package("sequential-pages", 50000)),
    ("colliding tiles: simulated device", simulated("colliding-profiled", 50000),
     simulated("sequential-profiled", 50000)),
    ("zero-sized host calls", package("empty-calls", 4000000), package("honest-calls", 4000000)),
    ("samples sharing one step", profile("shared-steps", 400000), profile("honest-steps", 400000)),
    ("shared step: query", profile("shared-steps", 400000, ["profile-query"]),
     profile("honest-steps", 400000, ["profile-query"])),
    ("shared step: query filtered",
     profile("shared-steps", 400000, ["profile-query", "--operation-contains", "o", "--kernel", "k"]),
     profile("honest-steps", 400000, ["profile-query", "--operation-contains", "o", "--kernel", "k"])),
    ("shared step: query by metadata", profile("shared-steps", 400000, ["profile-query", "--group-by", "metadata"]),
     profile("honest-steps", 400000, ["profile-query", "--group-by", "metadata"])),
    ("shared step: query --samples", profile("shared-steps", 400000, ["profile-query", "--samples", "1000"]),
     profile("honest-steps", 400000, ["profile-query", "--samples", "1000"])),
    ("shared step: query --json", profile("shared-steps", 400000, ["profile-query", "--samples", "100", "--json"]),
     profile("honest-steps", 400000, ["profile-query", "--samples", "100", "--json"])),
    ("shared step: calibrate",
     profile("shared-steps", 400000, ["profile-calibrate", "--build-id", "x", "-o", "/dev/null"]),
     profile("honest-steps", 400000, ["profile-calibrate", "--build-id", "x", "-o", "/dev/null"])),
    ("shared step: render", profile("shared-steps", 400000, ["profile-render", "-o", "/dev/null"]),
     profile("honest-steps", 400000, ["profile-render", "-o", "/dev/null"])),
    ("distinct steps alike: render", profile("alike-steps", 4000000, ["profile-render", "-o", "/dev/null"]),
     profile("distinct-steps", 4000000, ["profile-render", "-o", "/dev/null"])),
    ("distinct steps alike: query by metadata",
     profile("alike-steps", 4000000, ["profile-query", "--group-by", "metadata"]),
     profile("distinct-steps", 4000000, ["profile-query", "--group-by", "metadata"])),
    ("steps sharing a long text: render", profile("shared-texts", 4000000, ["profile-render", "-o", "/dev/null"]),
     profile("own-texts", 4000000, ["profile-render", "-o", "/dev/null"])),
    ("steps sharing a long text: inspect", profile("shared-texts", 4000000), profile("own-texts", 4000000)),
    ("shared step: diff", profile_diff("shared-steps", 400000), profile_diff("honest-steps", 400000)),
    ("shared step: diff --json", profile_diff("shared-steps", 400000, ["--json", "--limit", "0"]),
     profile_diff("honest-steps", 400000, ["--json", "--limit", "0"])),
    ("shared step: export", profile("shared-steps", 400000, ["profile-export", "-o", "/dev/null"]),
     profile("honest-steps", 400000, ["profile-export", "-o", "/dev/null"])),
    ("shared step: export speedscope",
     profile("shared-steps", 400000, ["profile-export", "--format", "speedscope", "-o", "/dev/null"]),
     profile("honest-steps", 400000, ["profile-export", "--format", "speedscope", "-o", "/dev/null"])),
    ("shared activities: export", profile("shared-activities", 200000, ["profile-export", "-o", "/dev/null"]),
     profile("honest-activities", 200000, ["profile-export", "-o", "/dev/null"])),
    ("colliding phases: export", profile("colliding-phases", 50000, ["profile-export", "-o", "/dev/null"]),
     profile("sequential-phases", 50000, ["profile-export", "-o", "/dev/null"])),
    ("zero-sized samples", profile("empty-samples", 4000000), profile("honest-samples", 4000000)),
    ("zero-sized samples: diff", profile_diff("empty-samples", 4000000), profile_diff("honest-samples", 4000000)),
    ("overlapping samples lists", profile("overlapping-samples", 60000), profile("separate-samples", 60000)),
    ("colliding phases: inspect", profile("colliding-phases", 50000), profile("sequential-phases", 50000)),
    ("colliding phases: query by phase", profile("colliding-phases", 50000, ["profile-query", "--group-by", "phase"]),
     profile("sequential-phases", 50000, ["profile-query", "--group-by", "phase"])),
    ("colliding tiles: query by tile", profile("colliding-phases", 50000, ["profile-query", "--group-by", "tile"]),
     profile("sequential-phases", 50000, ["profile-query", "--group-by", "tile"])),
    ("colliding phases: diff by phase", profile_diff("colliding-phases", 50000, ["--group-by", "phase"]),
     profile_diff("sequential-phases", 50000, ["--group-by", "phase"])),
    ("colliding tiles: diff by tile", profile_diff("colliding-phases", 50000, ["--group-by", "tile", "--limit", "0"]),
     profile_diff("sequential-phases", 50000, ["--group-by", "tile", "--limit", "0"])),
    ("distinct kernels: diff", profile_diff("colliding-phases", 50000, ["--sort-by", "name", "--json"]),
     profile_diff("sequential-phases", 50000, ["--sort-by", "name", "--json"])),
    ("distinct kernels: calibrate",
     profile("colliding-phases", 50000, ["profile-calibrate", "--build-id", "x", "-o", "/dev/null"]),
     profile("sequential-phases", 50000, ["profile-calibrate", "--build-id", "x", "-o", "/dev/null"])),
    ("shared relocation entries", object_file("shared-relocations", 685000, False),
     object_file("shared-relocations", 685000, True)),
    ("symbols naming one string", object_file("shared-symbol-name", 2400000, False),
     object_file("shared-symbol-name", 2400000, True)),
    ("names on invalid suffixes", object_file("suffix-symbol-names", 24000000, False),
     object_file("suffix-symbol-names", 24000000, True)),
    ("overlapping slices: host-run",
     host_run("overlapping-outputs", 4000, ["--input", "wide={input}", "--output", "wide=/dev/null", "--", "wide"]),
     host_run("adjacent-outputs", 4000, ["--input", "wide={input}", "--output", "wide=/dev/null", "--", "wide"])),
    ("overlapping input slices: host-run",
     host_run("overlapping-inputs", 4000, ["--input", "wide={wide_input}", "--output", "wide=/dev/null", "--", "wide"]),
     host_run("adjacent-inputs", 4000, ["--input", "wide={wide_input}", "--output", "wide=/dev/null", "--", "wide"])),
    # A call that moves nothing, once the session is up; or the arena refused.
    ("tiny host pages: host-run", host_run("tiny-pages", 20000, ["--", "noop"]),
     host_run("empty-pages", 20000, ["--", "noop"])),
    ("1500-deep source tree", source_tree(1500, 20000, False), source_tree(1500, 20000, True)),
    # A .env is read up to 1 MiB: these are as large as one gets.
    ("one target in ZUV_LOG", dotenv(FILTERS, 75000, False), dotenv(FILTERS, 75000, True)),
    ("new variables in .env", dotenv(VARIABLES, 49000, False), dotenv(VARIABLES, 49000, True)),
    # Past that it is passed over, whatever it holds.
    ("33 MB of new variables in .env", dotenv(VARIABLES, 1600000, False), dotenv(VARIABLES, 1600000, True)),
]


def input_size(path):
    # A folder counts what du counts, which walks a tree of any depth.
    if os.path.isdir(path):
        return int(subprocess.run(["du", "-sb", path], capture_output=True, text=True, check=True).stdout.split()[0])
    return os.path.getsize(path)


def prepare(work, label, spec, sample_object):
    """Generates the input once; returns its size and the shell command."""
    kind, generator, extra, command = spec
    path = os.path.join(work, label + "-" + "-".join(os.path.basename(a) for a in generator[1:] + extra))
    cli = shlex.quote(CLI)
    if kind == "file":
        if not os.path.exists(path):
            subprocess.run(generator + [path] + extra, check=True)
        if any("{path}" in word for word in command):
            places = dict(PLACES, path=path)
            words = " ".join(shlex.quote(word.format(**places)) for word in command)
            return input_size(path), f"{cli} {words}"
        return input_size(path), f"{cli} {' '.join(command)} {shlex.quote(path)}"
    os.makedirs(path, exist_ok=True)
    dotenv_path = os.path.join(path, ".env")
    if not os.path.exists(dotenv_path):
        with open(dotenv_path, "wb") as out:
            subprocess.run(generator + extra, check=True, stdout=out)
    return (os.path.getsize(dotenv_path),
            f"cd {shlex.quote(path)} && {cli} {' '.join(command)} {shlex.quote(sample_object)}")


def peak_rss(shell_command, env):
    code = ("import resource, subprocess, sys\n"
            "subprocess.run(sys.argv[1], shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", code, shell_command], capture_output=True, text=True, check=True,
                         env=env)
    return int(out.stdout) * 1024


def main():
    global CLI
    CLI, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = os.environ.get("RUNS", "5")
    os.makedirs(work, exist_ok=True)
    # The start-up cases need an object to inspect; the others run without a
    # filter of the user's.
    sample_object = os.path.join(work, "sample.o")
    llvm_bin = subprocess.run(["llvm-config-14", "--bindir"], capture_output=True, text=True, check=True).stdout.strip()
    subprocess.run([os.path.join(llvm_bin, "yaml2obj"), os.path.join(ROOT, "scripts", "demo", "kernel.yaml"), "-o",
                    sample_object], check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("ZUV_LOG", "ZUV_LOG_FORMAT")}
    # What the host-run cases load besides their package.
    PLACES.update(boot=os.path.join(work, "boot.elf"), config=os.path.join(work, "config.bin"),
                  input=os.path.join(work, "one-byte.in"), wide_input=os.path.join(work, "16-mib.in"))
    subprocess.run([os.path.join(llvm_bin, "yaml2obj"), os.path.join(TESTS, "load", "load.test"), "-o",
                    PLACES["boot"]], check=True)
    with open(PLACES["config"], "wb") as out:
        subprocess.run([sys.executable, os.path.join(TESTS, "tools", "make-config")], stdout=out, check=True)
    with open(PLACES["input"], "wb") as out:
        out.write(b"A")
    with open(PLACES["wide_input"], "wb") as out:
        out.write(bytes(range(256)) * 65536)

    rows = []
    only = os.environ.get("ONLY", "")
    for name, hostile_spec, control_spec in CASES:
        if only not in name:
            continue
        hostile_size, hostile = prepare(work, "hostile", hostile_spec, sample_object)
        control_size, control = prepare(work, "control", control_spec, sample_object)
        # Events stay on for the start-up cases (a filter must be read to
        # matter) and are turned off by the .env-free cases' environment.
        case_env = env if hostile_spec[0] == "dotenv" else dict(env, ZUV_LOG="off")
        report = os.path.join(work, "hyperfine.json")
        subprocess.run(["hyperfine", "--warmup", "1", "--runs", runs, "-i", "--output=null", "--export-json", report,
                        "-n", "hostile", hostile, "-n", "control", control],
                       check=True, env=case_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        results = {r["command"]: r["median"] for r in json.load(open(report))["results"]}
        rows.append((name, hostile_size, control_size, results["hostile"], results["control"],
                     peak_rss(hostile, case_env)))

    print(f"{'case':28} {'hostile':>10} {'control':>10} {'hostile':>10} {'control':>10} {'ratio':>7} {'hostile':>9}")
    print(f"{'':28} {'bytes':>10} {'bytes':>10} {'median':>10} {'median':>10} {'':>7} {'peak MiB':>9}")
    for name, size, control_size, hostile_time, control_time, peak in rows:
        print(f"{name:28} {size:>10} {control_size:>10} {hostile_time * 1000:>8.1f}ms {control_time * 1000:>8.1f}ms "
              f"{hostile_time / control_time:>6.2f}x {peak / 2**20:>9.1f}")
        # Whatever an input claims, it costs what its size does.
        figures.record("hostile-inputs", name, hostile_time / control_time, "same-size control input", ("<=", 2),
                       rss={"bytes": peak})


if __name__ == "__main__":
    main()
