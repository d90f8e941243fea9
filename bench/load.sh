#!/usr/bin/env bash
# load of a 2048-tile package of about 1 GiB onto the simulated device
# against package-inspect of the same package, page cache warm, in the same
# run; then the peak resident memory of load as a multiple of the file size.
#
#   load.sh ZUV_CLI SAMPLE_GENERATOR WORK_DIR
#
# The package (shared with the package-inspect benchmark), a bootloader and
# an empty configuration image are generated into WORK_DIR once. TILES and
# TILE_BYTES change the package; RUNS the number of timed runs.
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

# A 32-bit little-endian executable whose one load segment at 0x4c000 holds
# 2 KiB, and a configuration image without writes.
python3 - "$work/bootloader.elf" "$work/config.bin" <<'PY'
import struct, sys
code = bytes((i * 7 + 1) & 0xFF for i in range(2048))
header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HHIIIIIHHHHHH", 2, 0, 1, 0x4C000, 52, 0, 0, 52, 32, 1, 40, 0, 0)
segment = struct.pack("<IIIIIIII", 1, 84, 0x4C000, 0x4C000, len(code), len(code), 5, 4)
open(sys.argv[1], "wb").write(header + segment + code)
open(sys.argv[2], "wb").write(b"ZUVCFG1\0" + struct.pack("<I", 0))
PY

warm "$package"

export ZUV_LOG=off
load=("$cli" load "$package" "$work/bootloader.elf" "$work/config.bin" --device sim:)
"${load[@]}"  # fails the benchmark early if the load does not pass
hyperfine --warmup 2 --runs "$runs" --export-json "$work/load.json" \
  --command-name package-inspect "'$cli' package-inspect '$package'" \
  --command-name load "$(printf "'%s' " "${load[@]}")" \
  --output=null

peak_kib=$(peak_rss_kib "${load[@]}")

python3 - "$work/load.json" "$size" "$peak_kib" <<'PY'
import sys
import figures
figures.report_against(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), "load", "package-inspect",
                       {"package-inspect": "package-inspect", "load": "load (sim:)"}, "load", "load onto sim:, median",
                       "package-inspect of the package", 2.5, "the package size")
PY
