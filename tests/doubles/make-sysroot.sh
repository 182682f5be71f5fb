#!/bin/sh
# Lays out a folder of NAS stand-ins for TESSEL_SYSROOT:
#   <dir>/sbin/getcfg, <dir>/usr/local/sbin/notify, <dir>/etc/config/Ostrel.conf
#   (empty), <dir>/var/run, <dir>/standin (control files and util sessions).
# The util stand-in is not placed here: copy tests/doubles/bin/util to the
# daemon's working folder as ./util.
set -eu
[ $# -eq 1 ] || { echo "usage: make-sysroot.sh <dir>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir/sbin" "$dir/usr/local/sbin" "$dir/etc/config" "$dir/var/run" "$dir/standin"
cp "$here/bin/getcfg" "$dir/sbin/getcfg"
cp "$here/bin/notify" "$dir/usr/local/sbin/notify"
chmod 755 "$dir/sbin/getcfg" "$dir/usr/local/sbin/notify"
[ -f "$dir/etc/config/Ostrel.conf" ] || : >"$dir/etc/config/Ostrel.conf"
