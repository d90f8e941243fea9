#!/usr/bin/env bash
# The README's picture of the viewer: the demo's profile (build/demo/run.html,
# made by scripts/demo.sh when missing) in headless Chromium at 1400 px,
# written to docs/viewer.png.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/demo/run.html ] || scripts/demo.sh > /dev/null
[ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund)
shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
node tests/browser/screenshot.js "$shots" "$PWD/build/demo/run.html"
cp "$shots/wide.png" docs/viewer.png
echo "docs/viewer.png"
