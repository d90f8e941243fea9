#!/usr/bin/env bash
# The profile HTML report of a 1,000,000-sample run: profile-render against
# `cat` of the profile and of the page it writes in the same hyperfine run,
# the page's size per sample,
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
set -euo pipefail

cli=$1
generator=$2
work=$3
tiles=${TILES:-500}
steps=${STEPS:-2000}
runs=${RUNS:-10}
here=$(cd "$(dirname "$0")" && pwd)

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

if [ ! -d "$here/../tests/browser/node_modules" ]; then (cd "$here/../tests/browser" && npm ci --no-audit --no-fund); fi
node "$here/distinct_page.js" "$work/$name.html" "$work/$name-distinct.html"
node "$here/viewer.js" "$work/$name.html" "$work/$name-distinct.html" 5
