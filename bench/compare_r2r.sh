#!/usr/bin/env bash
# The program's copies from one server to another next to rclone on the
# same local servers, vsftpd (the source) and sshd (the destination, started
# as compare_ssh.sh starts it), each tool in the same run, taking turns in
# every round:
#   copy  an exact mirror of 1,000 files of 64 KiB from the FTP server to
#         the SFTP server (the files pass through the program) against
#         rclone downloading them into a local folder and uploading them
#         from there in two steps (each with as many transfers and checkers
#         as the profile has copiers), and against rclone copying them
#         from one server to the other in one
# Every destination is checked afterwards (paths, sizes, content).
#
#   bench/compare_r2r.sh
# Settings (environment): QV_R2RBENCH_ROUNDS (5), QV_R2RBENCH_FILES (1000),
# QV_R2RBENCH_KIB (64), QV_R2RBENCH_WORK (an empty work folder; a new one
# in /tmp otherwise), QV_R2RBENCH_SERVER_WORK (a folder for the servers'
# files; /dev/shm unless set, "" for the work folder), QV_R2RBENCH_KEEP=1
# (keep the work folder), QVCL (the program; build/QuorvantaCL),
# QV_PEERS_DIR (where sshd is unpacked; build/peers), QV_R2RBENCH_PERF (a
# folder: the program's timed runs are recorded there by `perf record -g`).
# Runs as root: vsftpd needs it for its chroot, and the SFTP server's
# account is made for the run and removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_R2RBENCH_ROUNDS:-5}
FILES=${QV_R2RBENCH_FILES:-1000}
KIB=${QV_R2RBENCH_KIB:-64}
PEERS=${QV_PEERS_DIR:-$ROOT/build/peers}
QV_R2RBENCH_SERVER_WORK=${QV_R2RBENCH_SERVER_WORK-/dev/shm}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
# shellcheck source=bench/compare_vsftpd.sh
. "$ROOT/bench/compare_vsftpd.sh"
[[ -x "$QVCL" ]] || die "the program is missing: $QVCL (scripts/build.sh QuorvantaCL)"
((EUID == 0)) || die "run as root: vsftpd needs it for its chroot"
for t in rclone ssh-keygen python3 openssl useradd chpasswd /usr/bin/time; do
  command -v "$t" >/dev/null || die "$t is missing (apt-get install rclone openssh-client python3 openssl passwd time)"
done
VSFTPD=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[[ -x "$VSFTPD" ]] || die "vsftpd is missing (scripts/install-deps.sh)"
# shellcheck source=bench/compare_sshd.sh
. "$ROOT/bench/compare_sshd.sh"
find_sshd

work_folders r2rbench

# vsftpd beside sshd (SERVER_PID): its own process, ended with the run.
FTP_PID=
clean_more() {
  [[ -z "$FTP_PID" ]] || kill "$FTP_PID" 2>/dev/null || true
  [[ -z "$ACCOUNT" ]] || userdel "$ACCOUNT" >/dev/null 2>&1 || true
}

# start_vsftpd: anonymous log-ins writing in /pub, which is FD here.
start_vsftpd() {
  local d=$SW/vsftpd
  mkdir -p "$d/root/pub" "$d/empty"
  chmod 755 "$d/root" "$d/empty"
  FD=$d/root/pub
  chown ftp: "$FD"
  FTP_PORT=$(free_port)
  vsftpd_conf "$d" "$FTP_PORT"
  "$VSFTPD" "$d/vsftpd.conf" >"$d/server.log" 2>&1 &
  FTP_PID=$!
  wait_for_port "$FTP_PORT" || die "vsftpd did not come up: $(cat "$d/server.log")"
}
RCLONE_FTP=()

# ftp_side PROFILE FOLDER: a folder of the FTP server as a profile's side.
ftp_side() {
  local f=$W/side-ftp-$1
  (
    umask 077
    printf 'ftp://anonymous:bench@127.0.0.1:%s/pub/%s/\n' "$FTP_PORT" "$2" >"$f"
  )
  echo "@$f"
}

case_copy() {
  local name=R2RBenchCopy$$r$RANDOM
  make_tree "$FD/src" "$FILES" "$((KIB * 1024))"
  chown -R ftp: "$FD/src"
  listing "$FD/src" >"$W/out/copy.want"
  mkdir -p "$SD/copy_qv" "$SD/copy_qv0" "$SD/copy_rclone" "$SD/copy_rclone1" "$W/local/between"
  own "$SD/copy_qv" "$SD/copy_qv0" "$SD/copy_rclone" "$SD/copy_rclone1"
  add_profile "$name" "$(ftp_side "$name" src)" "$(side "$name" copy_qv)" \
    "/LeftFTPSettings=FTP1:Passive=Y" "/RightFTPSettings=$SFTP_SETTINGS"
  # The same without SSH compression, which a new profile asks for (level
  # 9) and rclone's SSH client does not have; the other SSH settings are a
  # new profile's.
  add_profile "$name-0" "$(ftp_side "$name-0" src)" "$(side "$name-0" copy_qv0)" \
    "/LeftFTPSettings=FTP1:Passive=Y" "/RightFTPSettings=$SFTP_SETTINGS" \
    /AdvancedSSHSettings=0/YY/8454664191/63/2097151/524287/8192/32768/131072/32/SFTP0123456
  # rclone gets as many transfers as the profile has copiers (3, the
  # default of a new profile), and as many checkers.
  local -a rc=(rclone copy --transfers=3 --checkers=3 "${RCLONE_FTP[@]}" "${RCLONE_SFTP[@]}")
  qv_copy() { into "copy-qv" "$SD/copy_qv" "$W/out/copy.want" "$QVCL" "/INI=$INI" "/RUN=$name"; }
  qv_copy0() { into "copy0-qv" "$SD/copy_qv0" "$W/out/copy.want" "$QVCL" "/INI=$INI" "/RUN=$name-0"; }
  # Down into an emptied local folder, then up from it.
  rclone_copy() {
    find "$W/local/between" -mindepth 1 -delete
    into "copy-rclone" "$SD/copy_rclone" "$W/out/copy.want" sh -c 'b=$1 d=$2; shift 2
      "$@" :ftp:pub/src "$b" && "$@" "$b" "$d"' sh "$W/local/between" ":sftp:$SD/copy_rclone" "${rc[@]}"
  }
  rclone_direct() {
    into "copy-rclone1" "$SD/copy_rclone1" "$W/out/copy.want" "${rc[@]}" :ftp:pub/src ":sftp:$SD/copy_rclone1"
  }
  each_round qv_copy qv_copy0 rclone_copy rclone_direct
}

report() {
  local c p r
  printf '\n%-6s | %-40s | %-8s %-40s | %s\n' case "program: s / CPU s / MiB / conns / check" peer "s / CPU s / MiB / conns / check" "ratio (goal)"
  for c in copy copy0; do
    for p in rclone rclone1; do
      [[ -n "${SECS[$c-qv]:-}" && -n "${SECS[copy-$p]:-}" ]] || continue
      r="$(ratio "$c-qv" "copy-$p") x time"
      # The goal is against rclone's defaults, which compress nothing: it
      # is the row of the program without SSH compression. A new profile
      # asks for compression level 9, which costs CPU time on a link this
      # fast; that row is shown beside it.
      [[ $p == rclone && $c == copy0 ]] && r+=" (<= 1.2)"
      printf '%-6s | %-40s | %-8s %-40s | %s\n' "$c" "$(cell "$c-qv")" "$p" "$(cell "copy-$p")" "$r"
    done
  done
  echo "copy: a new profile's settings (SSH compression level 9); copy0: the same without SSH compression, as rclone (the goal's row); rclone: down and up in two steps; rclone1: from server to server in one; conns: the SFTP server's log-ins"
  echo "rounds: $ROUNDS; $(rclone version | head -1); $("$VSFTPD" -v 0>&1 | head -1); $(ssh -V 2>&1); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

echo "work folder $W, servers' files in $SW; $FILES files of $KIB KiB; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server
start_vsftpd
RCLONE_FTP=(--ftp-host=127.0.0.1 --ftp-port="$FTP_PORT" --ftp-user=anonymous --ftp-pass="$(rclone obscure bench)")
echo "sshd on port $SSH_PORT, account $ACCOUNT; vsftpd on port $FTP_PORT"
accept_server
case_copy
stop_server
report
exit $FAILED
