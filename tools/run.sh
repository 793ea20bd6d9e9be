#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it.
# It builds in the same folder and configuration as tools/test.sh's normal
# build (build/, RelWithDebInfo), so switching between the two scripts
# rebuilds nothing that is up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
# Qt HTTP Server serves the metrics page; Debian's qt6-httpserver-dev does not
# pull in the WebSockets development files its CMake package needs. OpenSSL
# gives the TLS port and --make-cert; Avahi's client library the announcement
# on the local network (DNS-SD).
bash tools/deps.sh cmake ninja-build g++ qt6-base-dev qt6-httpserver-dev qt6-websockets-dev \
  pkg-config libsystemd-dev libssl-dev libavahi-client-dev
# A folder configured by the tests keeps its tests on; a fresh one builds the
# program alone (the tests' packages may not be installed).
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLAN_TESTS=OFF >/dev/null
fi
cmake --build build --target quillan
exec ./build/quillan
