#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root); with
# --package also the packaging tools.
# Safe to run again: apt-get skips what is installed, links and directories are made only when missing.
set -euo pipefail

packages=(
    # toolchain and test frameworks
    build-essential cmake pkg-config git googletest libgtest-dev libgmock-dev
    python3 python3-dev python3-pytest python3-numpy python3-levenshtein
    # reader module
    libtesseract-dev tesseract-ocr tesseract-ocr-spa tesseract-ocr-eng libleptonica-dev
    libboost-python-dev libboost-filesystem-dev libestools-dev libwebp-dev
    # speech engine stand-in
    libespeak-ng-dev espeak-ng-data libsoxr-dev
    # camera program
    libgtk-4-dev libepoxy-dev libtiff-dev libzbar-dev libinih-dev
    # headless OpenGL ES 2 on Mesa's software renderer for the debayer tests
    libegl-dev libgles-dev libegl-mesa0
    # independent readers of the DNG files and the barcode test images
    libtiff-tools dcraw libraw-bin qrencode zbar-tools
    # camera hardware access (GLib checks) and its device emulator (Leptonica reads the scene)
    libglib2.0-dev libleptonica-dev
    # spoken books of the reading client: MP3 encoding, XML, checking the books, test pages
    lame python3-lxml epubcheck python3-pil fonts-dejavu-core
    # DAISY Ace checks the books' accessibility in a headless browser: Debian's, not a download
    chromium
    # the kernel community's V4L2 tools (media-ctl, v4l2-ctl, v4l2-compliance) judge the emulator
    v4l-utils
    # tools used by tests, demo and benchmarks
    xvfb xauth sox alsa-utils dbus imagemagick libimage-exiftool-perl
    # camera program: its raw developer, and its end-to-end tests (synthetic input, screen reader)
    libraw-dev xdotool qrencode python3-gi python3-pil gir1.2-atspi-2.0 at-spi2-core libglib2.0-bin
    clang libclang-rt-14-dev
    # the format check of .ci/run
    clang-format
    # one page read under Valgrind's memory checker
    valgrind
    # the camera soak keeps both cores busy
    stress-ng
    # the reading app: GTK 4 and libadwaita through GObject introspection, GStreamer sound
    python3-gi python3-gi-cairo gir1.2-gtk-4.0 gir1.2-adw-1 python3-gst-1.0 gir1.2-gstreamer-1.0
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
    # its translations, desktop entry and metainfo checks, and its end-to-end tests' sound server
    gettext desktop-file-utils appstream pulseaudio pulseaudio-utils
)
# With --package, also what scripts/package.sh needs: Debian's packaging tools and checkers, the
# chroot builder, and the emulator that runs the phone's arm64 binaries.
if [ "${1:-}" = --package ]; then
    packages+=(debhelper dh-python dpkg-dev fakeroot lintian piuparts mmdebstrap qemu-user-static
        ccache)
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" = 0 ]; then
    missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
else
    echo "setup.sh: not root, skipping package installation" >&2
fi

# Tesseract's data is looked up in two fixed places; Debian keeps it in a third.
debian_tessdata=$(dirname "$(ls /usr/share/tesseract-ocr/*/tessdata/eng.traineddata 2>/dev/null | head -n 1)" 2>/dev/null || true)
if [ -n "$debian_tessdata" ] && [ "$(id -u)" = 0 ]; then
    for dir in /usr/local/share/tessdata /usr/share/tesseract-ocr/tessdata; do
        if [ ! -e "$dir" ]; then
            mkdir -p "$(dirname "$dir")"
            ln -s "$debian_tessdata" "$dir"
        fi
    done
fi

# DAISY's accessibility checker for the spoken books, from the npm registry (with Node.js and npm
# of the machine). Its browser is Debian's Chromium: no install script runs, so nothing downloads
# a browser of its own. It takes a minute or two; the book tests skip it, and say so, when it is
# missing, so a failed install warns instead of stopping the set-up.
ace_version=1.4.6
if [ "$(id -u)" = 0 ] && command -v npm >/dev/null; then
    if ! ace-puppeteer --version 2>/dev/null | grep -qx "$ace_version"; then
        PUPPETEER_SKIP_DOWNLOAD=1 ELECTRON_SKIP_BINARY_DOWNLOAD=1 \
            npm install -g --ignore-scripts --no-audit --no-fund "@daisy/ace@$ace_version" ||
            echo "setup.sh: DAISY Ace could not be installed; the book tests will skip it" >&2
    fi
fi

# Runtime directories shared with the user-interface program.
if [ "$(id -u)" = 0 ]; then
    mkdir -p /var/quirel/wav /var/quirel/unix_ipc /var/quirel/picamera
fi
