#!/usr/bin/env bash
# By hand, not in CI: builds the job helper's, the galleries tab's, the gallery
# offer's, the gallery orders tab's, the backfill window's, the gallery
# client's and the uploader's tests,
# bench_gallery_tab and the stand-in with clang and ThreadSanitizer into
# ./build-tsan (or $LUMIVAST_TSAN_BUILD_DIR), then runs each test and the
# benchmark TSAN_RUNS times (default 10; TSAN_BENCH=0 leaves the benchmark
# out, BENCH_PART=N runs one of its parts), offscreen. A log per run goes to
# <build>/tsan-logs. Fails when a run failed or ThreadSanitizer reported
# anything that scripts/sanitizers/tsan.supp does not suppress. A run counts
# as run through only when its log has its own last words (a test's Qt Test
# "Totals: ... passed, 0 failed" line, the benchmark's "all parts ran"): a
# program that the sanitizer itself ended (out of memory: "ThreadSanitizer
# failed to allocate", a CHECK of its own) exits with the same 66 as one
# that reported races, and is a failure. judge_run below decides; sourcing
# this file only defines it (tests/check_run_judges.sh tries it).
# TSAN_VECTORS=1 builds it with libvips' run-time vector code left on
# (-DLUMIVAST_VIPS_VECTOR_CODE=ON), as the program never runs: the runs must
# then report liborc's race (orc_code_free against orc_code_allocate_codemem;
# test_gallery_offer shows it), which shows that the
# suppressions do not hide it.
# judge_run LOG STATUS END: tells what one run's log and exit status say, on
# one line: "clean", "reported N" (N reports, the run itself went through) or
# "failed: <reason>". END is an extended regular expression the program's
# last words match.
judge_run() {
  local log="$1" status="$2" end="$3" found died
  found=$(grep -c '^WARNING: ThreadSanitizer' "$log")
  died=$(grep -m1 -E 'ThreadSanitizer failed to allocate|ThreadSanitizer: CHECK failed|^FATAL: ThreadSanitizer' "$log")
  if [[ -n "$died" ]]; then
    echo "failed: the sanitizer ended it (${died:0:160})"
  elif ((status != 0 && status != 66)); then
    echo "failed: exit $status"
  elif ! grep -qE "$end" "$log"; then
    echo "failed: exit $status without its last words"
  elif ((status == 66 && found == 0)); then
    echo "failed: exit 66 without a report"
  elif ((found > 0)); then
    echo "reported $found"
  else
    echo "clean"
  fi
}
# Qt Test's summary of a run in which no test function failed.
test_end='^Totals: [0-9]+ passed, 0 failed, '
bench_end='^bench_gallery_tab: all parts ran$'

# Sourced for its verdicts (tests/check_run_judges.sh): the caller's shell
# options stay as they were.
[[ "${BASH_SOURCE[0]}" != "$0" ]] && return 0
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMIVAST_TSAN_BUILD_DIR:-$root/build-tsan}"
runs="${TSAN_RUNS:-10}"
tests=(test_jobs test_gallery_tab test_gallery_offer test_gallery_orders_tab test_gallery_backfill_window
       test_gallery_client test_uploader)
source "$root/scripts/sanitizers/tsan.env"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMIVAST_SANITIZE=thread -DLUMIVAST_BUILD_BENCH=ON \
  -DLUMIVAST_VIPS_VECTOR_CODE="$([[ "${TSAN_VECTORS:-0}" != 0 ]] && echo ON || echo OFF)" >/dev/null || exit 1
cmake --build "$build" -j"${LUMIVAST_JOBS:-$(nproc)}" --target "${tests[@]}" bench_gallery_tab lab_server || exit 1

export QT_QPA_PLATFORM=offscreen
export LUMIVAST_TEST_SOURCE_DIR="$root"
export LUMIVAST_STAGE_DIR="$build/bin"
export LUMIVAST_IMAGES_PART="$build/bin/lumivast_images.so"
logs="$build/tsan-logs"
rm -rf "$logs" && mkdir -p "$logs"
programs=("${tests[@]/#/tests/}")
[[ "${TSAN_BENCH:-1}" != 0 ]] && programs+=(bin/bench_gallery_tab)
bad=0
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  failed=0
  reports=0
  for ((i = 1; i <= runs; i++)); do
    log="$logs/$name.$i.log"
    (cd "$build" && "./$program") >"$log" 2>&1
    status=$?
    end="$test_end"
    [[ "$name" == bench_* ]] && end="$bench_end"
    verdict=$(judge_run "$log" "$status" "$end")
    case "$verdict" in
      clean) ;;
      reported*) reports=$((reports + ${verdict#reported })) ;;
      *)
        failed=$((failed + 1))
        echo "$name run $i: ${verdict#failed: } ($log)"
        ;;
    esac
  done
  echo "$name: $runs runs, $failed failed, $reports reports"
  ((failed + reports > 0)) && bad=1
done
exit $bad
