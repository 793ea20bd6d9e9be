#!/usr/bin/env bash
# Takes docs/screenshot.png: the window of a running Quillan on a virtual X
# screen, bridging the "(Null)" device on TCP port 2323 with one client.
# Needs xvfb, xdotool and imagemagick (for "import").
#   bash docs/screenshot.sh [EXECUTABLE] [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(readlink -f "${1:-$root/build/quillan}")
out=$(readlink -f "${2:-$root/docs/screenshot.png}")

# A folder of its own, so the settings below and the lock do not touch any
# other copy.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/quillan"
cat >"$work/quillan.ini" <<'INI'
[General]
Top=0
Left=0
COMPort=256
Port=2323
TDMA=0
Connect=1
LogCC=1
INI

export WORK="$work" OUT="$out"
# The inner script expands WORK and OUT itself.
# shellcheck disable=SC2016
xvfb-run -a -s '-screen 0 800x600x24' bash -euo pipefail -c '
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
  "$WORK/quillan" 2>/dev/null &
  pid=$!
  trap "kill -TERM $pid 2>/dev/null; wait $pid || true" EXIT
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Quillan" | head -n1)
  # One client, so that the list of connected clients is not empty.
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/2323) 2>/dev/null && break; sleep 0.1; done
  exec 3<>/dev/tcp/127.0.0.1/2323
  sleep 1  # let the window repaint after the connect
  import -window "$wid" "$OUT"
'
echo "wrote $out"
