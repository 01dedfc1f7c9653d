#!/usr/bin/env bash
# shellcheck disable=SC2154 # test_end, bench_end: set by scripts/test-tsan.sh
# The verdicts of the run scripts on canned logs: scripts/test-tsan.sh's
# judge_run (a run the sanitizer ended is a failure, whatever its exit code)
# and bench/run_all_quick.sh's judge (every form of goal line is read; one
# that cannot be read is not taken for met).
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/run_judges_XXXXXX")"
trap 'rm -rf "$work"' EXIT
# shellcheck source=../scripts/test-tsan.sh
source "$root/scripts/test-tsan.sh"
# shellcheck source=../bench/run_all_quick.sh
source "$root/bench/run_all_quick.sh"
set +e
bad=0

summary='Totals: 12 passed, 0 failed, 1 skipped, 0 blacklisted, 5210ms'
report='WARNING: ThreadSanitizer: data race (pid=4242)
  Write of size 8 at 0x7b0400000010 by thread T3:
    #0 ui::something() src/ui/something.cpp:10
SUMMARY: ThreadSanitizer: data race src/ui/something.cpp:10 in ui::something()'
died='==4242==ERROR: ThreadSanitizer failed to allocate 0x4000000 (67108864) bytes at address 7f0000000000 (errno: 12)'

# name | log | exit status | last words | verdict
tsan_case() {
  local name="$1" text="$2" status="$3" end="$4" want="$5" got
  printf '%s\n' "$text" >"$work/log"
  got=$(judge_run "$work/log" "$status" "$end")
  if [[ "$got" != "$want"* ]]; then
    echo "FAIL judge_run, $name: got '$got', want '$want...'"
    bad=1
  fi
}
tsan_case "clean run" "PASS   : T::one()
$summary" 0 "$test_end" "clean"
tsan_case "reports, run through" "$report
$report
$summary
ThreadSanitizer: reported 2 warnings" 66 "$test_end" "reported 2"
tsan_case "ended by the sanitizer (66, no report)" "PASS   : T::one()
$died" 66 "$test_end" "failed: the sanitizer ended it"
tsan_case "ended by the sanitizer after a report" "$report
$died" 66 "$test_end" "failed: the sanitizer ended it"
tsan_case "ended by the sanitizer after the summary" "$summary
$died" 66 "$test_end" "failed: the sanitizer ended it"
tsan_case "66 and a report, no summary" "$report" 66 "$test_end" "failed: exit 66 without its last words"
tsan_case "0, no summary" "PASS   : T::one()" 0 "$test_end" "failed: exit 0 without its last words"
tsan_case "66, summary, no report" "$summary" 66 "$test_end" "failed: exit 66 without a report"
tsan_case "a test failed" "FAIL!  : T::two() 'x' returned FALSE.
Totals: 11 passed, 1 failed, 0 skipped, 0 blacklisted, 5210ms" 1 "$test_end" "failed: exit 1"
tsan_case "a test failed, reports" "$report
Totals: 11 passed, 1 failed, 0 skipped, 0 blacklisted, 5210ms" 66 "$test_end" "failed: exit 66 without its last words"
tsan_case "crashed" "PASS   : T::one()" 139 "$test_end" "failed: exit 139"
tsan_case "benchmark run through" "1. tab over 12 x 9 thumbnails: 1.0 s (goal < 50)
bench_gallery_tab: all parts ran" 0 "$bench_end" "clean"
tsan_case "benchmark cut short" "1. tab over 12 x 9 thumbnails: 1.0 s (goal < 50)" 0 "$bench_end" "failed: exit 0 without its last words"

# name | goal line | verdict
bench_case() {
  local name="$1" line="$2" want="$3" got
  printf 'a line without a target\n%s\n' "$line" >"$work/log"
  got=$(judge "$work/log" 2>/dev/null | head -n 1)
  if [[ "$got" != "$want" ]]; then
    echo "FAIL judge, $name: got '$got', want '$want' for: $line"
    bad=1
  fi
}
bench_case "no goal" "took 3.2 s" none
bench_case "': met'" "ratio 1.10x (goal <= 1.2x: met)" met
bench_case "': NOT met'" "ratio 1.30x (goal <= 1.2x: NOT met)" missed
bench_case "': MISSED' against a figure that meets" "ratio 0.9 (goal <= 1.0: MISSED)" missed
bench_case "'goal met'" "uploads at most 1x a keep-alive curl at every size: goal met" met
bench_case "'goal MISSED'" "uploads at most 1x a keep-alive curl at every size: goal MISSED" missed
bench_case "'goal met' after parentheses" "linear (per photo grows at most 1.5x: upload 1.10x): goal met" met
bench_case "figure under its bound" "longest stall 12.0 ms (goal < 50)" met
bench_case "figure over its bound" "longest stall 72.0 ms (goal < 50)" missed
bench_case "at least" "throughput ours/gzip 0.95 (goal >= 0.9)" met
bench_case "bare bound" "worst   250.0 ms  (goal 200 ms)" missed
bench_case "unreadable" "the goal is near" unjudged
bench_case "no figure to compare" "fast (goal < 50 ms)" unjudged

((bad == 0)) && echo "all verdicts as expected"
exit "$bad"
