#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through CTest:
# first the fuzz targets for a bounded time, then the suite built with
# AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer (all but
# the tests labelled slow: the soak and the crowd run once, below), then the
# Debian package through lintian and desktop-file-validate, then the whole
# suite of the normal build (whose CTest summary ends the run), after checking
# the systemd unit.
set -euo pipefail
cd "$(dirname "$0")/.."
# qt6-websockets-dev: see tools/run.sh. prometheus: promtool checks the
# metrics page and a real Prometheus scrapes it in the end-to-end tests.
# dbus-daemon, at-spi2-core, python3-pyatspi: the window is read over AT-SPI
# as a screen reader reads it. python3-serial and ckermit: pyserial and
# C-Kermit, the RFC 2217 port's real clients in its end-to-end tests.
# ssl-cert: the group that may read a shared TLS key, in the TLS tests.
# mold: the linker the builds use when it is there (see CMakeLists.txt).
# ser2net: a server not our own for quillan-tty, the client side, in its tests.
# openssl makes the TLS port's certificates in the end-to-end tests and is a
# client there, with socat and Python's ssl module. avahi-daemon, avahi-utils,
# python3-zeroconf, iproute2 and util-linux (unshare): the DNS-SD test runs a
# daemon of its own in network namespaces it makes.
bash tools/deps.sh cmake ninja-build g++ ccache clang clang-runtime qt6-base-dev \
  qt6-httpserver-dev qt6-websockets-dev prometheus python3-serial ckermit \
  libgtest-dev googletest xvfb xauth xdotool trayer tshark \
  pkg-config libsystemd-dev libssl-dev openssl socat python3 systemd dpkg-dev lintian \
  desktop-file-utils binutils mold dbus-daemon at-spi2-core python3-pyatspi ssl-cert \
  libavahi-client-dev avahi-daemon avahi-utils python3-zeroconf iproute2 util-linux ser2net
export QT_QPA_PLATFORM=offscreen

bash tools/fuzz.sh

# Runs the suite of the build folder it is called in, each test once: first
# the unit tests, then those labelled by the regular expression CLOCKED. Only
# the latter, which time real processes on the wall clock (labels e2e and
# slow), may fail once on a loaded machine: those that fail run once more and
# must pass then, and both results stay in the output. A unit test that
# fails fails the run.
#   run_suite TIMEOUT CLOCKED
run_suite() {
  local timeout=$1 clocked=$2 status=0
  ctest --output-on-failure -j2 --timeout "$timeout" --label-exclude 'e2e|slow' || status=$?
  if ! ctest --output-on-failure -j2 --timeout "$timeout" --label-regex "$clocked"; then
    echo "Once more, the tests that failed above:"
    ctest --output-on-failure -j2 --timeout "$timeout" --rerun-failed || status=1
  fi
  return "$status"
}

# The test builds turn every warning into an error.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLAN_SANITIZE=ON -DQUILLAN_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
# Leaks are reported; the suppressions cover allocations that Qt and the
# system libraries it loads keep for the life of the process.
suppressions=$PWD/tests/lsan.supp
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0" \
   UBSAN_OPTIONS=print_stacktrace=1 run_suite 900 '^e2e$')

bash packaging/check.sh build-deb

# The same folder and build type as tools/run.sh.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLAN_TESTS=ON -DQUILLAN_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
# The service unit: systemd-analyze verify and its exposure score.
bash packaging/check_units.sh build/quillan
cd build
run_suite 600 '^(e2e|slow)$'
