#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds every target in
# Release with warnings as errors, runs every unit and command test through
# CTest, then does the same again under AddressSanitizer +
# UndefinedBehaviorSanitizer, then replays the fuzz corpora through the fuzz
# targets.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

# Warnings are errors here, never for users (ZUV_WERROR). The first tree is
# a Release build of every target, as users build it.
build_and_test build -DZUV_WERROR=ON -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test build-asan -DZUV_WERROR=ON -DZUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# The fuzz targets (clang-14, libFuzzer + ASan/UBSan) replay their corpora.
CC=clang-14 CXX=clang++-14 build_and_test build-fuzz -DZUV_WERROR=ON -DZUV_FUZZ=ON -DZUV_TESTS=OFF
