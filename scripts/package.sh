#!/usr/bin/env bash
# Builds the Debian packages into dist/ (the .debs, .buildinfo and .changes) and checks them:
# lintian (no error, no warning), piuparts (install, upgrade from itself, purge in a clean
# Debian 12 chroot), and a smoke run of the installed system in such a chroot (a page read with
# quirel-read, the camera program up to its configuration lookup, locutor writing a WAV file, the
# reading app's libraries, options and translation, its desktop entry and metainfo validated).
#
#   scripts/package.sh                  build for this machine and check
#   scripts/package.sh --arch arm64     cross-build for the phone in a build chroot, check the
#                                       packages' architecture and lintian, run locutor and a
#                                       camera-layer test under qemu-user-static when it can
#   --no-check                          build only
#   --no-build                          check the packages already in dist/
#
# Run as root on Debian 12; it runs scripts/setup.sh --package for the tools. The chroots are made
# once with mmdebstrap under QUIREL_CHROOTS (default /var/cache/quirel-chroots) from
# QUIREL_MIRROR; nothing is installed on this machine but the build dependencies of a native
# build. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

arch=$(dpkg --print-architecture)
check=1
build=1
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=$2; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --no-check) check=0; shift ;;
    --no-build) build=0; shift ;;
    *) echo "usage: $0 [--arch ARCH] [--no-check] [--no-build]" >&2; exit 2 ;;
    esac
done
native=$(dpkg --print-architecture)
chroots=${QUIREL_CHROOTS:-/var/cache/quirel-chroots}
mirror=${QUIREL_MIRROR:-http://deb.debian.org/debian}
security=${QUIREL_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main"
    "deb $security bookworm-security main")
# Packages are CPU-heavy to build on a small machine: no tests (they run from the source tree),
# no debug-symbol packages, two jobs.
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-nocheck noautodbgsym parallel=2}
export DEBIAN_FRONTEND=noninteractive
# Repeated native builds reuse their compilations.
if command -v ccache >/dev/null && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

say() { printf '\n== %s\n' "$*"; }
bash scripts/setup.sh --package >/dev/null
version=$(dpkg-parsechangelog -S Version)

# The source as the checkout has it (tracked and new files, nothing ignored), outside the tree:
# dpkg-buildpackage writes its results beside the source directory.
work=$top/build-package/$arch
cross=$chroots/cross-$arch
changes=quirel_${version}_$arch.changes
if [ "$build" = 1 ]; then
rm -rf "$work"
mkdir -p "$work/quirel-$version" dist
git ls-files -z --cached --others --exclude-standard |
    tar -c --null -T - --ignore-failed-read 2>/dev/null | tar -x -C "$work/quirel-$version"
rm -f dist/quirel*_"$arch".* dist/*_"$arch".deb
fi

# Mounts the kernel's file systems into a chroot for the length of one command.
in_chroot() {
    local root=$1
    shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    local status=0
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        DEBIAN_FRONTEND=noninteractive DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS" LANG=C.UTF-8 \
        "$@" || status=$?
    umount -R "$root/dev" || umount -l "$root/dev"
    umount "$root/proc" || umount -l "$root/proc"
    return $status
}

base_tarball() {
    # A phone's system runs systemd: the clean chroot has it from the start, so that the test
    # judges what these packages leave behind, not what installing systemd itself leaves.
    local tarball=$chroots/bookworm-minbase-systemd.tar.gz
    if [ ! -s "$tarball" ]; then
        say "making the clean Debian 12 chroot $tarball" >&2
        mkdir -p "$chroots"
        mmdebstrap --variant=minbase --include=systemd --mode=root bookworm "$tarball" \
            "${sources[@]}" >&2
    fi
    echo "$tarball"
}

if [ "$build" = 0 ]; then
    [ -s "dist/$changes" ] || { echo "no dist/$changes to check" >&2; exit 1; }
    mkdir -p "$work"
elif [ "$arch" = "$native" ]; then
    say "building the packages for $arch"
    (cd "$work/quirel-$version" && dpkg-buildpackage -us -uc -b)
else
    # A build chroot with Debian's cross toolchain and the build dependencies for $arch: none
    # of them touches this machine.
    if [ ! -x "$cross/usr/bin/dpkg-buildpackage" ]; then
        say "making the cross-build chroot $cross"
        mkdir -p "$chroots"
        rm -rf "$cross"
        mmdebstrap --variant=buildd --mode=root --architectures="$native,$arch" \
            --include=build-essential,crossbuild-essential-"$arch",debhelper,dh-python,fakeroot,qemu-user-static \
            bookworm "$cross" "${sources[@]}"
    fi
    rm -rf "$cross/build"
    mkdir -p "$cross/build"
    # GTK 4's -dev packages pull in gobject-introspection for the target, which cannot be
    # installed beside the build machine's Python; nothing here runs it, so the build chroot
    # gets an empty package of that name and version for $arch.
    gi_version=$(in_chroot "$cross" sh -c "apt-get update -q >/dev/null && apt-cache show --no-all-versions gobject-introspection:$arch | sed -n 's/^Version: //p'")
    if ! in_chroot "$cross" dpkg -s "gobject-introspection:$arch" >/dev/null 2>&1; then
        stub=$cross/build/gi-stub
        mkdir -p "$stub/DEBIAN"
        printf 'Package: gobject-introspection\nVersion: %s\nArchitecture: %s\nMaintainer: none <none@invalid>\nDescription: empty stand-in for the cross build\n' \
            "$gi_version" "$arch" >"$stub/DEBIAN/control"
        dpkg-deb -b "$stub" "$cross/build/gi-stub.deb" >/dev/null
        in_chroot "$cross" dpkg -i /build/gi-stub.deb
    fi
    cp -a "$work/quirel-$version" "$cross/build/"
    say "installing the build dependencies for $arch in $cross"
    in_chroot "$cross" sh -c "apt-get update -q && apt-get build-dep -y -q -a $arch /build/quirel-$version"
    say "cross-building the packages for $arch"
    in_chroot "$cross" sh -c "cd /build/quirel-$version && dpkg-buildpackage -a $arch -us -uc -b"
    cp "$cross"/build/*.deb "$cross"/build/*.changes "$cross"/build/*.buildinfo "$work/"
fi
if [ "$build" = 1 ]; then
    # The architecture-independent package is the same file from either build.
    for f in "$work"/*.deb "$work"/*.buildinfo "$work/$changes"; do
        cp "$f" dist/
    done
fi
say "built"
ls -l dist/*_"$version"_*.deb "dist/$changes"
for deb in dist/*_"$version"_"$arch".deb dist/*_"$version"_all.deb; do
    printf '%s: %s\n' "$(basename "$deb")" "$(dpkg-deb -f "$deb" Architecture)"
done
[ "$check" = 1 ] || exit 0

say "lintian"
lintian --fail-on error,warning --display-info "dist/$changes"
echo "lintian: 0 errors, 0 warnings"

if [ "$arch" != "$native" ]; then
    # The phone's binaries, run under user-mode emulation with the build chroot's $arch
    # libraries as their root (no binfmt registration needed).
    qemu=$(command -v "qemu-${arch/arm64/aarch64}-static" || true)
    if [ -z "$qemu" ]; then
        echo "no qemu-user-static for $arch: the $arch binaries are not run"
        exit 0
    fi
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    # The target's dynamic loader, run as a program, tells whether emulation works here.
    if ! QEMU_LD_PREFIX=$cross "$qemu" "$cross"/lib/ld-linux-*.so.1 --version >/dev/null 2>&1; then
        echo "$(basename "$qemu") cannot run $arch programs here: they are not run"
        exit 0
    fi
    say "locutor from the $arch packages under $(basename "$qemu")"
    run=$work/run
    rm -rf "$run"
    mkdir -p "$run"
    for deb in dist/quirel-speech-standin_"$version"_"$arch".deb \
        dist/quirel-tools_"$version"_"$arch".deb; do
        dpkg-deb -x "$deb" "$run/root"
    done
    file -b "$run/root/usr/bin/locutor"
    (cd "$run" && QEMU_LD_PREFIX=$cross LD_LIBRARY_PATH=$run/root/usr/lib/$triplet/quirel \
        "$qemu" "$run/root/usr/bin/locutor" "Buenos días. Esta es una prueba de lectura." prueba alba |
        tail -2) || true
    ls -l "$run/prueba.wav" "$run/prueba.utt"
    [ -s "$run/prueba.wav" ]
    command -v soxi >/dev/null && soxi "$run/prueba.wav" | grep -E 'Sample Rate|Channels|Duration'

    say "a camera-layer test built for $arch, under $(basename "$qemu")"
    in_chroot "$cross" sh -c "apt-get install -y -q googletest libgtest-dev:$arch libgmock-dev:$arch >/dev/null &&
        mkdir -p /build/tests-$arch && cd /build/tests-$arch &&
        cmake /build/quirel-$version -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=${triplet%%-*} \
            -DCMAKE_C_COMPILER=$triplet-gcc -DCMAKE_CXX_COMPILER=$triplet-g++ \
            -DPKG_CONFIG_EXECUTABLE=/usr/bin/$triplet-pkg-config -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CROSSCOMPILING_EMULATOR=\"/usr/bin/qemu-${arch/arm64/aarch64}-static;-L;/\" \
            -DQUIREL_TESTS=ON >/dev/null && make -j2 test_pixel_formats >/dev/null"
    test=$cross/build/tests-$arch/tests/common/capture/test_pixel_formats
    file -b "$test"
    QEMU_LD_PREFIX=$cross "$qemu" "$test" | tail -3
    exit 0
fi

say "piuparts: install, upgrade from itself, purge"
tarball=$(base_tarball)
# The archive version of an upgrade test is this same build, from a local repository.
repo=$work/repo
rm -rf "$repo"
mkdir -p "$repo"
cp dist/*_"$version"_"$arch".deb dist/*_"$version"_all.deb "$repo/"
(cd "$repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)
rm -f "$work/piuparts.log"
piuparts --basetgz="$tarball" --distribution=bookworm --mirror="$mirror main" \
    --bindmount="$repo" --extra-repo="deb [trusted=yes] file://$repo ./" \
    --log-file="$work/piuparts.log" "dist/$changes" >/dev/null || {
    tail -40 "$work/piuparts.log"
    exit 1
}
grep -E "PASS|FAIL" "$work/piuparts.log" | tail -5

say "the installed system in a clean Debian 12 chroot"
smoke=$chroots/smoke-$arch
rm -rf "$smoke"
mkdir -p "$smoke"
tar -xzf "$tarball" -C "$smoke"
mkdir -p "$smoke/debs"
cp dist/*_"$version"_"$arch".deb dist/*_"$version"_all.deb "$smoke/debs/"
cp /etc/resolv.conf "$smoke/etc/resolv.conf" 2>/dev/null || true
in_chroot "$smoke" sh -c 'apt-get update -q >/dev/null && apt-get install -y -q /debs/*.deb >/dev/null'
# A user of the phone, in the group the shared directories belong to.
in_chroot "$smoke" sh -c 'useradd -m -G quirel phone && ls -ld /var/quirel /var/quirel/* /tmp/wav'
# Its progress (each sentence's file as it is announced) goes to the error stream, the text out.
in_chroot "$smoke" su phone -c 'cd && quirel-read --no-play /usr/share/doc/quirel/examples/page.jpg' \
    >"$work/smoke-read.log" 2>&1
grep -E '^\[' "$work/smoke-read.log" | sed -n '1,3p;$p'
grep -vE '^\[|^Reading' "$work/smoke-read.log" | sed -n 1,2p | cut -c1-100
grep -q 'sentence 1: .*\.wav' "$work/smoke-read.log"
grep -q 'end of the page' "$work/smoke-read.log"
in_chroot "$smoke" su phone -c 'cd && locutor "Buenos días. Esta es una prueba." prueba alba >/dev/null; ls -l prueba.wav prueba.utt'
# No device tree and no window system here: the program goes as far as its configuration lookup.
in_chroot "$smoke" su phone -c 'cd && ocularis; echo "ocularis exit status $?"' 2>&1 | tail -5
say "the reading app as installed"
# Its libraries load (GTK 4, libadwaita, GStreamer with a sound sink), its options answer, and
# without a display it says so, in the user's language from the installed translation.
in_chroot "$smoke" su phone -c 'cd && quirel --help' | sed -n 1,4p
in_chroot "$smoke" su phone -c "python3 -c 'import gi; gi.require_version(\"Gst\", \"1.0\")
from gi.repository import Gst; Gst.init(None)
found = [n for n in (\"wavparse\", \"audioconvert\", \"pulsesink\", \"alsasink\") if Gst.ElementFactory.find(n)]
print(\"GStreamer elements:\", *found); assert found[:2] == [\"wavparse\", \"audioconvert\"] and len(found) > 2'"
status=0
in_chroot "$smoke" su phone -c 'cd && LANGUAGE=es quirel' >"$work/smoke-app.log" 2>&1 || status=$?
cat "$work/smoke-app.log"
if [ "$status" != 1 ] || ! grep -q 'no hay pantalla' "$work/smoke-app.log" ||
    grep -q Traceback "$work/smoke-app.log"; then
    echo "quirel without a display: exit status $status, not the clear message" >&2
    exit 1
fi
app_id=org.norvane.Quirel
desktop-file-validate "$smoke/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$smoke/usr/share/metainfo/$app_id.metainfo.xml"
# What the entry starts and shows is in the packages.
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$smoke/usr/share/applications/$app_id.desktop")
ls -l "$smoke/usr/bin/$exec_program" "$smoke/usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    "$smoke"/usr/share/locale/*/LC_MESSAGES/quirel.mo | awk '{print $1, $NF}'
say "files outside Debian's paths"
for deb in dist/*_"$version"_"$arch".deb dist/*_"$version"_all.deb; do
    dpkg-deb -c "$deb" | awk '{print $6}' | grep -E '^\./usr/local' && exit 1
done
echo "none under /usr/local"
rm -rf "$smoke"
