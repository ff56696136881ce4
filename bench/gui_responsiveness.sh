#!/usr/bin/env bash
# The desktop window under load, measured with build/bench/gui_bench (offscreen Qt):
#   1. the results-tree rebuild after a quick scan of 1,000,000 records (the `wait` helper running,
#      its progress block read beside it), and
#   2. a live deep scan of the 2 GiB carving image of deep_vs_photorec.sh (made once, cached),
#   3. name searches over the results of 1,000,000 records and filter changes over 100,000-record views,
# each with the longest time the window thread went without handling its events.
#
#   bash bench/gui_responsiveness.sh [BUILD] [RECORDS]
# The report is printed and written to bench/results/gui_latest.txt.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build}")
RECORDS=${2:-1000000}
BENCH=$BUILD/bench/gui_bench
RESULTS=$ROOT/bench/results/gui_latest.txt
[ -x "$BENCH" ] || { echo "gui_responsiveness: $BENCH is missing (a build with Qt 6)" >&2; exit 1; }
KESTREL_BENCH_PREPARE_ONLY=1 bash "$ROOT/bench/deep_vs_photorec.sh" "$BUILD/kestrel-cli"
IMG=${KESTREL_BENCH_DIR:-$ROOT/build/fixtures/deep-bench}/carving-2g.img
cat "$IMG" > /dev/null  # page cache warm, as for the command-line benchmarks
{
  echo "# gui_bench, $(date -u +%Y-%m-%d), $(nproc) cores"
  echo "## rebuild of $RECORDS records"
  QT_QPA_PLATFORM=offscreen "$BENCH" rebuild "$RECORDS" 2>/dev/null
  echo "## live deep scan"
  QT_QPA_PLATFORM=offscreen "$BENCH" scan "$IMG" 2>/dev/null
  echo "## name search and filters over $RECORDS records"
  QT_QPA_PLATFORM=offscreen "$BENCH" search "$RECORDS" 2>/dev/null
} | tee "$RESULTS"
