#!/usr/bin/env bash
# Builds the Debian package and checks it as a user's machine meets it: lintian,
# the desktop entry and AppStream validators; with --install it then installs it,
# starts the flasher from its menu entry under Xvfb in a home of its own, and
# removes it again. That installs system-wide (as root), so it refuses to run
# where the package is installed.
#   check-package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-helpers.sh
install=""
[ "${1:-}" = --install ] && install=1

fail() {
    echo "check-package.sh: $*" >&2
    exit 1
}

package=orvanta-flasher
app_id=ru.orvanta.Flasher
title="Orvanta Flasher"
first_start_title="Настройки"

if [ -n "$install" ]; then
    [ "$(id -u)" -eq 0 ] || fail "--install installs system-wide: run it as root"
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        fail "$package is installed on this machine; remove it first (dpkg -r $package)"
    fi
fi

scripts/package.sh
debs=(build-package/"$package"_*.deb)
deb=${debs[0]}

work=$(mktemp -d)
installed=""
xvfb_pid=""
session=""
cleanup() {
    [ -z "$session" ] || kill "$session" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -z "$installed" ] || dpkg -r "$package" >/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error "$deb"

echo "== desktop entry and AppStream metainfo"
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$app_id.metainfo.xml"
if [ -z "$install" ]; then
    echo "check-package.sh: the package builds and passes lintian and the validators"
    exit 0
fi

echo "== install"
dpkg -i "$deb"
installed=1

echo "== every program has its man page; the command-line ones start"
for program in $(dpkg -L "$package" | grep '^/usr/bin/'); do
    name=$(basename "$program")
    [ -f "/usr/share/man/man1/$name.1.gz" ] || fail "$name has no man page"
    if [ "$name" != "$package" ]; then
        "$program" --help >/dev/null || fail "$name --help failed"
    fi
done

echo "== start from the menu entry under Xvfb"
launcher=$(sed -n 's/^Exec=//p' "/usr/share/applications/$app_id.desktop")
start_xvfb "$work" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

# Waits for a window with exactly this title and prints its id.
wait_for_window() {
    local id=""
    for _ in $(seq 300); do
        id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n1) && [ -n "$id" ] && break
        kill -0 "$session" 2>/dev/null || fail "the flasher ended before showing \"$1\": $(cat "$work/flasher.log")"
        sleep 0.1
    done
    [ -n "$id" ] || fail "no window \"$1\" within 30 s: $(cat "$work/flasher.log")"
    echo "$id"
}

press() {
    xdotool windowfocus --sync "$1"
    xdotool key "$2"
}

home="$work/home"
mkdir -p "$home"
HOME="$home" scripts/with-keyring.sh "$work/keyring" "$launcher" >"$work/flasher.log" 2>&1 &
session=$!

# A first start asks for the API key before the window appears.
press "$(wait_for_window "$first_start_title")" Escape
window=$(wait_for_window "$title")
# The title can be found a moment before the window manager hints are all set.
has_icon=""
for _ in $(seq 50); do
    xprop -id "$window" _NET_WM_ICON 2>/dev/null | grep -q "Icon (" && has_icon=1 && break
    sleep 0.1
done
[ -n "$has_icon" ] || fail "the window has no icon"
pid=$(xdotool getwindowpid "$window")
[ "$(readlink "/proc/$pid/cwd")" = "$home/OrvantaFlasher" ] ||
    fail "the flasher runs in $(readlink "/proc/$pid/cwd"), not in ~/OrvantaFlasher"

press "$window" ctrl+q
for _ in $(seq 100); do
    kill -0 "$session" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$session" 2>/dev/null && fail "the flasher did not end on Ctrl+Q"
wait "$session" || fail "the flasher failed: $(cat "$work/flasher.log")"
session=""
[ -f "$home/OrvantaFlasher/options.ini" ] || fail "the flasher left no options.ini in ~/OrvantaFlasher"

echo "== remove"
dpkg -r "$package"
installed=""
[ ! -e "/usr/bin/$package" ] || fail "/usr/bin/$package is still there after removal"
echo "check-package.sh: the package builds, passes lintian and the validators, installs, starts and removes cleanly"
