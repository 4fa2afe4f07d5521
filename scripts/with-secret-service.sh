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
  if [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null; then
    for _ in $(seq 40); do
      kill -0 "$daemon_pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# The password creates the default ("login") keyring and leaves it unlocked. It protects only this throwaway
# keyring; tests that lock the keyring use it to unlock it again. (An empty password would leave the daemon
# without a keyring: it then asks a prompter for one.) The daemon keeps its control socket and keyrings in the
# private folder, so it never meets another session's daemon; the command itself runs with the caller's folders.
export ZELVON_TEST_KEYRING_PASSWORD="zelvon-test-keyring"
mkdir -p -m 700 "$home/runtime" "$home/data"
printf '%s' "$ZELVON_TEST_KEYRING_PASSWORD" |
  XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" gnome-keyring-daemon --unlock --components=secrets \
  >/dev/null

# The daemon's process, as the bus knows it once the daemon has taken its name (it also ends by itself when the
# bus closes).
for _ in $(seq 50); do
  daemon_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }' || true)
  [ -n "$daemon_pid" ] && break
  sleep 0.1
done
if [ -z "$daemon_pid" ]; then
  echo "$0: the secret service did not start" >&2
  exit 1
fi

"$@"
