#!/usr/bin/env bash
# Runs the viewer page and trace export tests in Debian's Chromium (/usr/bin/chromium, or
# $ZUV_CHROMIUM) through playwright-core, installing it and speedscope from the lock file
# first when node_modules is missing.
#
#   tests/browser/run.sh [BUILD_DIR] [TEST_FILE...]
#
# With BUILD_DIR, $ZUV_CLI is set to BUILD_DIR/zuv-cli for tests that render
# pages with the real command; without it the tests build pages from the
# template in src/cli/viewer/ themselves.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
  if [ -x "$build/zuv-cli" ]; then export ZUV_CLI="$build/zuv-cli"; fi
fi

cd "$here"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/speedscope ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
if [ $# -eq 0 ]; then set -- *.test.js; fi
# One file at a time where Node.js can be told so (20.10 on): each file
# launches its own browser, and the machines are small.
concurrency=()
if node --test-concurrency=1 -e 0 >/dev/null 2>&1; then concurrency=(--test-concurrency=1); fi
exec node --test "${concurrency[@]}" "$@"
