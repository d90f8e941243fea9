#!/usr/bin/env bash
# The main job end to end on sample data: install, build, then run the
# program's commands on a sample workspace made here (build/demo/), printing
# each command line before it runs. A second run reuses the build.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build zuv-cli zuv-sample-package

work=build/demo
llvm_bin=$(llvm-config-14 --bindir)
export PATH="$PWD/build:$llvm_bin:$PATH"
# The sample generator stands where the device compiler would.
generate=build/tools/zuv-sample-package

# Prints a command line, then runs it.
run() {
  echo "\$ $*"
  "$@"
}

step() {
  echo
  echo "== $*"
}

step "1. a sample workspace in $work"
echo "   a 64-tile profiled application (bindings, host exchange with two calls, profiling plans of 400"
echo "   steps, debug tables), a bootloader ELF, a configuration image, input files, a sample kernel"
echo "   and a stand-in SDK"
scripts/demo-workspace.sh "$work" "$generate"

step "2. device objects and kernels"
run zuv-cli object-inspect "$work/kernel.o"
ZUV_LOG=zuv_elf=debug run zuv-cli object-link "$work/kernel.o" "$work/helper.o" -o "$work/kernel.bin" \
  --entry kernel_main
od -An -tx1 "$work/kernel.bin"
run zuv-cli kernel-build-id "$work/kernels"
echo "   kernel-compile, twice, through the kernel cache in $work/kernel-cache."
echo "   The vendor SDK is not on this machine: the SDK here is a STAND-IN from the tests"
echo "   (tests/commands/kernel-compile/Inputs/make_sdk.sh), whose 'compiler' turns the ELF YAML source"
echo "   into the object with yaml2obj. The first run calls its three tools; the second is a cache hit."
export ZUV_KERNEL_CACHE="$work/kernel-cache"
run zuv-cli kernel-compile "$work/kernels/kernel.yaml" --sdk "$work/sdk"
ZUV_LOG=debug run zuv-cli kernel-compile "$work/kernels/kernel.yaml" --sdk "$work/sdk"
echo "stand-in SDK tool runs in all: $(wc -l < "$work/sdk/calls.log")"

step "3. the application package"
run zuv-cli package-inspect "$work/app.zpkg" --bindings --tile 0

step "4. the simulated device (no hardware here): probe, load, and run host calls"
echo "   With sim:package=, the simulated device runs the application: output byte k of a call is"
echo "   input byte (k mod n) + 1, and the cycle counters of a modelled run fill the profile binding."
run zuv-cli device-probe --device "sim:transcript=$work/probe.log"
echo "transcript of the bring-up: $work/probe.log ($(wc -l < "$work/probe.log") lines)"
run zuv-cli load "$work/app.zpkg" "$work/bootloader.elf" "$work/config.bin" --device sim:
ZUV_LOG=warn run zuv-cli host-run "$work/app.zpkg" "$work/bootloader.elf" "$work/config.bin" \
  --device "sim:package=$work/app.zpkg" --input load_weights="$work/weights.in" \
  --input infer="$work/infer.in" --output infer="$work/infer.out" -- load_weights infer
echo "device output of infer: $work/infer.out ($(stat -c %s "$work/infer.out") bytes)"

step "5. the run's cycle profile"
run zuv-cli profile-extract "$work/app.zpkg" "$work/infer.out" -o "$work/run.profile"
run zuv-cli profile-inspect "$work/run.profile"
run zuv-cli profile-query "$work/run.profile" --group-by kernel --samples 3
run zuv-cli profile-query "$work/run.profile" --group-by phase --limit 2 --json
echo "   A second run of the same application with another seed of the simulated device's timing model,"
echo "   and what changed, kernel by kernel:"
ZUV_LOG=warn run zuv-cli host-run "$work/app.zpkg" "$work/bootloader.elf" "$work/config.bin" \
  --device "sim:package=$work/app.zpkg,seed=2" --input load_weights="$work/weights.in" \
  --input infer="$work/infer.in" --output infer="$work/infer2.out" -- load_weights infer
run zuv-cli profile-extract "$work/app.zpkg" "$work/infer2.out" -o "$work/run2.profile"
run zuv-cli profile-diff "$work/run.profile" "$work/run2.profile" --group-by kernel
run zuv-cli profile-calibrate "$work/run.profile" -o "$work/calibration.json" --build-id demo
echo "calibration database: $work/calibration.json ($(stat -c %s "$work/calibration.json") bytes)"
run zuv-cli profile-render "$work/run.profile" -o "$work/run.html"
run zuv-cli profile-export "$work/run.profile" -o "$work/run.trace.json"
run zuv-cli profile-export "$work/run.profile" --format speedscope -o "$work/run.speedscope.json"
echo
echo "open $work/run.html in a browser"
echo "open $work/run.trace.json in Perfetto UI (https://ui.perfetto.dev, \"Open trace file\") or chrome://tracing"
echo "open $work/run.speedscope.json in speedscope (https://www.speedscope.app, or drop it on the page)"
