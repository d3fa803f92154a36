# Functions for the toolkits taken as tarballs (../shared/toolchains/); sourced,
# not run.

# unpack_once TARBALL DIR: TARBALL unpacked into DIR, anew only when the tarball
# is newer than its last unpacking there. False when tar fails.
unpack_once() {
    local stamp
    stamp="$2/$(basename "$1").unpacked"
    if [ -f "$stamp" ] && [ ! "$1" -nt "$stamp" ]; then
        return 0
    fi
    rm -rf "$2"
    mkdir -p "$2"
    tar -xJf "$1" -C "$2" && touch "$stamp"
}
