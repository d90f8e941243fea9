#!/bin/sh
# Runs kernel-compile once with the cache in ./cache and tells what it did:
#
#   compile.sh SDK_DIR SOURCE [FLAG...]
#
# prints one line: the name of the entry whose object was reported, when it
# is the key that cache_key.py computes (else both, which no check accepts),
# then "tools=N" with the number of tool runs that SDK_DIR/calls.log gained.
# The report itself is left in ./compile.out.
set -u

here=$(dirname "$0")
sdk=$1
source=$2
shift 2

runs() { if [ -f "$sdk/calls.log" ]; then wc -l < "$sdk/calls.log"; else echo 0; fi; }
before=$(runs)
ZUV_LOG=off ZUV_KERNEL_CACHE=cache zuv-cli kernel-compile "$source" --sdk "$sdk" -- "$@" > compile.out || exit 1
after=$(runs)
entry=$(sed -n 's|^object=cache/\(.*\)/kernel\.o$|\1|p' compile.out)
key=$(python3 "$here/cache_key.py" "$sdk" "$source" "$@") || exit 1
if [ "$entry" = "$key" ]; then
  echo "$entry tools=$((after - before))"
else
  echo "entry '$entry' but key $key"
fi
