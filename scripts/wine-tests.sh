#!/usr/bin/env bash
# Runs the Windows build of orvanta-flash under Wine against the ROM bootloader
# simulator of the Linux build. Each case gets a fresh simulator whose
# pseudo-terminal becomes COM5 of a private Wine prefix; every run has a time
# limit, so a hang fails its case instead of holding CI.
#   scripts/wine-tests.sh MINGW_BUILD_DIR LINUX_BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/test-helpers.sh"

exe=$(realpath "$1/cli/orvanta-flash.exe")
romsim=$(realpath "$2/tools/romsim/orvanta-romsim")
work=$(mktemp -d)
use_private_wine "$work"
# Wine reads the command line in the locale's encoding: UTF-8, as a user's is.
export LC_ALL=C.UTF-8

# One prefix for all cases, and its server kept alive between them: Wine's
# start-up is paid once.
if ! timeout 300 wineboot --init >"$work/wineboot.log" 2>&1; then
    cat "$work/wineboot.log"
    echo "wine: the prefix could not be set up"
    exit 1
fi
wineserver --persistent
trap 'wineserver --kill; rm -rf "$work"' EXIT

passed=0
failed=0
case_dir=""

fail() {
    echo "FAIL $1: $2"
    for f in out err sim.err; do
        [ -s "$case_dir/$f" ] && sed "s/^/    $f: /" "$case_dir/$f"
    done
    failed=$((failed + 1))
}

# start_sim CHIP [SIMULATOR OPTION...]: the simulator's port becomes COM5.
start_sim() {
    start_com5_sim "$romsim" "$case_dir" "$@"
}

# stop_sim: the simulator ends by itself once the port is closed; a stubborn
# one is told to stop.
stop_sim() {
    for _ in $(seq 50); do
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
}

# flash LIMIT_SECONDS ARG...: orvanta-flash.exe in the case's directory; sets rc
# and seconds. Its output's Windows line ends are made Unix ones, for grep -x.
flash() {
    local limit=$1
    shift
    local start=$SECONDS
    (cd "$case_dir" && timeout "$limit" wine "$exe" "$@" >out 2>err)
    rc=$?
    seconds=$((SECONDS - start))
    sed -i 's/\r$//' "$case_dir/out" "$case_dir/err"
}

# image NAME SIZE: a file of random bytes.
image() {
    head -c "$2" /dev/urandom >"$case_dir/$1"
}

# landed FILE ADDRESS [SKIP]: the file's bytes from SKIP on are in the flash at
# ADDRESS + SKIP.
landed() {
    local size skip=${3:-0}
    size=$(stat -c %s "$case_dir/$1")
    cmp -s -n $((size - skip)) <(tail -c +$((skip + 1)) "$case_dir/$1") \
        <(tail -c +$(($2 + skip + 1)) "$case_dir/flash.bin")
}

# header_is ADDRESS HEX: bytes 2 and 3 of the image at ADDRESS.
header_is() {
    [ "$(od -An -tx1 -j $(($1 + 2)) -N2 "$case_dir/flash.bin" | tr -d ' \n')" = "$2" ]
}

new_case() {
    case_dir=$work/$1
    mkdir -p "$case_dir"
}

# A Cyrillic file name, which the ANSI code page of a Western system cannot hold.
new_case esp8266
image прошивка.bin 200000
start_sim esp8266
flash 120 --port COM5 --flash-size 4M --flash-mode dio прошивка.bin
stop_sim
if [ $rc -ne 0 ]; then
    fail esp8266 "exit code $rc"
elif ! landed прошивка.bin 0 4 || ! header_is 0 0240; then
    fail esp8266 "the flash does not hold the image"
else
    passed=$((passed + 1))
fi

# Compressed and verified, as an ESP32 takes its images from the command line.
new_case esp32
image esp32_bootloader.bin 20000
image esp32_partitions_4MB.bin 3072
image app.bin 300000
start_sim esp32
flash 120 --port COM5 --family esp32 --baud 921600 --flash-size 4M --verify app.bin
stop_sim
if [ $rc -ne 0 ]; then
    fail esp32 "exit code $rc"
elif ! landed esp32_bootloader.bin 0x1000 4 || ! header_is 0x1000 "$(od -An -tx1 -j2 -N1 "$case_dir/esp32_bootloader.bin" | tr -d ' ')20" \
    || ! landed esp32_partitions_4MB.bin 0x8000 || ! landed app.bin 0x10000; then
    fail esp32 "the flash does not hold the images"
elif ! grep -q '^CHANGE_BAUDRATE 921600$' "$case_dir/commands.log"; then
    fail esp32 "no change to 921600"
# The ESP32's ROM programs past a deflated stream's end: the application goes
# deflated up to a sector short of its last 32 KiB piece, its last 9216 bytes plain.
elif ! grep -q '^FLASH_DEFL_BEGIN size=290816 .* offset=0x10000$' "$case_dir/commands.log" \
    || ! grep -q '^FLASH_BEGIN size=9216 .* offset=0x57000$' "$case_dir/commands.log" \
    || ! grep -q '^SPI_FLASH_MD5 offset=0x10000 size=300000$' "$case_dir/commands.log"; then
    fail esp32 "the application was not sent compressed and verified"
else
    passed=$((passed + 1))
fi

# A region read into a file of a Cyrillic name, through a temporary file beside
# it that becomes the file once the ROM's MD5 holds; then the same read into a
# folder that does not exist, which leaves nothing.
new_case read
image old.bin 4194304
start_sim esp32 --flash-in "$case_dir/old.bin" --keep-running
flash 120 read --port COM5 --family esp32 --flash-size 4M --after no-reset 0x9000:24K нвс.bin
read_rc=$rc
flash 120 read --port COM5 --family esp32 --flash-size 4M 0x9000:4K 'C:\no-such-folder\nvs.bin'
stop_sim
if [ $read_rc -ne 0 ]; then
    fail read "exit code $read_rc"
elif ! cmp -s "$case_dir/нвс.bin" <(tail -c +$((0x9000 + 1)) "$case_dir/old.bin" | head -c $((24 << 10))); then
    fail read "the file is not the flash's bytes"
elif ls "$case_dir" | grep -q '\.part$'; then
    fail read "a temporary file was left: $(ls "$case_dir")"
elif [ $rc -ne 8 ] || ! grep -q 'no-such-folder' "$case_dir/err"; then
    fail read "a read into a missing folder: exit code $rc, expected 8"
else
    passed=$((passed + 1))
fi

# The application written with --backup, then put back with --restore from the
# backup's manifest: the old flash again, byte for byte.
new_case backup
image old.bin 4194304
image app.bin 70000
mkdir "$case_dir/backups"
start_sim esp32 --flash-in "$case_dir/old.bin" --keep-running
flash 180 --port COM5 --family esp32 --flash-size 4M --after no-reset --backup backups 0x10000:app.bin
backup_rc=$rc
manifest=$(cd "$case_dir/backups" 2>/dev/null && ls ./*.manifest 2>/dev/null | head -n1)
restore_rc=-1
if [ -n "$manifest" ]; then
    flash 180 --port COM5 --family esp32 --flash-size 4M --restore "backups/${manifest#./}"
    restore_rc=$rc
fi
stop_sim
if [ $backup_rc -ne 0 ] || [ -z "$manifest" ]; then
    fail backup "the backup's run: exit code $backup_rc, manifest '$manifest'"
elif [ $restore_rc -ne 0 ]; then
    fail backup "the restore: exit code $restore_rc"
elif ! cmp -s "$case_dir/old.bin" "$case_dir/flash.bin"; then
    fail backup "the flash is not its old contents after the restore"
else
    passed=$((passed + 1))
fi

new_case silent
image app.bin 1000
start_sim esp8266 --silent
flash 60 --port COM5 app.bin
stop_sim
if [ $rc -ne 3 ]; then
    fail silent "exit code $rc, expected 3"
elif [ $seconds -gt 20 ]; then
    fail silent "reported after $seconds s"
elif ! grep -q "port COM5: connecting: no answer from the module" "$case_dir/err"; then
    fail silent "no message"
else
    passed=$((passed + 1))
fi

new_case no-port
image app.bin 1000
flash 60 --port COM9 app.bin
if [ $rc -ne 2 ]; then
    fail no-port "exit code $rc, expected 2"
elif ! grep -q "port COM9: cannot open: " "$case_dir/err"; then
    fail no-port "no message"
else
    passed=$((passed + 1))
fi

# Each sync is answered by a line that stays busy for about the time the host
# gives the answer, then falls silent: reads at the end of a budget find no
# time left, and must not wait for bytes that never come.
new_case cut-short
image app.bin 1000
trickles=()
for attempt in $(seq 10); do
    trickles+=(--trickle "sync:$attempt=$((594 + attempt))")
done
start_sim esp8266 "${trickles[@]}"
flash 60 --port COM5 app.bin
stop_sim
if [ $rc -ne 3 ]; then
    fail cut-short "exit code $rc, expected 3 (124: the run hung)"
else
    passed=$((passed + 1))
fi

# What the module is, read from its eFuses: the text line and the JSON event.
new_case info
start_sim esp8266 --mac AC:D0:74:12:34:56
flash 60 info --port COM5 --flash-size 4M
stop_sim
text_rc=$rc
cp "$case_dir/out" "$case_dir/text.out"
start_sim esp32 --mac AC:D0:74:12:34:56
flash 60 info --port COM5 --family auto --json
stop_sim
if [ $text_rc -ne 0 ] || [ $rc -ne 0 ]; then
    fail info "exit codes $text_rc (text) and $rc (JSON)"
elif ! grep -qx 'COM5: ESP8266, MAC ac:d0:74:12:34:56, flash 4M (as given)' "$case_dir/text.out"; then
    fail info "the ESP8266 was not described"
elif ! grep -q '"event":"info","chip":"ESP32","revision":"1","mac":"ac:d0:74:12:34:56"' "$case_dir/out"; then
    fail info "the ESP32 was not described"
elif grep -q '^FLASH' "$case_dir/commands.log"; then
    fail info "info sent a flash command"
else
    passed=$((passed + 1))
fi

# Erasing regions of an ESP8266, whose ROM would erase past each of them if
# told their sizes as they are: what lies around them keeps its bytes.
new_case erase
image old.bin $((0x100000))
start_sim esp8266 --flash-size 1M --flash-in "$case_dir/old.bin"
flash 60 erase --port COM5 --family esp8266 --flash-size 1M 0x1000:0x2000 0x1f000:80K
stop_sim
cp "$case_dir/old.bin" "$case_dir/expected.bin"
for region in 0x1000:0x2000 0x1f000:0x14000; do
    head -c $((${region#*:})) /dev/zero | tr '\0' '\377' \
        | dd of="$case_dir/expected.bin" bs=4096 seek=$((${region%:*} / 4096)) conv=notrunc status=none
done
if [ $rc -ne 0 ]; then
    fail erase "exit code $rc"
elif ! cmp -s "$case_dir/expected.bin" "$case_dir/flash.bin"; then
    fail erase "the flash is not the old contents with the two regions erased"
else
    passed=$((passed + 1))
fi

# The firmware's lines after the monitor's reset. An ESP32's: Wine sets a rate
# that is not one of its table's (the ESP8266 ROM's 74880) through a Linux
# serial driver's custom divisor, which a pseudo-terminal ignores, so under
# Wine the ESP8266's boot text cannot be heard.
new_case monitor
start_sim esp32 --io0-not-wired
flash 60 monitor --port COM5 --family esp32 --monitor-time 1
stop_sim
if [ $rc -ne 0 ]; then
    fail monitor "exit code $rc"
elif ! grep -qx 'I (310) app: firmware started' "$case_dir/out"; then
    fail monitor "the firmware's line was not shown"
else
    passed=$((passed + 1))
fi

# An unanswered sync: the port reopened at the ROM's boot text rate hears the
# firmware's boot text. Kept running: a reset is the port opened again.
new_case diagnosis
image app.bin 1000
start_sim esp32 --io0-not-wired --keep-running
flash 60 --port COM5 --family esp32 0x10000:app.bin
kill "$sim_pid"
stop_sim
if [ $rc -ne 3 ]; then
    fail diagnosis "exit code $rc, expected 3"
elif ! grep -q "port COM5: connecting: the module booted its firmware, not its bootloader" "$case_dir/err" \
    || ! grep -q "port COM5: hint: IO0 was not low at the reset" "$case_dir/err"; then
    fail diagnosis "no reason or hint"
else
    passed=$((passed + 1))
fi

# --after no-reset leaves the module in its bootloader at the rate its ROM
# synchronised at, where a run with --before no-reset finds it; opening the
# port again resets nothing.
new_case no-reset
image first.bin 6000
image second.bin 7000
start_sim esp32 --keep-running --reset-not-wired
flash 60 --port COM5 --family esp32 --baud 921600 --after no-reset 0x10000:first.bin
left_rc=$rc
flash 60 --port COM5 --family esp32 --before no-reset 0x20000:second.bin
kill "$sim_pid"
stop_sim
if [ $left_rc -ne 0 ] || [ $rc -ne 0 ]; then
    fail no-reset "exit codes $left_rc and $rc"
elif ! landed first.bin 0x10000 || ! landed second.bin 0x20000; then
    fail no-reset "the flash does not hold both images"
elif grep -Eq '^(FLASH_END|FLASH_DEFL_END)' "$case_dir/commands.log"; then
    fail no-reset "the ROM's session was ended"
else
    passed=$((passed + 1))
fi

# The port list, and the refusal to guess a port when none is on USB. Wine maps a
# COM port in its registry (where the list reads it) only for the devices it
# finds when it starts and those HKLM\Software\Wine\Ports names, so the
# simulator's port is named there and Wine started again. Last, as the map
# outlives the case.
new_case ports
image app.bin 1000
start_sim esp8266
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$(readlink -f "$case_dir/tty")" /f >/dev/null 2>&1
wineserver --kill
wineserver --persistent
flash 60 ports
listed_rc=$rc
cp "$case_dir/out" "$case_dir/ports.out"
flash 60 app.bin
stop_sim
if [ $listed_rc -ne 0 ]; then
    fail ports "exit code $listed_rc of ports"
elif ! grep -Eq '^COM5 +- +- +- +unknown' "$case_dir/ports.out"; then
    fail ports "COM5 not listed"
elif [ $rc -ne 1 ] || ! grep -q "no USB serial adapter is plugged in" "$case_dir/err" \
    || ! grep -q '^COM5 ' "$case_dir/err"; then
    fail ports "exit code $rc without --port, expected 1 and the list"
else
    passed=$((passed + 1))
fi

echo "wine: $passed passed, $failed failed"
[ $failed -eq 0 ]
