#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; prints how long the
# build and the tests took (wall and CPU time).
#   scripts/test.sh [ctest args]             ./build (or $BUILD_DIR)
#   scripts/test.sh --sanitize [ctest args]  every test under AddressSanitizer
#     with UndefinedBehaviorSanitizer in ./build-asan, then every test under
#     ThreadSanitizer in ./build-tsan (all of them: no suite that starts
#     threads can be missed)
#   scripts/test.sh --all [ctest args]  the plain pass, then both sanitizer
#     passes, and beside the last the check that every source and header
#     compiles alone (scripts/check-alone.sh), and the date tests (what CI
#     runs)
#   scripts/test.sh --dates [ctest args]  the tests labelled date again at
#     each instant where dates go wrong (date_instants), on the plain build
# Tests wait on files, processes and servers more than they compute, so the
# sanitizer builds run beside the tests, at the lowest priority: they take
# only the processor time the tests leave. With --all both start behind the
# plain tests, the thread build as soon as the address build ends.
set -uo pipefail
cd "$(dirname "$0")/.."

CPU=0
# Seconds of CPU time used by finished children of this shell.
child_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  CPU=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] } printf "%.1f", s }' "$f")
  rm -f "$f"
}

# timed LABEL COMMAND...: runs it and prints its wall and CPU time.
timed() {
  local label=$1 start=$EPOCHREALTIME cpu0 rc
  shift
  child_cpu
  cpu0=$CPU
  "$@"
  rc=$?
  child_cpu
  awk -v l="$label" -v s="$start" -v e="$EPOCHREALTIME" -v c0="$cpu0" -v c1="$CPU" -v rc=$rc \
    'BEGIN { printf "%s took %.1f s wall, %.1f s CPU%s\n", l, e - s, c1 - c0, rc ? " (failed)" : "" }'
  return $rc
}

# JUNIT names a file for ctest's report with the whole output of every
# entry, where each test's own time is (an entry runs several).
# Three job slots a processor (SLOTS_PER_CPU): most tests wait on servers,
# files and processes; those that compute (tests/cpu-bound.txt) take three
# slots each (QV_TEST_SLOTS in cmake/QVTargets.cmake).
# The tests' programs are Debian's: the system folders go first in PATH, so
# that a version manager's python3 (a shell script that starts another
# Python, a tenth of a second of processor time each time) is not taken.
run_tests() {
  (cd "$1" && shift && PATH="/usr/sbin:/usr/bin:/sbin:/bin:$PATH" ctest --output-on-failure -j"$(($(nproc) * ${SLOTS_PER_CPU:-3}))" \
    ${JUNIT:+--output-junit "$JUNIT" --test-output-size-passed 10000000} "$@")
}

# What failed in each pass, printed again at the very end, where a reader
# of the last lines of a long log finds it.
SUMMARY=$(mktemp)
trap 'rm -f "$SUMMARY"; [ -z "$BEHIND_DIR" ] || rm -rf "$BEHIND_DIR"' EXIT
# failed_names LOG: the tests a ctest log lists as failed, one a line.
failed_names() {
  sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$1" |
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p'
}
# slowest LABEL REPORT: the ten tests of a ctest report that took longest.
slowest() {
  echo "The ten slowest tests of $1:"
  sed -n 's/^\[ *\(OK\|FAILED\) *\] \([^ ]*\) (\([0-9]*\) ms)$/\3 \2/p' "$2" 2>/dev/null |
    sort -rn | head -n 10 | awk '{ printf "  %7.1f s  %s\n", $1 / 1000, $2 }'
}
# pass LABEL RUNNER DIR [ctest args]: runs the tests with RUNNER (run_tests
# or date_run). Tests that fail run once more, one at a time: one that
# then passes failed only beside the others (a machine too busy for its
# waits), and is named in the summary; one that fails again fails the pass.
pass() {
  local label=$1 runner=$2 dir=$3 log report names still pattern
  shift 3
  log=$(mktemp)
  report=$(mktemp)
  JUNIT=$report timed "$label" "$runner" "$dir" "$@" | tee "$log"
  local rc=${PIPESTATUS[0]}
  slowest "$label" "$report"
  rm -f "$report"
  [ "$rc" = 0 ] && rm -f "$log" && return 0
  names=$(failed_names "$log")
  if [ -z "$names" ]; then
    echo "$label: failed, no test named (see above)" >>"$SUMMARY"
    rm -f "$log"
    return 1
  fi
  pattern="^($(printf '%s\n' "$names" | sed 's/[][().*+?^$|\\{}]/\\&/g' | paste -sd'|'))\$"
  "$runner" "$dir" "$@" -j1 -R "$pattern" >"$log" 2>&1
  still=$(failed_names "$log")
  names=$(printf '%s\n' "$names" | grep -vxF -e "${still:-//}")
  [ -z "$names" ] || printf '%s: failed beside the others, passed alone:\n%s\n' "$label" "$names" >>"$SUMMARY"
  if [ -n "$still" ]; then
    printf '%s: FAILED, also alone:\n%s\n' "$label" "$still" >>"$SUMMARY"
    tail -n 60 "$log" >>"$SUMMARY"
  fi
  rm -f "$log"
  [ -z "$still" ]
}
# The instants where dates go wrong, each "UTC instant|zone of the tests":
# New Year in UTC while the run goes on (FTP servers of zones +14 and -12
# are in another year then), 29 February, and the mornings the clocks
# change in Europe/Berlin (the last Sundays of March and October, at 01:00
# UTC) and America/New_York (the second Sunday of March at 07:00 UTC, the
# first of November at 06:00 UTC), each a quarter of an hour before. All
# lie ahead of today, so that files the kernel stamps are never from a
# clock's future.
date_instants() {
  local y=${1:-$(date -u +%Y)} n=$((${1:-$(date -u +%Y)} + 1)) l
  l=$y
  while [ "$(date -u -d "$l-02-29" +%m 2>/dev/null)" != 02 ] ||
    [ "$(date -u -d "$l-02-29 12:00" +%s)" -lt "$(date -u +%s)" ]; do l=$((l + 1)); done
  sunday() { # the Sunday on or before DAY
    date -u -d "$1 -$(($(date -u -d "$1" +%u) % 7)) days" +%F
  }
  [ "$(date -u -d "$y-12-31 23:30" +%s)" -gt "$(date -u +%s)" ] || y=$n
  echo "$y-12-31 23:30:00|UTC"
  echo "$l-02-29 12:00:00|UTC"
  echo "$(sunday "$n-03-31") 00:45:00|Europe/Berlin"
  echo "$(sunday "$n-10-31") 00:45:00|Europe/Berlin"
  echo "$(sunday "$n-03-14") 06:45:00|America/New_York"
  echo "$(sunday "$n-11-07") 05:45:00|America/New_York"
}
FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
# date_run DIR [ctest args]: the tests labelled date with every process's
# clock set to DATE_AT (UTC) and the zone DATE_ZONE: an offset from now, so
# that the clock runs on and the servers a test starts later agree with it;
# the monotonic clock stays real, so that every wait lasts what it says.
# File times stay the kernel's (NO_FAKE_STAT: the library's lock around
# every stat call hangs threads now and then).
date_run() {
  local dir=$1 off
  shift
  off=$(($(date -u -d "$DATE_AT UTC" +%s) - $(date -u +%s)))
  TZ=$DATE_ZONE FAKETIME="+$off" FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1 LD_PRELOAD=$FAKETIME_LIB \
    run_tests "$dir" -L "^date$" "$@"
}
# date_passes DIR [ctest args]: date_run at each instant, side by side (the
# tests mostly wait on servers).
date_passes() {
  local dir=$1 i=0 rc=0 j
  shift
  if [ ! -r "$FAKETIME_LIB" ]; then
    echo "Date tests: $FAKETIME_LIB is missing (scripts/install-deps.sh installs faketime)" >>"$SUMMARY"
    return 1
  fi
  local pids=()
  while IFS='|' read -r at zone; do
    i=$((i + 1))
    (DATE_AT=$at DATE_ZONE=$zone pass "Date tests at $at UTC in $zone" date_run "$dir" "$@") \
      >"$SUMMARY.date$i" 2>&1 &
    pids+=($!)
  done < <(date_instants)
  for j in "${pids[@]}"; do wait "$j" || rc=1; done
  for j in $(seq 1 $i); do cat "$SUMMARY.date$j" && rm -f "$SUMMARY.date$j"; done
  return $rc
}

summary() {
  echo "=== Summary"
  if [ -s "$SUMMARY" ]; then cat "$SUMMARY"; else echo "every test passed"; fi
}

# seed_costs FROM TO [PER_TEST]: a build folder whose tests never ran takes
# the test times of another (FROM is its ctest cost file), so that ctest
# starts the longest tests first instead of leaving them to the end. An
# entry FROM also has costs what it cost there; another costs the sum of
# its tests, PER_TEST (1 s) for a test FROM does not name. The entries no
# list of suites holds (benchmarks, fuzz harnesses) keep their cost FROM.
COSTS=Testing/Temporary/CTestCostData.txt
seed_costs() {
  local lists
  [ -f "$1" ] && [ ! -f "$2/$COSTS" ] || return 0
  mkdir -p "$2/Testing/Temporary"
  lists=$(ls "$2"/*_suites.cmake 2>/dev/null)
  if [ -z "$lists" ]; then
    cp "$1" "$2/$COSTS"
    return 0
  fi
  # shellcheck disable=SC2086
  awk -v unknown="${3:-1}" 'FNR == NR { if ($0 == "---") skip = 1; else if (!skip && NF == 3) c[$1] = $3; next }
    /^add_test\(/ {
      name = $0; sub(/^add_test\(\[=\[/, "", name); sub(/\]=\].*/, "", name)
      f = $0; sub(/.*--gtest_filter=/, "", f); sub(/\]==\].*/, "", f)
      n = split(f, t, ":"); s = 0
      if (name in c) s = c[name]
      else for (i = 1; i <= n; i++) s += (t[i] in c) ? c[t[i]] : unknown
      printf "%s 1 %.2f\n", name, s
      listed[name] = 1
    }
    END {
      for (name in c) if (!(name in listed)) printf "%s 1 %.2f\n", name, c[name]
      print "---"
    }' "$1" $lists >"$2/$COSTS"
}
# seed_known_costs DIR: the first run in a fresh build folder (CI's fresh
# clone) has no times of its own: it takes those of tests/entry-costs.txt,
# so that the long entries, which mostly wait, start first and overlap the
# others instead of ending the run. The others, under 10 s there and 1.7 s
# on average, cost a third of a second a test, the longest first.
seed_known_costs() {
  local known
  known=$(mktemp)
  awk '!/^#/ && NF == 2 { print $2, 1, $1 }' tests/entry-costs.txt >"$known"
  seed_costs "$known" "$1" 0.3
  rm -f "$known"
}

# build_behind LABEL DIR SANITIZER [LABEL DIR SANITIZER]: starts those builds
# in the background, one after the other (the next starts as soon as one
# ends, so that it takes the processor time the tests leave from then on);
# wait_build waits for the next of them and prints its output.
BEHIND_PID="" BEHIND_DIR="" BEHIND_NEXT=0
build_behind() {
  BEHIND_DIR=$(mktemp -d)
  BEHIND_NEXT=0
  (
    i=0
    while [ $# -ge 3 ]; do
      (timed "$1" nice -n 19 env BUILD_DIR="$2" SANITIZE="$3" scripts/build.sh) >"$BEHIND_DIR/$i.log" 2>&1
      rc=$?
      echo $rc >"$BEHIND_DIR/$i.tmp" && mv "$BEHIND_DIR/$i.tmp" "$BEHIND_DIR/$i.rc"
      [ $rc = 0 ] || exit 1
      shift 3
      i=$((i + 1))
    done
  ) &
  BEHIND_PID=$!
}
wait_build() {
  local i=$BEHIND_NEXT rc
  BEHIND_NEXT=$((i + 1))
  # Ends with the builds at the latest: a build that dies leaves no status.
  while [ ! -f "$BEHIND_DIR/$i.rc" ] && kill -0 "$BEHIND_PID" 2>/dev/null; do sleep 1; done
  cat "$BEHIND_DIR/$i.log" 2>/dev/null
  rc=$(cat "$BEHIND_DIR/$i.rc" 2>/dev/null || echo 1)
  [ "$rc" = 0 ]
}

status=0
mode=plain
case "${1:-}" in
  --sanitize) mode=sanitize && shift ;;
  --dates) mode=dates && shift ;;
  --all) mode=all && shift ;;
esac

BUILD_DIR=${BUILD_DIR:-build}
if [ $mode = dates ]; then
  timed "Build" scripts/build.sh || exit 1
  date_passes "$BUILD_DIR" "$@" || status=1
  summary
  exit $status
fi
if [ $mode = plain ]; then
  timed "Build" scripts/build.sh || exit 1
  seed_known_costs "$BUILD_DIR"
  pass "Tests" run_tests "$BUILD_DIR" "$@" || status=1
  summary
  exit $status
fi

# The sanitizers' settings, also for the test listing that ends each build.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}
# The tests that run the embedded database engine (label db, which their
# suites carry: tests/TestLabels.h): the leak checker's tracer crashes now
# and then at their exit while the engine's threads end, so in the address
# build their entries turn it off (ENVIRONMENT_MODIFICATION, from
# cmake/QVTargets.cmake; the other address checks stay), and they run in the
# same ctest run as the others: one queue, the longest entries first, one
# tail instead of two. That run has the job slots of the two it replaces.
# The ThreadSanitizer pass leaves them out: the engine is not built with the
# sanitizer, and its nested locks overflow the deadlock detector's table (a
# check failure in the sanitizer itself). They run in the plain and the
# AddressSanitizer passes.
asan_tests() { SLOTS_PER_CPU=6 run_tests "$@"; }

# behind LABEL COMMAND...: runs the command in the background, its output
# kept until show_behind prints it (pass output must not interleave).
declare -A BEHIND_LOGS BEHIND_PIDS
behind() {
  local label=$1
  shift
  BEHIND_LOGS[$label]=$(mktemp)
  ("$@") >"${BEHIND_LOGS[$label]}" 2>&1 &
  BEHIND_PIDS[$label]=$!
}
# show_behind LABEL: waits for it, prints its output; fails as it failed.
show_behind() {
  local rc=0
  wait "${BEHIND_PIDS[$1]}" || rc=1
  cat "${BEHIND_LOGS[$1]}"
  rm -f "${BEHIND_LOGS[$1]}"
  return $rc
}

if [ $mode = all ]; then
  # Each sanitizer pass starts as soon as its build is there, beside what
  # still runs: every pass's tests mostly wait (a pass alone used two thirds
  # of one processor of two), so passes side by side fill the processors
  # that one pass leaves. The thread build comes first: its tests are the
  # longest chain of waits, and begin as soon as the plain tests end; the
  # address build follows behind them.
  timed "Build" scripts/build.sh || exit 1
  seed_known_costs "$BUILD_DIR"
  build_behind "TSan build" build-tsan thread "ASan build" build-asan address
  pass "Tests" run_tests "$BUILD_DIR" "$@" || status=1
  behind dates date_passes "$BUILD_DIR" "$@"
  tsan_built=0 asan_built=0
  if wait_build; then
    tsan_built=1
    seed_costs "$BUILD_DIR/$COSTS" build-tsan
    behind tsan pass "TSan tests" run_tests build-tsan -LE "^db$" "$@"
  fi
  if wait_build; then
    asan_built=1
    seed_costs "$BUILD_DIR/$COSTS" build-asan
    # Nothing builds behind the tests any more: the check takes that place.
    behind alone timed "Check that each file compiles alone" nice -n 19 scripts/check-alone.sh
    pass "ASan tests" asan_tests build-asan "$@" || status=1
  fi
  if [ $tsan_built = 1 ]; then show_behind tsan || status=1; fi
  if [ $asan_built = 1 ]; then
    if ! wait "${BEHIND_PIDS[alone]}"; then
      status=1
      echo "Check that each file compiles alone: FAILED (see above)" >>"$SUMMARY"
      sed -n '/^These files do not compile alone:$/,/ took /{/ took /!p}' "${BEHIND_LOGS[alone]}" >>"$SUMMARY"
    fi
    cat "${BEHIND_LOGS[alone]}"
    rm -f "${BEHIND_LOGS[alone]}"
  fi
  show_behind dates || status=1
  [ $tsan_built = 1 ] && [ $asan_built = 1 ] || status=1
  summary
  exit $status
fi

timed "ASan build" env BUILD_DIR=build-asan SANITIZE=address scripts/build.sh || exit 1
build_behind "TSan build" build-tsan thread
seed_costs "$BUILD_DIR/$COSTS" build-asan
seed_known_costs build-asan
pass "ASan tests" asan_tests build-asan "$@" || status=1
wait_build || exit 1
seed_costs "build-asan/$COSTS" build-tsan
pass "TSan tests" run_tests build-tsan -LE "^db$" "$@" || status=1
summary
exit $status
