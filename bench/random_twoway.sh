#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2317 # one() runs in the shells xargs starts
# The random two-way model test (tests/app/test_RandomTwoWayRuns.cpp, eight
# rounds a seed) for many seeds over an FTP (vsftpd) and an SFTP (sshd)
# right side, each seed in a process of its own, and a line a seed: what it
# lost (a file missing or with other bytes than the model's), brought back
# (a file the model has deleted), runs left with conflicts the model has
# not, runs that crashed or hung, whether the runs did not settle. By hand, never in CI:
#
#   bench/random_twoway.sh              # 30 seeds (10-39), Ftp and Sftp
#   SEEDS=10 SIDES="Ftp" JOBS=2 bench/random_twoway.sh
#
# SEEDS: how many seeds from 10 on; SIDES: the kinds of right side (Local,
# Ftp, Sftp); FOLDERS: the sub-folders the files are spread over, listed by
# several threads (3; 1 is the test as CI runs it); JOBS: seeds at once;
# LIMIT: seconds a seed may take before it counts as hung; BUILD_DIR: the
# build (tests_app and QuorvantaCL are built when missing); QV_PROGRAM=PATH
# runs another build of the program. Exits 1 when a seed failed. The logs
# stay in the folder the report names.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
SEEDS=${SEEDS:-30}
FOLDERS=${FOLDERS:-3}
SIDES=${SIDES:-Ftp Sftp}
JOBS=${JOBS:-4}
LIMIT=${LIMIT:-1200}
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/tests_app" ] || [ ! -x "$BUILD_DIR/QuorvantaCL" ]; then
  BUILD_DIR="$BUILD_DIR" scripts/build.sh tests_app QuorvantaCL >/dev/null || exit 2
fi
Out=$(mktemp -d /tmp/random_twoway.XXXXXX)
export QV_RANDOM_SEEDS="$SEEDS" QV_RANDOM_SIDES="${SIDES// /,}" QV_RANDOM_FOLDERS="$FOLDERS"
export BUILD_DIR LIMIT Out

# one SIDE SEED: runs the seed, writes its log and its report line.
one() {
  local Side=$1 Seed=$2 Log="$Out/$1_$2.log" Start End Rc
  Start=$(date +%s)
  (cd "$BUILD_DIR" && timeout -k 30 "$LIMIT" ./tests_app \
    --gtest_filter="Seeds/RandomTwoWayMore.NothingIsLostAndTheRunsSettle_Slow/${Side}_${Seed}") \
    >"$Log" 2>&1
  Rc=$?
  End=$(date +%s)
  local Lost Back Codes Crash Hang Unsettled Conflicted Result
  # A difference of the model's is printed once as "Which is:" text.
  Lost=$(grep -a 'Which is: "' "$Log" | grep -ao -E '(missing|differs): [^\\]*' | sort -u | wc -l)
  Back=$(grep -a 'Which is: "' "$Log" | grep -ao -E 'extra: [^\\]*' | sort -u | wc -l)
  # gtest prints the exit code a line before the test's message.
  Codes=$(grep -a -B1 'run crashed or hung' "$Log" | grep -ao -E 'actual: [0-9]+ vs 128' | awk '{print $2}')
  Hang=$(grep -c -E '^(137|142)$' <<<"$Codes")
  Crash=$(grep -c -E '^[0-9]+$' <<<"$Codes")
  Crash=$((Crash - Hang))
  [ "$Rc" = 124 ] || [ "$Rc" = 137 ] && Hang=$((Hang + 1))
  Unsettled=$(grep -ac 'Value of: Settled || HasFailure()' "$Log" || true)
  # Runs that ended with conflicts (exit 7) where the model has none.
  Conflicted=$(grep -a -A1 '^  R.Exit$' "$Log" | grep -ac 'Which is: 7' || true)
  if grep -aq '^\[  PASSED  \] 1 test' "$Log"; then
    Result=ok
  elif ! grep -aq '^\[ RUN' "$Log"; then
    Result=not-run
  else
    Result=FAILED
  fi
  printf '%-5s seed %3s  %-7s lost %2s  back %2s  conflicted %2s  crashed %2s  hung %2s  unsettled %s  %4ss\n' \
    "$Side" "$Seed" "$Result" "$Lost" "$Back" "$Conflicted" "$Crash" "$Hang" "$Unsettled" \
    "$((End - Start))" \
    >"$Log.line"
  cat "$Log.line"
}
export -f one

echo "random two-way runs: $SEEDS seeds of ${SIDES}, $FOLDERS sub-folders, $JOBS at once, logs in $Out"
for Side in $SIDES; do
  for ((S = 10; S < 10 + SEEDS; ++S)); do
    echo "$Side $S"
  done
done | xargs -P "$JOBS" -L 1 bash -c 'one "$0" "$1"'

echo "---"
Failed=0
for Side in $SIDES; do
  Lines=$(cat "$Out/${Side}"_*.log.line 2>/dev/null)
  Ok=$(grep -c ' ok ' <<<"$Lines")
  Sum() { awk -v F="$1" '{for (i = 1; i < NF; ++i) if ($i == F) s += $(i + 1)} END {print s + 0}' <<<"$Lines"; }
  echo "$Side: $Ok of $SEEDS seeds passed; seeds with losses $(awk '$6 > 0' <<<"$Lines" | wc -l)," \
    "files lost $(Sum lost), brought back $(Sum back), runs left with conflicts the model has not" \
    "$(Sum conflicted), crashed runs $(Sum crashed)," \
    "hung runs or seeds $(Sum hung), unsettled seeds $(Sum unsettled)"
  [ "$Ok" = "$SEEDS" ] || Failed=1
done
exit "$Failed"
