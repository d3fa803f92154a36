#!/usr/bin/env bash
# Installs the Windows setup silently into a private Wine prefix under Xvfb and
# uses the installed window as a user does: started from its Start-menu shortcut,
# the API key typed into the first start's dialog, a flashing run through the
# Linux simulator linked as COM5, a profile list and a firmware download from the
# stand-in service, a second start over a reinstall, the failure box of a silent
# module and of one whose IO0 is not wired, a port plugged in after the start,
# the window and the key dialog at 96 to 192 DPI, a read-only working directory,
# a broken installation; then uninstalls it. The setup must have been
# built against the stand-in service at http://127.0.0.1:SERVICE_PORT.
# Screenshots are kept in SETUP's folder, in wine-screens/.
#   scripts/wine-window-tests.sh SETUP SERVICE_PORT LINUX_BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/test-helpers.sh"

setup=$(realpath "$1")
port=$2
romsim=$(realpath "$3/tools/romsim/orvanta-romsim")
scripts=$(realpath "$(dirname "$0")")
service_program=$(realpath "$3/tests/support/orvanta-fake-service")
screens=$(dirname "$setup")/wine-screens
work=$(mktemp -d)
use_private_wine "$work"
export LC_ALL=C.UTF-8
# Wine hands QT_ variables to Windows programs only under a WINE prefix: the
# window's debug output goes to its standard error.
export WINEQT_FORCE_STDERR_LOGGING=1

title="Orvanta Flasher"
first_start_title="Настройки"
key=wine-window-key-4711
program_dir=$WINEPREFIX/drive_c/Program\ Files/Orvanta\ Flasher
shortcut='C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Orvanta Flasher.lnk'
shortcut_file=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Orvanta\ Flasher.lnk
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvantaFlasher'
# The menu bar's height: the form's widgets lie below it.
form_top=22

xvfb_pid=""
service=""
sim=""
immutable=""
cleanup() {
    [ -z "$immutable" ] || chattr -i "$immutable" 2>/dev/null || chmod u+w "$immutable"
    [ -z "$sim" ] || kill "$sim" 2>/dev/null
    [ -z "$service" ] || kill "$service" 2>/dev/null
    wineserver --kill 2>/dev/null
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL wine window: $*"
    for log in window.log service.log sim.err; do
        [ -s "$work/$log" ] && sed "s/^/    $log: /" "$work/$log"
    done
    exit 1
}

step() {
    echo "== wine window: $*"
}

# --- Xvfb, the prefix with Wine's own fonts -------------------------------
start_xvfb "$work" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"

timeout 300 wineboot --init >"$work/wineboot.log" 2>&1 || fail "the prefix could not be set up: $(cat "$work/wineboot.log")"
# Wine maps the window's font, MS Shell Dlg 2, to its own Tahoma; Debian's Wine
# finds its fonts only in the prefix. Without them Qt falls back to the first
# font it knows, a serif math font with lines too tall for the form.
ls /usr/share/wine/fonts/tahoma.ttf >/dev/null 2>&1 || fail "Wine's fonts are missing: apt-get install fonts-wine"
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# Windows smooths its fonts with ClearType from the start; Wine's default,
# unsmoothed, drops stems of the letters of its Tahoma at 150 %.
wine reg add 'HKCU\Control Panel\Desktop' /v FontSmoothing /t REG_SZ /d 2 /f >/dev/null 2>&1 &&
    wine reg add 'HKCU\Control Panel\Desktop' /v FontSmoothingType /t REG_DWORD /d 2 /f >/dev/null 2>&1 ||
    fail "font smoothing could not be turned on"
wineserver --persistent
rm -rf "$screens"
mkdir -p "$screens"

# The display's resolution: LogPixels, set for the scaling tests.
dpi=96

# --- helpers ---------------------------------------------------------------
# Waits for a window with exactly this title and prints its id.
wait_for_window() {
    local id=""
    for _ in $(seq 300); do
        id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n1) && [ -n "$id" ] && break
        sleep 0.1
    done
    [ -n "$id" ] || fail "no window \"$1\" within 30 s"
    echo "$id"
}

# click WINDOW X Y: at a place of the form, below the menu bar.
click() {
    xdotool mousemove --window "$1" "$2" $(($3 + form_top)) click 1
    sleep 0.3
}

# replace_text WINDOW X Y TEXT: the text field at X,Y holds TEXT.
replace_text() {
    click "$1" "$2" "$3"
    xdotool key ctrl+a
    xdotool type --delay 30 "$4"
}

# ocr WINDOW NAME [X Y W H]: the text tesseract reads in the window, or in a part
# of the form (popups included), enlarged and in black and white; read twice,
# enlarged four and five times at 96 DPI (less at the display's higher dpi), as small
# type comes out whole in one or the other. The screen is kept as NAME.
ocr() {
    local X Y WIDTH HEIGHT scale
    eval "$(xdotool getwindowgeometry --shell "$1")"
    local crop="${WIDTH}x${HEIGHT}+$X+$Y"
    [ $# -eq 6 ] && crop="$5x$6+$((X + $3))+$((Y + $4 + form_top))"
    import -window root "$screens/$2.png"
    for scale in 400 500; do
        convert "$screens/$2.png" -crop "$crop" +repage -resize "$((scale * 96 / dpi))%" -colorspace gray \
            -threshold 60% "$work/ocr.png"
        tesseract "$work/ocr.png" - -l rus+eng --psm 6 2>/dev/null
    done
}

# readable WHERE "OCR ARGUMENTS" CAPTION...: within 10 s every CAPTION can be read
# in what ocr reads with those arguments (scripts/ocr-readable.py says how
# closely; --exact first: to the letter); a window just shown may not have drawn
# itself yet.
readable() {
    local where=$1 text missing
    local -a arguments
    read -r -a arguments <<<"$2"
    shift 2
    for _ in $(seq 5); do
        text=$(ocr "${arguments[@]}")
        missing=$(python3 "$scripts/ocr-readable.py" "$@" <<<"$text") && return 0
        sleep 2
    done
    fail "not readable in $where: $(tr '\n' ',' <<<"$missing") in: $text"
}

# wait_for_status WINDOW NAME TEXT: the status line reads TEXT within 60 s.
wait_for_status() {
    local text=""
    for _ in $(seq 30); do
        text=$(ocr "$1" "$2" 6 206 270 26)
        python3 "$scripts/ocr-readable.py" --exact "$3" <<<"$text" >/dev/null && return 0
        sleep 2
    done
    fail "the status line reads \"$text\", not \"$3\""
}

start_service() {
    "$service_program" --port "$port" --api-key "$key" \
        --answer "/api/app/profiles/esp8266=$work/profiles.json" \
        --answer "/api/esp8266/latest=$work/firmware.bin" >"$work/service.log" 2>&1 &
    service=$!
    for _ in $(seq 100); do
        grep -q '^ready$' "$work/service.log" && return 0
        kill -0 "$service" 2>/dev/null || break
        sleep 0.1
    done
    fail "the stand-in service did not start"
}

# start_sim: a simulated ESP8266 whose port is COM5.
start_sim() {
    rm -f "$work/flash.bin"
    start_com5_sim "$romsim" "$work" esp8266
    sim=$sim_pid
}

# finish_sim: the simulator ends once the window has closed the port.
finish_sim() {
    for _ in $(seq 300); do
        kill -0 "$sim" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$sim" 2>/dev/null && fail "the run did not close COM5 within 30 s"
    wait "$sim"
    sim=""
}

# flashed FILE: the simulator's flash holds FILE at 0, its header after the flash
# mode and size bytes the window patches in.
flashed() {
    local size
    size=$(stat -c %s "$1")
    cmp -s -n $((size - 4)) <(tail -c +5 "$1") <(tail -c +5 "$work/flash.bin")
}

start_window() {
    (cd "$work" && wine start "$shortcut" >>"$work/window.log" 2>&1) || fail "the shortcut does not start"
}

# quit WINDOW: Ctrl+Q, and the window's process ends.
quit() {
    local pid
    pid=$(xdotool getwindowpid "$1")
    xdotool windowfocus --sync "$1" key ctrl+q
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "the window did not end on Ctrl+Q"
}

# --- the run ---------------------------------------------------------------
head -c 300000 /dev/urandom >"$work/app.bin"
head -c 200000 /dev/urandom >"$work/firmware.bin"
printf '{"esp8266":[{"id":7,"name":"Workshop"}]}' >"$work/profiles.json"
start_service

step "silent install"
wine "$setup" /S || fail "the setup failed"
for file in orvanta-flasher.exe orvanta-flash.exe Qt5Core.dll platforms/qwindows.dll styles/qwindowsvistastyle.dll \
    imageformats/qico.dll libstdc++-6.dll uninstall.exe; do
    [ -f "$program_dir/$file" ] || fail "$file is not installed"
done
[ -f "$shortcut_file" ] || fail "no Start-menu shortcut"
version=$(wine reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | sed -n 's/.*REG_SZ *\([0-9.]*\).*/\1/p')
[ -n "$version" ] || fail "no entry under Apps & features"
# grep reads to the end: an early exit would fail the pipe (pipefail).
x86_64-w64-mingw32-objdump -p "$program_dir/orvanta-flasher.exe" | grep "(Windows GUI)" >/dev/null ||
    fail "orvanta-flasher.exe is not a GUI program"
# The version information Explorer shows, a resource beside the icon.
strings -el "$program_dir/orvanta-flasher.exe" | grep -x "$version" >/dev/null || fail "orvanta-flasher.exe has no version $version"

step "first start from the shortcut: the API-key dialog"
user_dir=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -path '*/AppData/Local' | head -n1)/OrvantaFlasher
start_window
dialog=$(wait_for_window "$first_start_title")
readable "the first start's dialog" "$dialog first-start-dialog" "можно взять из"
[ -d "$user_dir" ] || fail "the user's folder $user_dir was not created"
xdotool windowfocus --sync "$dialog" type --delay 30 "$key"
xdotool key Return
window=$(wait_for_window "$title")
xprop -id "$window" _NET_WM_ICON 2>/dev/null | grep "Icon (" >/dev/null || fail "the window has no icon"
readable "the window" "$window window" "Выберете конструктор" "Загрузить прошивку с сайта" "Стереть чип перед прошивкой" \
    "Скорость"

step "profile list from the stand-in service"
for _ in $(seq 100); do
    grep -qF "GET /api/app/profiles/esp8266 $key" "$work/service.log" && break
    sleep 0.1
done
grep -qF "GET /api/app/profiles/esp8266 $key" "$work/service.log" || fail "no profile request with the key"
click "$window" 290 93
readable "the profile list" "$window profile-list 220 106 141 60" --exact "7:Workshop"
xdotool key Escape

step "flashing run through COM5"
cp "$work/app.bin" "$user_dir/app.bin"
start_sim
replace_text "$window" 150 63 app.bin
replace_text "$window" 100 183 COM5
click "$window" 320 183
xdotool key End Return
click "$window" 320 213
finish_sim
flashed "$work/app.bin" || fail "the simulator's flash does not hold app.bin"
wait_for_status "$window" run-done "Загрузка... 100%"

step "firmware download from the stand-in service, then flashed"
start_sim
click "$window" 20 93
click "$window" 320 213
finish_sim
cmp -s "$work/firmware.bin" "$user_dir/esp8266_temp.bin" || fail "the download is not the service's firmware"
flashed "$work/firmware.bin" || fail "the simulator's flash does not hold the downloaded firmware"
wait_for_status "$window" download-done "Загрузка... 100%"
quit "$window"
grep -q "^comport=COM5" "$user_dir/options.ini" || fail "options.ini does not hold the port: $(cat "$user_dir/options.ini")"
grep -qF "$key" "$user_dir/options.ini" && fail "options.ini holds the API key"

step "installed again over itself: the second start reads the key back"
wine "$setup" /S || fail "the setup failed over the installed program"
[ -f "$user_dir/options.ini" ] || fail "the reinstall took options.ini"
start_window
window=$(wait_for_window "$title")
for _ in $(seq 100); do
    [ "$(grep -c "^GET /api/app/profiles/esp8266 $key$" "$work/service.log")" -gt 1 ] && break
    sleep 0.1
done
[ "$(grep -c "^GET /api/app/profiles/esp8266 $key$" "$work/service.log")" -gt 1 ] ||
    fail "the second start did not ask with the stored key"
quit "$window"

step "read-only working directory"
readonly_dir=$work/readonly
mkdir -p "$readonly_dir"
cp "$user_dir/options.ini" "$readonly_dir/"
immutable=$readonly_dir
# root writes anywhere chmod allows nothing.
chattr +i "$readonly_dir" 2>/dev/null || chmod a-w "$readonly_dir"
(cd "$readonly_dir" && wine "$program_dir/orvanta-flasher.exe" >"$work/readonly.log" 2>&1) &
readonly_run=$!
window=$(wait_for_window "$title")
quit "$window"
wait "$readonly_run"
grep -q "options.ini could not be written (" "$work/readonly.log" ||
    fail "no debug line says why options.ini was not written: $(cat "$work/readonly.log")"

step "a Qt DLL missing beside the window"
broken=$work/broken
cp -r "$program_dir" "$broken"
rm "$broken/Qt5Core.dll"
(cd "$user_dir" && WINEDEBUG=err+module timeout 60 wine "$broken/orvanta-flasher.exe" >"$work/broken.log" 2>&1)
grep -q "Library Qt5Core.dll .*not found" "$work/broken.log" ||
    fail "the missing DLL is not named: $(cat "$work/broken.log")"

# failure_box NAME CHIP SIMULATOR_OPTION TEXT...: a run against a module that
# fails so shows a box over the window in which each TEXT is readable.
failure_box() {
    local name=$1 chip=$2 fault=$3
    shift 3
    start_window
    window=$(wait_for_window "$title")
    start_com5_sim "$romsim" "$work" "$chip" "$fault" --keep-running
    sim=$sim_pid
    click "$window" 320 213
    box=$(wait_for_window "Ошибка прошивки")
    kill "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
    sim=""
    readable "the $name box" "$box $name" "$@" "Подробнее"
    xdotool windowfocus --sync "$box" key Return
    for _ in $(seq 100); do
        xdotool search --name "^Ошибка прошивки\$" >/dev/null 2>&1 || break
        sleep 0.1
    done
    xdotool search --name "^Ошибка прошивки\$" >/dev/null 2>&1 && fail "the $name box did not close on Return"
    quit "$window"
}

step "a silent module: the failure's cause and hint in a box over the window"
failure_box failure-box esp8266 --silent "отвечает." "питание"
# Wine cannot set 74880 baud on a pseudo-terminal, where an ESP8266 prints its
# boot text: an ESP32 prints it at 115200.
step "a module whose IO0 is not wired: it boots its firmware, and the box says to hold BOOT"
failure_box failure-box-io0 esp32 --io0-not-wired "не загрузчик." "RESET (EN)"

# Windows names a new serial port under SERIALCOMM when its adapter is plugged in.
step "a port plugged in after the start appears in the port list; the saved one, gone, is marked so"
start_window
window=$(wait_for_window "$title")
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial12' /t REG_SZ /d COM12 /f >/dev/null 2>&1 ||
    fail "COM12 could not be added under SERIALCOMM"
click "$window" 172 183
# COM12, plugged in after the start, and the saved COM5, its simulator gone,
# marked absent.
readable "the port list" "$window port-list 60 193 135 45" "COM12" "COM5 — не подключён"
xdotool key Escape
wine reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial12' /f >/dev/null 2>&1
quit "$window"

# The window and the key dialog grow with the display's scaling, every text whole.
step "display scaling: 96, 120, 144 and 192 DPI"
for dpi in 96 120 144 192; do
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 ||
        fail "LogPixels could not be set to $dpi"
    start_window
    window=$(wait_for_window "$title")
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$window")"
    width=$((370 * dpi / 96))
    [ "$WIDTH" -ge $((width - 2)) ] && [ "$WIDTH" -le $((width + 2)) ] ||
        fail "at $dpi DPI the window is $WIDTH pixels wide, not $width"
    readable "the window at $dpi DPI" "$window window-${dpi}dpi" "Файл" "Справка" "Выберете конструктор" \
        "Загрузить прошивку с сайта" "Стереть чип перед прошивкой" "Размер памяти" "Режим памяти" "Порт" "Скорость" \
        "Прошить" "Flasher for ESP8266/ESP32 Orvanta"
    xdotool windowfocus --sync "$window" key ctrl+n
    dialog=$(wait_for_window "$first_start_title")
    sleep 1
    readable "the key dialog at $dpi DPI" "$dialog key-dialog-${dpi}dpi" "API KEY" "можно взять из" "OK" "Cancel"
    xdotool windowfocus --sync "$dialog" key Escape
    quit "$window"
done
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
dpi=96

step "silent uninstall"
wine "$program_dir/uninstall.exe" /AllUsers /S || fail "the uninstaller failed"
for _ in $(seq 100); do
    [ -e "$program_dir" ] || break
    sleep 0.1
done
[ -e "$program_dir" ] && fail "the program folder is still there: $(ls "$program_dir")"
[ -e "$shortcut_file" ] && fail "the Start-menu shortcut is still there"
wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the entry under Apps & features is still there"
[ -f "$user_dir/options.ini" ] || fail "the uninstaller took the user's folder"

echo "wine window: all passed"
