#!/usr/bin/env bash
# The main job end to end on sample data: install, build, then run the
# program's commands on samples made here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build zuv-cli zuv-sample-package

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zuv=build/zuv-cli
llvm_bin=$(llvm-config-14 --bindir)

echo "== object-inspect: a sample kernel object"
"$llvm_bin/yaml2obj" scripts/demo/kernel.yaml -o "$work/kernel.o"
"$zuv" object-inspect "$work/kernel.o"

echo
echo "== object-link: the kernel and the helper it calls, into one raw tile image"
"$llvm_bin/yaml2obj" scripts/demo/helper.yaml -o "$work/helper.o"
ZUV_LOG=zuv_elf=debug "$zuv" object-link "$work/kernel.o" "$work/helper.o" -o "$work/kernel.bin" --entry kernel_main
od -An -tx1 "$work/kernel.bin"

echo
echo "== kernel-build-id: the digest of a kernel source tree (the demo's own sources)"
echo "\$ zuv-cli kernel-build-id scripts/demo"
"$zuv" kernel-build-id scripts/demo

echo
echo "== kernel-compile: the sample kernel, twice, through the kernel cache"
echo "   The vendor SDK is not on this machine. The SDK here is a STAND-IN from the tests"
echo "   (tests/commands/kernel-compile/Inputs/make_sdk.sh): its 'compiler' turns the ELF YAML source into"
echo "   the object with yaml2obj. The first run calls its three tools; the second finds the cache entry."
sh tests/commands/kernel-compile/Inputs/make_sdk.sh "$work/sdk"
export ZUV_KERNEL_CACHE="$work/kernel-cache"
echo "\$ zuv-cli kernel-compile scripts/demo/kernel.yaml --sdk $work/sdk"
PATH="$llvm_bin:$PATH" "$zuv" kernel-compile scripts/demo/kernel.yaml --sdk "$work/sdk"
echo "\$ ZUV_LOG=debug zuv-cli kernel-compile scripts/demo/kernel.yaml --sdk $work/sdk"
PATH="$llvm_bin:$PATH" ZUV_LOG=debug "$zuv" kernel-compile scripts/demo/kernel.yaml --sdk "$work/sdk"
echo "stand-in SDK tool runs in all: $(wc -l < "$work/sdk/calls.log") (three from the first compile, none from the second)"

echo
echo "== package-inspect: a generated 16-tile application package"
build/tools/zuv-sample-package --tiles 16 --tile-bytes 65536 "$work/app.pkg"
"$zuv" package-inspect "$work/app.pkg" --bindings --tile 0

echo
echo "== device-probe: the bring-up on the simulated device (no hardware here), with a transcript"
"$zuv" device-probe --device "sim:transcript=$work/probe.log"
cat "$work/probe.log"

echo
echo "== load and host-run: a 64-tile application on the simulated device, whose device program answers"
echo "   each host call with output byte k = input byte (k mod n) + 1"
build/tools/zuv-sample-package --tiles 64 --tile-bytes 32768 "$work/app64.pkg"
"$llvm_bin/yaml2obj" scripts/demo/bootloader.yaml -o "$work/bootloader.elf"
python3 -c 'import struct, sys; sys.stdout.buffer.write(b"ZUVCFG1\0" + struct.pack("<III", 1, 0x10, 5))' \
  > "$work/config.bin"
"$zuv" load "$work/app64.pkg" "$work/bootloader.elf" "$work/config.bin" --device sim:
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(32768)))' > "$work/infer.in"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 7 for i in range(65536)))' > "$work/weights.in"
ZUV_LOG=warn "$zuv" host-run "$work/app64.pkg" "$work/bootloader.elf" "$work/config.bin" \
  --device "sim:package=$work/app64.pkg" --input load_weights="$work/weights.in" \
  --input infer="$work/infer.in" --output infer="$work/infer.out" -- load_weights infer infer
echo "infer.out: $(stat -c %s "$work/infer.out") bytes, starting $(od -An -tx1 -N8 "$work/infer.out")"
echo
echo "== profiles: a 16-tile, 400-step profiled application and the output of one modelled run"
build/tools/zuv-sample-package --tiles 16 --tile-bytes 4096 --profile-steps 400 \
  --device-output "$work/run.out" "$work/profiled.pkg"
"$zuv" profile-extract "$work/profiled.pkg" "$work/run.out" -o "$work/run.profile"
"$zuv" profile-inspect "$work/run.profile"
"$zuv" profile-query "$work/run.profile" --group-by kernel --samples 3
"$zuv" profile-query "$work/run.profile" --group-by phase --limit 2 --json
"$zuv" profile-calibrate "$work/run.profile" -o "$work/calibration.json" --build-id demo
head -c 400 "$work/calibration.json"
echo
echo
echo "== profile-render: the same profile as an HTML page for a browser"
mkdir -p build/demo
"$zuv" profile-render "$work/run.profile" -o build/demo/run.html
echo "open build/demo/run.html in a browser"
