#!/usr/bin/env bash
# Builds the Debian package in a release tree and checks it: lintian and
# desktop-file-validate must report no error and no warning, the program and
# its window module in it are stripped, have no .comment section and are
# hardened, the program needs no widget or graphics library, and the package's
# version is the one the window's title shows.
#   bash packaging/check.sh [BUILD_DIR]        (default: build-deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build-deb}")

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLAN_TESTS=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null
rm -f "$out"/quillan_*.deb
(cd "$out" && cpack -G DEB >/dev/null)
deb=$(ls "$out"/quillan_*.deb)
echo "package: $deb"

failed=0
version=$(sed -n 's/^set(QUILLAN_VERSION "\(.*\)")$/\1/p' "$root/CMakeLists.txt")
if [ "$(dpkg-deb -f "$deb" Version)" != "$version" ]; then
  echo "package version $(dpkg-deb -f "$deb" Version) is not the program's $version"
  failed=1
fi
# The man page and the changelog name the same version.
if ! head -n 1 "$root/packaging/changelog" | grep -qF "quillan ($version)"; then
  echo "packaging/changelog does not start with version $version"
  failed=1
fi
if ! grep -qF "\"quillan $version\"" "$root/packaging/quillan.1"; then
  echo "packaging/quillan.1 does not name version $version"
  failed=1
fi

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
program="$unpacked/usr/lib/quillan/quillan"
window=$(find "$unpacked/usr/lib" -name quillan-window.so | head -n 1)
window=${window:-$unpacked/usr/lib/<multiarch>/quillan/quillan-window.so}
if [ ! -f "$window" ]; then
  echo "$window, the window module, is missing"
  failed=1
fi
for binary in "$program" "$window"; do
  [ -f "$binary" ] || continue
  if readelf -S "$binary" | grep -qE '\.comment|\.debug_'; then
    echo "$binary keeps a .comment or debug section"
    failed=1
  fi
  if ! readelf -d "$binary" | grep -q 'BIND_NOW' || ! readelf -h "$binary" | grep -q 'DYN'; then
    echo "$binary is not position-independent with immediate binding"
    failed=1
  fi
done
# A service maps no widget or graphics library: only the window module needs them.
if readelf -d "$program" | grep -qE 'NEEDED.*\[lib(Qt6Gui|Qt6Widgets|GL|X11|xcb)'; then
  echo "$program needs a widget or graphics library itself"
  failed=1
fi

echo "desktop-file-validate:"
desktop-file-validate "$unpacked/usr/share/applications/quillan.desktop" || failed=1
if [ -n "$(desktop-file-validate "$unpacked/usr/share/applications/quillan.desktop")" ]; then failed=1; fi

echo "lintian:"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || failed=1

exit "$failed"
