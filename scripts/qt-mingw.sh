#!/usr/bin/env bash
# Prints the folder of Qt 5.15 for MinGW (64-bit Windows) that the Windows build
# uses: ORVANTA_QT_MINGW, an unpacked toolkit or its .tar.xz, else the one in
# ../shared/toolchains/ beside the repository. A tarball is unpacked once into
# CACHE_DIR. Fails with the reason and where to get one when there is none.
#   qt-mingw.sh CACHE_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/toolkits.sh
cache=$1
tarball_name=qt5.15.8-mingw64.tar.xz

fail() {
    echo "qt-mingw.sh: $*" >&2
    echo "qt-mingw.sh: set ORVANTA_QT_MINGW to Qt 5.15 for MinGW-w64 64-bit (a folder with lib/cmake/Qt5, or $tarball_name)," >&2
    echo "qt-mingw.sh: or put $tarball_name into ../shared/toolchains/; see the README, section Windows" >&2
    exit 1
}

source=${ORVANTA_QT_MINGW:-../shared/toolchains/$tarball_name}
if [ -d "$source" ]; then
    [ -d "$source/lib/cmake/Qt5" ] || fail "$source holds no Qt (no lib/cmake/Qt5)"
    realpath "$source"
    exit 0
fi
[ -f "$source" ] || fail "no Qt for MinGW at $source"

unpack_once "$source" "$cache" || fail "cannot unpack $source"
qt=$(find "$cache" -mindepth 3 -maxdepth 4 -type d -path '*/lib/cmake/Qt5' | head -n1)
[ -n "$qt" ] || fail "$source holds no Qt (no lib/cmake/Qt5)"
realpath "$qt/../../.."
