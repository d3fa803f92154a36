#!/usr/bin/env bash
# Sets up and builds the given targets in build/, as scripts/run.sh starts them.
#   build.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target "$@"
