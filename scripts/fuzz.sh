#!/usr/bin/env bash
# Fuzzes every target for a bounded time, as many at once as there are
# cores (each fuzzer uses one):
#   scripts/fuzz.sh [SECONDS]    (60 each by default)
# after scripts/test.sh has built them in build-fuzz (and replayed their
# corpora). A crash, sanitizer report, leak or timeout fails the run with the
# fuzzer's report; the input that caused it is in the current directory
# (crash-*, timeout-*, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
at_once=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one target into its log and leaves its exit status next to it.
fuzz_one() {
  local name=$1
  local status=0
  fuzz/run.sh build-fuzz "$name" "$seconds" > "$logs/$name.log" 2>&1 || status=$?
  echo "$status" > "$logs/$name.status"
}

names=()
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  names+=("${name#fuzz_}")
done
echo "fuzzing ${#names[@]} targets for $seconds s each, $at_once at a time"
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$at_once" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${names[@]}"; do
  echo "== $name"
  if [ "$(cat "$logs/$name.status")" != 0 ]; then
    tail -n 80 "$logs/$name.log"
    echo "fuzzing $name failed" >&2
    failed=1
  else
    grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$logs/$name.log"
  fi
done
exit "$failed"
