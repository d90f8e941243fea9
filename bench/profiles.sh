#!/usr/bin/env bash
# The profile commands on the run of 1472 tiles × 2000 steps (2.9 million
# samples), each against `cat` of the profile it reads in the same hyperfine
# run (page cache warm), with its peak resident memory as a multiple of the
# profile's size:
#   - the generator's profile, as profile-extract writes it (each step once);
#   - the same run from a second, independent writer (independent_profile.py)
#     in two layouts: a step per sample as a Cap'n Proto builder lays it out,
#     and each step once ahead of the tiles, named round-robin;
#   - profile-diff of the generator's profile and a second run of it (another
#     seed) against profile-query of each of the two, one after the other,
#     grouped alike;
#   - profile-extract against `cat` of the profile it writes (and of the
#     package and device output it reads);
#   - a round trip past 4 GiB: zuv-synthetic-profile writes 2048 × 140,000
#     samples with the program's writer; profile-inspect is timed on it, and
#     profile-query must report the totals the writer printed. HUGE=0 leaves
#     it out.
#
#   profiles.sh ZUV_CLI SAMPLE_GENERATOR WORK_DIR
#
# The inputs are generated into WORK_DIR once (they are never committed);
# the generator's profile is extracted on every run, so it always comes from
# the zuv-cli under test. TILES, STEPS and TILE_BYTES change the run; RUNS
# the number of timed runs; the synthetic profile's writer is looked up next
# to the generator.
set -euo pipefail

cli=$1
generator=$2
work=$3
tiles=${TILES:-1472}
steps=${STEPS:-2000}
tile_bytes=${TILE_BYTES:-4096}
runs=${RUNS:-10}
here=$(cd "$(dirname "$0")" && pwd)
synthetic=$(dirname "$generator")/zuv-synthetic-profile

mkdir -p "$work"
. "$here/common.sh"
name="profiled-${tiles}x${steps}x${tile_bytes}"
profile_run_inputs "$generator" "$work" "$tiles" "$steps" "$tile_bytes"
profile="$work/$name.profile"

export ZUV_LOG=off
"$cli" profile-extract "$package" "$device_output" -o "$profile" > /dev/null
quoted() { printf '%q ' "$@"; }

# The analyses of one profile against cat of it: hyperfine, then one run of
# each command for its peak memory, then the report. LABEL names the
# profile in the report; RSS_TARGET is the peak memory bound as a multiple
# of the profile.
analyses() {
  local label=$1 file=$2 rss_target=$3
  local query=("$cli" profile-query "$file")
  local inspect=("$cli" profile-inspect "$file")
  local calibrate=("$cli" profile-calibrate "$file" -o "$work/calibration.json" --build-id bench)
  local render=("$cli" profile-render "$file" -o "$work/profile.html")
  warm "$file"
  "${render[@]}" > /dev/null
  warm "$work/profile.html"
  hyperfine --warmup 2 --runs "$runs" --export-json "$work/profiles.json" --output=null \
    --command-name cat "cat $(quoted "$file")" \
    --command-name page "cat $(quoted "$work/profile.html")" \
    --command-name profile-query "$(quoted "${query[@]}")" \
    --command-name profile-inspect "$(quoted "${inspect[@]}")" \
    --command-name profile-calibrate "$(quoted "${calibrate[@]}")" \
    --command-name profile-render "$(quoted "${render[@]}")" > /dev/null
  local peaks=(
    "profile-query=$(peak_rss_kib "${query[@]}")"
    "profile-inspect=$(peak_rss_kib "${inspect[@]}")"
    "profile-calibrate=$(peak_rss_kib "${calibrate[@]}")"
    "profile-render=$(peak_rss_kib "${render[@]}")"
  )
  python3 - "$work/profiles.json" "$(stat -c %s "$file")" "$label" "$rss_target" "${peaks[@]}" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, label, rss_target = int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
peaks = dict(entry.split("=") for entry in sys.argv[5:])
cat = results["cat"]
print(f"\n{label}: {size} bytes")
print(f"  {'cat':18} median {cat['median'] * 1000:8.1f} ms")
for name in ("profile-query", "profile-inspect", "profile-calibrate", "profile-render"):
    median = results[name]["median"]
    peak = int(peaks[name]) * 1024
    print(f"  {name:18} median {median * 1000:8.1f} ms  ratio {median / cat['median']:5.2f}x cat (target <= 3x)"
          f"  peak RSS {peak} bytes = {peak / size:.2f}x the profile (target <= {rss_target:g}x)")
    figures.record("profiles", f"{name}, {label}", median / cat["median"], "cat of the profile", ("<=", 3),
                   {"bytes": peak, "ratio": peak / size, "of": "profile"})
# The page holds every sample as text, more than a profile that writes each
# step once: what it costs to read the page, too.
page = results["page"]["median"]
print(f"  profile-render is {results['profile-render']['median'] / page:.2f}x cat of the page it writes")
figures.record("profiles", f"profile-render, {label}", results["profile-render"]["median"] / page, "cat of the page")
PY
}

analyses "generator's profile" "$profile" 0.3
analyses "independent writer, step per sample" "$work/independent-builder-${tiles}x${steps}.profile" 0.3
analyses "independent writer, shared steps" "$work/independent-shared-${tiles}x${steps}.profile" 1.3

# profile-diff of two runs against the two queries it stands for, grouped
# alike, in one hyperfine run: the second run is the same package's with
# another seed of the timing model.
second="$work/$name-seed2"
if [ ! -f "$second.pkg" ] || [ ! -f "$second.out" ]; then
  echo "generating $second.pkg and $second.out"
  "$generator" --tiles "$tiles" --tile-bytes "$tile_bytes" --profile-steps "$steps" --seed 2 \
    --device-output "$second.out.partial" "$second.pkg.partial"
  mv "$second.out.partial" "$second.out"
  mv "$second.pkg.partial" "$second.pkg"
fi
"$cli" profile-extract "$second.pkg" "$second.out" -o "$second.profile" > /dev/null
warm "$profile"
warm "$second.profile"
for group in kernel tile; do
  diff=("$cli" profile-diff "$profile" "$second.profile" --group-by "$group")
  hyperfine --warmup 2 --runs "$runs" --export-json "$work/diff.json" --output=null \
    --command-name queries "$(quoted "$cli" profile-query "$profile" --group-by "$group" --limit 0) && \
$(quoted "$cli" profile-query "$second.profile" --group-by "$group" --limit 0)" \
    --command-name profile-diff "$(quoted "${diff[@]}")" > /dev/null
  peak=$(peak_rss_kib "${diff[@]}")
  python3 - "$work/diff.json" "$(stat -c %s "$profile")" "$peak" "$group" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, peak, group = int(sys.argv[2]), int(sys.argv[3]) * 1024, sys.argv[4]
diff, queries = results["profile-diff"]["median"], results["queries"]["median"]
print(f"\nprofile-diff of two runs, --group-by {group}: {size} bytes each")
print(f"  two profile-query runs median {queries * 1000:8.1f} ms")
print(f"  profile-diff           median {diff * 1000:8.1f} ms  ratio {diff / queries:5.2f}x (target <= 2x)"
      f"  peak RSS {peak} bytes = {peak / size:.2f}x one profile")
figures.record("profiles", f"profile-diff, --group-by {group}", diff / queries, "profile-query of both profiles",
               ("<=", 2), {"bytes": peak, "ratio": peak / size, "of": "profile"})
PY
done

# Extraction against cat of what it writes, and of what it reads.
extract=("$cli" profile-extract "$package" "$device_output" -o "$work/extract-timed.profile")
warm "$package"
warm "$device_output"
hyperfine --warmup 2 --runs "$runs" --export-json "$work/extract.json" --output=null \
  --command-name cat "cat $(quoted "$profile")" \
  --command-name inputs "cat $(quoted "$package" "$device_output")" \
  --command-name profile-extract "$(quoted "${extract[@]}")" > /dev/null
peak=$(peak_rss_kib "${extract[@]}")
python3 - "$work/extract.json" "$(stat -c %s "$profile")" "$(stat -c %s "$package")" "$peak" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, package, peak = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) * 1024
extract = results["profile-extract"]["median"]
print(f"\nprofile-extract: package {package} bytes, profile {size} bytes")
for base, what in (("cat", "the profile it writes"), ("inputs", "the package and device output")):
    ratio = extract / results[base]["median"]
    print(f"  median {extract * 1000:8.1f} ms  ratio {ratio:6.2f}x cat of {what}")
print(f"  peak RSS {peak} bytes = {peak / size:.2f}x the profile (target <= 1.2x), {peak / package:.2f}x the package")
figures.record("profiles", "profile-extract", extract / results["cat"]["median"], "cat of the profile written",
               ("<=", 4), {"bytes": peak, "ratio": peak / size, "of": "profile"})
figures.record("profiles", "profile-extract", extract / results["inputs"]["median"],
               "cat of the package and output", None, {"bytes": peak, "ratio": peak / package, "of": "package"})
PY

# Past 4 GiB: the writer's segments and far pointers, streamed back.
if [ "${HUGE:-1}" != 0 ]; then
  huge="$work/synthetic-2048x140000.profile"
  totals=$("$synthetic" 2048 140000 "$huge")
  inspect=("$cli" profile-inspect "$huge")
  warm "$huge"
  hyperfine --warmup 1 --runs 3 --export-json "$work/huge.json" --output=null \
    --command-name cat "cat $(quoted "$huge")" \
    --command-name profile-inspect "$(quoted "${inspect[@]}")" > /dev/null
  peak=$(peak_rss_kib "${inspect[@]}")
  "$cli" profile-query "$huge" --json > "$work/huge-query.json"
  python3 - "$work/huge.json" "$(stat -c %s "$huge")" "$peak" "$totals" "$work/huge-query.json" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, peak = int(sys.argv[2]), int(sys.argv[3]) * 1024
want = dict(entry.split("=") for entry in sys.argv[4].split())
got = json.load(open(sys.argv[5]))
work = sum(group["workCycles"] for group in got["groups"])
ratio = results["profile-inspect"]["median"] / results["cat"]["median"]
print(f"\nround trip past 4 GiB: {size} bytes, {got['sampleCount']} samples, workCycles {work} (written: {want})")
print(f"  profile-inspect median {results['profile-inspect']['median']:.2f} s  ratio {ratio:.2f}x cat"
      f"  peak RSS {peak} bytes = {peak / size:.2f}x the profile")
if size <= 4 << 30 or got["sampleCount"] != int(want["samples"]) or work != int(want["workCycles"]):
    sys.exit("the profile does not read back as it was written")
figures.record("profiles", "profile-inspect, past 4 GiB", ratio, "cat of the profile", ("<=", 3),
               {"bytes": peak, "ratio": peak / size, "of": "profile"})
PY
  rm -f "$huge"
fi
