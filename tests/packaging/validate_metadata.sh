#!/usr/bin/env bash
# appstreamcli validate --no-net on the AppStream metadata: no error, warning or info; only pedantic notes pass (the
# one it gives is the capital letter of the application id, which is the id everywhere else).
set -euo pipefail
metadata="$1"
command -v appstreamcli >/dev/null || { echo "appstreamcli is missing: run scripts/setup.sh"; exit 1; }
status=0
output=$(appstreamcli validate --no-net --pedantic --no-color "$metadata" 2>&1) || status=$?
echo "$output"
if [ "$status" -ne 0 ] || grep -qE '^[EWI]: ' <<<"$output"; then
  echo "FAILED: $metadata does not validate"
  exit 1
fi
