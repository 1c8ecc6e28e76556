#!/usr/bin/env bash
# Fails when a tracked C++ source differs from its clang-format layout (the root .clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -z '*.cpp' '*.h' | xargs -0 -r -n 64 -P "$(nproc)" clang-format --dry-run -Werror
