#!/usr/bin/env bash
# The Debian package of this build, end to end: CPack makes it (dependencies by dpkg-shlibdeps), lintian finds no
# error and no warning beyond those kept in CONTRIBUTING.md, dpkg-deb unpacks it into a throw-away root, whose
# desktop entry validates and whose text files name no folder of this machine, and the unpacked program starts
# under the offscreen platform until it has drawn the sign-in page. Needs no root; changes nothing outside its
# temporary folder.
#   deb_package_test.sh <build folder> <source folder> <cpack>
set -euo pipefail
build="$1"
source="$2"
cpack="$3"

for tool in dpkg-deb dpkg-shlibdeps lintian file desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lintian's warnings that the package keeps, each explained in CONTRIBUTING.md ("The Debian package").
kept_warnings=(
  initial-upload-closes-no-bugs
  no-manual-page
)

echo "== package"
# gzip: the test's package is thrown away, and xz would spend most of the test's time on the module.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "FAILED: cpack"; exit 1; }
debs=("$work"/out/zelvon_*.deb)
[ -f "${debs[0]}" ] || { cat "$work/cpack.log"; echo "FAILED: no package made"; exit 1; }
deb="${debs[0]}"
dpkg-deb --info "$deb"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libqt6widgets6 libsodium23 libc6; do
  grep -q "\\b$library\\b" <<<"$depends" || { echo "FAILED: Depends does not name $library: $depends"; exit 1; }
done

echo "== lintian"
status=0
lintian --allow-root --no-tag-display-limit --info "$deb" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
grep -q '^E: ' "$work/lintian.log" && { echo "FAILED: lintian reports errors"; exit 1; }
while read -r tag; do
  allowed=0
  for kept in "${kept_warnings[@]}"; do [ "$tag" = "$kept" ] && allowed=1; done
  [ "$allowed" -eq 1 ] || { echo "FAILED: lintian warning $tag is not among the kept ones"; exit 1; }
done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' "$work/lintian.log" | sort -u)
[ "$status" -eq 0 ] || [ "$status" -eq 2 ] || { echo "FAILED: lintian ended with $status"; exit 1; }

echo "== unpack"
root="$work/root"
dpkg-deb -x "$deb" "$root"
(cd "$root" && find . -type f | sort)
entry="$root/usr/share/applications/com.zelvon.Zelvon.desktop"
bash "$(dirname "$0")/validate_desktop_entry.sh" "$entry"
# Text that the package installs names no folder of the machine that built it.
for folder in "$source" "$build" "$(cd "$source" && pwd -P)"; do
  if grep -rIl --fixed-strings "$folder" "$root/usr/share" "$root/usr/lib/modules-load.d"; then
    echo "FAILED: installed files name $folder"
    exit 1
  fi
done

echo "== start"
# A profile of its own: fresh home and XDG folders, its own entries in the secret store, its own instance.
home="$work/home"
mkdir -p "$home" "$work/run"
chmod 0700 "$work/run"
status=0
env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen ZELVON_STARTUP_MARKS=quit \
  ZELVON_SECRET_SERVICE="ZelvonPackageTest" LD_LIBRARY_PATH= \
  timeout 300 "$root/usr/bin/zelvon" >"$work/start.log" 2>&1 || status=$?
cat "$work/start.log"
[ "$status" -eq 0 ] || { echo "FAILED: the unpacked program ended with $status"; exit 1; }
grep -q '^zelvon-startup: sign-in-page ' "$work/start.log" || { echo "FAILED: no sign-in page"; exit 1; }
echo "the unpacked program reached the sign-in page"
