#!/usr/bin/env bash
# Runs every benchmark once with small sizes, with no network (a network
# namespace of its own that has only the loopback), and tells for each one
# whether it ran to its end or failed with a message. A benchmark that fails
# without a word, or runs past its time limit, is a fault of the benchmark.
#
#   bench/run_all_quick.sh [build folder=build] [name filter]
#
# Each line says MET (ran to its end, every goal it printed met), MISSED (ran
# to its end, a goal missed: the goal's lines follow), UNJUDGED (ran to its
# end, a goal line that cannot be read: the lines follow), ENDED (ran to its
# end, printed no goal), FAILED (with the benchmark's last line: its reason,
# often an outside tool that is not installed), TIMEOUT, SILENT (failed
# without a word) or MISSING, and the machine's load (/proc/loadavg: 1, 5 and
# 15 minutes) before and after the benchmark: a goal missed on a busy machine
# says less. A goal is a printed line with "goal" in it: its verdict is the
# line's own word, "NOT met" or "MISSED" against ": met" or "goal met", else
# the last number before "(goal" against the first number after it ("<",
# "<=", ">", ">=", "under", "at most"; a bare number is an upper bound).
# Exit status 0 only when every one MET or ENDED. Sourced, the file only
# defines judge (tests/check_run_judges.sh tries it).
#
# Left out: bench_send_shots and the other *_shots programs not listed below
# need no goal, only pictures; bench_send_shots is run (its pictures are
# checked to come out), the screenshots themselves are looked at by a person.
# Reads a benchmark's log; prints "met", "missed", "unjudged" or "none" on its
# first line, then the goal lines that were missed or could not be judged.
judge() {
  awk '
    function num(s,   m) { if (match(s, /-?[0-9]+(\.[0-9]+)?/)) return substr(s, RSTART, RLENGTH) + 0; return "" }
    function lastnum(s,   v) { v = ""; while (match(s, /-?[0-9]+(\.[0-9]+)?/)) { v = substr(s, RSTART, RLENGTH) + 0; s = substr(s, RSTART + RLENGTH) } return v }
    /goal/ {
      goals++
      if ($0 ~ /NOT met|MISSED/) { missed++; print "      missed: " $0 > "/dev/stderr"; next }
      if ($0 ~ /(: |goal )met([^a-z]|$)/) next
      i = index($0, "(goal")
      if (i == 0) { unjudged++; print "      not judged: " $0 > "/dev/stderr"; next }
      value = lastnum(substr($0, 1, i - 1)); rest = substr($0, i + 5)
      bound = num(rest)
      if (value == "" || bound == "") { unjudged++; print "      not judged: " $0 > "/dev/stderr"; next }
      if (rest ~ /^[: ]*>=/) ok = value >= bound
      else if (rest ~ /^[: ]*>/) ok = value > bound
      else if (rest ~ /^[: ]*(<=|at most)/) ok = value <= bound
      else if (rest ~ /^[: ]*(<|under)/) ok = value < bound
      else ok = value <= bound
      if (!ok) { missed++; print "      missed: " $0 > "/dev/stderr" }
    }
    END { if (missed) print "missed"; else if (unjudged) print "unjudged"; else if (goals) print "met"; else print "none" }
  ' "$1"
}

# Sourced for its verdicts (tests/check_run_judges.sh): the caller's shell
# options stay as they were.
[[ "${BASH_SOURCE[0]}" != "$0" ]] && return 0
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
filter="${2:-}"
bin="$build/bin"
limit="${BENCH_QUICK_LIMIT:-600}"

# Once more inside a namespace without the network, loopback up.
if [ -z "${BENCH_QUICK_INSIDE:-}" ]; then
  if unshare -rn true 2>/dev/null; then
    exec env BENCH_QUICK_INSIDE=1 unshare -rn bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$filter"
  fi
  echo "run_all_quick: cannot make a network namespace (unshare -rn); running with the machine's network" >&2
fi

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
out="$(mktemp -d "${TMPDIR:-/tmp}/bench_quick_XXXXXX")"
trap 'rm -rf "$out"' EXIT
shots="$out/shots"
mkdir -p "$shots"

# name and small arguments (see each benchmark's usage line)
runs=(
  "bench_renamer 3 2 1 1"
  "bench_tiles 1 0.5"
  "bench_upload 8 40"
  "bench_http"
  "bench_order 2 3 1 64 1 500"
  "bench_thumbs 50 4"
  "bench_preview 3 1"
  "bench_startup 1"
  "bench_startup 1 --writer=1"
  "bench_booktab 20 1 5"
  "bench_book_order 20 1"
  "bench_idml 50 1 2 1"
  "bench_idml_build 3 4 1"
  "bench_idml_run 3 4 2 1"
  "bench_gallery_notes_shots $shots"
  "bench_manifest 64 4 500 1"
  "bench_big_tab"
  "bench_photo_tab 10 1"
  "bench_photo_shots $shots"
  "bench_order_shots $shots"
  "bench_gallery both 4 12"
  "bench_gallery_orders 10 3"
  "bench_orders_tab 200 1"
  "bench_canvas 5 1"
  "bench_gallery_poll"
  "bench_gallery_tab"
  "bench_gallery_media 12"
  "bench_gallery_shots $shots"
  "bench_send_shots $shots"
)

failed=0
for entry in "${runs[@]}"; do
  read -r name args <<<"$entry"
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  if [ ! -x "$bin/$name" ]; then
    echo "MISSING  $name (not built in $bin)"
    failed=1
    continue
  fi
  log="$out/$name.log"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  if [ "$name" = bench_startup ]; then
    QT_QPA_PLATFORM=xcb timeout "$limit" xvfb-run -a -s "-screen 0 1600x1000x24" "$bin/$name" $args >"$log" 2>&1
  else
    timeout "$limit" "$bin/$name" $args >"$log" 2>&1
  fi
  status=$?
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  load="load $load_before -> $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$status" -eq 0 ]; then
    notes="$out/$name.notes"
    verdict=$(judge "$log" 2>"$notes")
    case "$verdict" in
      met) echo "MET      $name $args ($took s, $load)" ;;
      missed)
        echo "MISSED   $name $args ($took s, $load)"
        failed=1
        ;;
      unjudged)
        echo "UNJUDGED $name $args ($took s, $load): a goal line that cannot be read"
        failed=1
        ;;
      *) echo "ENDED    $name $args ($took s, $load): no goal printed" ;;
    esac
    [ -s "$notes" ] && cat "$notes"
  elif [ "$status" -eq 124 ]; then
    echo "TIMEOUT  $name: still running after $limit s ($load)"
    failed=1
  elif [ -s "$log" ]; then
    echo "FAILED   $name (exit $status, $took s, $load): $(grep -v '^\s*$' "$log" | tail -n 1)"
    failed=1
  else
    echo "SILENT   $name: exit $status without a message ($load)"
    failed=1
  fi
  [ -n "${BENCH_QUICK_VERBOSE:-}" ] && sed 's/^/    /' "$log"
done
exit "$failed"
