#!/usr/bin/env bash
# profile-export in both formats on the run of 1472 tiles × 2000 steps (2.9
# million samples), against `cat` of the profile it reads in the same
# hyperfine run (page cache warm), on the same three profiles as
# profiles.sh: the generator's as profile-extract writes it (each step
# once, 16 bytes a sample), and the independent writer's step-per-sample
# and shared-step layouts. Timed runs write to /dev/null, as cat does, so
# both are measured without the page cache's copy of what they write; the
# output's size is taken from one run into a file, which is then removed.
# Also the peak resident memory of each export as a multiple of the profile.
#
#   profile_export.sh ZUV_CLI SAMPLE_GENERATOR WORK_DIR
#
# The inputs are the ones profiles.sh generates into WORK_DIR (made here the
# same way when missing). TILES, STEPS and RUNS as for profiles.sh.
set -euo pipefail

cli=$1
generator=$2
work=$3
tiles=${TILES:-1472}
steps=${STEPS:-2000}
tile_bytes=${TILE_BYTES:-4096}
runs=${RUNS:-10}

mkdir -p "$work"
. "$(dirname "$0")/common.sh"
name="profiled-${tiles}x${steps}x${tile_bytes}"
profile_run_inputs "$generator" "$work" "$tiles" "$steps" "$tile_bytes"
profile="$work/export-$name.profile"

export ZUV_LOG=off
"$cli" profile-extract "$package" "$device_output" -o "$profile" > /dev/null
quoted() { printf '%q ' "$@"; }

exports() {
  local label=$1 file=$2
  local speedscope=("$cli" profile-export "$file" --format speedscope -o /dev/null)
  local chrome=("$cli" profile-export "$file" --format chrome-trace -o /dev/null)
  warm "$file"
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/export.json" --output=null \
    --command-name cat "cat $(quoted "$file")" \
    --command-name speedscope "$(quoted "${speedscope[@]}")" \
    --command-name chrome-trace "$(quoted "${chrome[@]}")" > /dev/null
  local sizes=()
  for format in speedscope chrome-trace; do
    "$cli" profile-export "$file" --format "$format" -o "$work/export.out" > /dev/null
    sizes+=("size-$format=$(stat -c %s "$work/export.out")")
    rm -f "$work/export.out"
  done
  python3 - "$work/export.json" "$(stat -L -c %s "$file")" "$label" \
    "rss-speedscope=$(peak_rss_kib "${speedscope[@]}")" "rss-chrome-trace=$(peak_rss_kib "${chrome[@]}")" \
    "${sizes[@]}" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, label = int(sys.argv[2]), sys.argv[3]
values = dict(entry.split("=") for entry in sys.argv[4:])
peaks = {name: int(values["rss-" + name]) * 1024 for name in ("speedscope", "chrome-trace")}
outputs = {name: int(values["size-" + name]) for name in ("speedscope", "chrome-trace")}
cat = results["cat"]["median"]
print(f"\n{label}: {size} bytes")
print(f"  {'cat':13} median {cat * 1000:8.1f} ms")
for name, target, size_target in (("speedscope", 4, 0.5), ("chrome-trace", 8, None)):
    median = results[name]["median"]
    ratio = median / cat
    peak = peaks[name]
    out = outputs[name] / size
    print(f"  {name:13} median {median * 1000:8.1f} ms  ratio {ratio:6.2f}x cat (target <= {target}x)"
          f"  output {outputs[name]} bytes = {out:.2f}x the profile"
          + (f" (target <= {size_target}x)" if size_target else "")
          + f"  peak RSS {peak} bytes = {peak / size:.2f}x the profile")
    figures.record("profile-export", f"{name}, {label}", ratio, "cat of the profile", ("<=", target),
                   {"bytes": peak, "ratio": peak / size, "of": "profile"})
    figures.record("profile-export", f"{name} output size, {label}", out, "size of the profile",
                   ("<=", size_target) if size_target else None)
PY
}

exports "generator's profile" "$profile"
exports "independent writer, step per sample" "$work/independent-builder-${tiles}x${steps}.profile"
exports "independent writer, shared steps" "$work/independent-shared-${tiles}x${steps}.profile"
rm -f "$profile"
