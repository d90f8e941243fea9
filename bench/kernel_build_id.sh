#!/usr/bin/env bash
# kernel-build-id on two generated source trees, each against a baseline over
# the same files in the same hyperfine run (page cache warm):
#   - 64 files of 16 MiB (1 GiB): against OpenSSL's SHA-256 of the same bytes
#     (`cat` of the files into `openssl dgst -sha256`, and `openssl dgst
#     -sha256` of each file), as a throughput ratio (target >= 0.8x);
#   - 50,000 files of 1-8 KiB in 100 folders: against reading them all with
#     `find -exec cat {} +`, as a time ratio (target <= 2x).
#
#   kernel_build_id.sh ZUV_CLI WORK_DIR
#
# The trees are generated into WORK_DIR once (never committed). RUNS is the
# number of timed runs; the best of them is compared.
set -euo pipefail

cli=$1
work=$2
runs=${RUNS:-3}

mkdir -p "$work"
. "$(dirname "$0")/common.sh"
large="$work/build-id-large"
small="$work/build-id-small"

# Written under temporary names so an interrupted run is not mistaken for a
# finished one next time.
if [ ! -d "$large" ]; then
  echo "generating $large"
  rm -rf "$large.partial" && mkdir "$large.partial"
  for i in $(seq -w 0 63); do head -c 16M /dev/urandom > "$large.partial/part-$i.bin"; done
  mv "$large.partial" "$large"
fi
if [ ! -d "$small" ]; then
  echo "generating $small"
  rm -rf "$small.partial"
  python3 - "$small.partial" <<'PY'
import os, random, sys
random.seed(1)
root = sys.argv[1]
for folder in range(100):
    path = os.path.join(root, f"module-{folder:03}")
    os.makedirs(path)
    for file in range(500):
        with open(os.path.join(path, f"kernel-{file:03}.c"), "wb") as out:
            out.write(random.randbytes(random.randint(1024, 8192)))
PY
  mv "$small.partial" "$small"
fi

export ZUV_LOG=off
quoted() { printf '%q ' "$@"; }

# Warm the page cache; hyperfine's warm-up run repeats that for every command.
for tree in "$large" "$small"; do find "$tree" -type f -exec cat {} + > /dev/null; done

hyperfine --warmup 1 --runs "$runs" --export-json "$work/build-id-large.json" --output=null \
  --command-name "cat | openssl" "cat $(quoted "$large"/*) | openssl dgst -sha256" \
  --command-name "openssl per file" "openssl dgst -sha256 $(quoted "$large"/*)" \
  --command-name kernel-build-id "$(quoted "$cli" kernel-build-id "$large")"

hyperfine --warmup 1 --runs "$runs" --export-json "$work/build-id-small.json" --output=null \
  --command-name "find cat" "find $(quoted "$small") -type f -exec cat {} + > /dev/null" \
  --command-name kernel-build-id "$(quoted "$cli" kernel-build-id "$small")"

python3 - "$work/build-id-large.json" "$work/build-id-small.json" "$(du -sb "$large" | cut -f1)" <<'PY'
import json, sys
import figures
def best(path):
    return {r["command"]: min(r["times"]) for r in json.load(open(path))["results"]}
large, small, size = best(sys.argv[1]), best(sys.argv[2]), int(sys.argv[3])
mib = size / 2**20
print(f"64 files, {mib:.0f} MiB (best of the runs):")
for name in ("cat | openssl", "openssl per file", "kernel-build-id"):
    print(f"  {name:18} {large[name] * 1000:8.1f} ms  {mib / large[name]:7.1f} MiB/s")
baselines = {"cat | openssl": "cat | openssl dgst -sha256", "openssl per file": "openssl dgst -sha256 per file"}
for name in ("cat | openssl", "openssl per file"):
    ratio = large[name] / large['kernel-build-id']
    print(f"  throughput ratio vs {name}: {ratio:.2f}x (target >= 0.8x)")
    figures.record("kernel-build-id", f"64 files, {mib:.0f} MiB: throughput, best", ratio, baselines[name],
                   (">=", 0.8))
print("50,000 files of 1-8 KiB (best of the runs):")
for name in ("find cat", "kernel-build-id"):
    print(f"  {name:18} {small[name] * 1000:8.1f} ms")
ratio = small['kernel-build-id'] / small['find cat']
print(f"  time ratio vs find cat: {ratio:.2f}x (target <= 2x)")
figures.record("kernel-build-id", "50,000 small files: time, best", ratio, "find -exec cat {} +", ("<=", 2))
PY
