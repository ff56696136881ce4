#!/bin/bash
# Runs scan_flow.py against the real program on a virtual display, with a private session bus and
# the accessibility bus on it, in a program folder and home of its own.
# Usage: run.sh KESTREL KESTREL_CLI DATA_ZT SAMPLE_IMAGE_XZ
set -euo pipefail
kestrel=$1 cli=$2 data_zt=$3 sample_xz=$4
here=$(cd "$(dirname "$0")" && pwd)
if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || [ ! -x /usr/libexec/at-spi-bus-launcher ] ||
   ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null || [ ! -x /usr/sbin/mkntfs ]; then
  echo "python3-pyatspi, at-spi2-core, xvfb, dbus or ntfs-3g is missing"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program" "$work/home"
cp "$data_zt" "$work/program/"
xz -dc "$sample_xz" > "$work/sample.img"
truncate -s 4G "$work/big.img"
/usr/sbin/mkntfs -F -f -q -L bigvol "$work/big.img" >/dev/null 2>&1
export KESTREL_PROGRAM_DIR=$work/program HOME=$work/home XDG_RUNTIME_DIR=$work/home
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- bash -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  bus=$!
  sleep 1
  /usr/bin/python3 "$0" "$@"; rc=$?
  kill $bus 2>/dev/null
  exit $rc' "$here/scan_flow.py" "$kestrel" "$cli" "$work/sample.img" "$work/big.img"
