#!/usr/bin/env bash
# Runs the whole CI as a two-core machine would: every process pinned to two processors and two build jobs, in a
# fresh clone of the current commit, so the time budget can be checked before a large change lands.
#   ZELVON_CI_EMPTY_CACHE=1  start from an empty compiler cache (a private one, the shared cache is left alone)
#   ZELVON_CI_KEEP=<folder>  keep the build steps' times (.ninja_log) and the test log there
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q . "$work/clone"
if [ "${ZELVON_CI_EMPTY_CACHE:-0}" = 1 ]; then
  export CCACHE_DIR="$work/ccache"
fi
cd "$work/clone"
start=$(date +%s)
status=0
CI=true ZELVON_JOBS=2 taskset -c 0,1 bash .ci/run || status=$?
echo "two-core CI took $(( $(date +%s) - start )) s"
if [ -n "${ZELVON_CI_KEEP:-}" ]; then
  mkdir -p "$ZELVON_CI_KEEP"
  for dir in build-ci build-fuzz; do
    [ -f "$dir/.ninja_log" ] && cp "$dir/.ninja_log" "$ZELVON_CI_KEEP/$dir.ninja_log"
  done
  [ -f build-ci/Testing/Temporary/LastTest.log ] && cp build-ci/Testing/Temporary/LastTest.log "$ZELVON_CI_KEEP/"
fi
exit "$status"
