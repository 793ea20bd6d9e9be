#!/bin/sh
# Starts Quillan for the calling user.
#
# Quillan keeps its settings (quillan.ini), its address lists (quillan.ban,
# quillan.vip) and its help text (quillan.txt) next to its own executable,
# and the installed one lives in a folder normal users cannot write. So each
# user runs a private copy of the executable from
# ${XDG_DATA_HOME:-$HOME/.local/share}/quillan/, where those files can live.
# A copy, not a symbolic link: the program finds its folder from its own
# resolved path, which for a link is the installed folder again.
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

mkdir -p "$home_dir"

# Refresh the private copy when the installed program differs (an upgrade).
# The new copy is renamed into place, so a copy that is running keeps working.
if ! cmp -s "$installed" "$home_dir/quillan"; then
  tmp="$home_dir/.quillan.$$"
  trap 'rm -f "$tmp"' EXIT
  cp "$installed" "$tmp"
  chmod 755 "$tmp"
  mv -f "$tmp" "$home_dir/quillan"
  trap - EXIT
fi

# The help text is the user's to edit: copied once, never overwritten.
if [ ! -e "$home_dir/quillan.txt" ] && [ -r "$sample" ]; then
  cp "$sample" "$home_dir/quillan.txt"
fi

exec "$home_dir/quillan" "$@"
