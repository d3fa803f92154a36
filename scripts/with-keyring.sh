#!/usr/bin/env bash
# Runs a command in a D-Bus session of its own with an unlocked gnome-keyring whose
# files live in DIR (made anew), so that no keyring of the user's is read or asked
# to unlock.
#   with-keyring.sh DIR COMMAND [ARG...]
set -euo pipefail
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir"
XDG_DATA_HOME="$dir" exec dbus-run-session -- sh -c '
    eval "$(printf orvanta | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
    exec "$@"
' sh "$@"
