#!/usr/bin/env bash
# Sets up, builds and starts the flasher. The working directory of the program is
# run/ beside the build: options.ini, downloads and the bootloader images live there.
#   run.sh [--demo]   --demo: a whole run against the simulator, see scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--demo" ]; then
    exec scripts/demo.sh
fi
scripts/build.sh orvanta-flasher
mkdir -p run
cd run
exec ../build/app/orvanta-flasher "$@"
