#!/usr/bin/env bash
# Takes docs/clienttip.png: the tooltip of a line of the client list in a
# running Quillan on a virtual X screen. The serial device is a
# pseudo-terminal that answers every command with "OK"; two clients, from
# 127.0.0.5 and 127.0.0.7, each send one command and stay connected.
# Needs xvfb, xdotool and imagemagick (for "import" and "convert").
#   bash docs/clienttip.sh [EXECUTABLE] [OUTPUT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(readlink -f "${1:-$root/build/quillan}")
out=$(readlink -f "${2:-$root/docs/clienttip.png}")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cp "$exe" "$work/quillan"

# The device: a pseudo-terminal whose other side answers each read with OK.
python3 -u - "$work/device" <<'PY' &
import os, sys, tty
master, slave = os.openpty()
tty.setraw(slave)
with open(sys.argv[1], "w") as f:
    f.write(os.ttyname(slave))
while True:
    if os.read(master, 4096):
        os.write(master, b"OK\r\n")
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/device" ] && break; sleep 0.1; done

port=2323
cat >"$work/quillan.ini" <<INI
[General]
Top=0
Left=0
COMPort=0
Port=$port
TDMA=0
Delay=30
Connect=1
LogCC=1
[Ports]
COM1=$(cat "$work/device")
INI

export WORK="$work" OUT="$out" PORT="$port"
# The inner script expands its variables itself.
# shellcheck disable=SC2016
xvfb-run -a -s '-screen 0 800x600x24' bash -euo pipefail -c '
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
  "$WORK/quillan" 2>/dev/null &
  pid=$!
  trap "kill -TERM $pid 2>/dev/null; wait $pid || true" EXIT
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Quillan" | head -n1)
  # Two clients from their own loopback addresses; each sends a command and
  # reads the answer, then both stay connected until the picture is taken.
  python3 -u - "$PORT" <<"PY" &
import socket, sys, time
clients = []
for host, command in (("127.0.0.5", b"PS=STUDIO 1\r"), ("127.0.0.7", b"RT=Morning show\r")):
    for _ in range(100):
        try:
            c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), source_address=(host, 0))
            break
        except OSError:
            time.sleep(0.1)
    time.sleep(0.3)
    c.sendall(command)
    c.recv(100)
    clients.append(c)
time.sleep(60)
PY
  clients=$!
  trap "kill -TERM $clients $pid 2>/dev/null; wait $pid || true" EXIT
  sleep 2
  # Qt shows tooltips in the active window only.
  xdotool windowfocus --sync "$wid"
  # The first line of the client list (the list starts at 104,210 in the window).
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + 140)) $((Y + 217))
  sleep 0.3
  xdotool mousemove $((X + 142)) $((Y + 218))
  sleep 2
  import -window root "$WORK/screen.png"
  # The window and the tooltip below it, nothing else of the screen.
  convert "$WORK/screen.png" -trim +repage "$OUT"
'
echo "wrote $out"
