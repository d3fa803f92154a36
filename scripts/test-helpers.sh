# Functions the test scripts share; sourced, not run.

# use_private_wine DIR: a Wine prefix in DIR/prefix, and the desktop folders Wine
# writes beside it (menu entries, icons and MIME types for what is installed,
# shader caches) in DIR too, so that no run leaves them in the user's home.
use_private_wine() {
    export WINEPREFIX=$1/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export XDG_CONFIG_HOME=$1/xdg/config XDG_DATA_HOME=$1/xdg/data XDG_CACHE_HOME=$1/xdg/cache
}

# start_xvfb DIR: an X server of its own on a free display, exported as DISPLAY,
# its process in xvfb_pid and its messages in DIR/xvfb.log. False when it does
# not come up.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$1/display" 2>"$1/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$1/display" ] && break
        sleep 0.1
    done
    [ -s "$1/display" ] || return 1
    export DISPLAY=":$(cat "$1/display")"
}

# start_com5_sim SIMULATOR DIR CHIP [SIMULATOR OPTION...]: the simulator's port,
# linked as DIR/tty, becomes COM5 of $WINEPREFIX; its process is in sim_pid. When
# the port is closed it writes DIR/flash.bin and DIR/commands.log and ends.
# False, with the simulator's messages on stderr, when it never says it is ready.
start_com5_sim() {
    local simulator=$1 dir=$2 chip=$3
    shift 3
    "$simulator" --chip "$chip" --link "$dir/tty" --image-out "$dir/flash.bin" --log-out "$dir/commands.log" \
        "$@" >"$dir/sim.out" 2>"$dir/sim.err" &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready ' "$dir/sim.out" 2>/dev/null && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q '^ready ' "$dir/sim.out" 2>/dev/null; then
        echo "the simulator did not get ready: $(cat "$dir/sim.err")" >&2
        return 1
    fi
    ln -sfn "$(readlink -f "$dir/tty")" "$WINEPREFIX/dosdevices/com5"
}
