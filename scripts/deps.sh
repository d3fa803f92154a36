#!/usr/bin/env bash
# Installs what building and testing the flasher needs on Debian 12, when missing.
# Runs apt-get as root, or through sudo otherwise.
set -euo pipefail

packages=(
    build-essential cmake ninja-build
    qtbase5-dev libqt5serialport5-dev qtkeychain-qt5-dev libsecret-1-0 zlib1g-dev libssl-dev
)
if [ "${1:-}" = "--tests" ]; then
    packages+=(gnome-keyring dbus dbus-x11 g++-mingw-w64-x86-64 clang-format)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
