#!/usr/bin/env bash
# Runs a command inside a private D-Bus session whose Secret Service is an unlocked GNOME Keyring, so that the
# tests that use the operating system's secret store reach a real one on a headless machine.
#   bash scripts/with-secret-service.sh <command> [arguments...]
# The session bus, the daemon and its keyrings live only for the command's run (kept in a temporary folder that
# is removed afterwards); the user's own keyrings and session are not touched. The command's exit status is
# passed on.
set -euo pipefail

if [ "${1:-}" != "--inside-session" ]; then
  if [ $# -eq 0 ]; then
    echo "usage: $0 <command> [arguments...]" >&2
    exit 2
  fi
  for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
  done
  exec dbus-run-session -- bash "$0" --inside-session "$@"
fi
shift

home=$(mktemp -d "${TMPDIR:-/tmp}/zelvon-secret-service.XXXXXX")
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

# A private place for the daemon's control socket and keyrings, so it never meets another session's daemon.
mkdir -p -m 700 "$home/runtime" "$home/data"
export XDG_RUNTIME_DIR="$home/runtime"
export XDG_DATA_HOME="$home/data"

# The password creates the default ("login") keyring and leaves it unlocked. It protects only this throwaway
# keyring. (An empty password would leave the daemon without a keyring: it then asks a prompter for one.)
eval "$(printf 'zelvon-test-keyring' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL="${GNOME_KEYRING_CONTROL:-$XDG_RUNTIME_DIR/keyring}"
# The daemon's process, as the bus knows it (it also ends by itself when the bus closes).
daemon_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
  awk '/uint32/ { print $2 }' || true)
if [ -z "$daemon_pid" ]; then
  echo "$0: the secret service did not start" >&2
  exit 1
fi

"$@"
