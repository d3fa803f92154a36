#!/usr/bin/env bash
# A whole flashing run without a module: the ROM bootloader simulator plays an
# ESP32 on a pseudo-terminal at a real chip's pace, and the flasher starts in
# demo/, set up to flash a sample application with its bootloader and partition
# table through it at 921600 baud. When the window closes, the simulator is
# stopped and writes the module's flash and the commands it received into demo/.
#   demo.sh                                          build as run.sh does, then run
#   demo.sh --flasher PATH --romsim PATH [--dir DIR] run these programs in DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "demo: $*" >&2
    exit 1
}

usage="usage: demo.sh [--flasher PATH --romsim PATH] [--dir DIR]"
dir=$root/demo
flasher=""
romsim=""
while [ $# -gt 0 ]; do
    case $1 in
    --flasher | --romsim | --dir) [ $# -ge 2 ] || fail "$1 needs a value; $usage" ;;
    *) fail "unknown argument $1; $usage" ;;
    esac
    case $1 in
    --flasher) flasher=$2 ;;
    --romsim) romsim=$2 ;;
    --dir) dir=$2 ;;
    esac
    shift 2
done
if [ -z "$flasher" ] && [ -z "$romsim" ]; then
    build=1
    flasher=$root/build/app/orvanta-flasher
    romsim=$root/build/tools/romsim/orvanta-romsim
elif [ -n "$flasher" ] && [ -n "$romsim" ]; then
    build=""
else
    fail "--flasher and --romsim go together; $usage"
fi
# The flasher starts inside the demo directory: a relative path would miss.
absolute() {
    local parent
    case $1 in
    */*) parent=$(cd "$(dirname "$1")" 2>/dev/null && pwd) && echo "$parent/$(basename "$1")" || echo "$1" ;;
    *) echo "$1" ;;
    esac
}

# One demo at a time: a second one would take over the port link of the first.
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
exec 9>>"$dir/demo.lock"
flock -n 9 || fail "a demo is already running in $dir; close its window first"

if [ -n "$build" ]; then
    "$root/scripts/build.sh" orvanta-flasher orvanta-romsim 9>&-
fi
flasher=$(absolute "$flasher")
romsim=$(absolute "$romsim")
for program in "$flasher" "$romsim"; do
    command -v "$program" >/dev/null || fail "no program at $program"
done

port=$dir/ttyESP32
image=$dir/flash.bin
log=$dir/commands.log

le32() {
    local hex
    hex=$(printf '%08x' "$1")
    printf "\\x${hex:6:2}\\x${hex:4:2}\\x${hex:2:2}\\x${hex:0:2}"
}

# An ESP32 image of one segment: header (magic, one segment, dio, 40 MHz and
# 4 MB), the extended header (no SHA-256 appended), the segment, and the padding
# that puts the checksum in the last byte of a 16-byte line. The payload repeats
# a 16-byte text an even number of times, so its bytes XOR to 0 and the checksum
# is the seed 0xEF.
esp32_image() {
    local out=$1 entry=$2 load=$3 size=$4 text=$5
    {
        printf '\xe9\x01\x02\x20'
        le32 "$entry"
        printf '\xee'
        head -c 15 /dev/zero
        le32 "$load"
        le32 "$size"
        head -c "$size" < <(yes "$text" | tr -d '\n')
        head -c 15 /dev/zero
        printf '\xef'
    } >"$out"
}

# One entry of the partition table: magic, type, subtype, offset, size, label.
partition() {
    printf '\xaa\x50'
    printf "\\x$1\\x$2"
    le32 "$3"
    le32 "$4"
    printf '%s' "$5"
    head -c $((16 - ${#5})) /dev/zero
    le32 0
}

# The table of the usual ESP32 layout for 4 MB, closed by its MD5 entry and
# filled with 0xFF to its 3 KiB.
partition_table() {
    local out=$1 entries
    entries=$(mktemp)
    {
        partition 01 02 0x9000 0x6000 nvs
        partition 01 01 0xf000 0x1000 phy_init
        partition 00 00 0x10000 0x100000 factory
    } >"$entries"
    {
        cat "$entries"
        printf '\xeb\xeb'
        head -c 14 /dev/zero | tr '\0' '\377'
        printf "$(md5sum <"$entries" | cut -c1-32 | sed 's/../\\x&/g')"
    } >"$out"
    rm -f "$entries"
    head -c $((0xc00 - $(stat -c %s "$out"))) /dev/zero | tr '\0' '\377' >>"$out"
}

esp32_image "$dir/esp32_bootloader.bin" 0x40080400 0x40080400 24576 "Orvanta demo ldr"
partition_table "$dir/esp32_partitions_4MB.bin"
esp32_image "$dir/esp32_demo_app.bin" 0x40081000 0x3f400020 524288 "Orvanta demo app"

# The window's choices: the port, 921600 (the eighth speed of the list), 4M,
# dio, the esp32 family, the sample application.
cat >"$dir/options.ini" <<EOF
[global]
comport="$port"
speed=7
flashsize=1
flashmode=2
mode=2
serv=0
file=esp32_demo_app.bin
EOF

simulator=""
window=""
cleanup() {
    [ -z "$window" ] || kill "$window" 2>/dev/null || true
    [ -z "$simulator" ] || kill "$simulator" 2>/dev/null || true
    wait 2>/dev/null || true
}
# Ctrl+C, a closed terminal or a kill end the window and the simulator too.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

rm -f "$image" "$log" "$dir/romsim.out"
"$romsim" --chip esp32 --flash-size 4M --link "$port" --image-out "$image" --log-out "$log" --keep-running \
    --boot-text --pace --real-pace >"$dir/romsim.out" 2>"$dir/romsim.log" 9>&- &
simulator=$!
for _ in $(seq 100); do
    grep -q '^ready ' "$dir/romsim.out" && break
    kill -0 "$simulator" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready ' "$dir/romsim.out" || fail "the simulator did not start: $(cat "$dir/romsim.log")"

echo "demo: a simulated ESP32 waits at $port; press \"Прошить\", then close the window to end the demo"
(cd "$dir" && exec "$flasher") 9>&- &
window=$!
wait "$window" || echo "demo: the flasher ended with status $?" >&2
window=""

kill "$simulator"
status=0
wait "$simulator" || status=$?
simulator=""
[ "$status" -eq 0 ] || fail "the simulator could not save its results: $(cat "$dir/romsim.log")"
echo "demo: the module's flash: $image"
echo "demo: the commands it received: $log"
