#!/usr/bin/env bash
# The program's FTP side next to rclone and curl on the same local servers
# (vsftpd, and pure-ftpd unpacked into build/peers), each tool in the same
# run, taking turns in every round:
#   listing  a run with nothing to do over a served tree of 20,000 files
#            against `rclone lsf -R` of it (the program's figure includes
#            its scan of the local side), and the same with one checker
#   upload   the first upload of 10,000 files of 4 KiB against `rclone copy`
#            with as many transfers as the program has copiers
#   nothing  the same upload again, nothing to do, against `rclone sync`
#   big      one file of 1 GiB up and down against `curl -T` and `curl -o`
#            (and `curl -o` followed by `sync -f`: the run flushes the
#            files it made before it ends)
# Every destination is checked afterwards (paths, sizes, content); a run
# with nothing to do must leave the server's tree as it was (sizes, times
# and change times of every entry).
#
#   bench/compare_ftp.sh
# Settings (environment): QV_FTPBENCH_ROUNDS (3), QV_FTPBENCH_LIST_FILES
# (20000), QV_FTPBENCH_UP_FILES (10000), QV_FTPBENCH_BIG_MIB (1024),
# QV_FTPBENCH_SERVERS ("vsftpd pure-ftpd"), QV_FTPBENCH_CASES ("listing
# upload nothing big"), QV_FTPBENCH_TLS (none or explicit), QV_FTPBENCH_WORK
# (an empty work folder; a new one in /tmp otherwise),
# QV_FTPBENCH_SERVER_WORK (a folder for the servers' files, e.g. /dev/shm:
# another file system than the work folder's), QV_FTPBENCH_KEEP=1
# (keep it), QVCL (the program; build/QuorvantaCL), QV_PEERS_DIR (where
# pure-ftpd is unpacked; build/peers), QV_FTPBENCH_PERF (a folder: the
# program's timed runs are recorded there by `perf record -g`, one file a
# run; their times then include perf's cost).
# Runs as root: both servers need it for their chroot.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_FTPBENCH_ROUNDS:-3}
LIST_FILES=${QV_FTPBENCH_LIST_FILES:-20000}
UP_FILES=${QV_FTPBENCH_UP_FILES:-10000}
BIG_MIB=${QV_FTPBENCH_BIG_MIB:-1024}
SERVERS=${QV_FTPBENCH_SERVERS:-vsftpd pure-ftpd}
CASES=${QV_FTPBENCH_CASES:-listing upload nothing big}
TLS=${QV_FTPBENCH_TLS:-none}
PEERS=${QV_PEERS_DIR:-$ROOT/build/peers}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rclone curl python3 openssl time" rclone curl python3 openssl /usr/bin/time
((EUID == 0)) || die "run as root: the servers need it for their chroot"
[[ $TLS == none || $TLS == explicit ]] || die "QV_FTPBENCH_TLS must be none or explicit: $TLS"

work_folders ftpbench

# shellcheck source=bench/compare_ftp_servers.sh
. "$ROOT/bench/compare_ftp_servers.sh"

case_listing() {
  local name=FtpBenchList$$r$RANDOM
  rm -rf "$SD/list" "$W/local/list"
  make_tree "$SD/list" "$LIST_FILES" 0
  own "$SD/list"
  cp -a "$SD/list" "$W/local/list"
  chown -R root: "$W/local/list"
  add_profile "$name" "$W/local/list/" "$(side "$name" list)" "/RightFTPSettings=FTP1:Passive=Y$QV_TLS_SETTING"
  # A first run must find nothing to do either.
  "$QVCL" "/INI=$INI" "/RUN=$name" >>"$W/out/$S-listing-untimed.log" 2>&1 ||
    die "the first run over the listing tree failed: $(tail -n 20 "$W/out/$S-listing-untimed.log")"
  snapshot "$SD/list" >"$W/out/$S-list.snap"
  py "$SD/list" >"$W/out/$S-list.want" <<'EOF'
import os, sys
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    rel = os.path.relpath(d, root)
    out += [os.path.normpath(os.path.join(rel, n)) + "/" for n in dirs]
    out += [os.path.normpath(os.path.join(rel, n)) for n in files]
print("\n".join(sorted(out)))
EOF
  qv_listing() {
    timed "$S-listing-qv" "$QVCL" "/INI=$INI" "/RUN=$name"
    check "$S-listing-qv" "the served tree" "$W/out/$S-list.snap" <(snapshot "$SD/list")
  }
  # rclone_listing KEY SETTINGS...
  rclone_listing() {
    local key=$1 out=$W/out/$1.out
    shift
    timed "$key" sh -c 'exec "$@" >"$0"' "$out" rclone lsf -R "$@" "${RCLONE_FTP[@]}" ":ftp:${FTP_WORK#/}${FTP_WORK:+/}list"
    check "$key" "rclone's listing" "$W/out/$S-list.want" <(sort "$out")
  }
  # rclone lists up to --checkers folders at once (8), each on a
  # connection of its own; the program lists on one.
  rclone8() { rclone_listing "$S-listing-rclone"; }
  rclone1() { rclone_listing "$S-listing-rclone1" --checkers=1; }
  each_round qv_listing rclone8 rclone1
  rm -rf "$SD/list" "$W/local/list"
}

# per_file KEY CMD...: CMD, and the data connections and listings the
# server saw during it (vsftpd only), per uploaded file, under KEY. Read
# from the server's log after the timed run.
declare -A PER_FILE
per_file() {
  local key=$1 d0 l0 d1 l1
  shift
  read -r d0 l0 < <(data_and_listings)
  "$@"
  read -r d1 l1 < <(data_and_listings)
  [[ "$COUNT_CONNECTIONS" == 1 ]] &&
    PER_FILE[$key]+="$(awk -v d=$((d1 - d0)) -v l=$((l1 - l0)) -v n="$UP_FILES" 'BEGIN { printf "%.2f/%.2f", d / n, l / n }') "
  return 0
}

UP_NAME=
case_upload() {
  UP_NAME=FtpBenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  listing "$W/local/up" >"$W/out/up.want"
  mkdir -p "$SD/up_qv" "$SD/up_rclone"
  own "$SD/up_qv" "$SD/up_rclone"
  add_profile "$UP_NAME" "$W/local/up/" "$(side "$UP_NAME" up_qv)" "/RightFTPSettings=FTP1:Passive=Y$QV_TLS_SETTING"
  # rclone gets as many transfers as the profile has copiers (3, the
  # default of a new profile), and as many checkers.
  qv_upload() {
    per_file "$S-upload-qv" into "$S-upload-qv" "$SD/up_qv" "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
  }
  rclone_upload() {
    per_file "$S-upload-rclone" into "$S-upload-rclone" "$SD/up_rclone" "$W/out/up.want" rclone copy \
      --transfers=3 --checkers=3 "${RCLONE_FTP[@]}" "$W/local/up" ":ftp:${FTP_WORK#/}${FTP_WORK:+/}up_rclone"
  }
  each_round qv_upload rclone_upload
}

case_nothing() {
  # The trees the upload left (or made now when it did not run).
  upload_once
  snapshot "$SD/up_qv" >"$W/out/$S-up_qv.snap"
  snapshot "$SD/up_rclone" >"$W/out/$S-up_rclone.snap"
  qv_nothing() {
    timed "$S-nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    check "$S-nothing-qv" "the served tree" "$W/out/$S-up_qv.snap" <(snapshot "$SD/up_qv")
  }
  rclone_nothing() {
    timed "$S-nothing-rclone" rclone sync --transfers=3 --checkers=3 "${RCLONE_FTP[@]}" "$W/local/up" \
      ":ftp:${FTP_WORK#/}${FTP_WORK:+/}up_rclone"
    check "$S-nothing-rclone" "the served tree" "$W/out/$S-up_rclone.snap" <(snapshot "$SD/up_rclone")
  }
  each_round qv_nothing rclone_nothing
  # Their content too, once.
  check "$S-nothing-qv" "the uploaded tree" "$W/out/up.want" <(listing "$SD/up_qv")
  check "$S-nothing-rclone" "the uploaded tree" "$W/out/up.want" <(listing "$SD/up_rclone")
}

case_big() {
  local up=FtpBenchBigUp$$r$RANDOM down=FtpBenchBigDown$$r$RANDOM url
  if [[ ! -f "$W/local/big/big.bin" ]]; then
    mkdir -p "$W/local/big"
    head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/local/big/big.bin"
  fi
  listing "$W/local/big" >"$W/out/big.want"
  mkdir -p "$SD/bigup_qv" "$SD/bigup_curl" "$SD/bigdown" "$W/local/bigdown_qv" "$W/local/bigdown_curl"
  cp -a "$W/local/big/big.bin" "$SD/bigdown/"
  own "$SD/bigup_qv" "$SD/bigup_curl" "$SD/bigdown"
  add_profile "$up" "$W/local/big/" "$(side "$up" bigup_qv)" "/RightFTPSettings=FTP1:Passive=Y$QV_TLS_SETTING"
  add_profile "$down" "$(side "$down" bigdown)" "$W/local/bigdown_qv/" "/LeftFTPSettings=FTP1:Passive=Y$QV_TLS_SETTING"
  url="ftp://$FTP_USER:$FTP_PASS@$FTP_HOST:$FTP_PORT$FTP_WORK"
  local want=$W/out/big.want got=$W/local/bigdown_curl
  qv_up() { into "$S-bigup-qv" "$SD/bigup_qv" "$want" "$QVCL" "/INI=$INI" "/RUN=$up"; }
  curl_up() {
    into "$S-bigup-curl" "$SD/bigup_curl" "$want" curl -sS "${CURL_TLS[@]}" -T "$W/local/big/big.bin" \
      "$url/bigup_curl/big.bin"
  }
  qv_down() { into "$S-bigdown-qv" "$W/local/bigdown_qv" "$want" "$QVCL" "/INI=$INI" "/RUN=$down"; }
  curl_down() {
    into "$S-bigdown-curl" "$got" "$want" curl -sS "${CURL_TLS[@]}" -o "$got/big.bin" "$url/bigdown/big.bin"
  }
  # The run puts the files it made on disk before it ends (a large one
  # flushed on its own); this is curl followed by a flush.
  curl_sync_down() {
    into "$S-bigdown-curl+sync" "$got" "$want" sh -c 'curl -sS "$@" -o "$0" && sync -f "$0"' "$got/big.bin" \
      "${CURL_TLS[@]}" "$url/bigdown/big.bin"
  }
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns qv_up curl_up
    in_turns qv_down curl_down curl_sync_down
  done
  rm -rf "$SD/bigup_qv" "$SD/bigup_curl" "$SD/bigdown" "$W/local/bigdown_qv" "$W/local/bigdown_curl"
}

# ---------------------------------------------------------------------------
# The tables.
report() {
  local s
  printf '\n%-10s %-8s | %-40s | %-11s %-40s | %s\n' server case "program: s / CPU s / MiB / conns / check" peer "s / CPU s / MiB / conns / check" "ratio (goal)"
  for s in $SERVERS; do
    local row r
    for row in listing:rclone listing:rclone1 upload:rclone nothing:rclone bigup:curl bigdown:curl bigdown:curl+sync; do
      local c=${row%%:*} p=${row#*:}
      [[ -n "${SECS[$s-$c-qv]:-}" ]] || continue
      if [[ $p == curl* ]]; then
        # Throughput: the peer's time over the program's.
        r="$(ratio "$s-$c-$p" "$s-$c-qv") x throughput (>= 0.9)"
      else
        r="$(ratio "$s-$c-qv" "$s-$c-$p") x time (<= 1.0)"
      fi
      printf '%-10s %-8s | %-40s | %-11s %-40s | %s\n' "$s" "$c" "$(cell "$s-$c-qv")" "$p" "$(cell "$s-$c-$p")" "$r"
    done
  done
  for k in "${!PER_FILE[@]}"; do
    echo "$k: data connections/listings per file, each round: ${PER_FILE[$k]% }"
  done
  echo "rounds: $ROUNDS; TLS: $TLS; $(rclone version | head -1); $(curl --version | head -1 | cut -d' ' -f1-2); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, servers' files in $SW; listing $LIST_FILES files, upload $UP_FILES files of 4 KiB, big $BIG_MIB MiB; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for SERVER_KIND in $SERVERS; do
  S=$SERVER_KIND
  # vsftpd logs the control connections.
  COUNT_CONNECTIONS=0
  [[ $SERVER_KIND == vsftpd ]] && COUNT_CONNECTIONS=1
  UP_NAME=
  start_server "$SERVER_KIND"
  echo "$S on port $FTP_PORT"
  for c in listing upload nothing big; do
    if has_case "$c"; then
      echo "  $c ..."
      "case_$c"
    fi
  done
  stop_server
  rm -rf "${SW:?}/$SERVER_KIND/root"
done
report
exit $FAILED
