#!/usr/bin/env bash
# scripts/demo.sh against the real simulator, with a stand-in for the window that
# reports where and with what it was started, and ends when the test says so.
#   demo_test.sh DEMO_SCRIPT ROMSIM
set -uo pipefail
demo=$1
romsim=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() {
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "FAIL: $what" >&2
        failed=$((failed + 1))
    fi
}

# The stand-in copies its working directory and options.ini into started, then
# waits (20 s at most) for a file named release beside itself.
flasher=$work/flasher
cat >"$flasher" <<'EOF'
#!/bin/sh
here=$(dirname "$0")
{ pwd; cat options.ini; } >"$here/started"
for _ in $(seq 200); do
    [ -e "$here/release" ] && exit 0
    sleep 0.1
done
exit 1
EOF
chmod +x "$flasher"

wait_for() {
    for _ in $(seq 100); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# Simulators serving a port in this directory.
simulators_in() {
    pgrep -f -- "--link $1/ttyESP32" || true
}

reset_stand_in() {
    rm -f "$work/started" "$work/release"
}

# In the background too, the demo itself is the job: a signal to the job reaches it.
run_demo() {
    exec "$demo" --flasher "$flasher" --romsim "$romsim" --dir "$1"
}

# Starts with the magic byte; its last byte is the checksum of its one segment's
# data (0xEF, XOR every byte) and the segment's length leaves no byte unaccounted.
is_esp_image() {
    local size x=239 byte
    [ "$(od -An -tx1 -N 1 "$1")" = " e9" ] || return 1
    size=$(od -An -tu4 -j 28 -N 4 "$1" | tr -d ' ')
    [ $(((32 + size) / 16 * 16 + 16)) -eq "$(stat -c %s "$1")" ] || return 1
    for byte in $(od -An -v -tu1 -j 32 -N "$size" "$1"); do
        x=$((x ^ byte))
    done
    [ "$x" -eq "$(od -An -tu1 -j $((32 + size + 15)) -N 1 "$1" | tr -d ' ')" ]
}

# The partition table's last entry is the MD5 of the entries before it.
partition_md5_matches() {
    local table=$1
    [ "$(head -c 96 "$table" | md5sum | cut -c1-32)" = "$(od -An -tx1 -j 112 -N 16 "$table" | tr -d ' \n')" ]
}

whole_demo() {
    local dir=$work/whole
    reset_stand_in
    touch "$work/release"
    (run_demo "$dir") >"$work/out" 2>"$work/err"
    local status=$?
    check "a whole demo ends well: $(cat "$work/err")" [ "$status" -eq 0 ]
    check "the window runs in the demo directory" grep -qx "$dir" "$work/started"
    check "options.ini names the simulator's port" grep -qx "comport=\"$dir/ttyESP32\"" "$work/started"
    check "options.ini asks for 921600 (index 7), 4M, esp32 and the sample" \
        grep -qz 'speed=7.*flashsize=1.*mode=2.*file=esp32_demo_app.bin' "$work/started"
    check "the module's flash is where the demo says" grep -qx "demo: the module's flash: $dir/flash.bin" "$work/out"
    check "the command log is where the demo says" grep -qx "demo: the commands it received: $dir/commands.log" "$work/out"
    check "the simulator saved the whole flash" [ "$(stat -c %s "$dir/flash.bin")" -eq $((4 * 1024 * 1024)) ]
    check "the simulator has ended" [ -z "$(simulators_in "$dir")" ]
    check "the port link is gone" [ ! -e "$dir/ttyESP32" ]
    check "the bootloader is an ESP image" is_esp_image "$dir/esp32_bootloader.bin"
    check "the application starts as an ESP image" [ "$(od -An -tx1 -N 1 "$dir/esp32_demo_app.bin")" = " e9" ]
    check "the partition table is 3 KiB" [ "$(stat -c %s "$dir/esp32_partitions_4MB.bin")" -eq 3072 ]
    check "the partition table's MD5 entry matches" partition_md5_matches "$dir/esp32_partitions_4MB.bin"
}

# A demo in the background, its window up; its pid in demo_pid.
start_demo() {
    reset_stand_in
    (run_demo "$1") >"$work/out_background" 2>&1 &
    demo_pid=$!
    check "the demo in $1 starts its window" wait_for "$work/started"
}

started_twice() {
    local dir=$work/twice first
    start_demo "$dir"
    first=$demo_pid
    rm -f "$work/started"
    (run_demo "$dir") >"$work/out2" 2>"$work/err2"
    local status=$?
    check "the second demo fails" [ "$status" -eq 1 ]
    check "the second demo says why" grep -q "a demo is already running in $dir" "$work/err2"
    check "the second demo started no window" [ ! -e "$work/started" ]
    check "one simulator serves the first demo" [ "$(simulators_in "$dir" | wc -l)" -eq 1 ]
    check "the first demo's port is still there" [ -L "$dir/ttyESP32" ]
    touch "$work/release"
    wait "$first"
    status=$?
    check "the first demo ends well" [ "$status" -eq 0 ]
}

simulator_fails() {
    local dir=$work/blocked
    reset_stand_in
    mkdir -p "$dir"
    touch "$dir/ttyESP32"
    (run_demo "$dir") >"$work/out" 2>"$work/err"
    local status=$?
    check "the demo fails when the simulator cannot start" [ "$status" -eq 1 ]
    check "the demo names the simulator's reason" grep -q "the simulator did not start: .*exists and is not a symlink" "$work/err"
    check "no window was started" [ ! -e "$work/started" ]
    check "no simulator is left" [ -z "$(simulators_in "$dir")" ]
}

stopped_by_signal() {
    local dir=$work/stopped
    start_demo "$dir"
    kill -TERM "$demo_pid"
    wait "$demo_pid"
    local status=$?
    check "a stopped demo ends with 143" [ "$status" -eq 143 ]
    check "a stopped demo leaves no simulator" [ -z "$(simulators_in "$dir")" ]
    check "a stopped demo leaves no window" [ -z "$(pgrep -f -- "^/bin/sh $flasher")" ]
    touch "$work/release"
}

whole_demo
started_twice
simulator_fails
stopped_by_signal

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
