#!/usr/bin/env bash
# package-inspect on a 2048-tile package of about 1 GiB against `cat` of the
# same file, page cache warm, in the same run; then the peak resident memory
# of package-inspect as a multiple of the file size.
#
#   package_inspect.sh ZUV_CLI SAMPLE_GENERATOR WORK_DIR
#
# The package is generated into WORK_DIR once (it is never committed).
# TILES and TILE_BYTES change its size; RUNS the number of timed runs.
set -euo pipefail

cli=$1
generator=$2
work=$3
tiles=${TILES:-2048}
tile_bytes=${TILE_BYTES:-524288}
runs=${RUNS:-10}

mkdir -p "$work"
. "$(dirname "$0")/common.sh"
package=$(sample_package "$generator" "$work" "$tiles" "$tile_bytes")
size=$(stat -c %s "$package")

warm "$package"

export ZUV_LOG=off
hyperfine --warmup 3 --runs "$runs" --export-json "$work/package-inspect.json" \
  --command-name cat "cat '$package'" \
  --command-name package-inspect "'$cli' package-inspect '$package'" \
  --output=null

peak_kib=$(peak_rss_kib "$cli" package-inspect "$package")

python3 - "$work/package-inspect.json" "$size" "$peak_kib" <<'PY'
import sys
import figures
figures.report_against(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), "package-inspect", "cat",
                       {"cat": "cat", "package-inspect": "package-inspect"}, "package-inspect",
                       "package-inspect, median", "cat of the package", 3, "the file size")
PY
