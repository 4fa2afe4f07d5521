#!/usr/bin/env bash
# Sets up the machine, builds Zelvon with its tests and runs every test.
#   ZELVON_BUILD_DIR  build folder (default: build)
#   ZELVON_SANITIZE=1 build with AddressSanitizer and UndefinedBehaviorSanitizer
#   ZELVON_WERROR=1   treat warnings as errors
#   ZELVON_DEBUG_FLAGS debug flags of a Debug build (default: -g)
#   ZELVON_UNITY=0    compile the libraries' sources one by one, not in batches (ZELVON_TEST_UNITY=0: the tests')
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR="${ZELVON_BUILD_DIR:-build}"
JOBS="${ZELVON_JOBS:-$(nproc)}"

cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="${ZELVON_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_DEBUG="${ZELVON_DEBUG_FLAGS:--g}" \
  -DZELVON_SANITIZE="${ZELVON_SANITIZE:-0}" \
  -DZELVON_WERROR="${ZELVON_WERROR:-0}" \
  -DZELVON_UNITY="${ZELVON_UNITY:-1}" \
  -DZELVON_TEST_UNITY="${ZELVON_TEST_UNITY:-${ZELVON_UNITY:-1}}"
cmake --build "$BUILD_DIR" -j "$JOBS"

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600 "$@"
