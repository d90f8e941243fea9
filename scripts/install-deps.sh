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
