#!/usr/bin/env bash
# A run with nothing to do over an FTP side of many files (vsftpd), the side
# listed once by the program's remote service (the program started with
# "/REMOTESERVICE" beside the server's folder) and once by the run itself
# (the recursive FTP listing), the two taking turns in every round. Both
# runs mirror the server into an identical local copy, so that each has
# nothing to do; the figure includes the scan of the local side, the same
# for both. The goal: the listing by the service at most 0.25 x the direct
# one. Every run must leave the server's tree as it was (sizes, times and
# change times of every entry below the listed folder) and the run by the
# service must say that it listed the side from the answer.
#
#   bench/compare_rlisting.sh
# Settings (environment): QV_RLBENCH_ROUNDS (3), QV_RLBENCH_FILES (100000),
# QV_RLBENCH_WORK (an empty work folder; a new one in /tmp otherwise),
# QV_RLBENCH_SERVER_WORK (a folder for the server's files, e.g. /dev/shm),
# QV_RLBENCH_KEEP=1 (keep it), QVCL (the program; build/QuorvantaCL),
# QV_RLBENCH_PERF (a folder: the program's timed runs are recorded there by
# `perf record -g`).
# Runs as root: vsftpd needs it for its chroot.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_RLBENCH_ROUNDS:-3}
FILES=${QV_RLBENCH_FILES:-100000}
TLS=none
PEERS=${QV_PEERS_DIR:-$ROOT/build/peers}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
[[ -x "$QVCL" ]] || die "the program is missing: $QVCL (scripts/build.sh QuorvantaCL)"
((EUID == 0)) || die "run as root: vsftpd needs it for its chroot"
for t in python3 /usr/bin/time; do
  command -v "$t" >/dev/null || die "$t is missing (apt-get install python3 time)"
done

work_folders rlbench
# shellcheck source=bench/compare_ftp_servers.sh
. "$ROOT/bench/compare_ftp_servers.sh"

SERVICE_PID=
clean_more() {
  if [[ -n "$SERVICE_PID" ]]; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
}

# The served tree without the listed folder's own entry: the exchange's
# files come and go in it (it is the communication folder).
tree_snapshot() { snapshot "$SD/list" | grep -v '^\./ '; }

echo "work folder $W, server's files in $SW; $FILES files; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
S=vsftpd
COUNT_CONNECTIONS=1
start_server vsftpd
echo "vsftpd on port $FTP_PORT"
make_tree "$SD/list" "$FILES" 0
own "$SD/list"
cp -a "$SD/list" "$W/local/list"
chown -R root: "$W/local/list"

# The service: its own settings, its secret from standard input.
SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
SINI=$W/service.ini
printf '[Main]\r\nLogFolder=%s/service-logs\r\nDatabasePath=%s/db\r\nRemoteServiceFolder1=%s\r\n' \
  "$W" "$W" "$SD/list" >"$SINI"
chmod 600 "$SINI"
"$QVCL" SET /RemoteServiceSecret1=- "/INI=$SINI" <<<"$SECRET" >>"$W/out/service-set.log" 2>&1 ||
  die "SET of the service's secret failed: $(cat "$W/out/service-set.log")"
(
  umask 077
  printf '%s\n' "$SECRET" >"$W/secret"
)
"$QVCL" /REMOTESERVICE "/INI=$SINI" </dev/null >"$W/out/service.log" 2>&1 &
SERVICE_PID=$!
for ((i = 0; i < 300; i++)); do
  grep -q 'Remote service started' "$W/out/service.log" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || die "the service ended: $(cat "$W/out/service.log")"
  sleep 0.1
done
grep -q 'Remote service started' "$W/out/service.log" || die "the service did not start: $(cat "$W/out/service.log")"

DIRECT=RlBenchDirect$$r$RANDOM
BYSERVICE=RlBenchService$$r$RANDOM
add_profile "$DIRECT" "$(side "$DIRECT" list)" "$W/local/list/" "/LeftFTPSettings=FTP1:Passive=Y"
add_profile "$BYSERVICE" "$(side "$BYSERVICE" list)" "$W/local/list/" "/LeftFTPSettings=FTP1:Passive=Y" \
  /LeftRemoteListing=Yes "/RemoteServiceSecret=@$W/secret"
# A first run of each must find nothing to do either.
for p in "$DIRECT" "$BYSERVICE"; do
  "$QVCL" "/INI=$INI" "/RUN=$p" >>"$W/out/untimed.log" 2>&1 ||
    die "the first run of $p failed: $(tail -n 20 "$W/out/untimed.log")"
done
tree_snapshot >"$W/out/list.snap"

# The run's log says how many items the answer gave.
listed_by_service() {
  local log
  log=$(ls -t "$W/logs" | head -n 1)
  grep -ao 'Items listed via remote service: [0-9]*' "$W/logs/$log" | head -n 1 | awk '{ print $NF }'
}
qv_direct() {
  timed "$S-listing-direct-qv" "$QVCL" "/INI=$INI" "/RUN=$DIRECT"
  check "$S-listing-direct-qv" "the served tree" "$W/out/list.snap" <(tree_snapshot)
}
qv_service() {
  timed "$S-listing-service-qv" "$QVCL" "/INI=$INI" "/RUN=$BYSERVICE"
  check "$S-listing-service-qv" "the served tree" "$W/out/list.snap" <(tree_snapshot)
  local n
  n=$(listed_by_service)
  if [[ "$n" != "$((FILES + FILES / 100 + (FILES % 100 ? 1 : 0)))" ]]; then
    echo "the run by the service did not list the side from the answer (items: ${n:-none})" >&2
    VERDICT[$S-listing-service-qv]="not listed by the service"
    FAILED=1
  fi
}
each_round qv_direct qv_service

printf '\n%-26s | %-40s | %s\n' case "s / CPU s / MiB / conns / check" "ratio (goal)"
printf '%-26s | %-40s |\n' "direct FTP listing" "$(cell "$S-listing-direct-qv")"
printf '%-26s | %-40s | %s x time (<= 0.25)\n' "listing by the service" "$(cell "$S-listing-service-qv")" \
  "$(ratio "$S-listing-service-qv" "$S-listing-direct-qv")"
echo "rounds: $ROUNDS; files: $FILES; $("$QVCL" -v 2>&1 | head -1)"
echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
exit $FAILED
