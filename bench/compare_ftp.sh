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
# shellcheck source=bench/compare_vsftpd.sh
. "$ROOT/bench/compare_vsftpd.sh"
[[ -x "$QVCL" ]] || die "the program is missing: $QVCL (scripts/build.sh QuorvantaCL)"
((EUID == 0)) || die "run as root: the servers need it for their chroot"
for t in rclone curl python3 openssl /usr/bin/time; do
  command -v "$t" >/dev/null || die "$t is missing (apt-get install rclone curl python3 openssl time)"
done
[[ $TLS == none || $TLS == explicit ]] || die "QV_FTPBENCH_TLS must be none or explicit: $TLS"

work_folders ftpbench

# A certificate for localhost signed by a CA of the run.
make_certificate() {
  local d=$1
  printf 'subjectAltName=DNS:localhost\n' >"$d/ext.cnf"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=QV-Bench-CA -keyout "$d/ca.key" -out "$d/ca.pem"
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$d/key.pem" -out "$d/req.csr"
    openssl x509 -req -in "$d/req.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/ext.cnf" -out "$d/cert.pem"
  } >>"$d/openssl.log" 2>&1 || die "openssl could not make a certificate: $(cat "$d/openssl.log")"
  cat "$d/key.pem" "$d/cert.pem" >"$d/both.pem"
}

# start_server KIND: the server in SW/KIND, its files below SD (the folder
# the tools write in, on this machine), FTP_USER, FTP_PASS, FTP_PORT,
# FTP_WORK (that folder as the client names it), SERVE_AS.
start_server() {
  local kind=$1 d=$SW/$1
  mkdir -p "$d/root" "$d/empty"
  chmod 755 "$d/root" "$d/empty"
  [[ $TLS == none ]] || make_certificate "$d"
  FTP_PORT=$(free_port)
  if [[ $kind == vsftpd ]]; then
    local bin
    bin=$(command -v vsftpd || echo /usr/sbin/vsftpd)
    [[ -x "$bin" ]] || die "vsftpd is missing (scripts/install-deps.sh)"
    # Anonymous log-in writing in /pub: the chroot's root must not be
    # writable.
    FTP_USER=anonymous FTP_PASS=bench FTP_WORK=/pub SERVE_AS=ftp
    SD=$d/root/pub
    mkdir -p "$SD"
    chown "$SERVE_AS:" "$SD"
    vsftpd_conf "$d" "$FTP_PORT"
    local -a env=()
    if [[ $TLS == explicit ]]; then
      cat >>"$d/vsftpd.conf" <<EOF
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
rsa_cert_file=$d/cert.pem
rsa_private_key_file=$d/key.pem
ssl_ciphers=HIGH
require_ssl_reuse=YES
ssl_request_cert=NO
EOF
      # vsftpd 3.0.3 mishandles TLS 1.3 data connections.
      printf 'openssl_conf = qv_conf\n[qv_conf]\nssl_conf = qv_ssl\n[qv_ssl]\nsystem_default = qv_tls\n[qv_tls]\nMaxProtocol = TLSv1.2\n' >"$d/openssl.cnf"
      env=(OPENSSL_CONF="$d/openssl.cnf")
    fi
    env "${env[@]}" "$bin" "$d/vsftpd.conf" >"$d/server.log" 2>&1 &
    SERVER_PID=$!
  else
    local bin=$PEERS/pure-ftpd/usr/sbin/pure-ftpd pw=$PEERS/pure-ftpd/usr/bin/pure-pw
    [[ -x "$bin" && -x "$pw" ]] || die "pure-ftpd is missing from $PEERS (scripts/install-deps.sh unpacks it)"
    # A virtual user of the run's own, served as nobody; the SHA-512 crypt
    # hash pure-pw would write (its argon2 costs seconds at every log-in).
    FTP_USER=qvbench FTP_PASS=Bench-7f3a FTP_WORK='' SERVE_AS=nobody
    SD=$d/root
    chown "$SERVE_AS:" "$SD"
    local uid gid
    uid=$(id -u "$SERVE_AS") gid=$(id -g "$SERVE_AS")
    printf '%s:%s:%s:%s::%s/root/./::::::::::::\n' "$FTP_USER" "$(openssl passwd -6 "$FTP_PASS")" \
      "$uid" "$gid" "$d" >"$d/pureftpd.passwd"
    "$pw" mkdb "$d/pureftpd.pdb" -f "$d/pureftpd.passwd" >"$d/pure-pw.log" 2>&1 ||
      die "pure-pw could not make the user database: $(cat "$d/pure-pw.log")"
    local -a tls=()
    [[ $TLS == none ]] || tls=(-Y 2 -2 "$d/both.pem")
    "$bin" -S "127.0.0.1,$FTP_PORT" -l "puredb:$d/pureftpd.pdb" -E -H -A -u 1 -c 50 -C 50 \
      -g "$d/pure-ftpd.pid" "${tls[@]}" >"$d/server.log" 2>&1 &
    SERVER_PID=$!
  fi
  wait_for_port "$FTP_PORT" || die "$kind did not come up: $(cat "$d/server.log")"
  SERVER_LOG=$d/vsftpd.log
  FTP_HOST=127.0.0.1
  QV_TLS_SETTING=
  RCLONE_TLS=()
  CURL_TLS=()
  unset SSL_CERT_FILE
  if [[ $TLS == explicit ]]; then
    # The certificate names localhost; the program trusts the run's CA
    # through SSL_CERT_FILE.
    FTP_HOST=localhost
    QV_TLS_SETTING=,TLS=expl-TLS/cmd:TLS
    export SSL_CERT_FILE=$d/ca.pem
    RCLONE_TLS=(--ftp-explicit-tls --ca-cert "$d/ca.pem")
    CURL_TLS=(--ssl-reqd --cacert "$d/ca.pem")
  fi
  RCLONE_FTP=(--ftp-host="$FTP_HOST" --ftp-port="$FTP_PORT" --ftp-user="$FTP_USER"
    --ftp-pass="$(rclone obscure "$FTP_PASS")" "${RCLONE_TLS[@]}")
}

# Every entry below a server folder becomes the server's user's.
own() { chown -R "$SERVE_AS:" "$@"; }

# side PROFILE FOLDER: a side on the server, as a user gives one that holds
# a password: a file only its owner may read.
side() {
  local f=$W/side-$1
  (
    umask 077
    printf 'ftp://%s:%s@%s:%s%s/%s/\n' "$FTP_USER" "$FTP_PASS" "$FTP_HOST" "$FTP_PORT" "$FTP_WORK" "$2" >"$f"
  )
  echo "@$f"
}

# add NAME LEFT RIGHT SETTINGS...: an exact mirror left to right.
connections() {
  if [[ -f "$SERVER_LOG" ]]; then grep -c 'CONNECT: Client' "$SERVER_LOG" || true; else echo 0; fi
}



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
  qv_upload() { into "$S-upload-qv" "$SD/up_qv" "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"; }
  rclone_upload() {
    into "$S-upload-rclone" "$SD/up_rclone" "$W/out/up.want" rclone copy --transfers=3 --checkers=3 \
      "${RCLONE_FTP[@]}" "$W/local/up" ":ftp:${FTP_WORK#/}${FTP_WORK:+/}up_rclone"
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
