#!/usr/bin/env bash
# Configures and builds into ./build (or $LUMIVAST_BUILD_DIR) in parallel
# (one job per core, or $LUMIVAST_JOBS).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMIVAST_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${LUMIVAST_JOBS:-$(nproc)}"
