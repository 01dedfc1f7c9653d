#!/usr/bin/env bash
# Runs the stress programs of the normal build (scripts/test.sh builds them)
# for SECONDS each (default 20) on every core: thumbnails of small pictures
# made side by side, as galleries make them. A crash or a failed picture
# fails the run.
#   bash scripts/stress.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMIVAST_BUILD_DIR:-$root/build}"
seconds="${1:-20}"
echo "== stress_thumbnails: ${seconds} s"
"$build/bin/stress_thumbnails" "$seconds"
