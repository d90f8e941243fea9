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
