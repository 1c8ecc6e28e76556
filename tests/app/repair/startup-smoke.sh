#!/bin/bash
# The repair program starts and shows its window (the backup folder it makes when shown
# appears); a second copy started meanwhile ends at once and leaves the first running.
# Usage: startup-smoke.sh <QX6repair> <sandbox>; the environment names the Program Files folder.
set -u
program=$1
sandbox=$2
# Product data and a runtime folder of the test's own (Qt wants the latter, and the mutex
# names live in it), so that the other tests of the program do not meet this one.
export QX6_COMMON_APPDATA="$sandbox/ProgramData-startup"
export XDG_RUNTIME_DIR="$sandbox/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
data="$QX6_COMMON_APPDATA/Quorvantis/v8/Server/Data"
rm -rf "$data"/PreRepair_*

"$program" &
first=$!
trap 'kill $first 2>/dev/null; wait $first 2>/dev/null; rm -rf "$data"/PreRepair_*' EXIT

for _ in $(seq 1 200); do
  compgen -G "$data/PreRepair_*" >/dev/null && break
  kill -0 $first 2>/dev/null || { echo "the program ended before showing its window"; exit 1; }
  sleep 0.1
done
compgen -G "$data/PreRepair_*" >/dev/null || { echo "no window after 20 seconds"; exit 1; }

timeout 20 "$program" >"$sandbox/second.out" 2>&1
second=$?
if [ $second -ne 0 ]; then
  echo "the second copy answered $second"
  cat "$sandbox/second.out"
  exit 1
fi
if [ -s "$sandbox/second.out" ]; then
  echo "the second copy said something:"
  cat "$sandbox/second.out"
  exit 1
fi
kill -0 $first 2>/dev/null || { echo "the first copy ended"; exit 1; }
echo "started; a second copy ended at once"
