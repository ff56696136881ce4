#!/usr/bin/env bash
# The FAT scan side by side with The Sleuth Kit's fls on one image made by mkfs.fat and mtools.
#
# usage: fat_vs_fls.sh TYPE PATH/TO/BUILD-FOLDER [RUNS]
#   TYPE 32: a 256 MiB FAT32 image: 40 folders of 100 files (1-24 KiB).
#   TYPE 16: a 250 MiB FAT16 image (4 KiB clusters): 100 folders of 500 files (0.1-4 KiB), 50,000
#            files in all.
# About one file in ten is deleted, and two whole folders. The image is built once, cached in
# BUILD-FOLDER/fixtures. Warms the page cache, then times `fls -r -p IMAGE` and `kestrel-cli scan
# IMAGE --json` (orphan pass included) RUNS times each (default 3) and reports both medians, their
# ratio (above 1: the Kestrel scan is faster) and the entries each listed. Both get TZ=UTC: fls
# turns every time through the time zone, which costs it several times its scan without it.
set -euo pipefail

TYPE=${1:?usage: fat_vs_fls.sh 16|32 PATH/TO/BUILD-FOLDER [RUNS]}
BUILD=$(cd "${2:?usage: fat_vs_fls.sh 16|32 PATH/TO/BUILD-FOLDER [RUNS]}" && pwd)
RUNS=${3:-3}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FIXTURES="$BUILD/fixtures"
case "$TYPE" in
  32) KIB=262144 MKFS=(-F 32) FOLDERS=40 FILES=100 MIN=1024 SPAN=24576 RECIPE="fat32-bench-2"
      DESC="256 MiB, 4,000 files written" ;;
  16) KIB=256000 MKFS=(-F 16 -s 8) FOLDERS=100 FILES=500 MIN=100 SPAN=4000 RECIPE="fat16-bench-1"
      DESC="250 MiB, 50,000 files written" ;;
  *) echo "bench: TYPE is 16 or 32" >&2; exit 1 ;;
esac
IMG="$FIXTURES/fat$TYPE-bench.img"

for tool in fls mkfs.fat mcopy mmd mdel mdeltree python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs sleuthkit, dosfstools, mtools)" >&2; exit 1; }
done
[ -x "$BUILD/kestrel-cli" ] || { echo "bench: $BUILD/kestrel-cli is missing (build first)" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC

if [ ! -f "$IMG" ] || [ "$(cat "$IMG.recipe" 2>/dev/null)" != "$RECIPE" ]; then
  echo "bench: building $IMG (once)" >&2
  mkdir -p "$FIXTURES"
  rm -f "$IMG"
  mkfs.fat "${MKFS[@]}" -C "$IMG" "$KIB" >/dev/null
  # One process writes every source file: random bytes, sizes spread over [MIN, MIN + SPAN).
  python3 - "$TMP/src" "$FOLDERS" "$FILES" "$MIN" "$SPAN" <<'PY'
import os, sys
src = sys.argv[1]
folders, files, low, span = map(int, sys.argv[2:])
for d in range(1, folders + 1):
    folder = os.path.join(src, "folder %03d" % d)
    os.makedirs(folder)
    for f in range(1, files + 1):
        with open(os.path.join(folder, "document %03d.bin" % f), "wb") as out:
            out.write(os.urandom((d * 131 + f * 977) % span + low))
PY
  for d in $(seq -f '%03g' 1 "$FOLDERS"); do
    mmd -i "$IMG" "::folder $d"
    mcopy -i "$IMG" "$TMP/src/folder $d/"* "::folder $d/"
  done
  for d in $(seq -f '%03g' 1 "$FOLDERS"); do
    victims=()
    for f in $(seq -f '%03g' 3 10 "$FILES"); do victims+=("::folder $d/document $f.bin"); done
    mdel -i "$IMG" "${victims[@]}"
  done
  mdeltree -i "$IMG" "::folder 007" "::folder 023"
  echo "$RECIPE" >"$IMG.recipe"
  rm -rf "$TMP/src"
fi

SCAN=("$BUILD/kestrel-cli" scan "$IMG" --json)
cat "$IMG" >/dev/null  # page cache warm: both tools read the same cached bytes

# Runs a command with stdout to $1, prints "wall_ms cpu_ms" (cpu: user + system, the steadier figure
# on a shared machine, where wall time also counts waiting for a processor).
measure() {
  local out=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$TMP/cpu" "$@" >"$out" 2>"$TMP/stderr" || { echo "bench: '$*' failed:" >&2; cat "$TMP/stderr" >&2; exit 1; }
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 )) $(tail -1 "$TMP/cpu" | awk '{ printf "%.0f", ($1 + $2) * 1000 }')"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

fls_ms=() scan_ms=() fls_cpu=() scan_cpu=()
for i in $(seq "$RUNS"); do
  read -r ms cpu < <(measure "$TMP/fls.txt" fls -r -p "$IMG")
  fls_ms+=("$ms"); fls_cpu+=("$cpu")
  read -r ms cpu < <(measure "$TMP/scan.txt" "${SCAN[@]}")
  scan_ms+=("$ms"); scan_cpu+=("$cpu")
  echo "bench: run $i: fls ${fls_ms[-1]} ms (cpu ${fls_cpu[-1]} ms), kestrel ${scan_ms[-1]} ms (cpu ${scan_cpu[-1]} ms)" >&2
done

fls_entries=$(grep -c . "$TMP/fls.txt" || true)
fls_deleted=$(grep -c '^[^ ]* \* ' "$TMP/fls.txt" || true)
scan_records=$(grep -c . "$TMP/scan.txt" || true)
scan_deleted=$(grep -c '"is_delete":1' "$TMP/scan.txt" || true)
fls_med=$(median "${fls_ms[@]}")
scan_med=$(median "${scan_ms[@]}")
fls_cpu_med=$(median "${fls_cpu[@]}")
scan_cpu_med=$(median "${scan_cpu[@]}")
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

mkdir -p "$ROOT/bench/results"
cat <<EOF | tee "$ROOT/bench/results/fat${TYPE}_latest.txt"
FAT$TYPE scan vs fls on $(basename "$IMG") ($DESC, ~10% deleted, 2 folders deleted)
  fls -r -p:          median ${fls_med} ms wall, ${fls_cpu_med} ms cpu over $RUNS runs, ${fls_entries} entries (${fls_deleted} deleted)
  kestrel-cli scan:   median ${scan_med} ms wall, ${scan_cpu_med} ms cpu over $RUNS runs, ${scan_records} records (${scan_deleted} deleted)
  runs, wall ms:      fls ${fls_ms[*]}; kestrel ${scan_ms[*]}
  load average:       $(cut -d' ' -f1-3 /proc/loadavg)
  ratio fls/kestrel:  wall $(ratio_of "$fls_med" "$scan_med"), cpu $(ratio_of "$fls_cpu_med" "$scan_cpu_med") (above 1: the Kestrel scan is faster; it also reads the clusters no live file holds, for lost folders)
EOF
