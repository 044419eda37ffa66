#!/usr/bin/env bash
# The program's WebDAV side next to rclone's webdav backend against the
# same local apache2 (mod_dav, Basic authentication: rclone speaks no
# Digest; unpacked into build/peers, started here as the tests start it),
# each tool in the same run, taking turns in every round:
#   upload   the first upload of 2,000 files of 4 KiB against `rclone copy`
#            (as many transfers and checkers as the profile has copiers)
#   nothing  the same upload again, nothing to do, against `rclone sync`
#   big      one file of 256 MiB up and down against `rclone copy` (and,
#            down, rclone followed by `sync -f`: the run flushes the files
#            it made before it ends)
# Every destination is checked afterwards (paths, sizes, content); a run
# with nothing to do must leave the server's tree as it was. The server's
# access log gives the requests and connections of every run: "conns" in
# the table is the connections a run opened, and the requests per
# connection follow the table.
#
#   bench/compare_web.sh
# Settings (environment): QV_WEBBENCH_ROUNDS (3), QV_WEBBENCH_UP_FILES
# (2000), QV_WEBBENCH_BIG_MIB (256), QV_WEBBENCH_CASES ("upload nothing
# big"), QV_WEBBENCH_WORK (an empty work folder; a new one in /tmp
# otherwise), QV_WEBBENCH_SERVER_WORK (a folder for the server's files;
# /dev/shm unless set, "" for the work folder), QV_WEBBENCH_KEEP=1 (keep the
# work folder), QVCL (the program; build/QuorvantaCL), QV_PEERS_DIR (where
# apache2 is unpacked; build/peers), QV_WEBBENCH_PERF (a folder: the
# program's timed runs are recorded there by `perf record -g`).
# Runs as root: apache2 serves as nobody, as the tests' does.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_WEBBENCH_ROUNDS:-3}
UP_FILES=${QV_WEBBENCH_UP_FILES:-2000}
BIG_MIB=${QV_WEBBENCH_BIG_MIB:-256}
CASES=${QV_WEBBENCH_CASES:-upload nothing big}
PEERS=${QV_PEERS_DIR:-$ROOT/build/peers}
QV_WEBBENCH_SERVER_WORK=${QV_WEBBENCH_SERVER_WORK-/dev/shm}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rclone python3 openssl time" rclone python3 openssl /usr/bin/time
((EUID == 0)) || die "run as root: apache2 serves as nobody"
HTTPD=$PEERS/apache2/usr/sbin/apache2
[[ -x "$HTTPD" ]] || die "apache2 is missing from $PEERS (scripts/install-deps.sh unpacks it)"

work_folders webbench

USER_NAME=qvbench
PASSWORD=Pw-$(openssl rand -hex 8)-k9
ACCESS_LOG=

# start_server: apache2 on 127.0.0.1 and a free port with the tests'
# settings (tests/peers/WebServers.h), a ServerRoot of its own, mod_dav
# below /dav with Basic authentication, keep-alive without a request limit;
# its access log gives every request's method, path, status and the number
# of requests its connection had carried before.
start_server() {
  local d=$SW/apache2 m=$PEERS/apache2/usr/lib/apache2/modules
  mkdir -p "$d/run" "$d/lock" "$d/data"
  chmod 755 "$d"
  chown nobody: "$d/lock" "$d/data"
  local sha
  sha=$(printf '%s' "$PASSWORD" | openssl dgst -sha1 -binary | base64)
  echo "$USER_NAME:{SHA}$sha" >"$d/users.basic"
  HTTP_PORT=$(free_port)
  ACCESS_LOG=$d/access.log
  : >"$ACCESS_LOG"
  {
    echo "ServerRoot \"$d\""
    echo "DefaultRuntimeDir \"$d/run\""
    echo "PidFile \"$d/run/apache2.pid\""
    echo "Listen 127.0.0.1:$HTTP_PORT"
    echo "ServerName 127.0.0.1"
    echo "ErrorLog \"$d/error.log\""
    echo "LogLevel warn"
    echo "CustomLog \"$ACCESS_LOG\" \"%m %U %>s %k %{remote}p\""
    echo "User nobody"
    echo "Group #$(id -g nobody)"
    local mod
    for mod in mpm_event authz_core authz_user authn_core authn_file auth_basic dav dav_fs autoindex dir mime alias; do
      echo "LoadModule ${mod}_module $m/mod_$mod.so"
    done
    echo "TypesConfig /etc/mime.types"
    echo "DavLockDB \"$d/lock/davlock\""
    echo "KeepAlive On"
    echo "MaxKeepAliveRequests 0"
    echo "KeepAliveTimeout 30"
    echo "Timeout 60"
    echo "LimitRequestBody 0"
    echo "DocumentRoot \"$d/data\""
    echo "<Directory \"$d/data\">"
    echo "  Dav On"
    echo "  Options Indexes"
    echo "  AllowOverride None"
    echo "  AuthType Basic"
    echo "  AuthName \"qv\""
    echo "  AuthBasicProvider file"
    echo "  AuthUserFile \"$d/users.basic\""
    echo "  Require valid-user"
    echo "</Directory>"
  } >"$d/apache2.conf"
  # Its usual processes and threads (the tests' -X serves one connection
  # at a time: a peer's second connection would wait for the first one's
  # keep-alive to end).
  serve "$HTTP_PORT" "$d/server.log" env LD_LIBRARY_PATH="$PEERS/apache2/usr/lib/x86_64-linux-gnu" \
    "$HTTPD" -D FOREGROUND -f "$d/apache2.conf" ||
    die "apache2 did not come up: $(cat "$d/server.log" "$d/error.log" 2>/dev/null)"
  SD=$d/data
  RCLONE_DAV=(--webdav-url="http://127.0.0.1:$HTTP_PORT/" --webdav-vendor=other
    --webdav-user="$USER_NAME" --webdav-pass="$(rclone obscure "$PASSWORD")")
}

# Connections the server has seen: requests that were the first of theirs.
connections() { awk '$4 == 0' "$ACCESS_LOG" 2>/dev/null | wc -l; }
requests() { wc -l <"$ACCESS_LOG" 2>/dev/null || echo 0; }
# shellcheck disable=SC2034 # read by compare_common.sh
COUNT_CONNECTIONS=1

# Each timed run's requests too, beside the connections.
declare -A REQS
eval "common_$(declare -f timed)"
timed() {
  local r0 r1
  r0=$(requests)
  common_timed "$@"
  r1=$(requests)
  REQS[$1]+="$((r1 - r0)) "
}

# Every entry below a server folder becomes the server's.
own() { chown -R nobody: "$@"; }

# side PROFILE FOLDER: a side on the server, as a user gives one that holds
# a password: a file only its owner may read.
side() {
  local f=$W/side-$1
  (
    umask 077
    printf 'http://%s:%s@127.0.0.1:%s/%s/\n' "$USER_NAME" "$PASSWORD" "$HTTP_PORT" "$2" >"$f"
  )
  echo "@$f"
}
DAV_SETTINGS=WebDAV1:Flags=UTF8+BasicOverHttp,Auth=Basic

# ---------------------------------------------------------------------------
# The cases.

UP_NAME=
case_upload() {
  UP_NAME=WebBenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  listing "$W/local/up" >"$W/out/up.want"
  mkdir -p "$SD/up_qv" "$SD/up_rclone"
  own "$SD/up_qv" "$SD/up_rclone"
  # The server keeps its own times (mod_dav sets none).
  add_profile "$UP_NAME" "$W/local/up/" "$(side "$UP_NAME" up_qv)" "/RightFTPSettings=$DAV_SETTINGS" \
    DontMirrorTimestamps=Yes
  # rclone gets as many transfers as the profile has copiers (3, the
  # default of a new profile), and as many checkers.
  qv_upload() { into "upload-qv" "$SD/up_qv" "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"; }
  rclone_upload() {
    into "upload-rclone" "$SD/up_rclone" "$W/out/up.want" rclone copy --transfers=3 --checkers=3 \
      "${RCLONE_DAV[@]}" "$W/local/up" ":webdav:up_rclone"
  }
  each_round qv_upload rclone_upload
}

case_nothing() {
  # The trees the upload left (or made now when it did not run).
  upload_once
  local t
  for t in qv rclone; do snapshot "$SD/up_$t" >"$W/out/up_$t.snap"; done
  qv_nothing() {
    timed "nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    check "nothing-qv" "the served tree" "$W/out/up_qv.snap" <(snapshot "$SD/up_qv")
  }
  rclone_nothing() {
    timed "nothing-rclone" rclone sync --transfers=3 --checkers=3 "${RCLONE_DAV[@]}" "$W/local/up" ":webdav:up_rclone"
    check "nothing-rclone" "the served tree" "$W/out/up_rclone.snap" <(snapshot "$SD/up_rclone")
  }
  each_round qv_nothing rclone_nothing
  for t in qv rclone; do check "nothing-$t" "the uploaded tree" "$W/out/up.want" <(listing "$SD/up_$t"); done
}

case_big() {
  local up=WebBenchBigUp$$r$RANDOM down=WebBenchBigDown$$r$RANDOM
  if [[ ! -f "$W/local/big/big.bin" ]]; then
    mkdir -p "$W/local/big"
    head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/local/big/big.bin"
  fi
  listing "$W/local/big" >"$W/out/big.want"
  mkdir -p "$SD/bigup_qv" "$SD/bigup_rclone" "$SD/bigdown" "$W/local/bigdown_qv" "$W/local/bigdown_rclone"
  cp -a "$W/local/big/big.bin" "$SD/bigdown/"
  own "$SD/bigup_qv" "$SD/bigup_rclone" "$SD/bigdown"
  add_profile "$up" "$W/local/big/" "$(side "$up" bigup_qv)" "/RightFTPSettings=$DAV_SETTINGS" DontMirrorTimestamps=Yes
  add_profile "$down" "$(side "$down" bigdown)" "$W/local/bigdown_qv/" "/LeftFTPSettings=$DAV_SETTINGS"
  local want=$W/out/big.want
  qv_up() { into "bigup-qv" "$SD/bigup_qv" "$want" "$QVCL" "/INI=$INI" "/RUN=$up"; }
  rclone_up() { into "bigup-rclone" "$SD/bigup_rclone" "$want" rclone copy "${RCLONE_DAV[@]}" "$W/local/big" ":webdav:bigup_rclone"; }
  qv_down() { into "bigdown-qv" "$W/local/bigdown_qv" "$want" "$QVCL" "/INI=$INI" "/RUN=$down"; }
  rclone_down() { into "bigdown-rclone" "$W/local/bigdown_rclone" "$want" rclone copy "${RCLONE_DAV[@]}" ":webdav:bigdown" "$W/local/bigdown_rclone"; }
  # The run puts the files it made on disk before it ends; this is rclone
  # followed by a flush.
  rclone_sync_down() {
    into "bigdown-rclone+sync" "$W/local/bigdown_rclone" "$want" sh -c \
      "rclone copy ${RCLONE_DAV[*]} :webdav:bigdown $W/local/bigdown_rclone && sync -f $W/local/bigdown_rclone/big.bin"
  }
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns qv_up rclone_up
    in_turns qv_down rclone_down rclone_sync_down
  done
  rm -rf "$SD/bigup_qv" "$SD/bigup_rclone" "$SD/bigdown" "$W/local/bigdown_qv" "$W/local/bigdown_rclone"
}

# ---------------------------------------------------------------------------
# The table.

# The median of a key's requests per connection over the rounds.
per_connection() {
  paste -d' ' <(tr ' ' '\n' <<<"${REQS[$1]:-}" | awk NF) <(tr ' ' '\n' <<<"${CONNS[$1]:-}" | awk NF) |
    awk '{ if ($2 > 0) printf "%.1f ", $1 / $2; else printf "%s ", $1 }' | median
}

report() {
  printf '\n%-8s | %-40s | %-8s %-40s | %s\n' case "program: s / CPU s / MiB / conns / check" peer "s / CPU s / MiB / conns / check" "ratio (goal)"
  local row r
  for row in upload:rclone nothing:rclone bigup:rclone bigdown:rclone bigdown:rclone+sync; do
    local c=${row%%:*} p=${row#*:}
    [[ -n "${SECS[$c-qv]:-}" ]] || continue
    r="$(ratio "$c-qv" "$c-$p") x time (<= 1.0)"
    printf '%-8s | %-40s | %-8s %-40s | %s\n' "$c" "$(cell "$c-qv")" "$p" "$(cell "$c-$p")" "$r"
  done
  echo
  echo "requests per connection (median; goal for the upload: >= 50):"
  local k
  for k in $(printf '%s\n' "${!REQS[@]}" | sort); do
    printf '  %-16s %s requests, %s per connection\n' "$k" "$(median <<<"${REQS[$k]}")" "$(per_connection "$k")"
  done
  echo "rounds: $ROUNDS; $(rclone version | head -1); $(LD_LIBRARY_PATH=$PEERS/apache2/usr/lib/x86_64-linux-gnu "$HTTPD" -v 2>/dev/null | head -1 || true); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, server's files in $SW; upload $UP_FILES files of 4 KiB, big $BIG_MIB MiB; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server
echo "apache2 on port $HTTP_PORT"
for c in upload nothing big; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
stop_server
report
exit $FAILED
