#!/usr/bin/env bash
# The tests' own homes, and the guard of the user's real one. CTest runs
# "prepare" before the first test and "check" after the last.
#   real_home.sh prepare ROOT NAME...  makes ROOT/NAME/{home,config,data,cache}
#                                      anew and notes the real home
#   real_home.sh check ROOT            fails when something appeared in the real
#                                      home since
# Only what the suite's programs could leave in a home is compared, so that other
# programs of the machine working in the same home meanwhile (a Qt program's file
# dialog, a desktop's keyring) do not fail the suite: new names at the top
# of the home, in its configuration, data, keyring, cache and D-Bus directories;
# the program's own configuration; and, of Qt's dialog state, which the user's
# Qt programs share, only the tests' own folders (tst_NAME-XXXXXX) it remembers.
# What disappeared meanwhile is left alone: Qt trims its dialog history.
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

test_folders_in() {
    [ -f "$1" ] && grep -o '/tst_[A-Za-z_]*-[A-Za-z0-9]*' "$1" | LC_ALL=C sort -u | sed "s|^|$1: |"
    return 0
}

snapshot() {
    names "$HOME" "$config" "$data" "$data/keyrings" "$cache" "$HOME/.dbus" "$HOME/.dbus/session-bus"
    contents "$config"/Orvanta* "$config"/orvanta*
    test_folders_in "$config/QtProject.conf"
}

case $action in
prepare)
    rm -rf -- "$root"
    for name in "$@"; do
        mkdir -p "$root/$name/home" "$root/$name/config" "$root/$name/data" "$root/$name/cache"
    done
    snapshot | LC_ALL=C sort >"$notes"
    ;;
check)
    appeared=$(snapshot | LC_ALL=C sort | LC_ALL=C comm -13 "$notes" -)
    if [ -n "$appeared" ]; then
        echo "The tests wrote into the user's home ($HOME):"
        echo "$appeared"
        exit 1
    fi
    echo "The user's home is as it was before the tests."
    ;;
*)
    echo "usage: real_home.sh prepare ROOT NAME... | check ROOT" >&2
    exit 2
    ;;
esac
