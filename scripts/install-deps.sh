#!/usr/bin/env bash
# Installs what Kestrel needs on Debian: `programs` to build and run the programs, `package` for the
# .deb besides, `all` (the default) to build and run the whole test suite. Idempotent: packages already present
# are left alone, and apt is only consulted when something is missing.
set -euo pipefail

# What building and running the programs needs (make run, make install): compilers, the engine's
# libraries, Qt 6 and the picture, PDF and media parts the window uses at run time.
PROGRAMS=(
  # build
  cmake ninja-build g++ pkg-config make
  # engine
  libblkid-dev libssl-dev zlib1g-dev libminizip-dev libjsoncpp-dev libcereal-dev libcli11-dev
  # the bundled sample is unpacked and checked by scripts/run-sample.sh
  xz-utils python3
  # device arrival and removal (the udev monitor)
  libudev-dev
  # desktop programs (Qt 6 Widgets, skins through QtUiTools, which needs the OpenGL module's CMake
  # files; picture formats; Chinese texts)
  qt6-base-dev qt6-tools-dev libqt6opengl6-dev qt6-image-formats-plugins fonts-noto-cjk
  # Qt's own texts (file dialogs, standard buttons) in Chinese
  qt6-translations-l10n
  # the preview's PDF view; the media player (Qt Multimedia, GStreamer's decoders)
  libpoppler-qt6-dev qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
)

# What the test suite and the benchmarks need on top (make test).
TESTS=(
  clang
  googletest libgtest-dev libbenchmark-dev libclang-rt-14-dev
  # fixtures and peers made by real drivers and tools
  ntfs-3g sleuthkit dosfstools mtools exfatprogs exfat-fuse fdisk fuse3 unzip time tzdata
  # a FUSE file with unreadable sectors (tests of damaged media)
  libfuse3-dev
  # PhotoRec (in testdisk), the deep scan benchmark's peer; python3 writes the FAT16 benchmark's files
  testdisk
  # sample pictures for the image checkers
  imagemagick
  # documents, audio/video and archives for the other checkers, written at test time by real tools
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui ffmpeg p7zip-full gcab zip
  # screenshots of the real window on a virtual X display (scripts/screenshots.sh)
  xvfb xauth qt6-qpa-plugins libxcb-cursor0
  # a private session bus for the taskbar progress test
  dbus-daemon
  # the window driven through the accessibility bus (tests/gui/atspi)
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # the installation test checks the desktop entry and the AppStream metadata with their validators
  desktop-file-utils appstream
)

# What make package needs on top of the programs: dpkg-shlibdeps (dpkg-dev) computes the package's
# dependencies, lintian checks the package.
PACKAGE=(dpkg-dev file lintian)

case "${1:-all}" in
  programs) PACKAGES=("${PROGRAMS[@]}") ;;
  package) PACKAGES=("${PROGRAMS[@]}" "${PACKAGE[@]}") ;;
  all) PACKAGES=("${PROGRAMS[@]}" "${TESTS[@]}") ;;
  *)
    echo "usage: install-deps.sh [programs|package|all]   (all: what make test needs; the default)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The result file's cipher library is fetched from the npm registry when the build is configured
# (cmake/sqlite3mc.cmake); Node.js usually brings npm along, Debian's npm package otherwise.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
