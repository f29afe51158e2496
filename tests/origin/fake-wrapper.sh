#!/bin/sh
# A stand-in for every engine wrapper program of the test packs. Its arguments end with
# INPUT OUTPUT. What it does is steered by words in the input file:
#   fake:fail      write an error to standard error and exit 3
#   fake:sleep     sleep 30 seconds first (for cancellation and time limits)
#   fake:progress  print progress lines on standard output
#   fake:sized     write MC_QUALITY x 100 bytes (the target-size search)
#   fake:empty     write an empty output (nothing to narrate)
# Otherwise it writes a copy of the input. Each run is recorded, one line, in
# $FAKE_ENGINE_LOG when that is set: program, arguments, working folder, MC_ variables.
prog=$(basename "$0")
for last; do :; done
out=$last
n=$#
i=0
for a; do
  i=$((i + 1))
  [ $i -eq $((n - 1)) ] && in=$a
done
if [ -n "$FAKE_ENGINE_LOG" ]; then
  mc=$(env | grep '^MC_' | LC_ALL=C sort | tr '\n' ' ')
  printf '%s|%s|%s|%s\n' "$prog" "$*" "$(pwd)" "$mc" >> "$FAKE_ENGINE_LOG"
fi
if grep -q 'fake:fail' "$in" 2>/dev/null; then
  echo "fake $prog: cannot convert $(basename "$in")" >&2
  exit 3
fi
if grep -q 'fake:sleep' "$in" 2>/dev/null; then
  sleep 30
fi
if grep -q 'fake:progress' "$in" 2>/dev/null; then
  echo "mc_duration_us=1000000"
  echo "out_time_us=250000"
  echo "out_time_us=500000"
  echo "out_time_us=750000"
fi
if grep -q 'fake:empty' "$in" 2>/dev/null; then
  : > "$out"
elif grep -q 'fake:sized' "$in" 2>/dev/null; then
  head -c $(( ${MC_QUALITY:-50} * 100 )) /dev/zero > "$out"
else
  cat "$in" > "$out"
fi
