#!/usr/bin/env bash
# The NTFS quick scan side by side with The Sleuth Kit's fls on one image of 100,000 files.
#
# usage: ntfs_quick_vs_fls.sh PATH/TO/kestrel-cli [RUNS]
# Builds (once, cached in the build folder) the "bench" image with tests/fixtures/make-ntfs-fixture.sh,
# warms the page cache, then times `fls -r -p IMAGE` (every entry, deleted ones included) and
# `kestrel-cli scan IMAGE --json` RUNS times each (default 5, the two alternating), and reports the
# medians of wall time and of CPU time (user + system), their ratios, the entries each listed, and
# the scan's peak memory per record: peak RSS scanning the bench image minus peak RSS scanning an
# empty NTFS volume, divided by the records listed. CPU time is the steadier figure on a shared
# machine, where wall time also counts the time spent waiting for a processor.
# The goals: kestrel-cli at least 3 times faster than fls, under 400 bytes per record.
# The report is printed and written to bench/results/ntfs_latest.txt.
set -euo pipefail

CLI=${1:?usage: ntfs_quick_vs_fls.sh PATH/TO/kestrel-cli [RUNS]}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CLI=$(cd "$(dirname "$CLI")" && pwd)/$(basename "$CLI")
FIXTURES="$(dirname "$CLI")/fixtures"
BENCH_IMG="$FIXTURES/ntfs-bench.img"
EMPTY_IMG="$FIXTURES/ntfs-empty.img"
RESULTS="$ROOT/bench/results"
MAKE_FIXTURE="$ROOT/tests/fixtures/make-ntfs-fixture.sh"

[ -x "$CLI" ] || { echo "bench: $CLI is not an executable (build first)" >&2; exit 1; }
for tool in fls /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs sleuthkit and time)" >&2; exit 1; }
done

echo "bench: preparing images (built once, then cached in $FIXTURES)" >&2
bash "$MAKE_FIXTURE" "$BENCH_IMG" 400M bench
bash "$MAKE_FIXTURE" "$EMPTY_IMG" 8M empty

export KESTREL_LOG="$FIXTURES/bench-kestrel-cli.log"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Page cache warm: both tools then read the same cached bytes, and the first run is not penalised.
cat "$BENCH_IMG" >/dev/null
cat "$EMPTY_IMG" >/dev/null

# Runs a command with stdout to $1, prints "wall_ms peak_rss_kib cpu_ms" (cpu: user + system).
measure() {
  local out=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$TMP/rss" "$@" >"$out" 2>"$TMP/stderr" || {
    echo "bench: '$*' failed:" >&2
    cat "$TMP/stderr" >&2
    exit 1
  }
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 )) $(tail -1 "$TMP/rss" | awk '{ printf "%d %.0f", $1, ($2 + $3) * 1000 }')"
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

fls_ms=() fls_cpu=() kestrel_ms=() kestrel_cpu=() kestrel_rss=()
for i in $(seq "$RUNS"); do
  read -r ms _ cpu < <(measure "$TMP/fls.txt" fls -r -p "$BENCH_IMG")
  fls_ms+=("$ms")
  fls_cpu+=("$cpu")
  read -r ms rss cpu < <(measure "$TMP/kestrel.jsonl" "$CLI" scan "$BENCH_IMG" --json)
  kestrel_ms+=("$ms")
  kestrel_cpu+=("$cpu")
  kestrel_rss+=("$rss")
  echo "bench: run $i: fls ${fls_ms[-1]} ms (cpu ${fls_cpu[-1]} ms), kestrel-cli ${ms} ms (cpu ${cpu} ms)" >&2
done
read -r _ empty_rss _ < <(measure /dev/null "$CLI" scan "$EMPTY_IMG" --json)

# Kept for comparing the two listings entry by entry.
cp "$TMP/fls.txt" "$FIXTURES/ntfs-bench-fls.txt"
cp "$TMP/kestrel.jsonl" "$FIXTURES/ntfs-bench-kestrel.jsonl"
fls_entries=$(wc -l <"$TMP/fls.txt")
fls_deleted=$(grep -c '^[^ ]* \* ' "$TMP/fls.txt" || true)
kestrel_records=$(wc -l <"$TMP/kestrel.jsonl")
kestrel_deleted=$(grep -c '"is_delete":1' "$TMP/kestrel.jsonl" || true)
manifest_files=$(grep -vc '^#' "${BENCH_IMG%.img}.manifest")
manifest_deleted=$(awk -F'\t' '!/^#/ && $4 == 1' "${BENCH_IMG%.img}.manifest" | wc -l)

fls_med=$(median "${fls_ms[@]}")
kestrel_med=$(median "${kestrel_ms[@]}")
fls_cpu_med=$(median "${fls_cpu[@]}")
kestrel_cpu_med=$(median "${kestrel_cpu[@]}")
rss_peak=$(printf '%s\n' "${kestrel_rss[@]}" | sort -n | tail -1)
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
ratio=$(ratio_of "$fls_med" "$kestrel_med")
cpu_ratio=$(ratio_of "$fls_cpu_med" "$kestrel_cpu_med")
per_record=$(awk -v big="$rss_peak" -v small="$empty_rss" -v n="$kestrel_records" \
  'BEGIN { if (n > 0) printf "%.0f", (big - small) * 1024 / n; else print "n/a" }')

# Entry by entry: every written file with data must be listed with its size and deleted state; what
# fls lists beyond kestrel-cli is sorted into the kinds a file-recovery listing leaves out.
COMPARE=$(python3 - "${BENCH_IMG%.img}.manifest" "$TMP/fls.txt" "$TMP/kestrel.jsonl" <<'PY'
import collections, json, re, sys
manifest, fls_txt, kes_json = sys.argv[1:4]
written = {}
for line in open(manifest, encoding='utf-8'):
    if line.startswith('#'):
        continue
    path, _, size, deleted = line.rstrip('\n').split('\t')
    written[path] = (int(size), int(deleted))
kes, kes_paths = {}, collections.Counter()
for line in open(kes_json, encoding='utf-8'):
    r = json.loads(line)
    path = re.sub(r'^[A-Z]:/', '', (r['file_path'] + r['file_name']).replace('\\', '/'))
    kes_paths[path] += 1
    if not r['is_dir']:
        kes[path] = r
fls_paths = collections.Counter()
for line in open(fls_txt, encoding='utf-8', errors='replace'):
    m = re.match(r'^\S+ (?:\* )?\S+:\t(.*)$', line.rstrip('\n'))
    if m:
        fls_paths[m.group(1)] += 1
missing = [p for p, (size, _) in written.items() if size > 0 and p not in kes]
wrong = [p for p, (size, d) in written.items() if size > 0 and p in kes and (kes[p]['file_size'] != size or kes[p]['is_delete'] != d)]
empty = {p for p, (size, _) in written.items() if size == 0}
kinds = collections.Counter()
for p, n in (fls_paths - kes_paths).items():
    kinds['empty files written (nothing to recover)' if p in empty else
          'named data streams (file:stream)' if ':' in p else
          "fls's $OrphanFiles folder and its nameless slots" if p.startswith('$OrphanFiles') else
          'other'] += n
print('written files with data: %d, listed by kestrel-cli with size and state: %d, missing %d, wrong %d'
      % (sum(1 for s, _ in written.values() if s > 0), sum(1 for s, _ in written.values() if s > 0) - len(missing) - len(wrong),
         len(missing), len(wrong)))
print('listed by fls only: ' + ', '.join('%d %s' % (n, k) for k, n in kinds.most_common()))
others = [p for p, n in (fls_paths - kes_paths).items() if p not in empty and ':' not in p and not p.startswith('$OrphanFiles')]
if others:
    print('  other: ' + ' '.join(sorted(others)[:20]))
PY
)
mkdir -p "$RESULTS"
{
  echo "NTFS quick scan vs fls ($(date -u '+%Y-%m-%d %H:%M UTC'), $RUNS runs each, page cache warm)"
  echo "commit:      $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "machine:     $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
  echo "image:       $BENCH_IMG ($(du -h --apparent-size "$BENCH_IMG" | cut -f1), $manifest_files files written, $manifest_deleted deleted)"
  echo "fls:         $(fls -V 2>&1 | head -1)"
  echo
  printf '%-32s %10s %10s %10s %10s\n' "" "wall ms" "cpu ms" "entries" "deleted"
  printf '%-32s %10s %10s %10s %10s\n' "fls -r -p" "$fls_med" "$fls_cpu_med" "$fls_entries" "$fls_deleted"
  printf '%-32s %10s %10s %10s %10s\n' "kestrel-cli scan --json" "$kestrel_med" "$kestrel_cpu_med" "$kestrel_records" \
    "$kestrel_deleted"
  echo "(medians; cpu = user + system)"
  echo
  echo "runs, wall ms: fls ${fls_ms[*]}; kestrel-cli ${kestrel_ms[*]}"
  echo "runs, cpu ms:  fls ${fls_cpu[*]}; kestrel-cli ${kestrel_cpu[*]}"
  echo "load average:  $(cut -d' ' -f1-3 /proc/loadavg) (wall times stretch on a busy machine)"
  echo "ratio fls/kestrel-cli: wall $ratio, cpu $cpu_ratio (above 1: kestrel-cli is faster; goal: 3)"
  echo "$COMPARE"
  echo "peak RSS:    ${rss_peak} KiB on the bench image, ${empty_rss} KiB on an empty 8 MB volume"
  echo "store:       about $per_record bytes of peak memory per record listed (goal: under 400)"
} | tee "$RESULTS/ntfs_latest.txt"
