#!/usr/bin/env bash
# Takes docs/screenshot.png: the window of a running Quillan on a virtual X
# screen, bridging the "(Null)" device on TCP port 2323 with one client. Beside
# it, OUTPUT-dark.png shows the same on a dark palette (GTK's Adwaita dark,
# through Qt's GTK platform theme), and OUTPUT-devices.png the menu of "COM
# Port" that chooses the device of an item (opened with Shift+F10, while no
# session runs).
# Needs xvfb, xdotool, imagemagick (for "import" and "convert") and
# qt6-gtk-platformtheme (for the dark palette).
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

cat >"$work/shoot.sh" <<'SHOOT'
set -euo pipefail
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

# shoot CONNECT OUTPUT [ENV...]: starts the program with the settings below
# (Connect=CONNECT) and the environment given, and takes OUTPUT.
shoot() {
  local connect=$1 output=$2
  shift 2
  cat >"$WORK/quillan.ini" <<INI
[General]
Top=0
Left=0
COMPort=0
Port=2323
TDMA=0
Connect=$connect
LogCC=1
INI
  [ "$connect" = 1 ] && sed -i 's/^COMPort=0$/COMPort=256/' "$WORK/quillan.ini"
  env "$@" "$WORK/quillan" 2>/dev/null &
  local pid=$!
  local wid
  wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Quillan" | head -n1)
  if [ "$connect" = 1 ]; then
    # One client, so that the list of connected clients is not empty.
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/2323) 2>/dev/null && break; sleep 0.1; done
    exec 3<>/dev/tcp/127.0.0.1/2323
    sleep 1  # let the window repaint after the connect
    import -window "$wid" "$output"
    exec 3>&-
  else
    # The device menu of "COM Port", from the keyboard; the menu is a window
    # of its own, so the picture is the part of the screen both cover.
    xdotool windowfocus --sync "$wid"
    xdotool key alt+c
    sleep 0.3
    xdotool key shift+F10
    sleep 1
    local right=0 bottom=0 w
    for w in $(xdotool search --onlyvisible --classname "^quillan$"); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      right=$((X + WIDTH > right ? X + WIDTH : right))
      bottom=$((Y + HEIGHT > bottom ? Y + HEIGHT : bottom))
    done
    import -window root -crop "${right}x${bottom}+0+0" +repage "$output"
    xdotool key Escape
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
}

shoot 1 "$OUT"
shoot 1 "${OUT%.png}-dark.png" QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
shoot 0 "${OUT%.png}-devices.png"
SHOOT

export WORK="$work" OUT="$out"
xvfb-run -a -s '-screen 0 1280x800x24' bash "$work/shoot.sh"
echo "wrote $out ${out%.png}-dark.png ${out%.png}-devices.png"
