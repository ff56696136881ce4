#!/usr/bin/env bash
# Recovering about 2 GiB through the desktop window's recovery dialog beside `kestrel-cli recover` of
# the same files, in one run on the same image:
#   an NTFS volume (mkntfs, files written by ntfs-3g, a quarter of them deleted), every file recovered
#   by both; the dialog's time runs from its start button to the end of the run, the command's is its
#   whole run minus its own scan (both recover the 40 files the window lists, --match "file*.bin"); the
#   window's longest unanswered gap is measured meanwhile.
#
#   bash bench/recovery_vs_cli.sh [BUILD]
# Needs root (the FUSE mount). The report is printed and written to bench/results/recovery_latest.txt.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build}")
CLI=$BUILD/kestrel-cli
BENCH=$BUILD/bench/gui_bench
RESULTS=$ROOT/bench/results/recovery_latest.txt
WORK=${KESTREL_BENCH_DIR:-$ROOT/build/fixtures/recovery-bench}
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
[ -x "$BENCH" ] && [ -x "$CLI" ] || { echo "recovery_vs_cli: build $CLI and $BENCH first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "recovery_vs_cli: needs root to mount the volume it writes" >&2; exit 1; }
mkdir -p "$WORK"
IMG=$WORK/ntfs-2g.img
if [ ! -f "$IMG.done" ]; then
  rm -f "$IMG"
  truncate -s 3G "$IMG"
  mkntfs -F -f -q "$IMG"
  mnt=$(mktemp -d)
  ntfs-3g "$IMG" "$mnt"
  for i in $(seq 1 40); do head -c $((50 * 1024 * 1024)) /dev/urandom > "$mnt/file$i.bin"; done
  for i in $(seq 1 4 40); do rm "$mnt/file$i.bin"; done
  umount "$mnt"
  rmdir "$mnt"
  touch "$IMG.done"
fi
warm
OUT_CLI=$WORK/out-cli
OUT_GUI=$WORK/out-gui
ROUNDS=${KESTREL_BENCH_ROUNDS:-3}
# The command's scan alone; scan + recovery minus it is its recovery. The two take turns, each round
# starting with its output removed and written back to disk, and the medians are compared (the disk's
# write-back makes single runs vary by a tenth).
read -r scan_wall _ < <(timed sh -c '"$0" scan "$1" --mode deleted > /dev/null 2>&1' "$CLI" "$IMG")
cli_times=() gui_times=()
for round in $(seq 1 "$ROUNDS"); do
  rm -rf "$OUT_CLI" "$OUT_GUI"
  sync
  read -r cli_wall _ < <(timed sh -c '"$0" recover "$1" --mode deleted --match "file*.bin" --out "$2" > "$3" 2>&1' \
    "$CLI" "$IMG" "$OUT_CLI" "$WORK/cli.txt")
  cli_times+=("$(awk -v a="$cli_wall" -v b="$scan_wall" 'BEGIN {printf "%.3f", a - b}')")
  cli_files=$(find "$OUT_CLI" -type f | wc -l)
  same=$(cd "$OUT_CLI" && find . -type f -exec sha256sum {} + | awk '{print $1}' | sort | sha256sum | cut -c1-16)
  # Both start alike: no output of the other in the page cache, the image warm.
  rm -rf "$OUT_CLI" "$OUT_GUI"
  sync
  warm
  gui=$(QT_QPA_PLATFORM=offscreen "$BENCH" recover "$IMG" "$OUT_GUI" 2>/dev/null)
  gui_times+=("$(sed -n 's/^dialog_seconds=//p' <<<"$gui")")
  sync
  if [ "$round" -lt "$ROUNDS" ]; then rm -rf "$OUT_GUI"; fi
  warm
done
cli_recover=$(printf '%s\n' "${cli_times[@]}" | median)
dialog=$(printf '%s\n' "${gui_times[@]}" | median)
gui_run=$(find "$OUT_GUI/KestrelRecovery" -mindepth 1 -maxdepth 1 -type d | head -1)
same_gui=$(cd "$gui_run" && find . -type f -exec sha256sum {} + | awk '{print $1}' | sort | sha256sum | cut -c1-16)
{
  echo "# recovery through the dialog beside kestrel-cli, $(date -u +%Y-%m-%d), $(nproc) cores"
  echo "image: $IMG ($(du -h --apparent-size "$IMG" | cut -f1)), files: $cli_files by the command, $(find "$gui_run" -type f | wc -l) by the dialog"
  echo "kestrel-cli recovery (scan of ${scan_wall} s taken off), ${ROUNDS} rounds: ${cli_times[*]} s; median ${cli_recover} s"
  echo "dialog recovery, ${ROUNDS} rounds: ${gui_times[*]} s; median ${dialog} s"
  grep '^recovered' "$WORK/cli.txt" || true
  grep -v '^dialog_seconds=' <<<"$gui"
  echo "contents identical: $([ "$same" = "$same_gui" ] && echo yes || echo "NO ($same vs $same_gui)")"
  awk -v d="$dialog" -v c="$cli_recover" 'BEGIN {printf "dialog / command: %.2fx (goal 1.2x or less)\n", d / c}'
} | tee "$RESULTS"
rm -rf "$OUT_CLI" "$OUT_GUI"
