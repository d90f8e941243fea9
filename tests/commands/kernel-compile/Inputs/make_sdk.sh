#!/bin/sh
# Writes a stand-in SDK for the kernel-compile tests:
#
#   make_sdk.sh SDK_DIR
#
# SDK_DIR/bin/qanc "compiles" a kernel whose source is the YAML of an ELF
# object: its output file is yaml2obj's object, so a test decides the
# object's machine, symbols and relocations in its source. qan-objdump
# extracts that object unchanged, or writes a small metadata JSON. Both
# append their command line to SDK_DIR/calls.log, one line a run, before
# anything else, so a test sees exactly which tools ran and with what.
#
# FAKE_SDK_FAIL=STEP:exit:N or STEP:signal:NAME makes the step STEP (qanc,
# extract or metadata) exit with status N, or kill itself with the signal,
# right after logging and before writing anything; STEP:parent:NAME sends
# the signal to the program that ran the tool instead, and waits for it to
# go. FAKE_SDK_SLEEP=SECONDS makes qanc take that long, so that runs started
# together overlap.
set -eu

sdk=$1
mkdir -p "$sdk/bin"

# Shared by both tools, with $step set to the step they run.
fail='case "${FAKE_SDK_FAIL:-}" in
  "$step":exit:*) exit "${FAKE_SDK_FAIL##*:}" ;;
  "$step":signal:*) kill -s "${FAKE_SDK_FAIL##*:}" $$; sleep 10; exit 99 ;;
  "$step":parent:*) kill -s "${FAKE_SDK_FAIL##*:}" $PPID; sleep 10; exit 99 ;;
esac'

{
  echo '#!/bin/sh'
  echo 'echo "qanc $*" >> "$(dirname "$0")/../calls.log"'
  echo 'step=qanc'
  echo "$fail"
  echo 'if [ -n "${FAKE_SDK_SLEEP:-}" ]; then sleep "$FAKE_SDK_SLEEP"; fi'
  echo "yaml2obj=$(command -v yaml2obj)"
  cat <<'SCRIPT'
# The source is the word just before "-o"; the kernel file follows it.
source=
while [ $# -gt 0 ]; do
  if [ "$1" = -o ]; then exec "$yaml2obj" "$source" -o "$2"; fi
  source=$1
  shift
done
echo "qanc: no -o" >&2
exit 64
SCRIPT
} > "$sdk/bin/qanc"

{
  echo '#!/bin/sh'
  echo 'echo "qan-objdump $*" >> "$(dirname "$0")/../calls.log"'
  echo 'step=$1'
  echo "$fail"
  cat <<'SCRIPT'
case $step in
  extract) exec cat "$3" ;;
  metadata) printf '{"target":"%s","bytes":%s}\n' "$2" "$(wc -c < "$3")" ;;
  *) echo "qan-objdump: unknown step $step" >&2; exit 64 ;;
esac
SCRIPT
} > "$sdk/bin/qan-objdump"

chmod +x "$sdk/bin/qanc" "$sdk/bin/qan-objdump"
