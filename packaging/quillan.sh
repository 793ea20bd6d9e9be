#!/bin/sh
# Starts Quillan for the calling user.
#
# Quillan keeps its settings (quillan.ini), its address lists (quillan.ban,
# quillan.vip) and its help text (quillan.txt) in one folder; the installed
# program's own folder is not writable for users, so each user's files live
# in ${XDG_DATA_HOME:-$HOME/.local/share}/quillan/, given to the installed
# program with --folder. Arguments are passed on; a --folder of the caller's
# own wins.
#
# A new user's folder starts with a settings file that listens on TCP port
# 2323: the program's own default, 23, needs a privilege on Linux that a
# desktop user does not have, and the first "Run!" would fail.
set -eu

launcher=$(readlink -f "$0")
prefix=$(dirname "$(dirname "$launcher")")
installed="$prefix/lib/quillan/quillan"
sample="$prefix/lib/quillan/quillan.txt"
home_dir="${XDG_DATA_HOME:-${HOME:?HOME is not set}/.local/share}/quillan"

if [ ! -x "$installed" ]; then
  echo "quillan: $installed is missing; reinstall Quillan" >&2
  exit 1
fi

for argument in "$@"; do
  case $argument in
    --folder | --folder=* | --help | -h | --version | -V) exec "$installed" "$@" ;;
  esac
done

mkdir -p "$home_dir"

# A first settings file, only where there is none: every other key takes the
# program's default, and the program keeps this comment when it saves.
if [ ! -e "$home_dir/quillan.ini" ]; then
  cat >"$home_dir/quillan.ini" <<'EOF'
; Made by the launcher for a new user. Quillan's default TCP port is 23,
; which only a privileged program may listen on under Linux ("Run!" would
; fail with socket error 10013); 2323 needs no privilege. Change it under
; "Server Port", or see "TCP ports below 1024" in the README for port 23.
[General]
Port=2323
EOF
fi

# The help text is the user's to edit: copied once, never overwritten.
if [ ! -e "$home_dir/quillan.txt" ] && [ -r "$sample" ]; then
  cp "$sample" "$home_dir/quillan.txt"
fi

exec "$installed" --folder "$home_dir" "$@"
