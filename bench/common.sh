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
