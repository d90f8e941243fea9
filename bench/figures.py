"""The figures a benchmark prints, kept in machine-readable form as well.

When the environment variable BENCH_RESULTS names a file, record() appends
one JSON object per figure to it, one line each, which bench/run turns into
its table. Without BENCH_RESULTS it does nothing, so a script run by hand or
through its CMake target prints what it always printed and writes nothing
else. The human lines stay the scripts' own; this only mirrors them.
"""
import json
import operator
import os

_COMPARE = {"<=": operator.le, ">=": operator.ge}


def record(benchmark, figure, ratio, baseline, target=None, rss=None, unit="x"):
    """Appends one figure: `ratio` of what `figure` measures against
    `baseline` (in `unit`, "x" for a plain ratio); `target` an (operator,
    bound) pair such as ("<=", 3), or None where the script sets none; `rss`
    None, {"bytes": peak} or {"bytes": peak, "ratio": peak / size, "of": what
    the size is of}, the way the script reports peak memory."""
    path = os.environ.get("BENCH_RESULTS")
    if not path:
        return
    entry = {"benchmark": benchmark, "figure": figure, "ratio": ratio, "unit": unit, "baseline": baseline,
             "target": None, "met": None, "rss": rss}
    if target is not None:
        comparison, bound = target
        entry["target"] = f"{comparison} {bound:g}{unit}"
        entry["met"] = _COMPARE[comparison](ratio, bound)
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def report_against(results_path, size, peak_kib, subject, baseline, labels, benchmark, figure, baseline_text,
                   target, size_name):
    """Prints and records the report of a hyperfine run of `subject` against
    `baseline` (command names in the JSON at `results_path`) on an input of
    `size` bytes: both times, the median ratio against the `target` bound
    (<=), and the subject's peak memory as a multiple of the input (a
    package).
    `labels` gives each command's name as printed."""
    with open(results_path, encoding="utf-8") as results_file:
        results = {r["command"]: r for r in json.load(results_file)["results"]}
    base, measured = results[baseline], results[subject]
    ratio = measured["median"] / base["median"]
    peak = peak_kib * 1024
    print(f"package: {size} bytes")
    for name in (baseline, subject):
        result = results[name]
        print(f"{labels[name] + ':':17}mean {result['mean'] * 1000:8.1f} ms  median {result['median'] * 1000:8.1f} ms")
    print(f"ratio (median): {ratio:.2f}x {baseline}   (target <= {target:g}x)")
    print(f"peak RSS: {peak} bytes = {peak / size:.2f}x {size_name}")
    record(benchmark, figure, ratio, baseline_text, ("<=", target), {"bytes": peak, "ratio": peak / size, "of": "package"})
