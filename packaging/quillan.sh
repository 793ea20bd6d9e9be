#!/bin/sh
# Starts Quillan for the calling user.
#
# Quillan keeps its settings (quillan.ini), its address lists (quillan.ban,
# quillan.vip) and its help text (quillan.txt) in one folder; the installed
# program's own folder is not writable for users, so each user's files live
# in ${XDG_DATA_HOME:-$HOME/.local/share}/quillan/, given to the installed
# program with --folder. Arguments are passed on; a --folder of the caller's
# own wins.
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

# The help text is the user's to edit: copied once, never overwritten.
if [ ! -e "$home_dir/quillan.txt" ] && [ -r "$sample" ]; then
  cp "$sample" "$home_dir/quillan.txt"
fi

exec "$installed" --folder "$home_dir" "$@"
