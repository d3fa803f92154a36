#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and runs each on its seed corpus for a
# fixed time. A crash, a hang or a sanitizer report fails the run and shows the
# input that caused it.
#   scripts/fuzz.sh                  every target, FUZZ_SECONDS (default 40) each
#   scripts/fuzz.sh NAME [SECONDS]   one target, e.g. scripts/fuzz.sh fuzz_options_ini 3600
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh --tests
dir=build-fuzz
seconds=${2:-${FUZZ_SECONDS:-40}}
if [ $# -gt 0 ]; then
    targets=("$1")
else
    targets=()
    for corpus in fuzz/corpus/*/; do
        targets+=("$(basename "$corpus")")
    done
fi

# Warnings are the gcc builds' gate; this build looks for crashes.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWITH_FUZZING=ON
cmake --build "$dir" --target fuzzers -j"$(nproc)"

# Qt answers an allocation it cannot get with std::bad_alloc, which the program
# handles: here, as with the C library, a huge request must fail, not stop the run.
# The full unwinder lets the suppressions match frames inside Qt.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:fast_unwind_on_malloc=0
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
# fuzz_options_ini writes a file for every input, and QSettings syncs each to disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
failed=0
for name in "${targets[@]}"; do
    # New inputs go to the build tree; the seeds in the repository stay as they are.
    work="$dir/corpus/$name"
    artifacts="$dir/artifacts/$name"
    rm -rf "$artifacts"
    mkdir -p "$work" "$artifacts"
    log="$dir/$name.log"
    echo "== $name for ${seconds}s"
    if "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | tr '\n' ' ' || true
        echo
        continue
    fi
    failed=1
    tail -n 80 "$log"
    for input in "$artifacts"/*; do
        [ -e "$input" ] || continue
        echo "-- reproducer $input ($(stat -c %s "$input") bytes); run again with: $dir/fuzz/$name $input"
        od -A x -t x1z -v "$input" | head -n 64
    done
done
exit $failed
