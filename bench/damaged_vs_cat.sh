#!/usr/bin/env bash
# Damaged-partition scan benchmark: kestrel-cli's damaged scan of a 4 GiB disk image side by side, in
# one run, with `cat` of the same image (the time it takes just to read it), page cache warm.
#
#   bash bench/damaged_vs_cat.sh build/kestrel-cli [runs]
#
# The image (built once and cached in build/fixtures/damaged-bench/) is a disk whose partition table
# is gone: 16 MiB stretches of random data (old contents, about three quarters) and zeros, with real
# volumes at 1 MiB (NTFS, the `sample` recipe of tests/fixtures/make-ntfs-fixture.sh), 1 GiB (FAT32
# by mkfs.fat and mtools) and 2 GiB (exFAT by mkfs.exfat, files through exfat-fuse), each holding
# files, some deleted. Building it needs root (ntfs-3g and exfat-fuse mounts).
#
# Reported: medians of wall and CPU time (user + system) of each, MB/s, the ratio kestrel / cat
# (goal: at most 1.3x), and what the scan found. The report is printed and written to
# bench/results/damaged_latest.txt.
set -euo pipefail

CLI=$(realpath "${1:?usage: damaged_vs_cat.sh path/to/kestrel-cli [runs]}")
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${KESTREL_BENCH_DIR:-$ROOT/build/fixtures/damaged-bench}
IMG=$WORK/disk-4g.img
RESULTS=$ROOT/bench/results/damaged_latest.txt
mkdir -p "$WORK" "$(dirname "$RESULTS")"

for tool in python3 mkfs.fat mcopy mmd mdel mkfs.exfat mount.exfat-fuse losetup /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "damaged_vs_cat: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

NTFS_AT=$((1 << 20)); FAT_AT=$((1 << 30)); EXFAT_AT=$((2 << 30))

# --- the volumes ---------------------------------------------------------------------------------------
build_fat32() {  # 64 MiB, 400 files in 20 folders, every fifth deleted
  local img=$WORK/fat32.img src=$WORK/fat32-src
  rm -rf "$img" "$src"; mkdir -p "$src"
  mkfs.fat -F 32 -s 1 -h $((FAT_AT / 512)) -C "$img" 65536 >/dev/null
  export MTOOLS_SKIP_CHECK=1
  for d in $(seq 0 19); do
    mmd -i "$img" "::folder $d"
    for f in $(seq 0 19); do head -c $(( (d * 20 + f) * 97 + 1000 )) /dev/urandom > "$src/file $d-$f.bin"; done
    mcopy -i "$img" "$src"/file\ $d-*.bin "::folder $d/"
    for f in 0 5 10 15; do mdel -i "$img" "::folder $d/file $d-$f.bin"; done
  done
  rm -rf "$src"
}

build_exfat() {  # 64 MiB, 300 files in 10 folders, one folder removed
  local img=$WORK/exfat.img mnt=$WORK/exfat-mnt loop driver
  rm -f "$img"; truncate -s 64M "$img"
  mkfs.exfat "$img" >/dev/null
  loop=$(losetup -f --show "$img")
  mkdir -p "$mnt"
  mount.exfat-fuse -d "$loop" "$mnt" >"$WORK/exfat-driver.log" 2>&1 &
  driver=$!
  for _ in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
  if mountpoint -q "$mnt"; then
    for d in $(seq 0 9); do
      mkdir "$mnt/dir$d"
      for f in $(seq 0 29); do head -c $(( (d * 30 + f) * 131 + 500 )) /dev/urandom > "$mnt/dir$d/f$f.dat"; done
    done
    rm -rf "$mnt/dir3"
    sync
    umount "$mnt"
  fi
  wait "$driver" || true
  losetup -d "$loop"
  [ -s "$img" ] || return 1
}

if [ ! -f "$IMG" ]; then
  echo "damaged_vs_cat: writing the 4 GiB disk image (once)..." >&2
  bash "$ROOT/tests/fixtures/make-ntfs-fixture.sh" "$WORK/ntfs.img" 20M sample
  build_fat32
  build_exfat
  python3 - "$IMG.tmp" "$WORK/ntfs.img" $NTFS_AT "$WORK/fat32.img" $FAT_AT "$WORK/exfat.img" $EXFAT_AT <<'PY'
import os, random, sys
out_path, volumes = sys.argv[1], sys.argv[2:]
SIZE, STRETCH = 4 << 30, 16 << 20
rng = random.Random(27)
with open(out_path, 'wb') as out:
    for k in range(SIZE // STRETCH):
        out.write(rng.randbytes(STRETCH) if rng.random() < 0.75 else bytes(STRETCH))
    out.seek(0)
    out.write(bytes(512))  # no partition table
    for i in range(0, len(volumes), 2):
        data = open(volumes[i], 'rb').read()
        out.seek(int(volumes[i + 1]))
        out.write(data)
PY
  mv "$IMG.tmp" "$IMG"
fi

# KESTREL_BENCH_PREPARE_ONLY=1: make the image, measure nothing.
[ "${KESTREL_BENCH_PREPARE_ONLY:-0}" = 1 ] && exit 0

MB=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1e6)" "$IMG")
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

warm

time_kestrel() {
  timed env KESTREL_LOG="$WORK/kestrel-cli.log" sh -c '"$1" scan "$2" --mode damaged --json > "$3" 2> "$4"' sh \
    "$CLI" "$IMG" "$WORK/kestrel.jsonl" "$WORK/kestrel.err"
}

cat_t=(); kes_t=()
for r in $(seq "$RUNS"); do
  cat_t+=("$(time_cat)")
  kes_t+=("$(time_kestrel)")
done
wall() { printf '%s\n' "$@" | awk '{print $1}' | median; }
cpu() { printf '%s\n' "$@" | awk '{print $2}' | median; }
CAT=$(wall "${cat_t[@]}"); CAT_CPU=$(cpu "${cat_t[@]}")
KES=$(wall "${kes_t[@]}"); KES_CPU=$(cpu "${kes_t[@]}")

FOUND=$(python3 - "$WORK/kestrel.jsonl" $NTFS_AT $FAT_AT $EXFAT_AT <<'PY'
import json, sys
path, *starts = sys.argv[1:]
starts = [int(s) for s in starts]
names = ['NTFS at 1 MiB', 'FAT32 at 1 GiB', 'exFAT at 2 GiB']
counts = [[0, 0] for _ in starts]
for line in open(path):
    r = json.loads(line)
    if r['is_dir'] or r['file_size'] <= 0:
        continue
    for i in reversed(range(len(starts))):
        if r['file_pos'] >= starts[i]:
            counts[i][0] += 1
            counts[i][1] += r['is_delete']
            break
for name, (n, d) in zip(names, counts):
    print('%-16s %5d files (%d deleted)' % (name, n, d))
PY
)

{
  echo "Damaged-partition scan of a 4 GiB disk image without partition table ($(printf '%.0f' "$MB") MB),"
  echo "page cache warm, median of $RUNS runs (wall time and MB/s; cpu = user + system seconds)"
  echo
  row() { printf '%-36s %7.2f s %7.0f MB/s   cpu %6.2f s\n' "$1" "$2" "$(python3 -c "print($MB / $2)")" "$3"; }
  row "cat IMAGE > /dev/null" "$CAT" "$CAT_CPU"
  row "kestrel-cli scan --mode damaged" "$KES" "$KES_CPU"
  echo
  printf 'kestrel / cat: %.2fx wall, %.2fx cpu (goal: at most 1.3x)\n' \
    "$(python3 -c "print($KES / $CAT)")" "$(python3 -c "print($KES_CPU / $CAT_CPU)")"
  echo "runs (wall cpu): cat ${cat_t[*]// /\/} | kestrel ${kes_t[*]// /\/}"
  echo
  echo "Volumes found by the sweep (files listed, by the volume their data lies in):"
  echo "$FOUND"
  grep '^files:' "$WORK/kestrel.err" || true
} | tee "$RESULTS"
