#!/usr/bin/env bash
# Builds the Debian package in a release tree and checks it: lintian and
# desktop-file-validate must report no error and no warning, the program in
# it is stripped, has no .comment section and is hardened, and the package's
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
if readelf -S "$program" | grep -qE '\.comment|\.debug_'; then
  echo "$program keeps a .comment or debug section"
  failed=1
fi
if ! readelf -d "$program" | grep -q 'BIND_NOW' || ! readelf -h "$program" | grep -q 'DYN'; then
  echo "$program is not a PIE with immediate binding"
  failed=1
fi

echo "desktop-file-validate:"
desktop-file-validate "$unpacked/usr/share/applications/quillan.desktop" || failed=1
if [ -n "$(desktop-file-validate "$unpacked/usr/share/applications/quillan.desktop")" ]; then failed=1; fi

echo "lintian:"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || failed=1

exit "$failed"
