#!/usr/bin/env bash
# Sets up a fresh Debian machine, checks the sources' format, builds the sanitizer build and
# runs every test, builds the optimised build (with the benchmarks) and runs every test
# there too, then runs the engine's tests under ThreadSanitizer.
# KR_SKIP_FORMAT_CHECK=1 skips the format check.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [[ "${KR_SKIP_FORMAT_CHECK:-}" != 1 ]]; then
  bash scripts/format-check.sh
fi

cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)"

cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release -j "$(nproc)"

cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -j "$(nproc)"
