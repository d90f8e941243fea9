#!/usr/bin/env bash
# atomic-output.sh FOLDER COMMAND...: runs a command that writes one output
# file, named @OUT@ among its words, three ways, in an empty FOLDER of its
# own, and prints a line for each:
#   no room:  over an existing output, with no room to write (ulimit -f 0):
#             the exit status, whether the old contents are still there and
#             whether anything else was left in the folder
#   link:     through a symbolic link: whether the link stays and the file
#             it names holds the output
#   devnull:  to /dev/null: the exit status
#   devfull:  to /dev/full, a device with no room: the exit status and
#             the system's reason
set -u
folder=$1
shift
rm -rf "$folder"
mkdir -p "$folder"
run() {
  local out=$1 words=() word
  shift
  for word in "$@"; do words+=("${word//@OUT@/$out}"); done
  "${words[@]}"
}
out="$folder/out"
printf 'old contents' > "$out"
# The error report goes through a pipe, which the limit does not touch.
errors=$( (ulimit -f 0; run "$out" "$@" > /dev/null) 2>&1 )
status=$?
kept=no
[ "$(cat "$out")" = "old contents" ] && kept=yes
echo "no room: status=$status kept=$kept left=$(ls -A "$folder" | tr '\n' ' ')$(grep -o 'File too large' <<< "$errors" | head -1)"

rm -f "$out"
mkdir "$folder/real"
ln -s real/target "$out"
run "$out" "$@" > /dev/null
link=gone
[ -L "$out" ] && link=kept
written=no
[ -s "$folder/real/target" ] && written=yes
echo "link: $link written=$written left=$(ls -A "$folder" | tr '\n' ' ')"

run /dev/null "$@" > /dev/null
echo "devnull: status=$?"

errors=$(run /dev/full "$@" 2>&1 > /dev/null)
status=$?
echo "devfull: status=$status $(grep -o 'No space left on device' <<< "$errors" | head -1)"
