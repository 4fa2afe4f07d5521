#!/usr/bin/env bash
# Sets up the machine, builds Zelvon optimised into build/ and starts it. Arguments go to the program.
#   ZELVON_BUILD_DIR   build folder (default: build)
#   ZELVON_BUILD_TYPE  Release or RelWithDebInfo (default: RelWithDebInfo)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR="${ZELVON_BUILD_DIR:-build}"
JOBS="${ZELVON_JOBS:-$(nproc)}"

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="${ZELVON_BUILD_TYPE:-RelWithDebInfo}" \
  -DZELVON_SANITIZE="${ZELVON_SANITIZE:-0}" \
  -DZELVON_WERROR="${ZELVON_WERROR:-0}"
cmake --build "$BUILD_DIR" -j "$JOBS" --target zelvon zelvon_app

exec "$BUILD_DIR/bin/zelvon" "$@"
