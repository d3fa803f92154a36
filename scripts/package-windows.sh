#!/usr/bin/env bash
# Builds the Windows program with MinGW-w64 against Qt for MinGW (see qt-mingw.sh)
# and makes its installer with NSIS: BUILD_DIR/OrvantaFlasher-<version>-setup.exe.
#   package-windows.sh [BUILD_DIR [CMAKE_OPTION...]]    (BUILD_DIR: build-win)
# The options go to CMake; the tests build theirs against a stand-in service.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "package-windows.sh: $*" >&2
    exit 1
}

build=${1:-build-win}
shift || true
scripts/deps.sh --windows || fail "the build tools are missing and could not be installed"
missing=()
for tool in cmake ninja makensis x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-strip; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] ||
    fail "missing build tools: ${missing[*]} (apt-get install cmake ninja-build nsis g++-mingw-w64-x86-64 libz-mingw-w64-dev)"
qt=$(scripts/qt-mingw.sh "$build/qt-mingw") || exit 1

version=$(sed -n 's/^project(OrvantaFlasher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH="$qt" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@"
cmake --build "$build"

stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --strip
# The runtime DLLs come with their symbols.
find "$stage" -name '*.dll' -exec x86_64-w64-mingw32-strip --strip-unneeded {} +

# The uninstaller removes exactly these files and folders, deepest first.
files=$build/installed-files.nsh
{
    (cd "$stage" && find . -type f | sort) | sed 's|^\./||; s|/|\\|g; s|.*|    Delete "$INSTDIR\\&"|'
    (cd "$stage" && find . -mindepth 1 -type d | sort -r) | sed 's|^\./||; s|/|\\|g; s|.*|    RMDir "$INSTDIR\\&"|'
} >"$files"

setup=$build/OrvantaFlasher-$version-setup.exe
rm -f "$setup"
# makensis takes relative paths from the script's folder.
makensis -V2 -WX -DVERSION="$version" -DSTAGE="$PWD/$stage" -DFILES="$PWD/$files" -DOUTFILE="$PWD/$setup" \
    -DICON="$PWD/app/icons/ru.orvanta.Flasher.ico" -DLICENSE="$PWD/packaging/windows/license.txt" \
    -DSIZE_KB="$(du -sk "$stage" | cut -f1)" packaging/windows/orvanta-flasher.nsi ||
    fail "makensis failed"
echo "package-windows.sh: built $setup"
