#!/usr/bin/env bash
# Checks the systemd units (quillan@ and quillan-tty@): "systemd-analyze
# verify" finds no fault, and "systemd-analyze security" rates each one's
# exposure at most MAX_EXPOSURE (the figures are printed).
# Usage: check_units.sh BUILT_PROGRAM [BUILT_TTY_PROGRAM]
# (the second defaults to quillan-tty beside the first).
# A unit names the installed program; the check points it at the built one,
# so that verify finds the command it names.
set -euo pipefail
program=$(readlink -f "${1:?usage: check_units.sh BUILT_PROGRAM [BUILT_TTY_PROGRAM]}")
tty_program=$(readlink -f "${2:-$(dirname "$program")/quillan-tty}")
max_exposure=${MAX_EXPOSURE:-2.5}
here=$(dirname "$(readlink -f "$0")")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

sed "s#/usr/lib/quillan/quillan#$program#" "$here/quillan@.service" > "$dir/quillan@.service"
# An instance of the template, as "systemctl start quillan@dev1" makes it.
cp "$dir/quillan@.service" "$dir/quillan@dev1.service"
# The man page it names is checked with the package, not here.
systemd-analyze verify --man=no "$dir/quillan@dev1.service"
systemd-analyze security --offline=yes --no-pager --threshold="${max_exposure/./}" \
  "$dir/quillan@dev1.service" | tail -n 1

# quillan-tty@: its instance reads /etc/quillan/tty/NAME.conf, which verify
# does not need; the example configuration stands for it.
sed "s#/usr/bin/quillan-tty#$tty_program#" "$here/quillan-tty@.service" > "$dir/quillan-tty@.service"
cp "$dir/quillan-tty@.service" "$dir/quillan-tty@gps.service"
systemd-analyze verify --man=no "$dir/quillan-tty@gps.service"
systemd-analyze security --offline=yes --no-pager --threshold="${max_exposure/./}" \
  "$dir/quillan-tty@gps.service" | tail -n 1
