#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, with the fuzz targets) into ./build-asan (or $LUMIVAST_ASAN_BUILD_DIR)
# and runs every test there, offscreen. The first report ends the test that
# made it; leaks are reported, except those of Qt and the system libraries
# listed in scripts/sanitizers/lsan.supp.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${LUMIVAST_ASAN_BUILD_DIR:-$root/build-asan}"
source "$root/scripts/sanitizers/asan.env"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMIVAST_SANITIZE=address,undefined -DLUMIVAST_FUZZ=ON -DLUMIVAST_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${LUMIVAST_JOBS:-$(nproc)}"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure -j"${LUMIVAST_JOBS:-$(nproc)}" --timeout 900
