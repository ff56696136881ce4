#!/usr/bin/env bash
# Pictures of the desktop program as a user sees it: the scene, location, scanning and results pages
# (list and thumbnails), taken from the real window on a virtual X display at 100 % and 200 %
# scaling. The same run fails when a label or button shows less than its whole text.
#
#   bash scripts/screenshots.sh [BUILD]      (default build; pictures in docs/screenshots/)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build}")
OUT=$ROOT/docs/screenshots
TESTS=$BUILD/tests/gui/kestrel_gui_tests
bash "$ROOT/scripts/install-deps.sh"
[ -x "$TESTS" ] || { echo "screenshots: $TESTS is missing (build with Qt 6: make build)" >&2; exit 1; }
mkdir -p "$OUT"
for scale in 1 2; do
  echo "screenshots: ${scale}00 %" >&2
  QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale KESTREL_GUI_SHOTS=$OUT \
    xvfb-run -a -s "-screen 0 2400x1600x24" "$TESTS" --gtest_filter='ScreenshotTest.*'
done
ls "$OUT"
