#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through CTest:
# first the fuzz targets for a bounded time, then the whole suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Debian package
# through lintian and desktop-file-validate, then the whole suite of the
# normal build (whose CTest summary ends the run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh cmake ninja-build g++ ccache clang libclang-rt-14-dev qt6-base-dev \
  libgtest-dev googletest xvfb xauth xdotool trayer \
  dpkg-dev lintian desktop-file-utils binutils
export QT_QPA_PLATFORM=offscreen

bash tools/fuzz.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLAN_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j2 --timeout 900)

bash packaging/check.sh build-deb

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLAN_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j2 --timeout 600
