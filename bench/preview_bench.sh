#!/usr/bin/env bash
# The preview of large files found by a deep scan, through the real window: a JPEG of about 20 MB
# and an office document of about 3 MB (parsed on its own thread) on an image whose slack holds old
# data. Prints the time from opening the preview to its content page and the window's longest gap.
#
#   bash bench/preview_bench.sh [BUILD]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:-$ROOT/build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 3300x2800 xc: +noise Random -quality 96 "$work/big.jpg"
/usr/bin/python3 - "$work/big.docx" <<'PY'
import os, sys, zipfile
words = " ".join("word%d" % i for i in range(200))
body = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % words for _ in range(1500))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr("word/document.xml", '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>%s</w:body></w:document>' % body)
    z.writestr(zipfile.ZipInfo("word/media/image1.bin"), os.urandom(2 << 20))
PY
head -c 64M /dev/urandom > "$work/disk.img"
dd if="$work/big.jpg" of="$work/disk.img" bs=1M seek=1 conv=notrunc status=none
dd if="$work/big.docx" of="$work/disk.img" bs=1M seek=40 conv=notrunc status=none
echo "files: $(stat -c %s "$work/big.jpg") byte JPEG, $(stat -c %s "$work/big.docx") byte docx; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD/bench/gui_bench" preview "$work/disk.img"
