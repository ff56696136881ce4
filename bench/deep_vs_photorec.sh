#!/usr/bin/env bash
# Deep scan benchmark: kestrel-cli's deep scan of a 2 GiB carving image side by side, in one run, with
# PhotoRec (every file family it knows) and with `cat` of the same image, page cache warm.
#
#   bash bench/deep_vs_photorec.sh build/kestrel-cli [runs]
#
# The image (built once and cached in build/fixtures/deep-bench/) is 2 GiB of 16 MiB stretches of
# random data and of zeros with picture files made by ImageMagick planted at sector-aligned offsets,
# each followed by zeros to the next 4 KiB (a cluster's slack). A manifest lists every planted file.
#
# Reported: medians of each tool's wall time, MB/s, the ratios photorec/kestrel, kestrel/cat and all
# checkers / picture checkers only (--types images), and
# recall per format (a planted file counts as found when the tool reports a file of its format at
# its offset). Then the read paths are compared: the image file read buffered (256 KiB window reads,
# or the read-ahead blocks) and a read-only loop device over it with direct I/O (O_DIRECT reads, 256
# KiB windows or read-ahead blocks). Loop devices need root; that part is skipped without them.
# The report is printed and written to bench/results/deep_latest.txt.
set -euo pipefail

CLI=$(realpath "${1:?usage: deep_vs_photorec.sh path/to/kestrel-cli [runs]}")
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=${KESTREL_BENCH_DIR:-$ROOT/build/fixtures/deep-bench}
IMG=$WORK/carving-2g.img
MANIFEST=$WORK/manifest.tsv
RESULTS=$ROOT/bench/results/deep_latest.txt
CONVERT=/usr/bin/convert
mkdir -p "$WORK" "$(dirname "$RESULTS")"

for tool in photorec python3 "$CONVERT"; do
  command -v "$tool" >/dev/null || { echo "deep_vs_photorec: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# --- the samples: several of each picture format ImageMagick writes, in varied sizes ----------------
SAMPLES=$WORK/samples
if [ ! -f "$SAMPLES/.done" ]; then
  rm -rf "$SAMPLES"
  mkdir -p "$SAMPLES"
  i=0
  for size in 64x48 320x240 800x600 1600x1200 2400x1800 120x90 640x480 1024x768; do
    i=$((i + 1))
    base=$SAMPLES/p$i.miff
    "$CONVERT" -size "$size" -seed "$i" plasma: "$base"
    "$CONVERT" "$base" "$SAMPLES/s$i.jpg"
    "$CONVERT" "$base" -quality 60 "$SAMPLES/q$i.jpg"
    "$CONVERT" "$base" "$SAMPLES/s$i.png"
    "$CONVERT" "$base" -colors 64 "$SAMPLES/s$i.gif"
    "$CONVERT" "$base" "$SAMPLES/s$i.bmp"
    "$CONVERT" "$base" "$SAMPLES/s$i.tif"
    "$CONVERT" "$base" "$SAMPLES/s$i.psd"
    if [ "$i" -le 4 ]; then
      "$CONVERT" "$base" -resize 48x48! "$SAMPLES/s$i.ico"
      "$CONVERT" "$base" -resize 200x150 "$SAMPLES/s$i.jng"
      "$CONVERT" "$base" -resize 200x150 "$SAMPLES/s$i.mng"
    fi
    rm -f "$base"
  done
  touch "$SAMPLES/.done"
fi

# --- the image ---------------------------------------------------------------------------------------
if [ ! -f "$IMG" ] || [ ! -f "$MANIFEST" ]; then
  echo "deep_vs_photorec: writing the 2 GiB carving image (once)..." >&2
  python3 - "$IMG" "$MANIFEST" "$SAMPLES" <<'PY'
import hashlib, os, random, sys
img, manifest, samples = sys.argv[1:4]
SIZE, STRETCH = 2 << 30, 16 << 20
rng = random.Random(8)
files = sorted(f for f in os.listdir(samples) if not f.startswith('.'))
blobs = [(f, open(os.path.join(samples, f), 'rb').read()) for f in files]
with open(img, 'wb') as out:
    for k in range(SIZE // STRETCH):
        # about 60 % of the stretches hold random data (old contents), the rest zeros
        out.write(os.urandom(STRETCH) if rng.random() < 0.6 else bytes(STRETCH))
rows = []
with open(img, 'r+b') as out:
    pos = 1 << 20
    for rnd in range(6):
        order = blobs[:]
        rng.shuffle(order)
        for name, data in order:
            pos += rng.randrange(1, 4096) * 512 * 8
            if rnd % 2:
                pos += rng.randrange(1, 8) * 512  # an odd sector, not a 4 KiB boundary
            end = (pos + len(data) + 4095) // 4096 * 4096
            if end > SIZE - (1 << 20):
                break
            out.seek(pos)
            out.write(data + bytes(end - pos - len(data)))
            rows.append((pos, name.rsplit('.', 1)[1], len(data), hashlib.sha256(data).hexdigest()))
            pos = end
with open(manifest, 'w') as m:
    for r in rows:
        m.write('%d\t%s\t%d\t%s\n' % r)
print('planted %d files' % len(rows), file=sys.stderr)
PY
fi

# KESTREL_BENCH_PREPARE_ONLY=1: make the samples and the image, measure nothing.
[ "${KESTREL_BENCH_PREPARE_ONLY:-0}" = 1 ] && exit 0

MB=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1e6)" "$IMG")
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

warm

# kestrel-cli scan TARGET --mode deep; extra environment in $@ (NAME=value ...); KESTREL_BENCH_TYPES
# set: only those checkers (--types).
time_kestrel() {
  local target=$1; shift
  local types=${KESTREL_BENCH_TYPES:-}
  timed env "$@" KESTREL_LOG="$WORK/kestrel-cli.log" sh -c '"$1" scan "$2" --mode deep ${4:+--types "$4"} --json > "$3"' sh \
    "$CLI" "$target" "$WORK/kestrel${types:+-$types}.jsonl" "$types"
}


cat_t=(); kes_t=(); img_t=(); pho_t=()
for r in $(seq "$RUNS"); do
  cat_t+=("$(time_cat)")
  kes_t+=("$(time_kestrel "$IMG")")
  img_t+=("$(KESTREL_BENCH_TYPES=images time_kestrel "$IMG")")
  pho_t+=("$(time_photorec)")
done
wall() { printf '%s\n' "$@" | awk '{print $1}' | median; }
cpu() { printf '%s\n' "$@" | awk '{print $2}' | median; }
CAT=$(wall "${cat_t[@]}"); CAT_CPU=$(cpu "${cat_t[@]}")
KES=$(wall "${kes_t[@]}"); KES_CPU=$(cpu "${kes_t[@]}")
PHO=$(wall "${pho_t[@]}"); PHO_CPU=$(cpu "${pho_t[@]}")
IMGONLY=$(wall "${img_t[@]}"); IMGONLY_CPU=$(cpu "${img_t[@]}")

RECALL=$(python3 - "$MANIFEST" "$WORK/kestrel.jsonl" "$WORK/photorec" <<'PY'
import json, os, re, sys
manifest, kestrel_json, photorec_dir = sys.argv[1:4]
planted = [l.rstrip('\n').split('\t') for l in open(manifest)]
kes = {}
for line in open(kestrel_json):
    r = json.loads(line)
    if not r.get('is_dir'):
        kes.setdefault(r['file_pos'], set()).add(r['extension'])
pho = {}
for d, _, names in os.walk(photorec_dir):
    for n in names:
        m = re.match(r'^[ft](\d+)(?:_[^.]*)?\.(\w+)$', n)
        if m:
            pho.setdefault(int(m.group(1)) * 512, set()).add(m.group(2).lower())
alias = {'tif': {'tif', 'tiff'}, 'jpg': {'jpg', 'jpeg'}, 'jng': {'jng', 'png'}, 'mng': {'mng', 'png'}}
rows = {}
for pos, ext, length, sha in planted:
    pos = int(pos)
    want = alias.get(ext, {ext})
    row = rows.setdefault(ext, [0, 0, 0])
    row[0] += 1
    row[1] += bool(kes.get(pos, set()) & want)
    row[2] += bool(pho.get(pos, set()) & want)
tot = [sum(r[i] for r in rows.values()) for i in range(3)]
print('%-6s %8s %10s %10s' % ('format', 'planted', 'kestrel', 'photorec'))
for ext in sorted(rows):
    n, k, p = rows[ext]
    print('%-6s %8d %9.0f%% %9.0f%%' % (ext, n, 100.0 * k / n, 100.0 * p / n))
print('%-6s %8d %9.1f%% %9.1f%%' % ('all', tot[0], 100.0 * tot[1] / tot[0], 100.0 * tot[2] / tot[0]))
kes_files = sum(len(v) for v in kes.values())
pho_files = sum(len(v) for v in pho.values())
print('files reported: kestrel %d, photorec %d (planted %d)' % (kes_files, pho_files, tot[0]))
PY
)

# --- read paths: buffered image file vs a direct-I/O loop device; window reads vs read-ahead ------
PATHS=""
path_row() {  # label target env...
  local label=$1 target=$2; shift 2
  local runs=(); for r in $(seq "$RUNS"); do runs+=("$(time_kestrel "$target" "$@")"); done
  local t c; t=$(wall "${runs[@]}"); c=$(cpu "${runs[@]}")
  PATHS+=$(printf '%-44s %7.2f s %7.0f MB/s   cpu %6.2f s' "$label" "$t" "$(python3 -c "print($MB / $t)")" "$c")$'\n'
}
path_row "image file, buffered, 256 KiB window reads" "$IMG" KESTREL_DEEP_SOURCE=window
path_row "image file, buffered, read-ahead blocks" "$IMG" KESTREL_DEEP_SOURCE=ahead
LOOP=""
if [ "$(id -u)" -eq 0 ] && LOOP=$(losetup -r -f --show --direct-io=on "$IMG" 2>/dev/null); then
  trap 'losetup -d "$LOOP" 2>/dev/null || true' EXIT
  path_row "loop device, O_DIRECT, 256 KiB window reads" "$LOOP" KESTREL_DEEP_SOURCE=window
  path_row "loop device, O_DIRECT, read-ahead blocks" "$LOOP" KESTREL_DEEP_SOURCE=ahead
  losetup -d "$LOOP" || true
  trap - EXIT
else
  PATHS+="loop device: not available (needs root and losetup)"$'\n'
fi

{
  echo "Deep scan of a 2 GiB carving image ($(printf '%.0f' "$MB") MB), page cache warm, median of $RUNS runs"
  echo "(wall time and MB/s; cpu = user + system seconds of all threads)"
  echo
  row() { printf '%-32s %7.2f s %7.0f MB/s   cpu %6.2f s\n' "$1" "$2" "$(python3 -c "print($MB / $2)")" "$3"; }
  row "cat IMAGE > /dev/null" "$CAT" "$CAT_CPU"
  row "kestrel-cli scan --mode deep" "$KES" "$KES_CPU"
  row "kestrel-cli ... --types images" "$IMGONLY" "$IMGONLY_CPU"
  row "photorec (all families)" "$PHO" "$PHO_CPU"
  echo
  ratio 'photorec / kestrel:' "$PHO" "$KES" "$PHO_CPU" "$KES_CPU" 'goal: at least 2x'
  ratio 'kestrel / cat:     ' "$KES" "$CAT" "$KES_CPU" "$CAT_CPU" 'goal: at most 1.5x'
  ratio 'all checkers / picture checkers only:' "$KES" "$IMGONLY" "$KES_CPU" "$IMGONLY_CPU" 'goal: at most 1.2x'
  echo
  echo "Recall on the planted files (found at their offset with their format):"
  echo "$RECALL"
  echo
  echo "Read paths (kestrel-cli deep scan, median of $RUNS):"
  printf '%s' "$PATHS"
} | tee "$RESULTS"
