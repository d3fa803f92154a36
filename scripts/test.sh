#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a build with warnings as errors,
# the same with AddressSanitizer and UndefinedBehaviorSanitizer, a cross build of
# the device side for Windows whose command line then runs under Wine against the
# simulator, and a short run of every fuzz target. CTest runs each test that uses
# the secret store in a D-Bus session of its own with an unlocked gnome-keyring.
# Last, the Debian package is built, checked, installed, started and removed.
set -euo pipefail
cd "$(dirname "$0")/.."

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
echo "== build and tests with AddressSanitizer and UndefinedBehaviorSanitizer"
run_suite build-asan -DWITH_ASAN=ON

echo "== device side cross-compiled for Windows, and its command line run under Wine"
cmake -S . -B build-mingw -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DDEVICE_ONLY=ON -DWARNINGS_AS_ERRORS=ON
cmake --build build-mingw -j"$jobs"
scripts/wine-tests.sh build-mingw build-tests
echo "== fuzz targets, briefly each"
scripts/fuzz.sh
echo "== Debian package: build, lint, install, start, remove"
scripts/check-package.sh
echo "All tests passed."
