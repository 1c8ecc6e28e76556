#!/bin/bash
# Under Xvfb, on a real X display: the repair program shows its window with its caption; a
# screenshot of the screen is kept as <sandbox>/QX6repair_xvfb.xwd. Answers 77 (skipped)
# when Xvfb is not installed.
# Usage: xvfb-smoke.sh <QX6repair> <sandbox>; the environment names the Program Files folder.
set -u
program=$1
sandbox=$2
command -v xvfb-run >/dev/null && command -v xwininfo >/dev/null && command -v xwd >/dev/null ||
  { echo "xvfb-run, xwininfo or xwd is missing (Debian: xvfb x11-utils x11-apps)"; exit 77; }
unset QT_QPA_PLATFORM
# Product data and a runtime folder of the test's own.
export QX6_COMMON_APPDATA="$sandbox/ProgramData-xvfb"
export XDG_RUNTIME_DIR="$sandbox/runtime-xvfb"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export PROGRAM="$program" SHOT="$sandbox/QX6repair_xvfb.xwd"
rm -f "$SHOT"

# A server that does not come up (a display number taken at the same moment) is tried again.
for attempt in 1 2 3; do
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  "$PROGRAM" &
  pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
  for _ in $(seq 1 300); do
    xwininfo -root -tree 2>/dev/null | grep -q "QX6 Utility : Repair the tables on the QX6 Database" && break
    kill -0 $pid 2>/dev/null || { echo "the program ended"; exit 1; }
    sleep 0.1
  done
  xwininfo -root -tree | grep -q "QX6 Utility : Repair the tables on the QX6 Database" ||
    { echo "no window with the caption after 30 seconds"; exit 1; }
  sleep 1
  xwd -root -silent > "$SHOT"
'
rc=$?
[ $rc -eq 0 ] && break
echo "attempt $attempt failed"
done
rm -rf "$QX6_COMMON_APPDATA/Quorvantis/v8/Server/Data"/PreRepair_*
[ $rc -eq 0 ] || exit $rc
[ -s "$SHOT" ] || { echo "no screenshot"; exit 1; }
echo "window shown; screenshot in $SHOT"
