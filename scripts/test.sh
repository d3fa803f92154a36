#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a build with warnings as errors,
# the same with AddressSanitizer and UndefinedBehaviorSanitizer, a short run of
# every fuzz target, the Windows program and its installer (see below), and the
# Debian package built and linted. CTest runs each test that uses the secret store
# in a D-Bus session of its own with an unlocked gnome-keyring.
#   test.sh [--package]
# Windows: with Qt for MinGW (scripts/qt-mingw.sh finds it) the whole program is
# cross-built against a stand-in service, its command line runs under Wine against
# the simulator, and its installer is installed into a private Wine prefix where
# the window is used through a flashing run and a download. Without that Qt only
# the device side and the command line are; under CI (CI=true) that fails the run.
# The Debian package is installed system-wide, started and removed only under CI
# or with --package: it would replace and then remove a copy of the developer's.
# The real-ROM tests (scripts/real-rom-tests.sh) run the ESP32's and the
# ESP32-C3's sessions: they need the QEMU kit for the ESP chips; without it they
# are said not to have run, and under CI that fails.
set -euo pipefail
cd "$(dirname "$0")/.."

install_package=""
case "${1:-}" in
--package) install_package=1 ;;
"") ;;
*)
    echo "usage: scripts/test.sh [--package]" >&2
    exit 2
    ;;
esac
[ "${CI:-}" = true ] && install_package=1

scripts/deps.sh --tests
jobs=$(nproc)

echo "== formatting"
scripts/check-format.sh

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWARNINGS_AS_ERRORS=ON "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure
}

echo "== build and tests"
run_suite build-tests
echo "== the command line and the window against the ESP32's and the ESP32-C3's own ROMs under QEMU"
scripts/real-rom-tests.sh build-tests
echo "== build and tests with AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-asan -DWITH_ASAN=ON

# The window under Wine asks this port of 127.0.0.1 for the service: its address
# is fixed when it is built.
service_port=47391
version=$(sed -n 's/^project(OrvantaFlasher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p build-win-tests
if scripts/qt-mingw.sh build-win-tests/qt-mingw >/dev/null 2>build-win-tests/qt-mingw.log; then
    echo "== Windows program and installer, built against the stand-in service"
    scripts/package-windows.sh build-win-tests -DWARNINGS_AS_ERRORS=ON \
        -DORVANTA_SERVICE_URL="http://127.0.0.1:$service_port"
    echo "== the command line under Wine"
    scripts/wine-tests.sh build-win-tests build-tests
    echo "== the installed window under Wine"
    scripts/wine-window-tests.sh "build-win-tests/OrvantaFlasher-$version-setup.exe" "$service_port" build-tests
else
    cat build-win-tests/qt-mingw.log >&2
    if [ "${CI:-}" = true ]; then
        echo "test.sh: the Windows window cannot be built without Qt for MinGW, and CI must not skip it" >&2
        exit 1
    fi
    echo "test.sh: the Windows window was NOT built or tested: no Qt for MinGW (see above and the README, section Windows)"
    echo "== device side cross-compiled for Windows, and its command line run under Wine"
    cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DDEVICE_ONLY=ON -DWARNINGS_AS_ERRORS=ON
    cmake --build build-mingw -j"$jobs"
    scripts/wine-tests.sh build-mingw build-tests
fi

echo "== fuzz targets, briefly each"
scripts/fuzz.sh
if [ -n "$install_package" ]; then
    echo "== Debian package: build, lint, install, start, remove"
    scripts/check-package.sh --install
else
    echo "== Debian package: build, lint (scripts/test.sh --package also installs, starts and removes it)"
    scripts/check-package.sh
fi
echo "All tests passed."
