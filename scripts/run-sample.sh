#!/usr/bin/env bash
# Recovers the deleted files of the bundled sample volume into ./recovered and checks each one
# against the sample's manifest.
#
# usage: run-sample.sh PATH/TO/kestrel-cli
# Exit status: 0 when every deleted file of the manifest came back byte-identical, 1 otherwise.
set -euo pipefail

CLI=${1:?usage: run-sample.sh PATH/TO/kestrel-cli}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SAMPLE_XZ="$ROOT/samples/sample-ntfs.img.xz"
MANIFEST="$ROOT/samples/sample-ntfs.manifest"
WORK="$(cd "$(dirname "$CLI")" && pwd)/samples"
IMAGE="$WORK/sample-ntfs.img"
OUT=./recovered
MARK=.kestrel-sample-output

[ -x "$CLI" ] || { echo "run-sample: $CLI is not an executable (build first)" >&2; exit 1; }
[ -f "$SAMPLE_XZ" ] && [ -f "$MANIFEST" ] || { echo "run-sample: samples/ is incomplete" >&2; exit 1; }

mkdir -p "$WORK"
if [ ! -f "$IMAGE" ] || [ "$SAMPLE_XZ" -nt "$IMAGE" ]; then
  xz -dc "$SAMPLE_XZ" >"$IMAGE.tmp"
  mv -f "$IMAGE.tmp" "$IMAGE"
fi

# The writer never overwrites (it adds "(1)"), so start from an empty folder; only a folder this
# script made before is cleared.
if [ -e "$OUT" ]; then
  if [ -f "$OUT/$MARK" ]; then
    rm -rf "$OUT"
  elif [ -n "$(ls -A "$OUT" 2>/dev/null)" ]; then
    echo "run-sample: $OUT exists and was not made by this script; move it away first" >&2
    exit 1
  fi
fi

echo "\$ kestrel-cli recover $IMAGE --out $OUT --deleted"
set +e
"$CLI" recover "$IMAGE" --out "$OUT" --deleted
rc=$?
set -e
[ -d "$OUT" ] && touch "$OUT/$MARK"
echo

python3 - "$OUT" "$MANIFEST" "$MARK" "$rc" <<'PY'
import hashlib, os, sys

out, manifest_path, mark, rc = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
manifest = {}
with open(manifest_path, encoding="utf-8") as f:
    for line in f:
        if line.startswith("#") or not line.strip():
            continue
        rel, sha, size, deleted = line.rstrip("\n").split("\t")
        manifest[rel] = (sha, int(size), deleted == "1")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


found = {}
for folder, _, names in os.walk(out):
    for name in names:
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, out)
        if rel != mark:
            found[rel] = path

print("%10s  %-8s  %s" % ("SIZE", "SHA-256", "RECOVERED FILE"))
for rel in sorted(found):
    path = found[rel]
    if rel in manifest:
        verdict = "matches" if sha256(path) == manifest[rel][0] else "DIFFERS"
    else:
        verdict = "unknown"  # not a file of the manifest
    print("%10d  %-8s  %s" % (os.path.getsize(path), verdict, rel))

missing, wrong = [], []
for rel, (sha, size, deleted) in manifest.items():
    if not deleted:
        continue
    if rel not in found:
        missing.append(rel)
    elif sha256(found[rel]) != sha:
        wrong.append(rel)
deleted_total = sum(1 for v in manifest.values() if v[2])
good = deleted_total - len(missing) - len(wrong)
print()
print("deleted files of the sample recovered byte-identical: %d of %d" % (good, deleted_total))
for rel in missing:
    print("  not recovered: " + rel)
for rel in wrong:
    print("  recovered with wrong content: " + rel)
if rc != 0:
    print("kestrel-cli exited with status %d" % rc)
sys.exit(0 if good == deleted_total and rc == 0 else 1)
PY
