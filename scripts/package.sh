#!/usr/bin/env bash
# Builds the Debian package of Zelvon from a fresh Release build and checks it with lintian:
#   bash scripts/package.sh            -> ./zelvon_<version>-<revision>_<architecture>.deb
# Install it with: sudo apt install ./zelvon_*.deb
#   ZELVON_PACKAGE_BUILD_DIR  build folder, emptied first (default: build-package)
#   ZELVON_PACKAGE_OUT        folder that receives the package (default: the project's root)
#   ZELVON_JOBS               build jobs (default: the number of processors)
# Further arguments go to CMake's configuration (for example -DZELVON_BUILD_NUMBER=42).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR="${ZELVON_PACKAGE_BUILD_DIR:-build-package}"
OUT_DIR="${ZELVON_PACKAGE_OUT:-$PWD}"
JOBS="${ZELVON_JOBS:-$(nproc)}"

rm -rf "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZELVON_BUILD_TESTS=OFF -DZELVON_BUILD_BENCH=OFF "$@"
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && cpack -G DEB -B "$PWD/package")

mkdir -p "$OUT_DIR"
for deb in "$BUILD_DIR"/package/zelvon_*.deb; do
  cp "$deb" "$OUT_DIR/"
  echo "== lintian $(basename "$deb")"
  lintian --allow-root --fail-on error --info "$deb"
  echo "package: $OUT_DIR/$(basename "$deb")"
done
