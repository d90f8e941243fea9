#!/usr/bin/env bash
# The README's picture of the viewer: the demo's profile (build/demo/run.html,
# made by scripts/demo.sh when missing) in headless Chromium at 1400 px, with
# 16 px rows (their tile labels), the time ruler and a selected time, written
# to docs/viewer.png. The other screenshots tests/browser/screenshot.js takes
# (high-density, wide and narrow, a search) are left in SHOTS when it is set.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/demo/run.html ] || scripts/demo.sh > /dev/null
[ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund)
if [ -n "${SHOTS:-}" ]; then
  shots=$SHOTS
else
  shots=$(mktemp -d)
  trap 'rm -rf "$shots"' EXIT
fi
node tests/browser/screenshot.js "$shots" "$PWD/build/demo/run.html"
cp "$shots/readme.png" docs/viewer.png
echo "docs/viewer.png"
