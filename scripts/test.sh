#!/usr/bin/env bash
# Sets up a fresh Debian machine, checks the sources' format, builds the sanitizer build and
# runs every test, builds the optimised build (with the benchmarks) and runs every test
# there too, then runs the engine's tests under ThreadSanitizer. Each phase's time is printed
# as it ends, and all of them again at the end.
# KR_SKIP_FORMAT_CHECK=1 skips the format check.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
times=()
phase() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  local took=$((SECONDS - start))
  times+=("$(printf '%-18s %5d s' "$name" "$took")")
  echo "== $name: ${took} s"
}
report() {
  echo "== phase times (${jobs} cores)"
  printf '%s\n' "${times[@]}"
}
trap report EXIT

phase setup bash scripts/setup.sh
if [[ "${KR_SKIP_FORMAT_CHECK:-}" != 1 ]]; then
  phase format bash scripts/format-check.sh
fi

for preset in asan release tsan; do
  phase "$preset configure" cmake --preset "$preset"
  phase "$preset build" cmake --build --preset "$preset" -j "$jobs"
  phase "$preset tests" ctest --preset "$preset" -j "$jobs"
done
