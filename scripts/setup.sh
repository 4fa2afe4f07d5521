#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Zelvon need.
# Installs only what is missing; prints what it did.
set -euo pipefail

PACKAGES=(
  # toolchain
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev clang-format ccache lld
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6opengl6-dev qt6-svg-dev
  libxcb1-dev libxcb-keysyms1-dev libxkbcommon-dev
  nlohmann-json3-dev libhowardhinnant-date-dev qcoro-qt6-dev
  libsodium-dev libssl-dev libargon2-dev zlib1g-dev libssh-dev libvterm-dev
  libqrencode-dev qtkeychain-qt6-dev libgcrypt20-dev
  # the security key's helper: who sits at the computer (sd-login) and its socket from systemd
  libsystemd-dev
  # tests and benchmarks (libcrypt-dev: the test sshd's password account)
  libgtest-dev libgmock-dev libbenchmark-dev libzbar-dev libcrypt-dev
  # the toolkit's platform accessibility, switched on by the tests that record accessibility events
  qt6-base-private-dev
  # real peers and displays for tests
  openssh-server openssh-client xvfb xauth x11-apps x11-utils dbus dbus-x11 gnome-keyring libsecret-tools
  fonts-dejavu-core tar gzip python3 xdotool libglib2.0-bin
  # an independent implementation of the encrypted export's cryptography for its tests
  python3-nacl
  # a browser's side of the security key (client and relying party) for the HID framing's tests
  python3-fido2
  # the Debian package and its checks (scripts/package.sh, tests/packaging/)
  dpkg-dev file lintian desktop-file-utils appstream
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages are present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
