#!/usr/bin/env bash
# The profile HTML report of a 1,000,000-sample run: profile-render against
# `cat` of the profile and of the page it writes in the same hyperfine run,
# the page's size per sample; profile-render of a profile whose samples are
# all steps of their own (zuv-synthetic-profile --distinct-steps) against
# the same number of samples sharing sixteen steps and against an ordinary
# profile of the same bytes, in one hyperfine run with `cat` of it, with the
# peak memory of each against its profile's size;
# then the page in headless Chromium (bench/viewer.js): its first complete
# draw, its own work after its document was evaluated, one zoom redraw, each
# against JSON.parse of its document in the same page, its longest task,
# Search keystrokes and memory; and the same for the page of that profile
# with every sample its own step (bench/distinct_page.js), against the
# first.
#
#   viewer.sh ZUV_CLI SAMPLE_GENERATOR WORK_DIR
#
# TILES and STEPS (default 500 × 2000) change the run; RUNS the timed runs.
# zuv-synthetic-profile is looked up next to SAMPLE_GENERATOR.
set -euo pipefail

cli=$1
generator=$2
work=$3
tiles=${TILES:-500}
steps=${STEPS:-2000}
runs=${RUNS:-10}
here=$(cd "$(dirname "$0")" && pwd)
synthetic=$(dirname "$generator")/zuv-synthetic-profile

mkdir -p "$work"
. "$here/common.sh"
name="viewer-${tiles}x${steps}"
if [ ! -f "$work/$name.out" ]; then
  echo "generating $work/$name.pkg and its device output"
  "$generator" --tiles "$tiles" --tile-bytes 4096 --profile-steps "$steps" \
    --device-output "$work/$name.out.partial" "$work/$name.pkg"
  mv "$work/$name.out.partial" "$work/$name.out"
fi
export ZUV_LOG=off
"$cli" profile-extract "$work/$name.pkg" "$work/$name.out" -o "$work/$name.profile" > /dev/null
"$cli" profile-render "$work/$name.profile" -o "$work/$name.html" > /dev/null
cat "$work/$name.profile" "$work/$name.html" > /dev/null

hyperfine --warmup 2 --runs "$runs" --export-json "$work/viewer.json" --output=null \
  --command-name cat "cat '$work/$name.profile'" \
  --command-name page "cat '$work/$name.html'" \
  --command-name profile-render "'$cli' profile-render '$work/$name.profile' -o '$work/$name-timed.html'"

samples=$((tiles * steps))
python3 - "$work/viewer.json" "$(stat -c %s "$work/$name.html")" "$samples" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, samples = int(sys.argv[2]), int(sys.argv[3])
cat, render = results["cat"], results["profile-render"]
page = results["page"]
print(f"profile-render: median {render['median'] * 1000:8.1f} ms  ratio {render['median'] / cat['median']:.2f}x cat (target <= 4x)"
      f"  {render['median'] / page['median']:.2f}x cat of the page it writes")
print(f"page: {size} bytes for {samples} samples = {size / samples:.1f} bytes per sample")
figures.record("viewer", "profile-render, median", render["median"] / cat["median"], "cat of the profile", ("<=", 4))
# Profiles hold each step once, at 16 bytes a sample, and the page takes
# more: what the page costs to read, too.
figures.record("viewer", "profile-render, median", render["median"] / page["median"], "cat of the page")
figures.record("viewer", "page size", size / samples, f"{samples:,} samples", unit=" B/sample")
PY

# The same samples, cycles and plan, once sharing the plan's sixteen steps
# and once every sample a step of its own with its tile and iteration in its
# operation and metadata; and an ordinary profile of as many bytes as the
# distinct one, which is the fair comparison: the reader and the page's
# tables get the same bytes to go through.
ordinary="$work/synthetic-${tiles}x${steps}.profile"
distinct="$work/synthetic-distinct-${tiles}x${steps}.profile"
[ -f "$ordinary" ] || "$synthetic" "$tiles" "$steps" "$ordinary" > /dev/null
[ -f "$distinct" ] || "$synthetic" --distinct-steps "$tiles" "$steps" "$distinct" > /dev/null
same_steps=$(( (steps * $(stat -c %s "$distinct") + $(stat -c %s "$ordinary") / 2) / $(stat -c %s "$ordinary") ))
same_bytes="$work/synthetic-${tiles}x${same_steps}.profile"
[ -f "$same_bytes" ] || "$synthetic" "$tiles" "$same_steps" "$same_bytes" > /dev/null
warm "$ordinary"
warm "$distinct"
warm "$same_bytes"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/viewer-distinct.json" --output=null \
  --command-name cat "cat '$distinct'" \
  --command-name ordinary "'$cli' profile-render '$ordinary' -o '$work/synthetic-timed.html'" \
  --command-name same-bytes "'$cli' profile-render '$same_bytes' -o '$work/synthetic-same-bytes-timed.html'" \
  --command-name distinct "'$cli' profile-render '$distinct' -o '$work/synthetic-distinct-timed.html'"
ordinary_peak=$(peak_rss_kib "$cli" profile-render "$ordinary" -o "$work/synthetic-timed.html")
distinct_peak=$(peak_rss_kib "$cli" profile-render "$distinct" -o "$work/synthetic-distinct-timed.html")
python3 - "$work/viewer-distinct.json" "$samples" "$(stat -c %s "$ordinary")" "$ordinary_peak" \
  "$(stat -c %s "$distinct")" "$distinct_peak" "$(stat -c %s "$same_bytes")" "$((tiles * same_steps))" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
samples = int(sys.argv[2])
ordinary, distinct, same, cat = results["ordinary"], results["distinct"], results["same-bytes"], results["cat"]
ratio = distinct["median"] / ordinary["median"]
same_ratio = distinct["median"] / same["median"]
print(f"profile-render, {samples:,} samples: ordinary median {ordinary['median'] * 1000:8.1f} ms,"
      f" distinct steps median {distinct['median'] * 1000:8.1f} ms, ratio {ratio:.2f}x")
print(f"profile-render, {int(sys.argv[7]):,} bytes: ordinary ({int(sys.argv[8]):,} samples) median"
      f" {same['median'] * 1000:8.1f} ms, distinct steps ({int(sys.argv[5]):,} bytes) ratio {same_ratio:.2f}x"
      f" (target <= 3x); cat of the distinct profile {cat['median'] * 1000:.1f} ms")
figures.record("viewer", "profile-render of distinct steps, median", ratio, "profile-render of shared steps")
figures.record("viewer", "profile-render of distinct steps, median", same_ratio,
               "profile-render of shared steps, same bytes", ("<=", 3))
for name, size, peak_kib in (("shared steps", sys.argv[3], sys.argv[4]), ("distinct steps", sys.argv[5], sys.argv[6])):
    size, peak = int(size), int(peak_kib) * 1024
    print(f"profile-render peak RSS, {name}: {peak} bytes = {peak / size:.2f}x its profile of {size} bytes")
    figures.record("viewer", f"profile-render peak RSS, {name}", peak / size, "profile size", ("<=", 4),
                   rss={"bytes": peak, "ratio": peak / size, "of": "profile"})
PY

if [ ! -d "$here/../tests/browser/node_modules" ]; then (cd "$here/../tests/browser" && npm ci --no-audit --no-fund); fi
node "$here/distinct_page.js" "$work/$name.html" "$work/$name-distinct.html"
node "$here/viewer.js" "$work/$name.html" "$work/$name-distinct.html" 5
