#!/usr/bin/env bash
# Fuzzes one target for a while: run.sh BUILD_DIR NAME SECONDS, e.g.
#   fuzz/run.sh build-fuzz application_read 900
# with NAME's dictionary, its corpus as seeds, and new inputs in a scratch
# folder (BUILD_DIR/fuzz-NAME), so the committed corpus only grows by hand:
# copy an input that found a fault into fuzz/corpus/NAME/ with the fix.
set -euo pipefail
build=$1
name=$2
seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz-$name"
mkdir -p "$work"
exec "$build/fuzz/fuzz_$name" -dict="$here/$name.dict" -max_total_time="$seconds" -rss_limit_mb=4096 \
  -timeout=30 -print_final_stats=1 "$work" "$here/corpus/$name"
