#!/usr/bin/env bash
# Runs orvanta-flash and the window against the chips' own ROM code: the ESP32's
# and the ESP32-C3's mask ROMs under QEMU (the qemu-esp kit), each in its serial
# download mode and fed at a line's pace by a relay: the kit's for the ESP32,
# tests/realrom/rom_relay.py for the ESP32-C3. Every session starts from a flash
# of seeded random old contents; once QEMU has exited and written that flash
# out, it is compared byte for byte with what the session's runs must have left
# there.
#   scripts/real-rom-tests.sh BUILD_DIR
# The runs ask for 921600 baud; the relay carries their bytes at 115200 at most
# (ORVANTA_REAL_ROM_PACE sets another rate). On a busy machine the emulated
# ESP32 now and then receives a block garbled (INVALID_CRC), which the flasher
# sends again. The emulated ESP32-C3 loses its UART's receive interrupt when a
# byte lands while the ROM's UART handler still runs (QEMU's interrupt matrix
# raises an interrupt only on an edge and drops one the CPU cannot take at that
# instant); the FIFO then fills and the ROM would never answer again. Its
# relay watches through QEMU's gdbstub and, when it finds that state, enters the
# CPU into the interrupt as a chip's level-triggered line would; the bytes on
# the line stay as sent. The relay's rescues are in the session's relay.out.
# BUILD_DIR holds cli/orvanta-flash and tests/app/tst_window_real_rom. The kit:
# ORVANTA_QEMU_ESP (its .tar.xz or an unpacked kit), else
# ../shared/toolchains/qemu-esp-8.1.3.tar.xz beside the repository; a tarball is
# unpacked once into BUILD_DIR/qemu-esp/. Without a kit nothing is run and that
# is said (exit 0); under CI (CI=true) it fails. The sessions' files stay in
# BUILD_DIR/real-rom/ for a look after a failure: each command's output, the
# relay's log of both directions, QEMU's output. ORVANTA_REAL_ROM_VERBOSE=1 runs
# orvanta-flash with -v; ORVANTA_REAL_ROM_CHIPS="esp32" runs one chip's sessions.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/test-helpers.sh
. scripts/toolkits.sh

[ $# -eq 1 ] || {
    echo "usage: scripts/real-rom-tests.sh BUILD_DIR" >&2
    exit 2
}
build=$(realpath "$1")
root=$(pwd)
images_py=$root/scripts/real-rom-images.py
kit_name=qemu-esp-8.1.3

not_run() {
    if [ "${CI:-}" = true ]; then
        echo "real-rom-tests.sh: $*; CI must not skip the real-ROM tests" >&2
        exit 1
    fi
    echo "real-rom-tests.sh: the real-ROM tests were NOT run: $*"
    echo "real-rom-tests.sh: set ORVANTA_QEMU_ESP to $kit_name.tar.xz or its unpacked folder, or put the tarball into ../shared/toolchains/"
    exit 0
}

source=${ORVANTA_QEMU_ESP:-../shared/toolchains/$kit_name.tar.xz}
if [ -d "$source" ]; then
    kit=$(realpath "$source")
elif [ -f "$source" ]; then
    cache=$build/qemu-esp
    unpack_once "$source" "$cache" || not_run "cannot unpack $source"
    kit=$(find "$cache" -mindepth 3 -maxdepth 3 -path '*/bin/uart-relay.py' | head -n1)
    kit=${kit%/bin/uart-relay.py}
else
    not_run "no QEMU kit for the ESP chips at $source"
fi
[ -n "$kit" ] && [ -f "$kit/bin/uart-relay.py" ] || not_run "$source holds no QEMU kit (no bin/uart-relay.py)"

flasher=$build/cli/orvanta-flash
window_test=$build/tests/app/tst_window_real_rom
for program in "$flasher" "$window_test"; do
    [ -x "$program" ] || {
        echo "real-rom-tests.sh: no $program; build $1 first" >&2
        exit 1
    }
done
for qemu in qemu-system-xtensa qemu-system-riscv32; do
    "$kit/bin/$qemu" --version >/dev/null 2>"$build/qemu-version.err" || {
        cat "$build/qemu-version.err" >&2
        echo "real-rom-tests.sh: $qemu does not start; scripts/deps.sh --tests installs what it needs" >&2
        exit 1
    }
done

work=$build/real-rom
pace=${ORVANTA_REAL_ROM_PACE:-115200}
echo "real-rom: QEMU kit $kit, the line paced at $pace baud at most, files in $work"
rm -rf "$work"
mkdir -p "$work"

qemu_pid=""
relay_pid=""
xvfb_pid=""
session_ok=1

# stop_session: the relay goes, then QEMU, which writes the flash out as it exits.
# The ESP32-C3's relay says how often it entered a lost UART interrupt.
stop_session() {
    local pid rescues
    [ -n "$relay_pid" ] && rescues=$(grep -c 'interrupt was lost' "$session/relay.out" 2>/dev/null)
    for pid in "$relay_pid" "$qemu_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    relay_pid=""
    qemu_pid=""
    [ "${rescues:-0}" -eq 0 ] || echo "real-rom: $chip ${session##*/$chip-} session: the relay entered $rescues lost UART interrupts"
}
cleanup() {
    stop_session
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

passed=0
failed=0
chip=""
session=""  # the session's directory: its flash, QEMU's output, the relay's log
case_name=""
declare -A what took  # each case's description and its command's seconds

# start_session NAME: QEMU with the chip strapped for UART download on a copy of
# the old flash, and the relay's pseudo-terminal linked as $session/tty. The
# relay paces what it is given at the rate the program set, up to $pace. A
# session that does not come up is a failed case of its own.
start_session() {
    session=$work/$chip-$1
    session_ok=1
    mkdir -p "$session"
    cp "$work/old-$chip.bin" "$session/flash.bin"
    local machine pts=""
    case $chip in
    esp32) machine=(qemu-system-xtensa -machine esp32 -global driver=esp32.gpio,property=strap_mode,value=0x0f) ;;
    esp32c3) machine=(qemu-system-riscv32 -machine esp32c3 -global driver=esp32c3.gpio,property=strap_mode,value=0x02) ;;
    esac
    # The ESP32-C3's relay needs QEMU's gdbstub (see the top).
    local gdb=() relay=("$kit/bin/uart-relay.py")
    if [ "$chip" = esp32c3 ]; then
        gdb=(-gdb "unix:$session/gdb.sock,server=on,wait=off")
        relay=("$root/tests/realrom/rom_relay.py" --esp32c3-gdb "$session/gdb.sock")
    fi
    "$kit/bin/${machine[0]}" "${machine[@]:1}" -nographic -L "$kit/share" \
        -drive file="$session/flash.bin",if=mtd,format=raw -serial pty -monitor none "${gdb[@]}" \
        -icount shift=auto </dev/null >"$session/qemu.out" 2>&1 &
    qemu_pid=$!
    for _ in $(seq 100); do
        pts=$(sed -n 's|.*char device redirected to \(/dev/pts/[0-9]*\).*|\1|p' "$session/qemu.out")
        [ -n "$pts" ] && { [ ${#gdb[@]} -eq 0 ] || [ -S "$session/gdb.sock" ]; } && break
        pts=""
        sleep 0.1
    done
    if [ -n "$pts" ]; then
        python3 "${relay[@]}" --target "$pts" --link "$session/tty" --max-rate "$pace" \
            --log "$session/relay" >"$session/relay.out" 2>&1 &
        relay_pid=$!
        for _ in $(seq 100); do
            grep -q '^ready ' "$session/relay.out" 2>/dev/null && return 0
            sleep 0.1
        done
    fi
    case_name=$1
    what[$1]="QEMU and the relay come up"
    fail "no pseudo-terminal from QEMU, or no link from the relay"
    stop_session
    return 1
}

# begin CASE WHAT: the case the next command belongs to; judge CASE: the case
# the next pass or fail says. A case whose check needs the flash is judged
# once QEMU has gone, after the session's other commands.
begin() {
    case_name=$1
    what[$1]=$2
    took[$1]=""
}

judge() {
    case_name=$1
}

pass() {
    echo "real-rom: $chip $case_name: ${what[$case_name]} ... ok${took[$case_name]:+ (${took[$case_name]} s)}"
    passed=$((passed + 1))
}

# fail REASON: what went wrong, the command's output, the last frames each way
# on the wire and QEMU's output. A later case of the same session may fail
# for it too: the ROM's session goes on.
fail() {
    echo "real-rom: $chip $case_name: ${what[$case_name]} ... FAIL"
    echo "FAIL $chip $case_name: $1"
    local f
    for f in "$session/$case_name.out" "$session/$case_name.err"; do
        [ -s "$f" ] && tail -n 40 "$f" | sed "s|^|    $(basename "$f"): |"
    done
    for f in "$session/relay.h2t" "$session/relay.t2h"; do
        [ -s "$f" ] && python3 "$images_py" frames "$f" 12 | sed 's/^/    /'
    done
    [ -s "$session/relay.out" ] && tail -n 5 "$session/relay.out" | sed 's/^/    relay: /'
    [ -s "$session/qemu.out" ] && tail -n 20 "$session/qemu.out" | sed 's/^/    qemu: /'
    failed=$((failed + 1))
    session_ok=0
}

# flash ARG...: orvanta-flash in the chip's image folder on the session's port,
# its output in $session/CASE.out and .err, its exit code in rc. The chip waits
# in its download mode and has no reset wiring (DTR and RTS reach nothing): no
# reset before connecting, as a reset would do nothing there.
flash() {
    local command=() verbose=()
    case $1 in
    info | erase | read)
        command=("$1")
        shift
        ;;
    esac
    [ "${ORVANTA_REAL_ROM_VERBOSE:-}" = 1 ] && verbose=(-v)
    local start=$EPOCHREALTIME
    (cd "$work/images-$chip" && timeout 120 "$flasher" "${command[@]}" --port "$session/tty" --before no-reset \
        "${verbose[@]}" "$@" >"$session/$case_name.out" 2>"$session/$case_name.err")
    rc=$?
    timed "$start"
}

# timed START: the current case's command took from START until now.
timed() {
    local tenths=$(((${EPOCHREALTIME/./} - ${1/./}) / 100000))
    took[$case_name]=$((tenths / 10)).$((tenths % 10))
}

# requests_since OFFSET: the names of the requests the relay passed on from
# OFFSET of its log on, one a line.
requests_since() {
    python3 "$images_py" requests "$session/relay.h2t" "$1"
}

h2t_size() {
    stat -c %s "$session/relay.h2t" 2>/dev/null || echo 0
}

# images_are STATE: the run's report line gives each of the three images STATE.
images_are() {
    [ "$(tail -n1 "$session/$case_name.csv" | grep -o ":$1\b" | wc -l)" -eq 3 ]
}

# flash_is [erase:ADDR:SIZE]: after stop_session, the session's flash is the
# old contents with the plan written and the region erased, nothing else
# changed; where it differs is in $session/compare.out.
flash_is() {
    local changes=() image
    for image in $(plan); do
        changes+=("${image%%:*}:$work/images-$chip/${image#*:}")
    done
    python3 "$images_py" expect "$session/expected.bin" "$work/old-$chip.bin" "${changes[@]}" "$@" \
        && python3 "$images_py" compare "$session/expected.bin" "$session/flash.bin" >"$session/compare.out"
}

# How many of the plan's images go deflated. The ESP32's ROM programs stale
# bytes past a deflated stream's end, up to the end of its 32 KiB inflate
# buffer: there an image of 28 KiB or less goes plain, and so do at most the
# last 36 KiB of the application, over the bytes its stream spoilt.
deflated_writes() {
    case $chip in
    esp32) echo 1 ;;
    esp32c3) echo 3 ;;
    esac
}

# The three images of the chip's plan, at the chip's addresses.
plan() {
    case $chip in
    esp32) echo "0x1000:esp32_bootloader.bin 0x8000:esp32_partitions_4MB.bin 0x10000:app.bin" ;;
    esp32c3) echo "0x0:esp32c3_bootloader.bin 0x8000:esp32c3_partitions_4MB.bin 0x10000:app.bin" ;;
    esac
}

# What QEMU's eFuses hold (the kit sets none of its own): the ESP32's block 0
# words 1 and 2 read 0x00c40a24 and 0x00fe1001, a MAC whose CRC byte (0xfe)
# holds, and no CHIP_VER_REV bit; the ESP32-C3's MAC words 0x24fe1001 and
# 0x0000c40a. The C3's revision is not in a form the command line shows.
expected_info() {
    case $chip in
    esp32) echo "$session/tty: ESP32, revision 0, MAC 10:01:00:c4:0a:24, flash 4M (as given)" ;;
    esp32c3) echo "$session/tty: ESP32-C3, MAC c4:0a:24:fe:10:01, flash 4M (as given)" ;;
    esac
}

# The flash options every run of the plan gives: what the images' headers hold
# already, so the flasher's header patch changes no byte.
plan_options=(--family "" --baud 921600 --flash-size 4M --flash-mode dio)

# Session one: info, then a plain write of the plan. The ROM's session is kept
# between the two (--after no-reset): FLASH_END would end it.
session_info_and_plain() {
    local before
    start_session plain || return
    begin info "chip, revision and MAC as the ROM's eFuses give them"
    flash info --family auto --flash-size 4M --after no-reset
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! grep -qFx "$(expected_info)" "$session/info.out"; then
        fail "not the line expected: $(expected_info)"
    else
        pass
    fi

    begin plain "the plan written uncompressed; the flash holds it, the rest as it was"
    before=$(h2t_size)
    flash "${plan_options[@]}" --no-compress --report "$session/plain.csv" app.bin
    stop_session
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! images_are written; then
        fail "the report does not give the three images written"
    elif [ "$(requests_since "$before" | grep -c '^FLASH_BEGIN$')" -ne 3 ] \
        || requests_since "$before" | grep -q '^FLASH_DEFL'; then
        fail "the images did not go as three plain writes"
    elif ! flash_is; then
        fail "not the old contents with the plan written: $(cat "$session/compare.out")"
    else
        pass
    fi
}

# Session two: the plan written deflated, then again with --skip-unchanged,
# which finds every image in place by the ROM's MD5 and writes none.
session_compressed_and_skip() {
    local compressed_rc skip_from
    start_session compressed || return
    begin compressed "the plan written deflated; the flash holds it, the rest as it was"
    flash "${plan_options[@]}" --after no-reset --report "$session/compressed.csv" app.bin
    compressed_rc=$rc
    begin skip-unchanged "the same plan again with --skip-unchanged: every image found in place, none written"
    skip_from=$(h2t_size)
    flash "${plan_options[@]}" --skip-unchanged --report "$session/skip-unchanged.csv" app.bin
    stop_session

    judge compressed
    if [ $compressed_rc -ne 0 ]; then
        fail "exit code $compressed_rc"
    elif [ "$(requests_since 0 | grep -c '^FLASH_DEFL_BEGIN$')" -ne "$(deflated_writes)" ]; then
        fail "the images did not go as $(deflated_writes) deflated writes"
    elif ! flash_is; then
        fail "not the old contents with the plan written: $(cat "$session/compare.out")"
    else
        pass
    fi
    judge skip-unchanged
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! images_are skipped; then
        fail "the report does not give the three images skipped"
    elif requests_since "$skip_from" | grep -Eq '^FLASH_(DEFL_)?(BEGIN|DATA)$'; then
        fail "an image was written again"
    else
        pass
    fi
}

# Session three: the plan deflated and verified by the ROM's MD5, then a region
# erased at 115200, the rate the ROM synchronised at (no rate change). The
# region lies past the first 2 MiB, the flash size a ROM assumes until told.
session_verify_and_erase() {
    start_session verify || return
    begin verify "the plan written deflated with --verify, each image verified"
    flash "${plan_options[@]}" --verify --after no-reset --report "$session/verify.csv" app.bin
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! images_are verified; then
        fail "the report does not give the three images verified"
    else
        pass
    fi

    begin erase "0x200000:64K erased at 115200: 0xFF there; the plan and the rest as they were"
    flash erase --family "$chip" --flash-size 4M 0x200000:64K
    stop_session
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! flash_is erase:0x200000:0x10000; then
        fail "not the old contents with the plan written and the region erased: $(cat "$session/compare.out")"
    else
        pass
    fi
}

# Session four: a region read (64 bytes a READ_FLASH_SLOW, several on the line
# at once) against the old flash, then the plan written with --backup and put
# back with --restore from the backup's manifest: the old contents again, byte
# for byte.
session_read_and_backup() {
    local manifest
    start_session backup || return
    begin read "0x8000:1M read into a file: the old flash's bytes"
    flash read --family "$chip" --baud 921600 --flash-size 4M --after no-reset 0x8000:1M "$session/read.bin"
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! cmp -s "$session/read.bin" <(tail -c +$((0x8000 + 1)) "$work/old-$chip.bin" | head -c $((1 << 20))); then
        fail "the file is not the flash's bytes there"
    else
        pass
    fi

    begin backup "the plan written with --backup, then --restore from its manifest: the old contents back"
    mkdir -p "$session/backup"
    flash "${plan_options[@]}" --after no-reset --backup "$session/backup" app.bin
    local backup_rc=$rc
    manifest=$(ls "$session"/backup/*.manifest 2>/dev/null | head -n1)
    if [ $backup_rc -eq 0 ] && [ -n "$manifest" ]; then
        flash --family "$chip" --baud 921600 --flash-size 4M --restore "$manifest"
    fi
    stop_session
    if [ $backup_rc -ne 0 ]; then
        fail "the backup's run: exit code $backup_rc"
    elif [ -z "$manifest" ]; then
        fail "no manifest in $session/backup"
    elif [ $rc -ne 0 ]; then
        fail "the restore: exit code $rc"
    elif ! python3 "$images_py" compare "$work/old-$chip.bin" "$session/flash.bin" >"$session/compare.out"; then
        fail "not the old contents: $(cat "$session/compare.out")"
    else
        pass
    fi
}

# Session five, the ESP32's alone (the window has no ESP32-C3 family): the real
# window, under an X server of its own, in a working directory laid out as
# scripts/demo.sh lays out its own, presses "Прошить". Its run resets the
# module as on a board (nothing here) and connects without asking which chip
# it is.
session_window() {
    local dir start
    start_session window || return
    begin window "the window's run of the plan, status \"Загрузка... 100%\"; the flash holds it, the rest as it was"
    dir=$session/workdir
    mkdir -p "$dir/home"
    cp "$work/images-$chip"/*.bin "$dir/"
    # The window's choices: the port, 921600 (the eighth speed of the list), 4M,
    # dio, the esp32 family, the application.
    cat >"$dir/options.ini" <<EOF
[global]
comport="$session/tty"
speed=7
flashsize=1
flashmode=2
mode=2
serv=0
file=app.bin
EOF
    if [ -z "$xvfb_pid" ] && ! start_xvfb "$work"; then
        stop_session
        fail "Xvfb did not start: $(cat "$work/xvfb.log")"
        return
    fi
    start=$EPOCHREALTIME
    HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_DATA_HOME=$dir/home/.local/share \
        XDG_CACHE_HOME=$dir/home/.cache QT_QPA_PLATFORM=xcb ORVANTA_REAL_ROM_DIR=$dir \
        timeout 180 scripts/with-keyring.sh "$session/keyring" "$window_test" \
        >"$session/window.out" 2>"$session/window.err"
    rc=$?
    timed "$start"
    stop_session
    if [ $rc -ne 0 ]; then
        fail "exit code $rc"
    elif ! grep -q '^PASS   : TestWindowRealRom::flashesThroughTheRom()' "$session/window.out"; then
        fail "the window's test did not run (skipped?)"
    elif ! flash_is; then
        fail "not the old contents with the plan written: $(cat "$session/compare.out")"
    else
        pass
    fi
}

start=$SECONDS
for chip in ${ORVANTA_REAL_ROM_CHIPS:-esp32 esp32c3}; do
    python3 "$images_py" old "$work/old-$chip.bin" $((4 << 20)) "$chip"
    mkdir -p "$work/images-$chip"
    python3 "$images_py" images "$work/images-$chip" "$chip" 1
    plan_options[1]=$chip
    sessions=(session_info_and_plain session_compressed_and_skip session_verify_and_erase session_read_and_backup)
    [ "$chip" = esp32 ] && sessions+=(session_window)
    for run_session in "${sessions[@]}"; do
        $run_session
        # A passed session's flash files are not kept: 4 MiB each.
        [ "$session_ok" = 1 ] && rm -f "$session/flash.bin" "$session/expected.bin"
    done
done

echo "real-rom: $passed passed, $failed failed, in $((SECONDS - start)) s"
[ $failed -eq 0 ]
