#!/usr/bin/env bash
# The program's SFTP side next to rclone, rsync and OpenSSH's sftp client
# against the same local sshd (unpacked into build/peers, started here as
# the tests start theirs), each tool in the same run, taking turns in every
# round:
#   upload   the first upload of 10,000 files of 4 KiB against `rclone
#            copy` to sftp (as many transfers and checkers as the profile
#            has copiers) and against `rsync -a -e ssh`; beside them the
#            same profile into a local folder beside the server's
#            ("local"): what the run costs without SFTP, the least an
#            SFTP upload can take
#   nothing  the same upload again, nothing to do, against `rsync -a -e
#            ssh` (and `rclone sync`)
#   big      one file of 1 GiB up and down against `sftp`'s put and get
#            (and get followed by `sync -f`: the run flushes the files it
#            made before it ends)
#   partial  1 MiB changed in a file of 64 MiB: the profile that updates
#            files in part against the same profile uploading the whole
# Every destination is checked afterwards (paths, sizes, content); a run
# with nothing to do must leave the server's tree as it was (sizes, times
# and change times of every entry).
#
#   bench/compare_ssh.sh
# Settings (environment): QV_SSHBENCH_ROUNDS (3), QV_SSHBENCH_UP_FILES
# (10000), QV_SSHBENCH_BIG_MIB (1024), QV_SSHBENCH_PARTIAL_MIB (64),
# QV_SSHBENCH_CASES ("upload nothing big partial"), QV_SSHBENCH_WORK (an
# empty work folder; a new one in /tmp otherwise), QV_SSHBENCH_SERVER_WORK
# (a folder for the server's files; /dev/shm unless set, "" for the work
# folder), QV_SSHBENCH_REQUESTS=1 (the server logs every SFTP request and
# each upload run reports how many it served; slows the server, so the
# times are not comparable), QV_SSHBENCH_BEFORE (another build of the
# program, e.g. the one before a change: the upload case runs it too, in
# the same turns, as the peer "before"), QV_SSHBENCH_UP_SWITCHES (more
# switches for the upload case's profile, e.g. another "AdvancedSSHSettings"
# or "/MaxParallelCopiers=8"), QV_SSHBENCH_KEEP=1 (keep the work folder), QVCL (the program;
# build/QuorvantaCL), QV_PEERS_DIR (where sshd is unpacked; build/peers),
# QV_SSHBENCH_PERF (a folder: the program's timed runs are recorded there
# by `perf record -g`, one file a run; their times then include perf's
# cost).
# Runs as root: it makes the account the server's files belong to (the
# program logs in with its password, the peers with a key) and removes it
# at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_SSHBENCH_ROUNDS:-3}
UP_FILES=${QV_SSHBENCH_UP_FILES:-10000}
BIG_MIB=${QV_SSHBENCH_BIG_MIB:-1024}
PARTIAL_MIB=${QV_SSHBENCH_PARTIAL_MIB:-64}
CASES=${QV_SSHBENCH_CASES:-upload nothing big partial}
PEERS=${QV_PEERS_DIR:-$ROOT/build/peers}
QV_SSHBENCH_SERVER_WORK=${QV_SSHBENCH_SERVER_WORK-/dev/shm}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rclone rsync openssh-client python3 openssl passwd time" \
  rclone rsync sftp ssh ssh-keygen python3 openssl useradd chpasswd /usr/bin/time
((EUID == 0)) || die "run as root: the server's account is made for the run"
# shellcheck source=bench/compare_sshd.sh
. "$ROOT/bench/compare_sshd.sh"
find_sshd

work_folders sshbench

# sftp_batch NAME COMMAND: prints the command line of one sftp session
# that runs the sftp COMMAND (kept in out/NAME.batch).
sftp_batch() {
  local f=$W/out/$1.batch
  echo "$2" >"$f"
  echo "sftp -q -F $SSH_CONFIG -b $f bench"
}

# ---------------------------------------------------------------------------
# The cases.

UP_NAME=
case_upload() {
  UP_NAME=SshBenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  listing "$W/local/up" >"$W/out/up.want"
  mkdir -p "$SD/up_qv" "$SD/up_rclone" "$SD/up_rsync" "$SD/up_local"
  own "$SD/up_qv" "$SD/up_rclone" "$SD/up_rsync"
  # shellcheck disable=SC2086
  add_profile "$UP_NAME" "$W/local/up/" "$(side "$UP_NAME" up_qv)" "/RightFTPSettings=$SFTP_SETTINGS" \
    ${QV_SSHBENCH_UP_SWITCHES:-}
  # shellcheck disable=SC2086
  add_profile "$UP_NAME-local" "$W/local/up/" "$SD/up_local/" ${QV_SSHBENCH_UP_SWITCHES:-}
  # rclone gets as many transfers as the profile has copiers (3, the
  # default of a new profile), and as many checkers.
  qv_upload() {
    local before
    before=$(sftp_requests)
    into "upload-qv" "$SD/up_qv" "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    [[ -z "${QV_SSHBENCH_REQUESTS:-}" ]] || {
      echo "upload-qv: $(($(sftp_requests) - before)) SFTP requests for $UP_FILES files:" \
        "$(sftp_requests_by_kind "$before")"
    } | tee -a "$W/out/requests.txt"
  }
  rclone_upload() {
    into "upload-rclone" "$SD/up_rclone" "$W/out/up.want" rclone copy --transfers=3 --checkers=3 \
      "${RCLONE_SFTP[@]}" "$W/local/up" ":sftp:$SD/up_rclone"
  }
  rsync_upload() {
    into "upload-rsync" "$SD/up_rsync" "$W/out/up.want" rsync -a -e "ssh -F $SSH_CONFIG" "$W/local/up/" \
      "bench:$SD/up_rsync/"
  }
  local_upload() {
    into "upload-local" "$SD/up_local" "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME-local"
  }
  # The same profile run by another build of the program, in the same turns.
  before_upload() {
    into "upload-before" "$SD/up_qv" "$W/out/up.want" "$QV_SSHBENCH_BEFORE" "/INI=$INI" "/RUN=$UP_NAME"
  }
  local -a tools=(qv_upload rclone_upload rsync_upload local_upload)
  [[ -z "${QV_SSHBENCH_BEFORE:-}" ]] || tools+=(before_upload)
  each_round "${tools[@]}"
}

case_nothing() {
  # The trees the upload left (or made now when it did not run).
  upload_once
  local t
  for t in qv rclone rsync; do snapshot "$SD/up_$t" >"$W/out/up_$t.snap"; done
  qv_nothing() {
    timed "nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    check "nothing-qv" "the served tree" "$W/out/up_qv.snap" <(snapshot "$SD/up_qv")
  }
  rclone_nothing() {
    timed "nothing-rclone" rclone sync --transfers=3 --checkers=3 "${RCLONE_SFTP[@]}" "$W/local/up" ":sftp:$SD/up_rclone"
    check "nothing-rclone" "the served tree" "$W/out/up_rclone.snap" <(snapshot "$SD/up_rclone")
  }
  rsync_nothing() {
    timed "nothing-rsync" rsync -a -e "ssh -F $SSH_CONFIG" "$W/local/up/" "bench:$SD/up_rsync/"
    check "nothing-rsync" "the served tree" "$W/out/up_rsync.snap" <(snapshot "$SD/up_rsync")
  }
  each_round qv_nothing rclone_nothing rsync_nothing
  # Their content too, once.
  for t in qv rclone rsync; do check "nothing-$t" "the uploaded tree" "$W/out/up.want" <(listing "$SD/up_$t"); done
}

case_big() {
  local up=SshBenchBigUp$$r$RANDOM down=SshBenchBigDown$$r$RANDOM
  if [[ ! -f "$W/local/big/big.bin" ]]; then
    mkdir -p "$W/local/big"
    head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/local/big/big.bin"
  fi
  listing "$W/local/big" >"$W/out/big.want"
  mkdir -p "$SD/bigup_qv" "$SD/bigup_sftp" "$SD/bigdown" "$W/local/bigdown_qv" "$W/local/bigdown_sftp"
  cp -a "$W/local/big/big.bin" "$SD/bigdown/"
  own "$SD/bigup_qv" "$SD/bigup_sftp" "$SD/bigdown"
  add_profile "$up" "$W/local/big/" "$(side "$up" bigup_qv)" "/RightFTPSettings=$SFTP_SETTINGS"
  add_profile "$down" "$(side "$down" bigdown)" "$W/local/bigdown_qv/" "/LeftFTPSettings=$SFTP_SETTINGS"
  local want=$W/out/big.want got=$W/local/bigdown_sftp put get
  put=$(sftp_batch put "put $W/local/big/big.bin $SD/bigup_sftp/big.bin")
  get=$(sftp_batch get "get $SD/bigdown/big.bin $got/big.bin")
  qv_up() { into "bigup-qv" "$SD/bigup_qv" "$want" "$QVCL" "/INI=$INI" "/RUN=$up"; }
  # shellcheck disable=SC2086
  sftp_up() { into "bigup-sftp" "$SD/bigup_sftp" "$want" $put; }
  qv_down() { into "bigdown-qv" "$W/local/bigdown_qv" "$want" "$QVCL" "/INI=$INI" "/RUN=$down"; }
  # shellcheck disable=SC2086
  sftp_down() { into "bigdown-sftp" "$got" "$want" $get; }
  # The run puts the files it made on disk before it ends (a large one
  # flushed on its own); this is sftp followed by a flush.
  sftp_sync_down() { into "bigdown-sftp+sync" "$got" "$want" sh -c "$get && sync -f $got/big.bin"; }
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns qv_up sftp_up
    in_turns qv_down sftp_down sftp_sync_down
  done
  rm -rf "$SD/bigup_qv" "$SD/bigup_sftp" "$SD/bigdown" "$W/local/bigdown_qv" "$W/local/bigdown_sftp"
}

# The same change reaches two copies of the file on the server: one kept
# by a profile that updates files in part, one by the same profile without.
case_partial() {
  local part=SshBenchPart$$r$RANDOM whole=SshBenchWhole$$r$RANDOM
  mkdir -p "$W/local/part" "$SD/part_qv" "$SD/whole_qv"
  head -c "$((PARTIAL_MIB << 20))" /dev/urandom >"$W/local/part/file.bin"
  local t0
  t0=$(($(date +%s) - 3600))
  touch -d "@$t0" "$W/local/part/file.bin"
  own "$SD/part_qv" "$SD/whole_qv"
  add_profile "$part" "$W/local/part/" "$(side "$part" part_qv)" "/RightFTPSettings=$SFTP_SETTINGS" PartialFileUpdating \
    /UAReplPerc=100
  add_profile "$whole" "$W/local/part/" "$(side "$whole" whole_qv)" "/RightFTPSettings=$SFTP_SETTINGS" /UAReplPerc=100
  local p
  for p in "$part" "$whole"; do
    "$QVCL" "/INI=$INI" "/RUN=$p" >>"$W/out/partial-untimed.log" 2>&1 ||
      die "the first upload of the partial case failed: $(tail -n 20 "$W/out/partial-untimed.log")"
  done
  qv_part() {
    timed "partial-qv" "$QVCL" "/INI=$INI" "/RUN=$part"
    check "partial-qv" "the updated file" "$W/out/part.want" <(listing "$SD/part_qv")
    # The same profile again with nothing to do: what every run costs
    # whatever it sends (start, log-ins, listing, database).
    timed "partial-idle" "$QVCL" "/INI=$INI" "/RUN=$part"
  }
  qv_whole() {
    timed "partial-whole" "$QVCL" "/INI=$INI" "/RUN=$whole"
    check "partial-whole" "the uploaded file" "$W/out/part.want" <(listing "$SD/whole_qv")
  }
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    # 1 MiB of new bytes somewhere in the middle, and a newer time.
    py "$W/local/part/file.bin" "$ROUND" <<'EOF'
import os, sys
p, r = sys.argv[1], int(sys.argv[2])
size = os.path.getsize(p)
with open(p, "r+b") as f:
    f.seek((size // 3 + r * 4096 * 97) % (size - (1 << 20)))
    f.write(os.urandom(1 << 20))
EOF
    touch -d "@$((t0 + 60 * (ROUND + 1)))" "$W/local/part/file.bin"
    listing "$W/local/part" >"$W/out/part.want"
    in_turns qv_part qv_whole
  done
  rm -rf "$SD/part_qv" "$SD/whole_qv" "$W/local/part"
}

# ---------------------------------------------------------------------------
# The table.

report() {
  printf '\n%-8s | %-40s | %-12s %-40s | %s\n' case "program: s / CPU s / MiB / conns / check" peer "s / CPU s / MiB / conns / check" "ratio (goal)"
  local row r
  for row in upload:rclone upload:rsync upload:local upload:before nothing:rsync nothing:rclone bigup:sftp bigdown:sftp bigdown:sftp+sync partial:whole; do
    local c=${row%%:*} p=${row#*:}
    [[ -n "${SECS[$c-qv]:-}" && -n "${SECS[$c-$p]:-}" ]] || continue
    case $p in
      sftp*) r="$(ratio "$c-$p" "$c-qv") x throughput (>= 0.9)" ;;
      whole) r="$(ratio "$c-qv" "$c-$p") x time (<= 0.25)" ;;
      before | local) r="$(ratio "$c-qv" "$c-$p") x time" ;;
      rsync) r="$(ratio "$c-qv" "$c-$p") x time (<= $([[ $c == upload ]] && echo 1.5 || echo 1.0))" ;;
      *) r="$(ratio "$c-qv" "$c-$p") x time (<= 1.0)" ;;
    esac
    printf '%-8s | %-40s | %-12s %-40s | %s\n' "$c" "$(cell "$c-qv")" "$p" "$(cell "$c-$p")" "$r"
  done
  echo "rounds: $ROUNDS; $(rclone version | head -1); $(rsync --version | head -1 | cut -d' ' -f1-4); $(ssh -V 2>&1); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, server's files in $SW; upload $UP_FILES files of 4 KiB, big $BIG_MIB MiB, partial $PARTIAL_MIB MiB; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server
echo "sshd on port $SSH_PORT, account $ACCOUNT"
accept_server
for c in upload nothing big partial; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
stop_server
report
exit $FAILED
