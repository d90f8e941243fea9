#!/usr/bin/env bash
# The sample workspace that the demo and README's examples run in:
#
#   scripts/demo-workspace.sh DIR GENERATOR
#
# makes DIR (emptied first) with a 64-tile profiled application app.zpkg
# (written by GENERATOR, the sample generator build/tools/zuv-sample-package,
# standing where the device compiler would), a bootloader bootloader.elf and
# a configuration image config.bin for load and host-run, the host calls'
# inputs weights.in and infer.in, two objects kernel.o and helper.o with their
# sources in kernels/, and a stand-in SDK in sdk/ (the tests' fake qanc and
# qan-objdump; the vendor SDK is not needed). yaml2obj must be on PATH or in
# `llvm-config-14 --bindir`. Each command that makes a file is printed first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work=$1
generate=$2
command -v yaml2obj >/dev/null || PATH="$(llvm-config-14 --bindir):$PATH"

run() {
  echo "\$ $*"
  "$@"
}

rm -rf "$work"
mkdir -p "$work/kernels"
run "$generate" --tiles 64 --tile-bytes 32768 --profile-steps 400 "$work/app.zpkg"
run yaml2obj "$root/scripts/demo/bootloader.yaml" -o "$work/bootloader.elf"
# One register write (0x10 <- 5) after the "ZUVCFG1" header and its count.
python3 -c 'import struct, sys; sys.stdout.buffer.write(b"ZUVCFG1\0" + struct.pack("<III", 1, 0x10, 5))' \
  > "$work/config.bin"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(32768)))' > "$work/infer.in"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 7 for i in range(65536)))' > "$work/weights.in"
cp "$root/scripts/demo/kernel.yaml" "$root/scripts/demo/helper.yaml" "$work/kernels/"
run yaml2obj "$work/kernels/kernel.yaml" -o "$work/kernel.o"
run yaml2obj "$work/kernels/helper.yaml" -o "$work/helper.o"
sh "$root/tests/commands/kernel-compile/Inputs/make_sdk.sh" "$work/sdk"
