#!/usr/bin/env bash
# Builds the repair program and starts its window on the product's data folder.
#
#   bash scripts/run-repair.sh [--fixture RECORDS]
#
# With --fixture the data folder is first filled by tools/MakeRepairFixture with tables of
# every field type (RECORDS records each). The product's folders default to build/try/ in
# the clone, so that nothing outside it is touched; set QX6_PROGRAM_FILES and
# QX6_COMMON_APPDATA to work on an installation instead. The files the repair sends to the
# trash go to build/try/Trash unless QX6_TRASH names another. Without a display (no DISPLAY
# or WAYLAND_DISPLAY and no QT_QPA_PLATFORM) the window runs under xvfb-run on display :99
# (KR_XVFB_DISPLAY), with its X authority in build/try/xauthority, so that a second shell
# can reach it (see the README).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

records=""
if [[ "${1:-}" == "--fixture" ]]; then
  records=${2:?--fixture needs a record count}
fi

# A fresh machine first gets the packages the build needs (only the missing ones).
bash scripts/setup.sh

preset=${KR_PRESET:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target QX6repair MakeRepairFixture -j "${KR_JOBS:-2}"
bin="$root/build/$preset"

export QX6_PROGRAM_FILES=${QX6_PROGRAM_FILES:-$root/build/try/ProgramFiles}
export QX6_COMMON_APPDATA=${QX6_COMMON_APPDATA:-$root/build/try/ProgramData}
export QX6_TRASH=${QX6_TRASH:-$root/build/try/Trash}
mkdir -p "$QX6_PROGRAM_FILES/Quorvantis/v8"
data="$QX6_COMMON_APPDATA/Quorvantis/v8/Server/Data"
if [[ -n "$records" ]]; then
  "$bin/MakeRepairFixture" "$data" "$records"
fi
echo "Repairing the tables of $data"

if [[ -z "${QT_QPA_PLATFORM:-}" && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  mkdir -p "$root/build/try"
  exec xvfb-run -n "${KR_XVFB_DISPLAY:-99}" -f "$root/build/try/xauthority" \
    -s "-screen 0 1024x768x24" "$bin/QX6repair"
fi
exec "$bin/QX6repair"
