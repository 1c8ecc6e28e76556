#!/usr/bin/env bash
# Fails when one of the given programs loads a Qt library: the engine's programs must not.
set -euo pipefail

status=0
for program in "$@"; do
  if qt=$(ldd "$program" | awk '{print $1}' | grep '^libQt'); then
    echo "$program loads Qt: $(echo "$qt" | tr '\n' ' ')"
    status=1
  fi
done
exit $status
