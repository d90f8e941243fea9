#!/usr/bin/env bash
# The profile commands on the profile of a 1472-tile, 2000-step run:
# profile-extract, profile-query, profile-inspect and profile-calibrate, each
# against `cat` of the profile in the same hyperfine run (page cache warm);
# then the peak resident memory of each command as a multiple of the profile
# size.
#
#   profiles.sh ZUV_CLI SAMPLE_GENERATOR WORK_DIR
#
# The package and its device output are generated into WORK_DIR once (they
# are never committed); the profile is extracted from them on every run, so
# it always comes from the zuv-cli under test. TILES, STEPS and TILE_BYTES
# change the package; RUNS the number of timed runs.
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
package="$work/$name.pkg"
device_output="$work/$name.out"
profile="$work/$name.profile"
if [ ! -f "$package" ] || [ ! -f "$device_output" ]; then
  echo "generating $package and $device_output"
  # Written under temporary names so an interrupted run is not mistaken for
  # a finished one next time.
  "$generator" --tiles "$tiles" --tile-bytes "$tile_bytes" --profile-steps "$steps" \
    --device-output "$device_output.partial" "$package.partial"
  mv "$device_output.partial" "$device_output"
  mv "$package.partial" "$package"
fi

export ZUV_LOG=off
"$cli" profile-extract "$package" "$device_output" -o "$profile" > /dev/null
size=$(stat -c %s "$profile")

# Warm the page cache for every command.
for file in "$package" "$device_output" "$profile" "$profile"; do cat "$file" > /dev/null; done

# Each timed command writes its own file, so none of them rewrites the
# profile the others read.
extract=("$cli" profile-extract "$package" "$device_output" -o "$work/extract-timed.profile")
query=("$cli" profile-query "$profile")
inspect=("$cli" profile-inspect "$profile")
calibrate=("$cli" profile-calibrate "$profile" -o "$work/calibration.json" --build-id bench)
quoted() { printf '%q ' "$@"; }

hyperfine --warmup 2 --runs "$runs" --export-json "$work/profiles.json" --output=null \
  --command-name cat "cat $(quoted "$profile")" \
  --command-name profile-extract "$(quoted "${extract[@]}")" \
  --command-name profile-query "$(quoted "${query[@]}")" \
  --command-name profile-inspect "$(quoted "${inspect[@]}")" \
  --command-name profile-calibrate "$(quoted "${calibrate[@]}")"

# One Python per command: RUSAGE_CHILDREN keeps the largest child it has seen.
peaks=(
  "profile-extract=$(peak_rss_kib "${extract[@]}")"
  "profile-query=$(peak_rss_kib "${query[@]}")"
  "profile-inspect=$(peak_rss_kib "${inspect[@]}")"
  "profile-calibrate=$(peak_rss_kib "${calibrate[@]}")"
)

python3 - "$work/profiles.json" "$size" "$(stat -c %s "$package")" "$(stat -c %s "$device_output")" "${peaks[@]}" <<'PY'
import json, sys
import figures
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size, package, device_output = (int(value) for value in sys.argv[2:5])
peaks = dict(entry.split("=") for entry in sys.argv[5:])
cat = results["cat"]
print(f"package: {package} bytes  device output: {device_output} bytes  profile: {size} bytes")
print(f"{'cat':18} median {cat['median'] * 1000:8.1f} ms")
for name in ("profile-extract", "profile-query", "profile-inspect", "profile-calibrate"):
    median = results[name]["median"]
    peak = int(peaks[name]) * 1024
    print(f"{name:18} median {median * 1000:8.1f} ms  ratio {median / cat['median']:5.2f}x cat (target <= 6x)"
          f"  peak RSS {peak} bytes = {peak / size:.2f}x the profile")
    figures.record("profiles", f"{name}, median", median / cat["median"], "cat of the profile", ("<=", 6),
                   {"bytes": peak, "ratio": peak / size, "of": "profile"})
PY
