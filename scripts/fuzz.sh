#!/usr/bin/env bash
# Fuzzes every target for a bounded time, one after another:
#   scripts/fuzz.sh [SECONDS]    (60 each by default)
# after scripts/test.sh has built them in build-fuzz (and replayed their
# corpora). A crash, sanitizer report, leak or timeout stops here with the
# fuzzer's report and a failing exit status; the input that caused it is in
# the current directory (crash-*, timeout-*, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  name=${name#fuzz_}
  echo "== fuzzing $name for ${seconds} s"
  if ! fuzz/run.sh build-fuzz "$name" "$seconds" > "$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzzing $name failed" >&2
    exit 1
  fi
  grep -E '^(Done|stat::(number_of_executed_units|new_units_added|peak_rss_mb))' "$log"
done
