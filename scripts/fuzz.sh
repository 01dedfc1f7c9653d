#!/usr/bin/env bash
# Runs every fuzz target of the sanitized build (scripts/test-sanitized.sh
# builds them) for SECONDS each (default 20), from its seeds in fuzz/seeds.
# New inputs go to a scratch corpus in the build folder; a crash, a hang, a
# leak or a sanitizer report fails the run and leaves the input beside it.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMIVAST_ASAN_BUILD_DIR:-$root/build-asan}"
seconds="${1:-20}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_lab_answers fuzz_upload_answers fuzz_history_answers fuzz_gallery_answers fuzz_order_names fuzz_update_archive
           fuzz_idml_draft)
fi
source "$root/scripts/sanitizers/asan.env"
# The image part lies in the staged folder, not beside the fuzz targets.
export LUMIVAST_IMAGES_PART="$build/bin/lumivast_images.so"
status=0
for target in "${targets[@]}"; do
  corpus="$build/fuzz/corpus/$target"
  artifacts="$build/fuzz/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: ${seconds} s"
  log="$build/fuzz/$target.log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$corpus" "$root/fuzz/seeds/$target" >"$log" 2>&1; then
    grep -E '^(stat::|#[0-9]+ *(INITED|DONE))' "$log" || true
  else
    cat "$log"
    status=1
  fi
done
exit $status
