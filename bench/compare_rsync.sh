#!/usr/bin/env bash
# The program's rsync side (an rsync daemon, the built-in rsync tool) next
# to rsync run by hand with the tool's options against the same daemon,
# each in the same run, taking turns in every round:
#   upload   a mirror of 20,000 files of 1 to 16 KiB in folders of 100 into
#            an empty module folder, against one `rsync -r` of the tree
#   nothing  the same mirror again, nothing to do, against the same rsync
#            again (without -I: rsync's own quick check)
# Every destination is checked afterwards (paths, sizes, content); a run
# with nothing to do must leave the module's tree as it was. "conns" in the
# table is the connections the daemon logged: the program asks about its
# base and lists it, and its rsync tool takes each copier's files in
# batches, one rsync per batch and one listing of the batch's folders. With QV_RSYNCBENCH_TRANSPORT=ssh the side is a folder over SSH
# on the tests' sshd (unpacked into build/peers) instead, the program
# logging in with its client certificate's key and rsync by hand with the
# same key (the connections are then the server's accepted log-ins); this
# runs as root, as compare_ssh.sh does, for the server's account.
#
#   bench/compare_rsync.sh
# Settings (environment): QV_RSYNCBENCH_ROUNDS (3), QV_RSYNCBENCH_FILES
# (20000), QV_RSYNCBENCH_CASES ("upload nothing"), QV_RSYNCBENCH_WORK (an
# empty work folder; a new one in /tmp otherwise), QV_RSYNCBENCH_SERVER_WORK
# (a folder for the daemon's files; the work folder unless set),
# QV_RSYNCBENCH_KEEP=1 (keep the work folder), QVCL (the program;
# build/QuorvantaCL), QV_RSYNCBENCH_PERF (a folder: the program's timed runs
# are recorded there by `perf record -g`), QV_RSYNCBENCH_TRANSPORT
# ("daemon" or "ssh"), QV_PEERS_DIR (where sshd is unpacked; build/peers),
# QV_RSYNCBENCH_COPIERS (3: the profile's copiers, and the calls at once of
# the floor), QV_RSYNCBENCH_BEFORE (another build of the program, say the
# one before a change: its runs take turns with the others in every round,
# as the rows "before").
#
# The upload also runs the floor of the program's calls: rsync by hand
# with the words of the tool's call (--files-from, no -r) in calls of 100
# files, the tool's files per call, as many at once as the profile has
# copiers ("calls" in the table); the program's time above it is its own
# cost per call.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_RSYNCBENCH_ROUNDS:-3}
FILES=${QV_RSYNCBENCH_FILES:-20000}
CASES=${QV_RSYNCBENCH_CASES:-upload nothing}
TRANSPORT=${QV_RSYNCBENCH_TRANSPORT:-daemon}
COPIERS=${QV_RSYNCBENCH_COPIERS:-3}
BEFORE=${QV_RSYNCBENCH_BEFORE:-}
PEERS=${QV_PEERS_DIR:-$ROOT/build/peers}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rsync python3 openssl time" rsync python3 openssl /usr/bin/time
case $TRANSPORT in
daemon) ;;
ssh)
  ((EUID == 0)) || die "run as root: the server's account is made for the run"
  need_tools "openssh-client passwd" ssh ssh-keygen useradd chpasswd
  # shellcheck source=bench/compare_sshd.sh
  . "$ROOT/bench/compare_sshd.sh"
  find_sshd
  ;;
*) die "QV_RSYNCBENCH_TRANSPORT must be daemon or ssh: $TRANSPORT" ;;
esac

work_folders rsyncbench

# by_calls.sh FOLDER: the local tree in calls of 100 files into the side's
# FOLDER_calls, COPIERS at once, each call with the words of the tool's
# upload (sync/copy/SyncExternalTool.cpp) and its list of names; HOW is
# how rsync reaches the side, WHERE the side's root.
write_by_calls() {
  local how=$1 where=$2
  cat >"$W/by_calls.sh" <<EOF
#!/bin/bash
set -euo pipefail
t=\$1
lists=\$(mktemp -d "$W/calls.XXXXXX")
(cd $W/local/up && find . -type f -printf '%P\\0' | LC_ALL=C sort -z) >"\$lists/all"
(cd "\$lists" && split -t '\\0' -l 100 -d -a 4 all call.)
rm "\$lists/all"
ls "\$lists"/call.* | xargs -P $COPIERS -I{} rsync -t --no-perms --no-owner --no-group -H \\
  --chmod=u+w -v -v --stats --progress $how -s -I --from0 --no-implied-dirs --files-from={} \\
  -- $W/local/up/ $where/\${t}_calls/ >/dev/null
rm -r "\$lists"
EOF
  chmod 755 "$W/by_calls.sh"
}

if [[ $TRANSPORT == daemon ]]; then
  SETTINGS=RSyncDirect:Flags=UTF8
  made() { :; }
  start_rsync_server() {
    start_server
    echo "rsync daemon on port $RSYNC_PORT"
  }

USER_NAME=qvbench
PASSWORD=Pw-$(openssl rand -hex 8)-k9
DAEMON_LOG=
MODULE=mod

# start_server: the daemon as the tests start it (tests/peers/RsyncServers.h):
# its own configuration, 127.0.0.1 and a free port, one writable module
# whose user logs in with a password from a secrets file only its owner
# reads; its log names every connection.
start_server() {
  local d=$SW/rsyncd
  mkdir -p "$d/module"
  (
    umask 077
    echo "$USER_NAME:$PASSWORD" >"$d/secrets"
    echo "$PASSWORD" >"$W/password"
  )
  RSYNC_PORT=$(free_port)
  DAEMON_LOG=$d/rsyncd.log
  : >"$DAEMON_LOG"
  {
    echo "pid file = $d/rsyncd.pid"
    echo "use chroot = no"
    echo "log file = $DAEMON_LOG"
    echo "uid = $(id -u)"
    echo "gid = $(id -g)"
    echo "[$MODULE]"
    echo "path = $d/module"
    echo "read only = no"
    echo "auth users = $USER_NAME"
    echo "secrets file = $d/secrets"
  } >"$d/rsyncd.conf"
  serve "$RSYNC_PORT" "$d/server.log" rsync --daemon --no-detach --address=127.0.0.1 \
    "--port=$RSYNC_PORT" "--config=$d/rsyncd.conf" ||
    die "rsync --daemon did not come up: $(cat "$d/server.log" "$DAEMON_LOG" 2>/dev/null)"
  SD=$d/module
}

# Connections the daemon has seen: each logs its client's address once.
connections() { grep -c 'connect from' "$DAEMON_LOG" 2>/dev/null || true; }
# shellcheck disable=SC2034 # read by compare_common.sh
COUNT_CONNECTIONS=1

# side PROFILE FOLDER: the module's folder as a side, in a file only its
# owner may read (it holds the password).
side() {
  local f=$W/side-$1
  (
    umask 077
    printf 'rsync://%s:%s@127.0.0.1:%s/%s/%s/\n' "$USER_NAME" "$PASSWORD" "$RSYNC_PORT" "$MODULE" "$2" >"$f"
  )
  echo "@$f"
}

# by_hand.sh FOLDER WORD...: rsync with the words of the program's built-in
# rsync tool towards a daemon (sync/copy/SyncExternalTool.cpp) and -r, the
# whole tree in one call, into the module's FOLDER_rsync; a script, so that
# the timed runs can start it.
write_by_hand() {
  cat >"$W/by_hand.sh" <<EOF
#!/bin/sh
t=\$1
shift
exec rsync -t --no-perms --no-owner --no-group -H --chmod=u+w -v -v --stats --progress -s \\
  --port=$RSYNC_PORT --password-file=$W/password -r "\$@" \\
  -- $W/local/up/ $USER_NAME@127.0.0.1::$MODULE/\${t}_rsync/
EOF
  chmod 755 "$W/by_hand.sh"
  write_by_calls "--port=$RSYNC_PORT --password-file=$W/password" "$USER_NAME@127.0.0.1::$MODULE"
}
else
  # The server of compare_sshd.sh; the program's certificate is the run's
  # client key, the server's keys its user's known hosts.
  SETTINGS=RsyncSSH:Flags=UTF8,Cert=client_ed25519
  start_rsync_server() {
    start_server
    mkdir -p "$HOME/.ssh"
    cp "$W/known_hosts" "$HOME/.ssh/known_hosts"
    "$QVCL" SET "/INI=$INI" "/CERT=$W/client_ed25519" >>"$W/out/add.log" 2>&1 ||
      die "the client certificate could not be set: $(tail -n 20 "$W/out/add.log")"
    echo "sshd on port $SSH_PORT, account $ACCOUNT"
  }
  side() {
    local f=$W/side-$1
    (
      umask 077
      printf 'rsync://%s@127.0.0.1:%s%s/%s/\n' "$ACCOUNT" "$SSH_PORT" "$SD" "$2" >"$f"
    )
    echo "@$f"
  }
  made() { own "$@"; }
  write_by_hand() {
    cat >"$W/by_hand.sh" <<EOF
#!/bin/sh
t=\$1
shift
exec rsync -t --no-perms --no-owner --no-group -H --chmod=u+w -v -v --stats --progress -s \\
  -e "ssh -F $SSH_CONFIG" -r "\$@" -- $W/local/up/ bench:$SD/\${t}_rsync/
EOF
    chmod 755 "$W/by_hand.sh"
    write_by_calls "-e 'ssh -F $SSH_CONFIG'" "bench:$SD"
  }
fi

# ---------------------------------------------------------------------------
# The cases.

UP_NAME=
case_upload() {
  UP_NAME=RsyncBenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$FILES" 1024-16384
  listing "$W/local/up" >"$W/out/up.want"
  mkdir -p "$SD/up_qv" "$SD/up_rsync" "$SD/up_calls" "$SD/up_before"
  made "$SD/up_qv" "$SD/up_rsync" "$SD/up_calls" "$SD/up_before"
  add_profile "$UP_NAME" "$W/local/up/" "$(side "$UP_NAME" up_qv)" "/RightFTPSettings=$SETTINGS" \
    "/MaxParallelCopiers=$COPIERS"
  local turns=(qv_upload rsync_upload calls_upload)
  if [[ -n "$BEFORE" ]]; then
    add_profile "${UP_NAME}b" "$W/local/up/" "$(side "${UP_NAME}b" up_before)" \
      "/RightFTPSettings=$SETTINGS" "/MaxParallelCopiers=$COPIERS"
    before_upload() {
      into "upload-before" "$SD/up_before" "$W/out/up.want" "$BEFORE" "/INI=$INI" "/RUN=${UP_NAME}b"
    }
    turns+=(before_upload)
  fi
  qv_upload() { into "upload-qv" "$SD/up_qv" "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"; }
  rsync_upload() {
    into "upload-rsync" "$SD/up_rsync" "$W/out/up.want" "$W/by_hand.sh" up -I
  }
  calls_upload() { into "upload-calls" "$SD/up_calls" "$W/out/up.want" "$W/by_calls.sh" up; }
  each_round "${turns[@]}"
}

case_nothing() {
  upload_once
  local t
  for t in qv rsync; do snapshot "$SD/up_$t" >"$W/out/up_$t.snap"; done
  qv_nothing() {
    timed "nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    check "nothing-qv" "the module's tree" "$W/out/up_qv.snap" <(snapshot "$SD/up_qv")
  }
  rsync_nothing() {
    timed "nothing-rsync" "$W/by_hand.sh" up
    check "nothing-rsync" "the module's tree" "$W/out/up_rsync.snap" <(snapshot "$SD/up_rsync")
  }
  local turns=(qv_nothing rsync_nothing)
  before_nothing() {
    timed "nothing-before" "$BEFORE" "/INI=$INI" "/RUN=$UP_NAME"
    check "nothing-before" "the module's tree" "$W/out/up_qv.snap" <(snapshot "$SD/up_qv")
  }
  [[ -z "$BEFORE" ]] || turns+=(before_nothing)
  each_round "${turns[@]}"
  for t in qv rsync; do check "nothing-$t" "the uploaded tree" "$W/out/up.want" <(listing "$SD/up_$t"); done
}

# ---------------------------------------------------------------------------
# The table.

report() {
  printf '\n%-8s | %-40s | %-8s %-40s | %s\n' case "program: s / CPU s / MiB / conns / check" peer "s / CPU s / MiB / conns / check" "ratio (goal)"
  local row goal
  for row in upload:1.3 nothing:1.3; do
    local c=${row%%:*}
    goal=${row#*:}
    [[ -n "${SECS[$c-qv]:-}" ]] || continue
    printf '%-8s | %-40s | %-8s %-40s | %s\n' "$c" "$(cell "$c-qv")" rsync "$(cell "$c-rsync")" \
      "$(ratio "$c-qv" "$c-rsync") x time (<= $goal)"
    [[ -z "${SECS[$c-before]:-}" ]] ||
      printf '%-8s | %-40s | %-8s %-40s | %s\n' "$c" "$(cell "$c-qv")" before "$(cell "$c-before")" \
        "$(ratio "$c-qv" "$c-before") x time"
  done
  if [[ -n "${SECS[upload-calls]:-}" ]]; then
    printf '%-8s | %-40s | %-8s %-40s | %s\n' upload "$(cell upload-qv)" calls "$(cell upload-calls)" \
      "$(ratio upload-qv upload-calls) x time (the floor: calls of 100, $COPIERS at once)"
  fi
  echo
  echo "rounds: $ROUNDS; $FILES files; $TRANSPORT; $(rsync --version | head -1); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, server's files in $SW; $FILES files of 1-16 KiB; $TRANSPORT; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_rsync_server
write_by_hand
for c in upload nothing; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
stop_server
report
exit $FAILED
