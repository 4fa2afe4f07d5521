#!/usr/bin/env bash
# desktop-file-validate on a desktop entry: no error and no warning. Hints are printed and kept (the one it gives,
# that "Security" could be joined by "Settings" or "System", would file the program among system settings).
set -euo pipefail
entry="$1"
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate is missing: run scripts/setup.sh"; exit 1; }
status=0
output=$(desktop-file-validate "$entry" 2>&1) || status=$?
[ -z "$output" ] || echo "$output"
if [ "$status" -ne 0 ] || grep -qE ': (error|warning): ' <<<"$output"; then
  echo "FAILED: $entry does not validate"
  exit 1
fi
echo "$entry validates"
