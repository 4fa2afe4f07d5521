#!/usr/bin/env bash
# Runs the whole CI as a two-core machine would: every process pinned to two processors and two build jobs, in a
# fresh clone of the current commit, so the time budget can be checked before a large change lands.
#   ZELVON_CI_EMPTY_CACHE=1  start from an empty compiler cache (a private one, the shared cache is left alone)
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
CI=true ZELVON_JOBS=2 taskset -c 0,1 bash .ci/run
echo "two-core CI took $(( $(date +%s) - start )) s"
