#!/usr/bin/env bash
# Renders the application icon (com.zelvon.Zelvon.svg, the program's square mark: the teal tile with the Z that
# the program draws beside its name) into the PNG sizes of the hicolor icon theme. The PNGs are kept in the
# repository, so that a build needs no SVG renderer; run this after changing the SVG (needs librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}"
  rsvg-convert --width "$size" --height "$size" --output "${size}x${size}/com.zelvon.Zelvon.png" com.zelvon.Zelvon.svg
done
