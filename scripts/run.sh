#!/usr/bin/env bash
# Sets up, builds and starts the flasher. The working directory of the program is
# run/ beside the build: options.ini, downloads and the bootloader images live there.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target orvanta-flasher
mkdir -p run
cd run
exec ../build/app/orvanta-flasher "$@"
