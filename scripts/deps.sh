#!/usr/bin/env bash
# Installs what building and testing the flasher needs on Debian 12, when missing.
#   deps.sh            build and run the flasher
#   deps.sh --package  also build its Debian package
#   deps.sh --windows  also build the Windows program's installer
#   deps.sh --tests    also run the tests, check the packages and drive the
#                      Windows window under Wine
# Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(
    build-essential cmake ninja-build
    qtbase5-dev libqt5serialport5-dev qtkeychain-qt5-dev libsecret-1-0 zlib1g-dev libssl-dev
)
package_tools=(dpkg-dev file)
windows_tools=(g++-mingw-w64-x86-64 libz-mingw-w64-dev nsis)
case "${1:-}" in
--package)
    packages+=("${package_tools[@]}")
    ;;
--windows)
    packages+=("${windows_tools[@]}")
    ;;
--tests)
    # clang and its runtimes build the fuzz targets. Wine's own fonts give the
    # window the font Windows has; tesseract reads the window's texts. QEMU of
    # the real-ROM tests needs the libraries of the second line, its relay python3.
    packages+=(gnome-keyring dbus dbus-x11 clang-format clang libclang-rt-14-dev wine wine64 fonts-wine
        libglib2.0-0 libpixman-1-0 libgcrypt20 libfdt1 libpng16-16 libgnutls30 python3
        "${windows_tools[@]}" "${package_tools[@]}" lintian desktop-file-utils appstream
        xvfb x11-utils xdotool procps imagemagick tesseract-ocr tesseract-ocr-rus e2fsprogs)
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "deps.sh: missing packages: ${missing[*]}" >&2
        echo "deps.sh: run as root, or install them: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    sudo="sudo"
fi
if ! { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }; then
    echo "deps.sh: could not install: ${missing[*]}" >&2
    exit 1
fi
