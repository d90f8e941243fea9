# shellcheck shell=bash
# Shared by the benchmark scripts; source it.

# Their reports import figures.py from this folder, which also records each
# figure for bench/run when BENCH_RESULTS names a file.
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PYTHONPATH="$bench_dir${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1

# sample_package GENERATOR WORK_DIR TILES TILE_BYTES: the path of a package
# of that many tiles in WORK_DIR, generated the first time (never committed).
sample_package() {
  local package="$2/package-$3x$4.pkg"
  if [ ! -f "$package" ]; then
    echo "generating $package" >&2
    "$1" --tiles "$3" --tile-bytes "$4" "$package" >&2
  fi
  echo "$package"
}

# warm FILE: reads the file twice, so that every timed command finds it in
# the page cache.
warm() {
  cat "$1" > /dev/null
  cat "$1" > /dev/null
}

# peak_rss_kib COMMAND...: the peak resident memory of one run of the
# command, in KiB, as the kernel accounts it.
peak_rss_kib() {
  python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}

# profile_run_inputs GENERATOR WORK_DIR TILES STEPS TILE_BYTES: makes, once,
# the profiled package of that run and its device output
# (WORK_DIR/profiled-TILESxSTEPSxTILE_BYTES.pkg and .out) and the same run
# from the independent writer in both its layouts
# (WORK_DIR/independent-LAYOUT-TILESxSTEPS.profile). Each is written under a
# temporary name first, so an interrupted run is not mistaken for a finished
# one next time. Sets `package` and `device_output` to the first two.
profile_run_inputs() {
  local generator=$1 work=$2 tiles=$3 steps=$4 tile_bytes=$5
  local name="profiled-${tiles}x${steps}x${tile_bytes}" layout independent
  package="$work/$name.pkg"
  device_output="$work/$name.out"
  if [ ! -f "$package" ] || [ ! -f "$device_output" ]; then
    echo "generating $package and $device_output"
    "$generator" --tiles "$tiles" --tile-bytes "$tile_bytes" --profile-steps "$steps" \
      --device-output "$device_output.partial" "$package.partial"
    mv "$device_output.partial" "$device_output"
    mv "$package.partial" "$package"
  fi
  for layout in builder shared; do
    independent="$work/independent-$layout-${tiles}x${steps}.profile"
    if [ ! -f "$independent" ]; then
      echo "writing $independent"
      python3 "$bench_dir/independent_profile.py" "$layout" "$tiles" "$steps" "$independent.partial"
      mv "$independent.partial" "$independent"
    fi
  done
}
