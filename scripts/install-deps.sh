#!/usr/bin/env bash
# Installs everything zuv-cli needs to build, test, fuzz and benchmark on a
# fresh Debian 12 machine. Safe to run again: apt-get skips what is present.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config python3 \
  libcli11-dev libfmt-dev nlohmann-json3-dev \
  libcapnp-dev capnproto \
  libelf-dev libssl-dev zlib1g-dev \
  googletest libgtest-dev libgmock-dev \
  llvm-14 llvm-14-tools clang-14 libclang-rt-14-dev \
  libbenchmark-dev hyperfine >/dev/null
# README's examples hand JSON to jq, and its test runs them.
$SUDO apt-get install -y -qq --no-install-recommends jq >/dev/null
# The man page (help2man), its check (groff) and the install test of the
# bash completion (bash-completion's loader).
$SUDO apt-get install -y -qq --no-install-recommends help2man groff-base bash-completion >/dev/null

# The viewer page tests drive Debian's Chromium through playwright-core from
# npm. A machine whose Node.js comes from elsewhere already has its own npm,
# and that nodejs package refuses Debian's npm: keep it.
browser_packages=(chromium)
if ! command -v npm >/dev/null 2>&1; then browser_packages+=(nodejs npm); fi
$SUDO apt-get install -y -qq --no-install-recommends "${browser_packages[@]}" >/dev/null
