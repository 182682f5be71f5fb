#!/bin/sh
# Lays out a folder of NAS stand-ins for TESSEL_SYSROOT:
#   <dir>/sbin/getcfg, <dir>/usr/local/sbin/notify, <dir>/etc/config/Ostrel.conf
#   (empty unless --nas-files), the empty account files <dir>/etc/passwd, group and shadow,
#   <dir>/var/run, <dir>/standin (control files and util sessions).
# With --nas-files also the NAS files that the daemon reads but tests lay
# out themselves (each only where it is missing): <dir>/etc/model.conf,
# <dir>/etc/config/bundlo.conf and <dir>/etc/config/Ostrel.conf, from
# nasfiles/. The development setup asks for them.
# The util stand-in is not placed here: copy tests/doubles/bin/util to the
# daemon's working folder as ./util.
set -eu
usage() { echo "usage: make-sysroot.sh <dir> [--nas-files]" >&2; exit 2; }
[ $# -eq 1 ] || [ $# -eq 2 ] || usage
[ $# -eq 1 ] || [ "$2" = --nas-files ] || usage
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir/sbin" "$dir/usr/local/sbin" "$dir/etc/config" "$dir/var/run" "$dir/standin"
cp "$here/bin/getcfg" "$dir/sbin/getcfg"
cp "$here/bin/notify" "$dir/usr/local/sbin/notify"
chmod 755 "$dir/sbin/getcfg" "$dir/usr/local/sbin/notify"
if [ $# -eq 2 ]; then
  for f in etc/model.conf etc/config/bundlo.conf etc/config/Ostrel.conf; do
    [ -e "$dir/$f" ] || cp "$here/nasfiles/$f" "$dir/$f"
  done
fi
[ -f "$dir/etc/config/Ostrel.conf" ] || : >"$dir/etc/config/Ostrel.conf"
# The account files, there on every NAS (empty: nothing reads their content).
for f in etc/passwd etc/group etc/shadow; do
  [ -e "$dir/$f" ] || : >"$dir/$f"
done
