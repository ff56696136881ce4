#!/usr/bin/env bash
# The FAT32 scan side by side with The Sleuth Kit's fls on one image of a few thousand files.
#
# usage: fat32_vs_fls.sh PATH/TO/BUILD-FOLDER [RUNS]
# Builds (once, cached in BUILD-FOLDER/fixtures) a 256 MiB FAT32 image with mkfs.fat and mtools: 40
# folders of 100 files (1-24 KiB), about one file in ten deleted, and two whole folders deleted. Warms
# the page cache, then times `fls -r -p IMAGE` and the FsFat32 scan RUNS times each (default 3) and
# reports both medians, their ratio (above 1: the FsFat32 scan is faster) and the entries each listed.
# The scan runs as `kestrel-cli scan IMAGE --json` when the CLI dispatches FAT32 volumes, else through a
# small driver compiled here against the build's engine library.
set -euo pipefail

BUILD=$(cd "${1:?usage: fat32_vs_fls.sh PATH/TO/BUILD-FOLDER [RUNS]}" && pwd)
RUNS=${2:-3}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FIXTURES="$BUILD/fixtures"
IMG="$FIXTURES/fat32-bench.img"
RECIPE="fat32-bench-1"

for tool in fls mkfs.fat mcopy mmd mdel mdeltree; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs sleuthkit, dosfstools, mtools)" >&2; exit 1; }
done
[ -f "$BUILD/libkestrel_core.a" ] || { echo "bench: $BUILD/libkestrel_core.a is missing (build first)" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC

if [ ! -f "$IMG" ] || [ "$(cat "$IMG.recipe" 2>/dev/null)" != "$RECIPE" ]; then
  echo "bench: building $IMG (once)" >&2
  mkdir -p "$FIXTURES"
  rm -f "$IMG"
  mkfs.fat -F 32 -C "$IMG" 262144 >/dev/null
  for d in $(seq -w 1 40); do
    mkdir -p "$TMP/src/folder $d"
    for f in $(seq -w 1 100); do
      head -c $(( (10#$d * 131 + 10#$f * 977) % 24576 + 1024 )) /dev/urandom >"$TMP/src/folder $d/document $f.bin"
    done
    mmd -i "$IMG" "::folder $d"
    mcopy -i "$IMG" "$TMP/src/folder $d/"* "::folder $d/"
  done
  for d in $(seq -w 1 40); do
    victims=()
    for f in $(seq -w 3 10 100); do victims+=("::folder $d/document $f.bin"); done
    mdel -i "$IMG" "${victims[@]}"
  done
  mdeltree -i "$IMG" "::folder 07" "::folder 23"
  echo "$RECIPE" >"$IMG.recipe"
  rm -rf "$TMP/src"
fi

# The scanner: kestrel-cli when it lists this volume's files, else the driver.
SCAN=()
if [ -x "$BUILD/kestrel-cli" ] && "$BUILD/kestrel-cli" scan "$IMG" --json >"$TMP/probe.jsonl" 2>/dev/null &&
   grep -q '"document 001.bin"' "$TMP/probe.jsonl"; then
  SCAN=("$BUILD/kestrel-cli" scan "$IMG" --json)
  SCANNER="kestrel-cli scan --json"
else
  cat >"$TMP/driver.cpp" <<'EOF'
// Scans a FAT32 image with FsFat32 and prints one line per record.
#include <cstdio>
#include "scan/fat32/fs_fat32.h"
using namespace kestrel;
int main(int argc, char** argv) {
    RawDevice device;
    if (argc < 2 || !device.Open(argv[1])) return 1;
    FileItemMap store;
    FsFat32 fat(&store, nullptr);
    fat.SetVolumeRoot("X:\\");
    fat.Scan(&device, 0, "");
    for (const auto& [index, r] : store)
        std::printf("%d\t%d\t%s%s\t%lld\n", r->is_delete, r->is_dir, r->file_path.c_str(), r->file_name.c_str(),
                    (long long)r->file_size);
    return 0;
}
EOF
  LIBS=("$BUILD/libkestrel_core.a")
  for a in "$BUILD"/*.a; do [ "$a" = "$BUILD/libkestrel_core.a" ] || LIBS+=("$a"); done
  PKGS=$(pkg-config --libs blkid libcrypto 2>/dev/null || echo "-lblkid -lcrypto")
  pkg-config --exists jsoncpp 2>/dev/null && PKGS="$PKGS $(pkg-config --libs jsoncpp)"
  # shellcheck disable=SC2086
  g++ -std=c++20 -O2 -I"$ROOT" "$TMP/driver.cpp" -o "$TMP/driver" "${LIBS[@]}" $PKGS -lpthread -ldl -lrt -lm
  SCAN=("$TMP/driver" "$IMG")
  SCANNER="FsFat32 driver (kestrel-cli does not list FAT32 volumes yet)"
fi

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
  echo "bench: run $i: fls ${fls_ms[-1]} ms (cpu ${fls_cpu[-1]} ms), FsFat32 ${scan_ms[-1]} ms (cpu ${scan_cpu[-1]} ms)" >&2
done

fls_entries=$(grep -c . "$TMP/fls.txt" || true)
fls_deleted=$(grep -c '^[^ ]* \* ' "$TMP/fls.txt" || true)
if [ "$SCANNER" = "FsFat32 driver (kestrel-cli does not list FAT32 volumes yet)" ]; then
  scan_records=$(grep -c . "$TMP/scan.txt" || true)
  scan_deleted=$(grep -c '^1' "$TMP/scan.txt" || true)
else
  scan_records=$(grep -c . "$TMP/scan.txt" || true)
  scan_deleted=$(grep -c '"is_delete":1' "$TMP/scan.txt" || true)
fi
fls_med=$(median "${fls_ms[@]}")
scan_med=$(median "${scan_ms[@]}")
fls_cpu_med=$(median "${fls_cpu[@]}")
scan_cpu_med=$(median "${scan_cpu[@]}")
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

mkdir -p "$ROOT/bench/results"
cat <<EOF | tee "$ROOT/bench/results/fat32_latest.txt"
FAT32 scan vs fls on $(basename "$IMG") (256 MiB, 4,000 files written, ~10% deleted, 2 folders deleted)
  scanner:          $SCANNER
  fls -r -p:        median ${fls_med} ms wall, ${fls_cpu_med} ms cpu over $RUNS runs, ${fls_entries} entries (${fls_deleted} deleted)
  FsFat32 scan:     median ${scan_med} ms wall, ${scan_cpu_med} ms cpu over $RUNS runs, ${scan_records} records (${scan_deleted} deleted)
  runs, wall ms:    fls ${fls_ms[*]}; FsFat32 ${scan_ms[*]}
  load average:     $(cut -d' ' -f1-3 /proc/loadavg)
  ratio fls/FsFat32: wall $(ratio_of "$fls_med" "$scan_med"), cpu $(ratio_of "$fls_cpu_med" "$scan_cpu_med") (above 1: the FsFat32 scan is faster; it also reads every cluster for lost folders)
EOF
