#!/usr/bin/env bash
# Deep scan over many file formats: kestrel-cli's deep scan of 1 GiB carving images holding about 35
# formats (documents, audio, video, archives, pictures, text) side by side, in one run, with its
# pictures-only scan, with PhotoRec (every file family it knows) and with `cat`, page cache warm.
#
#   bash bench/carving_formats.sh build/kestrel-cli [runs]
#
# The files are made once by real tools and cached with the images in build/fixtures/carving-formats/
# ($KESTREL_BENCH_DIR overrides it): LibreOffice (doc xls ppt docx xlsx pptx odt ods odp rtf pdf, from
# generated HTML, CSV and flat presentation sources), ffmpeg from synthetic sources (mp3 with and
# without an ID3 tag, wav avi flv wma wmv mkv mp4 mov 3gp), ImageMagick (jpg png gif bmp tif psd ico,
# among them a progressive JPEG, one with an EXIF thumbnail, icons of non-square sizes), zip, 7z and
# gcab (zip 7z cab), and plain text, HTML, RTF and UTF-8 XML. Each file is planted twice in 16 MiB
# stretches of random data (about 60 %) and zeros, once on a 4 KiB boundary and once on an odd
# sector, in two layouts, each an image of its own with a manifest (offset, extension, length,
# sha256, name):
#   zeros     every file followed by zeros to the next 4 KiB (a freshly written disk);
#   old-data  every file followed directly by random bytes (the slack of reused media holds old
#             contents), and about a third of the files start on the first sector boundary after the
#             end of the file before them, with random bytes between (files written back to back).
#
# Reported per layout: medians of wall and CPU time (user + system) and MB/s of cat, the deep scan
# with every checker, the deep scan with --types images, and photorec; the ratios all-checkers /
# images-only, photorec / kestrel and kestrel / cat; and recall per format, byte for byte: a planted
# file counts as found when the tool recovered a file that starts at its offset, carries its
# extension (aliases below) and whose first `length` bytes are the planted file. Carved files may run
# longer than the true length (kestrel stores sizes raised by its size rule to (n / 512 + 1) * 512
# bytes, and a format without a length field ends where its end is found), so the lengths are
# reported as exact, the size rule's rounding of the true length, or longer; one summary line gives
# the files and bytes found with their exact length per tool. Kestrel's extension must be the
# planted file's own; PhotoRec's may also be jpeg, tiff or htm. Counted apart, not as found: the
# right bytes at the offset under another extension ("other"), and a file that is the planted file's
# beginning but shorter ("short"). Kestrel's files are those of `kestrel-cli recover IMG --mode deep
# --flat`, found through the names its scan lists; PhotoRec's are named f<sector>.<ext>. Kestrel's
# misses are listed with what it had at the offset, and its files longer than the size rule's length.
#
# The reports are printed and written to bench/results/carving_formats_latest.txt (zeros) and
# bench/results/carving_formats_old-data_latest.txt.
set -euo pipefail

CLI=$(realpath "${1:?usage: carving_formats.sh path/to/kestrel-cli [runs]}")
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${KESTREL_BENCH_DIR:-$ROOT/build/fixtures/carving-formats}
SAMPLES=$DIR/samples
# Raised whenever the samples change: a cache made by an older script is then made again.
SAMPLES_VERSION=2
LAYOUTS=(zeros old-data)
CONVERT=/usr/bin/convert
mkdir -p "$DIR" "$ROOT/bench/results"

# The files of one layout: IMG, MANIFEST, RESULTS, and WORK, the folder of its runs' outputs (bench/lib.sh
# times into it and keeps PhotoRec's files there). The zeros layout keeps the names it has always had.
layout_paths() {
  case $1 in
    zeros) IMG=$DIR/carving-formats-1g.img MANIFEST=$DIR/manifest.tsv
           RESULTS=$ROOT/bench/results/carving_formats_latest.txt ;;
    *)     IMG=$DIR/carving-formats-$1-1g.img MANIFEST=$DIR/manifest-$1.tsv
           RESULTS=$ROOT/bench/results/carving_formats_$1_latest.txt ;;
  esac
  WORK=$DIR/run-$1
  mkdir -p "$WORK"
}

for tool in photorec python3 soffice ffmpeg 7z gcab zip "$CONVERT" /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "carving_formats: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# --- the samples: a few files of each format in varied sizes, made by the real tools ---------------
# Names are LABEL_N.EXT; the label groups the recall table (mp3-id3 and mp3-bare are both mp3).
make_samples() {
  local src=$DIR/src lo=$DIR/lo
  rm -rf "$SAMPLES" "$src" "$lo"
  mkdir -p "$SAMPLES" "$src" "$lo"

  # Pictures: plasma fractals (they compress like photographs), several sizes and qualities.
  local i=0
  for size in 64x48 320x240 800x600 1600x1200; do
    i=$((i + 1))
    local base=$src/p$i.miff
    nice "$CONVERT" -size "$size" -seed "$i" plasma: "$base"
    nice "$CONVERT" "$base" -quality $((95 - 10 * i)) "$SAMPLES/jpg_$i.jpg"
    nice "$CONVERT" "$base" "$SAMPLES/png_$i.png"
    nice "$CONVERT" "$base" -colors $((256 >> i)) "$SAMPLES/gif_$i.gif"
    nice "$CONVERT" "$base" "$SAMPLES/bmp_$i.bmp"  # 1600x1200 is 5.8 MB, under the BMP limit (10 MiB)
    nice "$CONVERT" "$base" "$SAMPLES/tif_$i.tif"
    nice "$CONVERT" "$base" "$SAMPLES/psd_$i.psd"
    cp "$base" "$src/pic$i.miff"
    nice "$CONVERT" "$base" "$src/pic$i.png"
  done
  i=0
  for size in 16x16 48x48 128x128 256x256 171x144 48x32; do  # icons of one picture, some not square
    i=$((i + 1))
    nice "$CONVERT" "$src/pic3.miff" -resize "$size!" "$SAMPLES/ico_$i.ico"
  done
  # A progressive JPEG, and one laid out like a camera's: an EXIF block holding a JPEG thumbnail in
  # place of the JFIF header (its thumbnail's end marker comes long before the picture's). ImageMagick
  # writes no EXIF block of its own, so the block is put together here around its thumbnail.
  nice "$CONVERT" "$src/pic3.miff" -interlace Plane -quality 80 "$SAMPLES/jpg_5.jpg"
  nice "$CONVERT" "$src/pic4.miff" -strip -quality 88 "$src/camera.jpg"
  nice "$CONVERT" "$src/pic4.miff" -strip -resize 160x120 -quality 75 "$src/thumb.jpg"
  python3 - "$src/camera.jpg" "$src/thumb.jpg" "$SAMPLES/jpg_6.jpg" <<'PY'
import struct, sys
picture, thumb, out = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read(), sys.argv[3]
assert picture[:4] == b'\xff\xd8\xff\xe0', 'carving_formats: ImageMagick wrote no JFIF header'
rest = picture[4 + struct.unpack('>H', picture[4:6])[0]:]  # the picture without SOI and its JFIF APP0
make, model, when = b'Kestrel\0', b'Bench Camera 1\0', b'2024:05:17 10:42:07\0'
def entry(tag, kind, count, value):
    return struct.pack('<HHI', tag, kind, count) + value
def ifd(entries, next_ifd):
    return struct.pack('<H', len(entries)) + b''.join(entries) + struct.pack('<I', next_ifd)
ASCII, SHORT, LONG, UNDEFINED = 2, 3, 4, 7
# Little-endian TIFF: IFD0 (5 entries) and its strings, the EXIF IFD (2 entries; readers follow IFD0's
# link to IFD1 only with it) and its date, IFD1 (3 entries: the thumbnail), the thumbnail.
ifd0 = 8
strings = ifd0 + 2 + 5 * 12 + 4
exif = strings + len(make + model + when) + 1   # one byte more keeps the IFD on an even offset
ifd1 = exif + 2 + 2 * 12 + 4 + len(when)
at = ifd1 + 2 + 3 * 12 + 4
tiff = (b'II*\0' + struct.pack('<I', ifd0) +
        ifd([entry(0x010f, ASCII, len(make), struct.pack('<I', strings)),
             entry(0x0110, ASCII, len(model), struct.pack('<I', strings + len(make))),
             entry(0x0112, SHORT, 1, struct.pack('<HH', 1, 0)),
             entry(0x0132, ASCII, len(when), struct.pack('<I', strings + len(make + model))),
             entry(0x8769, LONG, 1, struct.pack('<I', exif))], ifd1) + make + model + when + b'\0' +
        ifd([entry(0x9000, UNDEFINED, 4, b'0231'),
             entry(0x9003, ASCII, len(when), struct.pack('<I', exif + 2 + 2 * 12 + 4))], 0) + when +
        ifd([entry(0x0103, SHORT, 1, struct.pack('<HH', 6, 0)),
             entry(0x0201, LONG, 1, struct.pack('<I', at)),
             entry(0x0202, LONG, 1, struct.pack('<I', len(thumb)))], 0) + thumb)
assert len(tiff) == at + len(thumb)
app1 = b'Exif\0\0' + tiff
assert len(app1) + 2 < 65536
open(out, 'wb').write(b'\xff\xd8\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + rest)
PY

  # Text sources for LibreOffice, and plain text and HTML planted as they are.
  python3 - "$src" "$SAMPLES" <<'PY'
import base64, os, random, sys
src, samples = sys.argv[1:3]
rng = random.Random(35)
words = ('recovery sector cluster volume archive invoice quarterly budget meeting schedule north south '
         'region customer order shipment delivery summary report figure table chapter section review '
         'account balance estimate project milestone contract supplier warehouse inventory margin').split()
def sentence():
    return ' '.join(rng.choice(words) for _ in range(rng.randrange(6, 16))).capitalize() + '.'
def paragraph():
    return ' '.join(sentence() for _ in range(rng.randrange(2, 7)))
def html(paras, tables, images, doctype='<!DOCTYPE html>'):
    out = [doctype, '<html><head><meta charset="utf-8"><title>%s</title></head><body>' % sentence()[:40]]
    for k in range(paras):
        if k % 12 == 0:
            out.append('<h2>%s</h2>' % sentence()[:50])
        out.append('<p>%s</p>' % paragraph())
        if tables and k % max(1, paras // tables) == 0:
            out.append('<table border="1">' + ''.join(
                '<tr>' + ''.join('<td>%s</td>' % (rng.choice(words) if c == 0 else rng.randrange(10**6))
                                 for c in range(5)) + '</tr>' for _ in range(rng.randrange(4, 20))) + '</table>')
        if images and k % max(1, paras // images) == 1:
            out.append('<p><img src="pic%d.png" alt="figure"></p>' % rng.choice((2, 3)))
    out.append('</body></html>\n')
    return '\n'.join(out)
# Documents: a memo, a report, a long report with pictures, a book-length text.
for n, (paras, tables, images) in enumerate([(3, 0, 0), (40, 2, 0), (200, 6, 2), (900, 10, 0)], 1):
    open(os.path.join(src, 'text%d.html' % n), 'w').write(html(paras, tables, images))
# Spreadsheets.
for n, rows in enumerate([12, 300, 3000, 15000], 1):
    with open(os.path.join(src, 'sheet%d.csv' % n), 'w') as f:
        f.write('item,region,quantity,price,date,note\n')
        for r in range(rows):
            f.write('%s,%s,%d,%.2f,2024-%02d-%02d,%s\n' % (rng.choice(words), rng.choice(words), rng.randrange(1000),
                    rng.random() * 500, rng.randrange(1, 13), rng.randrange(1, 29), rng.choice(words)))
# Presentations: flat ODF documents, the last with a picture on every fourth slide.
pic = base64.b64encode(open(os.path.join(src, 'pic3.png'), 'rb').read()).decode()
ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
      'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"')
for n, (slides, pictures) in enumerate([(3, False), (12, False), (30, True)], 1):
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<office:document %s office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">' % ns,
           '<office:body><office:presentation>']
    for s in range(slides):
        out.append('<draw:page draw:name="page%d">' % (s + 1))
        out.append('<draw:frame svg:x="1cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box>'
                   '<text:p>%s</text:p></draw:text-box></draw:frame>' % sentence()[:60])
        out.append('<draw:frame svg:x="1cm" svg:y="5cm" svg:width="24cm" svg:height="12cm"><draw:text-box>' +
                   ''.join('<text:p>%s</text:p>' % sentence() for _ in range(rng.randrange(3, 8))) +
                   '</draw:text-box></draw:frame>')
        if pictures and s % 4 == 0:
            out.append('<draw:frame svg:x="14cm" svg:y="8cm" svg:width="8cm" svg:height="6cm"><draw:image>'
                       '<office:binary-data>%s</office:binary-data></draw:image></draw:frame>' % pic)
        out.append('</draw:page>')
    out.append('</office:presentation></office:body></office:document>\n')
    open(os.path.join(src, 'deck%d.fodp' % n), 'w').write('\n'.join(out))
# Plain text (no header of any kind) and HTML pages.
for n, paras in enumerate([2, 25, 200, 1200], 1):
    open(os.path.join(samples, 'txt_%d.txt' % n), 'w').write('\n\n'.join(paragraph() for _ in range(paras)) + '\n')
for n, (paras, doctype) in enumerate([(4, '<!DOCTYPE html>'), (60, '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN">'),
                                      (400, '<!DOCTYPE html>')], 1):
    open(os.path.join(samples, 'html_%d.html' % n), 'w').write(html(paras, paras // 30, 0, doctype))
# Text beyond ASCII, in UTF-8: em dashes, accented letters, some Chinese and Japanese.
extra = ('caf\u00e9 na\u00efve r\u00e9sum\u00e9 Z\u00fcrich S\u00e3o Qu\u00e9bec \u00c5lesund Malm\u00f6 '
         '\u00fcber \u00e9t\u00e9 \u6771\u4eac \u30c7\u30fc\u30bf\u5fa9\u65e7 \u6587\u4ef6 '
         '\u4f1a\u8bae\u8bb0\u5f55 \u2014 \u2013 \u2026 \u20ac \u00b0C').split()
def utf8_sentence():
    out = []
    for _ in range(rng.randrange(6, 16)):
        out.append(rng.choice(extra) if rng.random() < 0.25 else rng.choice(words))
    out[0] = out[0].capitalize()
    return ' '.join(out) + rng.choice(('.', ' \u2014 ' + rng.choice(extra) + '.', '\u2026'))
def write(name, text, newline='\n'):
    with open(os.path.join(samples, name), 'w', encoding='utf-8', newline=newline) as f:
        f.write(text)
# XML documents of text lines, about 1 KB, 20 KB and 85 KB.
for n, size in enumerate([1000, 20000, 85000], 1):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', '<notes lang="mul">']
    while sum(len(l.encode()) + 1 for l in out) < size:
        out.append('  <line n="%d">%s</line>' % (len(out) - 1, utf8_sentence()))
    write('xml_%d.xml' % n, '\n'.join(out + ['</notes>']) + '\n')
# RTF as WordPad writes it (lines ending in CR LF, the last one too) and a longer one ending in LF;
# characters beyond ASCII as \'XX (cp1252) and \uN? escapes.
def rtf_text(text):
    return ''.join(c if ord(c) < 128 else
                   "\\'%02x" % c.encode('cp1252')[0] if c.encode('cp1252', 'ignore') else
                   '\\u%d?' % (ord(c) - 65536 if ord(c) > 32767 else ord(c)) for c in text)
for n, (paras, newline) in enumerate([(6, '\r\n'), (120, '\n')], 5):
    out = ['{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}}',
           '{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 ',
           '\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 ' + rtf_text(utf8_sentence()) + '\\par']
    out += [rtf_text(' '.join(utf8_sentence() for _ in range(rng.randrange(2, 7)))) + '\\par' for _ in range(paras)]
    write('rtf_%d.rtf' % n, '\n'.join(out) + '\n}\n', newline)
# An HTML page in UTF-8 with CR LF lines, the last one too.
write('html_4.html', html(40, 1, 0).replace('<p>', '<p>%s ' % utf8_sentence(), 1).replace(
      '</h2>', ' \u2014 %s</h2>' % rng.choice(extra)), '\r\n')
PY

  # LibreOffice, with a profile of its own (a running instance with the user's profile would take the
  # conversions over, or refuse them).
  local profile="-env:UserInstallation=file://$DIR/lo-profile"
  convert_lo() {  # filter ext label sources...
    local filter=$1 ext=$2 label=$3; shift 3
    mkdir -p "$lo/$label"
    nice soffice "$profile" --headless --convert-to "$ext:$filter" --outdir "$lo/$label" "$@" >/dev/null 2>&1
    local f
    for f in "$lo/$label"/*."$ext"; do
      [ -f "$f" ] || { echo "carving_formats: LibreOffice wrote no $ext" >&2; exit 1; }
      local stem; stem=$(basename "$f" ".$ext")
      cp "$f" "$SAMPLES/${label}_${stem//[!0-9]/}.$ext"
    done
  }
  ( cd "$src"
    convert_lo "MS Word 2007 XML" docx docx text*.html
    convert_lo "MS Word 97" doc doc text*.html
    convert_lo "writerweb8_writer" odt odt text*.html
    convert_lo "Rich Text Format" rtf rtf text*.html
    convert_lo "writer_web_pdf_Export" pdf pdf text1.html text3.html text4.html
    convert_lo "Calc MS Excel 2007 XML" xlsx xlsx sheet*.csv
    convert_lo "MS Excel 97" xls xls sheet*.csv
    convert_lo "calc8" ods ods sheet*.csv
    convert_lo "Impress MS PowerPoint 2007 XML" pptx pptx deck*.fodp
    convert_lo "MS PowerPoint 97" ppt ppt deck*.fodp
    convert_lo "impress8" odp odp deck*.fodp
    mkdir -p "$lo/pdf2"
    nice soffice "$profile" --headless --convert-to pdf --outdir "$lo/pdf2" sheet2.csv deck3.fodp >/dev/null 2>&1
    cp "$lo/pdf2/sheet2.pdf" "$SAMPLES/pdf_5.pdf"
    cp "$lo/pdf2/deck3.pdf" "$SAMPLES/pdf_6.pdf" )

  # Audio and video from ffmpeg's synthetic sources: test pattern pictures, tones and noise.
  local ff="nice ffmpeg -hide_banner -loglevel error -y -threads 1"
  video() { echo "-f lavfi -i testsrc=size=$1:rate=$2:duration=$3"; }
  tone() { echo "-f lavfi -i sine=frequency=$1:sample_rate=$2:duration=$3"; }
  i=0
  for d in 3 15 45 120; do
    i=$((i + 1))
    # ffmpeg writes an ID3v2 tag by default; -id3v2_version 0 leaves the frames bare.
    $ff $(tone $((200 * i)) 44100 "$d") -b:a $((64 * i))k -metadata title="Tone $i" -metadata artist=Kestrel "$SAMPLES/mp3-id3_$i.mp3"
    $ff $(tone $((300 * i)) 44100 "$((d / 2 + 2))") -b:a 128k -id3v2_version 0 "$SAMPLES/mp3-bare_$i.mp3"
  done
  i=0
  for params in "1 22050 1" "5 44100 2" "20 44100 2"; do
    set -- $params; i=$((i + 1))
    $ff $(tone 440 "$2" "$1") -ac "$3" -c:a pcm_s16le "$SAMPLES/wav_$i.wav"
  done
  i=0
  for params in "160x120 3" "320x240 10" "640x480 20"; do
    set -- $params; i=$((i + 1))
    local v a
    v=$(video "$1" 15 "$2"); a=$(tone 440 44100 "$2")
    $ff $v $a -c:v mpeg4 -q:v 5 -c:a libmp3lame -shortest "$SAMPLES/avi_$i.avi"
    $ff $v $a -c:v flv1 -q:v 5 -c:a libmp3lame -shortest "$SAMPLES/flv_$i.flv"
    $ff $v $a -c:v wmv2 -q:v 5 -c:a wmav2 -shortest "$SAMPLES/wmv_$i.wmv"
    $ff $a -c:a wmav2 -b:a $((32 * i))k "$SAMPLES/wma_$i.wma"
    $ff $v $a -c:v libx264 -preset veryfast -c:a aac -shortest "$SAMPLES/mkv_$i.mkv"
    $ff $v $a -c:v libx264 -preset veryfast -c:a aac -shortest "$SAMPLES/mp4_$i.mp4"
    $ff $v $a -c:v libx264 -preset veryfast -c:a aac -shortest "$SAMPLES/mov_$i.mov"
    $ff $(video 176x144 15 "$2") $(tone 440 8000 "$2") -c:v h263 -c:a aac -ac 1 -shortest "$SAMPLES/3gp_$i.3gp"
  done
  # Variants: the index first (streaming), MPEG-4 part 2 in Matroska, H.264 in 3GP, PCM in AVI.
  $ff $(video 320x240 25 8) $(tone 660 44100 8) -c:v libx264 -preset veryfast -c:a aac -movflags +faststart -shortest "$SAMPLES/mp4_4.mp4"
  $ff $(video 320x240 25 6) $(tone 660 44100 6) -c:v mpeg4 -c:a libmp3lame -shortest "$SAMPLES/mkv_4.mkv"
  $ff $(video 176x144 15 6) $(tone 660 16000 6) -c:v libx264 -preset veryfast -c:a aac -shortest "$SAMPLES/3gp_4.3gp"
  $ff $(video 160x120 10 4) $(tone 660 22050 4) -c:v mpeg4 -c:a pcm_s16le -shortest "$SAMPLES/avi_4.avi"

  # Archives of the sources and pictures: small, compressed, stored.
  ( cd "$src"
    zip -q -X "$SAMPLES/zip_1.zip" text1.html sheet1.csv
    zip -q -X -r "$SAMPLES/zip_2.zip" text3.html sheet3.csv pic2.png pic3.png
    zip -q -X -0 "$SAMPLES/zip_3.zip" pic4.png "$SAMPLES/wav_2.wav"
    nice 7z a -bd -bso0 "$SAMPLES/7z_1.7z" text1.html sheet1.csv
    nice 7z a -bd -bso0 -mmt=1 "$SAMPLES/7z_2.7z" text4.html sheet4.csv pic3.png
    nice 7z a -bd -bso0 -mx=0 "$SAMPLES/7z_3.7z" pic4.png
    gcab -c -z "$SAMPLES/cab_1.cab" text1.html sheet1.csv
    gcab -c -z "$SAMPLES/cab_2.cab" text4.html sheet4.csv pic3.png
    gcab -c "$SAMPLES/cab_3.cab" pic4.png sheet2.csv )
  echo "$SAMPLES_VERSION" > "$SAMPLES/.done"
}

if [ "$(cat "$SAMPLES/.done" 2>/dev/null)" != "$SAMPLES_VERSION" ]; then
  echo "carving_formats: making the sample files (once)..." >&2
  t0=$(date +%s)
  make_samples
  echo "carving_formats: samples made in $(( $(date +%s) - t0 )) s" >&2
  for layout in "${LAYOUTS[@]}"; do
    layout_paths "$layout"
    rm -f "$IMG" "$MANIFEST"
  done
  rm -rf "$DIR/photorec" "$DIR/kestrel-out"  # left by runs from before there were two layouts
fi

# --- the images --------------------------------------------------------------------------------------
# The 1 GiB image and manifest of a layout, once.
make_image() {
  layout_paths "$1"
  [ -f "$IMG" ] && [ -f "$MANIFEST" ] && return
  echo "carving_formats: writing the 1 GiB carving image of layout $1 (once)..." >&2
  nice python3 - "$IMG" "$MANIFEST" "$SAMPLES" "$1" <<'PY'
import hashlib, os, random, sys
img, manifest, samples, layout = sys.argv[1:5]
SIZE, STRETCH = 1 << 30, 16 << 20
rng = random.Random(35)
files = sorted(f for f in os.listdir(samples) if not f.startswith('.'))
blobs = [(f, open(os.path.join(samples, f), 'rb').read()) for f in files]
with open(img, 'wb') as out:
    for k in range(SIZE // STRETCH):
        # about 60 % of the stretches hold random data (old contents), the rest zeros
        out.write(os.urandom(STRETCH) if rng.random() < 0.6 else bytes(STRETCH))
# zeros: every file followed by zeros to the next 4 KiB. old-data: by random bytes to the next 4 KiB
# and 1 to 16 sectors beyond (what earlier files left there), and a third of the files start on the
# first sector boundary after the end of the file before them, the bytes between random as well.
old = layout == 'old-data'
TAIL = 16 * 512 if old else 0
# Two rounds, every file in each; the gaps share out what the files leave free.
used = 2 * sum((len(d) + 4096) // 4096 * 4096 + 4096 + TAIL for _, d in blobs)
gap = max(8, (SIZE - (4 << 20) - used) // (2 * len(blobs)) // 4096)
rows = []
with open(img, 'r+b') as out:
    pos = 1 << 20
    for rnd in range(2):
        order = blobs[:]
        rng.shuffle(order)
        after = set(rng.sample(range(1, len(order)), len(order) // 3)) if old else set()
        for k, (name, data) in enumerate(order):
            if k in after:
                pos = end // 512 * 512 + 512  # end: that of the file before
            else:
                pos += rng.randrange(1, 2 * gap) * 4096
                if rnd % 2:
                    pos += rng.randrange(1, 8) * 512  # an odd sector, not a 4 KiB boundary
            end = pos + len(data)
            stop = (end + 4095) // 4096 * 4096 + (rng.randrange(1, TAIL // 512 + 1) * 512 if old else 0)
            if stop > SIZE - (1 << 20):
                sys.exit('carving_formats: the samples do not fit the image')
            out.seek(pos)
            out.write(data + (os.urandom(stop - end) if old else bytes(stop - end)))
            rows.append((pos, name.rsplit('.', 1)[1], len(data), hashlib.sha256(data).hexdigest(), name))
            pos = (stop + 4095) // 4096 * 4096
with open(manifest, 'w') as m:
    for r in rows:
        m.write('%d\t%s\t%d\t%s\t%s\n' % r)
print('planted %d files (%d formats, %.0f MB of files)' % (len(rows), len({r[1] for r in rows}),
      sum(r[2] for r in rows) / 1e6), file=sys.stderr)
PY
}
for layout in "${LAYOUTS[@]}"; do
  make_image "$layout"
done

# KESTREL_BENCH_PREPARE_ONLY=1: make the samples and the images, measure nothing.
[ "${KESTREL_BENCH_PREPARE_ONLY:-0}" = 1 ] && exit 0

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# kestrel-cli scan IMG --mode deep --json [more options] > $1
time_kestrel() {
  local out=$1; shift
  timed env KESTREL_LOG="$WORK/kestrel-cli.log" sh -c 'cli=$1 img=$2 out=$3; shift 3; "$cli" scan "$img" --mode deep --json "$@" > "$out"' sh \
    "$CLI" "$IMG" "$out" "$@"
}
wall() { printf '%s\n' "$@" | awk '{print $1}' | median; }
cpu() { printf '%s\n' "$@" | awk '{print $2}' | median; }

# Times, recall and the report of one layout; its summary line is left in $WORK/summary.txt.
measure() {
  local layout=$1 what
  layout_paths "$layout"
  case $layout in
    zeros) what="every file followed by zeros to the next 4 KiB" ;;
    *)     what="every file followed by random bytes, a third right after the file before" ;;
  esac
  local MB r
  MB=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1e6)" "$IMG")
  warm
  local cat_t=() all_t=() img_t=() pho_t=()
  for r in $(seq "$RUNS"); do
    cat_t+=("$(time_cat)")
    all_t+=("$(time_kestrel "$WORK/kestrel-all.jsonl")")
    img_t+=("$(time_kestrel "$WORK/kestrel-images.jsonl" --types images)")
    pho_t+=("$(time_photorec)")
  done
  local CAT CAT_CPU ALL ALL_CPU IMS IMS_CPU PHO PHO_CPU
  CAT=$(wall "${cat_t[@]}"); CAT_CPU=$(cpu "${cat_t[@]}")
  ALL=$(wall "${all_t[@]}"); ALL_CPU=$(cpu "${all_t[@]}")
  IMS=$(wall "${img_t[@]}"); IMS_CPU=$(cpu "${img_t[@]}")
  PHO=$(wall "${pho_t[@]}"); PHO_CPU=$(cpu "${pho_t[@]}")

  # Kestrel's files on disk: the same deep scan, recovered flat (names as the scan's --json lists them).
  rm -rf "$WORK/kestrel-out"
  KESTREL_LOG="$WORK/kestrel-cli.log" "$CLI" recover "$IMG" --mode deep --out "$WORK/kestrel-out" --flat > "$WORK/recover.txt" 2>&1 || true

  local PHO_BLOCK
  PHO_BLOCK=$(grep -o 'blocksize=[0-9]*' "$WORK/photorec/photorec.log" 2>/dev/null | tail -1 | cut -d= -f2)
  PHO_BLOCK=${PHO_BLOCK:-unknown}

  local RECALL
  RECALL=$(python3 - "$layout" "$MANIFEST" "$WORK/kestrel-all.jsonl" "$WORK/kestrel-out" "$WORK/photorec" \
    "$WORK/kestrel-images.jsonl" "$CAT" "$ALL" "$PHO" "$WORK/summary.txt" <<'PY'
import hashlib, json, os, re, sys
layout, manifest, kestrel_json, kestrel_out, photorec_dir, images_json = sys.argv[1:7]
cat_s, kestrel_s, photorec_s = (float(t) for t in sys.argv[7:10])
summary_path = sys.argv[10]
planted = []
for line in open(manifest):
    pos, ext, length, sha, name = line.rstrip('\n').split('\t')
    planted.append((int(pos), ext, int(length), sha, name, name.split('_')[0]))
# Files that start in the sector after the end of another one (back to back).
ends = [p[0] + p[2] for p in planted]
follows = {p[0] for p in planted if any(0 < p[0] - e <= 512 for e in ends)}

samples_dir = os.path.join(os.path.dirname(manifest), 'samples')
# 'whole': the file's first n bytes are the planted file; 'short': it is shorter than the planted
# file and equal to its beginning (cut short); None otherwise.
def judge(path, n, sha, planted_bytes):
    with open(path, 'rb') as f:
        got = f.read(n)
    if len(got) == n:
        return 'whole' if hashlib.sha256(got).hexdigest() == sha else None
    return 'short' if got and planted_bytes().startswith(got) else None

# kestrel: records by offset; each record's file in the output folder by its name, or name(k).ext
# when recovery had to avoid a name taken by an earlier file.
records = [json.loads(l) for l in open(kestrel_json)]
kes = {}
for r in records:
    if not r.get('is_dir'):
        kes.setdefault(r['file_pos'], []).append(r)
outs = set(os.listdir(kestrel_out)) if os.path.isdir(kestrel_out) else set()
def kestrel_files(r):
    name = r['file_name']
    stem, dot, ext = name.rpartition('.')
    if not dot:
        stem, ext = name, ''
    found = [name] if name in outs else []
    k = 1
    while True:
        alt = '%s(%d)%s%s' % (stem, k, '.' if dot else '', ext)
        if alt not in outs:
            break
        found.append(alt)
        k += 1
    return [os.path.join(kestrel_out, f) for f in found]

pho = {}
for d, _, names in os.walk(photorec_dir):
    for n in names:
        m = re.match(r'^[ft](\d+)(?:_[^.]*)?\.(\w+)$', n)
        if m:
            pho.setdefault(int(m.group(1)) * 512, []).append((m.group(2).lower(), os.path.join(d, n)))
ALIAS = {'jpg': {'jpg', 'jpeg'}, 'tif': {'tif', 'tiff'}, 'html': {'html', 'htm'}}

def grade(size, n):
    if size == n:
        return 0                      # exact
    if size == (n // 512 + 1) * 512:
        return 1                      # the size rule's rounding of the true length
    return 2                          # longer

def where(pos):
    return 'after a file' if pos in follows else '4 KiB' if pos % 4096 == 0 else 'odd sector'
rows, misses, longer, found, exact = {}, [], [], {'k': set(), 'p': set()}, {'k': set(), 'p': set()}
for pos, ext, n, sha, name, label in planted:
    row = rows.setdefault(label, {'n': 0, 'k': [0, 0, 0], 'ko': 0, 'ks': 0, 'p': [0, 0, 0], 'po': 0, 'ps': 0})
    row['n'] += 1
    data = lambda name=name: open(os.path.join(samples_dir, name), 'rb').read()
    # kestrel: its files at the offset with their extension; photorec: f<sector>.<ext> files
    kes_candidates = [(r['extension'], path) for r in kes.get(pos, []) for path in kestrel_files(r)]
    seen = [r['extension'] for r in kes.get(pos, [])]
    for tool, candidates, names in (('k', kes_candidates, {ext}), ('p', pho.get(pos, []), ALIAS.get(ext, {ext}))):
        hit, other, short = None, None, None
        for got_ext, path in candidates:
            got = judge(path, n, sha, data)
            if got == 'whole':
                if got_ext in names:
                    hit = os.path.getsize(path)
                else:
                    other = got_ext
            elif got == 'short' and got_ext in names:
                short = os.path.getsize(path)
        if hit is not None:
            row[tool][grade(hit, n)] += 1
            found[tool].add(pos)
            if hit == n:
                exact[tool].add(pos)
            elif tool == 'k' and grade(hit, n) == 2:
                longer.append('  %-18s at %10d (%8d bytes, %-13s %d bytes (+%d)' % (name, pos, n, where(pos) + '):',
                                                                                  hit, hit - n))
            continue
        row[tool + 'o'] += other is not None
        row[tool + 's'] += short is not None
        if tool == 'k':
            why = ('named %s' % other) if other else ('cut short at %d bytes' % short) if short is not None else \
                  ('bytes differ (%s)' % ','.join(seen)) if seen else 'nothing at the offset'
            misses.append('  %-18s at %10d (%8d bytes, %-13s %s' % (name, pos, n, where(pos) + '):', why))

def pct(a, b):
    return 100.0 * a / b if b else 0.0
print('%-10s %7s %8s %13s %6s %6s %9s %13s %6s %6s' % ('format', 'planted', 'kestrel', 'exact/rule/+', 'other', 'short',
                                                       'photorec', 'exact/rule/+', 'other', 'short'))
tot = {'n': 0, 'k': [0, 0, 0], 'ko': 0, 'ks': 0, 'p': [0, 0, 0], 'po': 0, 'ps': 0}
for label in sorted(rows):
    r = rows[label]
    for key in ('n', 'ko', 'ks', 'po', 'ps'):
        tot[key] += r[key]
    for key in ('k', 'p'):
        tot[key] = [a + b for a, b in zip(tot[key], r[key])]
for label, r in sorted(rows.items()) + [('all', tot)]:
    print('%-10s %7d %7.0f%% %13s %6d %6d %8.0f%% %13s %6d %6d' % (
          label, r['n'], pct(sum(r['k']), r['n']), '%d/%d/%d' % tuple(r['k']), r['ko'], r['ks'],
          pct(sum(r['p']), r['n']), '%d/%d/%d' % tuple(r['p']), r['po'], r['ps']))
print()
print('files reported: kestrel %d, photorec %d (planted %d)' % (sum(len(v) for v in kes.values()),
      sum(len(v) for v in pho.values()), len(planted)))
for label, part in (('on 4 KiB boundaries', [p for p in planted if p[0] % 4096 == 0]),
                    ('on odd sectors', [p for p in planted if p[0] % 4096]),
                    ('right after a file', [p for p in planted if p[0] in follows])):
    if part:
        print('planted %-20s %3d: kestrel %3d (exact %3d), photorec %3d (exact %3d)' % (
              label, len(part), *(sum(p[0] in s[t] for p in part) for t in 'kp' for s in (found, exact))))
img_exts = {'jpg', 'png', 'gif', 'bmp', 'tif', 'psd', 'ico'}
imgs = {}
for line in open(images_json):
    r = json.loads(line)
    imgs.setdefault(r['file_pos'], set()).add(r['extension'])
want = [p for p in planted if p[1] in img_exts]
print('--types images: %d files reported; pictures at their offsets with their extension: %d of %d' % (
      sum(len(v) for v in imgs.values()), sum(p[1] in imgs.get(p[0], ()) for p in want), len(want)))

# Files (and bytes) found with their exact length, per tool, and the speed ratios, on one line.
total_bytes = sum(p[2] for p in planted)
def exact_part(tool):
    files = len(exact[tool])
    size = sum(p[2] for p in planted if p[0] in exact[tool])
    return '%s %d of %d files (%.1f %%), %.1f of %.1f MB (%.1f %%)' % (
        {'k': 'kestrel', 'p': 'photorec'}[tool], files, len(planted), pct(files, len(planted)),
        size / 1e6, total_bytes / 1e6, pct(size, total_bytes))
summary = '%-8s exact length: %s; %s; photorec / kestrel %.2fx, kestrel / cat %.2fx' % (
    layout, exact_part('k'), exact_part('p'), photorec_s / kestrel_s, kestrel_s / cat_s)
open(summary_path, 'w').write(summary + '\n')
print()
print(summary)
if layout == 'old-data':
    behind = ['%s %d < %d' % (label, r['k'][0], r['p'][0]) for label, r in sorted(rows.items()) if r['k'][0] < r['p'][0]]
    share = pct(len(exact['k']), len(planted))
    met = lambda ok: 'met' if ok else 'NOT MET'
    print('goal: kestrel finds at least 97 %% with their exact length: %.1f %%, %s' % (share, met(share >= 97)))
    print('goal: kestrel finds as many as photorec with their exact length, in every format: %s%s' % (
          met(not behind), (' (behind: %s)' % ', '.join(behind)) if behind else ''))
    print('goal: photorec / kestrel at least 2x: %.2fx, %s' % (photorec_s / kestrel_s, met(photorec_s / kestrel_s >= 2)))
    print('goal: kestrel / cat at most 1.5x: %.2fx, %s' % (kestrel_s / cat_s, met(kestrel_s / cat_s <= 1.5)))
if misses:
    print()
    print("kestrel's misses:")
    print('\n'.join(misses))
if longer:
    print()
    print("kestrel's files longer than the size rule's length (found, not exact):")
    print('\n'.join(longer))
PY
)

  {
    echo "Deep scan of a 1 GiB carving image, layout $layout ($what),"
    echo "with $(wc -l < "$MANIFEST") files of $(cut -f2 "$MANIFEST" | sort -u | wc -l) formats ($(printf '%.0f' "$MB") MB);"
    echo "page cache warm, median of $RUNS runs (wall time and MB/s; cpu = user + system seconds of all threads)"
    echo
    row() { printf '%-42s %7.2f s %7.0f MB/s   cpu %6.2f s\n' "$1" "$2" "$(python3 -c "print($MB / $2)")" "$3"; }
    row "cat IMAGE > /dev/null" "$CAT" "$CAT_CPU"
    row "kestrel-cli scan --mode deep (all)" "$ALL" "$ALL_CPU"
    row "kestrel-cli scan --mode deep --types images" "$IMS" "$IMS_CPU"
    row "photorec (all families, writes its files)" "$PHO" "$PHO_CPU"
    echo
    ratio 'all checkers / images only:' "$ALL" "$IMS" "$ALL_CPU" "$IMS_CPU" 'goal: at most 1.2x'
    ratio 'photorec / kestrel (all):  ' "$PHO" "$ALL" "$PHO_CPU" "$ALL_CPU" 'goal: at least 2x'
    ratio 'kestrel (all) / cat:       ' "$ALL" "$CAT" "$ALL_CPU" "$CAT_CPU"
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo
    echo "Recall, byte for byte: a file recovered at the planted offset with the planted extension whose"
    echo "first LENGTH bytes are the planted file; its length exact / the size rule's (n / 512 + 1) * 512 /"
    echo "longer. Not counted as found: 'other', the right bytes at the offset under another extension;"
    echo "'short', a file with the right extension at the offset that is the planted file's beginning but"
    echo "shorter. PhotoRec may also say jpeg, tiff, htm."
    echo "PhotoRec's block size after its first pass: $PHO_BLOCK (it then looks for headers on those"
    echo "boundaries only, so above 512 the files planted on odd sectors are out of its reach)."
    echo "kestrel recover: $(tail -1 "$WORK/recover.txt")"
    echo
    echo "$RECALL"
  } | tee "$RESULTS"
}

for layout in "${LAYOUTS[@]}"; do
  measure "$layout"
  echo
done
echo "Both layouts:"
for layout in "${LAYOUTS[@]}"; do
  layout_paths "$layout"
  cat "$WORK/summary.txt"
  echo "         report: ${RESULTS#"$ROOT"/}"
done
