#!/usr/bin/env bash
# The tests' own homes, and the guard of the user's real one. CTest runs
# "prepare" before the first test and "check" after the last.
#   real_home.sh prepare ROOT NAME...  makes ROOT/NAME/{home,config,data,cache}
#                                      anew and notes the real home
#   real_home.sh check ROOT            fails when the real home changed since
# Only what the suite's programs could leave in a home is compared (Qt's and the
# program's configuration, the secret store's keyrings, D-Bus and font caches, new
# names at the top of the home), so that other programs of the machine working in
# the same home meanwhile do not fail the suite.
set -euo pipefail
action=$1
root=${2:?the directory of the test homes}
shift 2
notes=$root/real-home.before

config=${XDG_CONFIG_HOME:-$HOME/.config}
data=${XDG_DATA_HOME:-$HOME/.local/share}
cache=${XDG_CACHE_HOME:-$HOME/.cache}

names() {
    local dir
    for dir in "$@"; do
        [ -d "$dir" ] && LC_ALL=C ls -A "$dir" | sed "s|^|$dir/|"
    done
    return 0
}

contents() {
    local file
    for file in "$@"; do
        [ -f "$file" ] && sha256sum "$file"
    done
    return 0
}

snapshot() {
    names "$HOME" "$config" "$data" "$data/keyrings" "$cache" "$HOME/.dbus"
    contents "$config/QtProject.conf" "$config"/Orvanta* "$config"/orvanta* "$data"/keyrings/*
}

case $action in
prepare)
    rm -rf -- "$root"
    for name in "$@"; do
        mkdir -p "$root/$name/home" "$root/$name/config" "$root/$name/data" "$root/$name/cache"
    done
    snapshot >"$notes"
    ;;
check)
    if ! snapshot | diff -u "$notes" - >"$root/real-home.diff"; then
        echo "The tests changed the user's home ($HOME):"
        cat "$root/real-home.diff"
        exit 1
    fi
    echo "The user's home is as it was before the tests."
    ;;
*)
    echo "usage: real_home.sh prepare ROOT NAME... | check ROOT" >&2
    exit 2
    ;;
esac
