#!/usr/bin/env bash
# Runs a command in a D-Bus session of its own with an unlocked gnome-keyring whose
# files and control socket live in DIR (made anew), so that no keyring of the
# user's is read, changed or asked to unlock. CTest runs every test that reaches
# the secret store through it, with HOME and XDG_CONFIG_HOME already the test's
# own; the keyring's data and runtime directories are made here.
#   with-keyring.sh DIR COMMAND [ARG...]
set -euo pipefail
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir/data"
mkdir -m 700 "$dir/runtime"
# The desktop's variables would steer the secret store client to another back-end.
unset GNOME_KEYRING_CONTROL XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION KDE_SESSION_VERSION
# Tests that write to the secret store check for this before they do.
export ORVANTA_PRIVATE_KEYRING=1
XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/runtime" exec dbus-run-session -- sh -c '
    eval "$(printf orvanta | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
    exec "$@"
' sh "$@"
