# shellcheck shell=bash
# The variables set here are the sourcing script's.
# shellcheck disable=SC2034
# sshd as the comparison scripts start it (compare_ssh.sh, compare_r2r.sh),
# with an account of the run's own: start_server, the side of a profile on
# it, and the run that accepts its key. Sourced after compare_common.sh,
# never run; `find_sshd` before `work_folders`.

# find_sshd: SSHD, the server unpacked in PEERS or installed.
find_sshd() {
  SSHD=$PEERS/openssh/usr/sbin/sshd
  [[ -x "$SSHD" ]] || SSHD=$(command -v sshd || true)
  [[ -x "$SSHD" ]] || die "sshd is missing from $PEERS (scripts/install-deps.sh unpacks it)"
  getent passwd sshd >/dev/null || die "no privilege-separation user sshd: run scripts/install-deps.sh"
}

ACCOUNT=
clean_more() {
  [[ -z "$ACCOUNT" ]] || userdel "$ACCOUNT" >/dev/null 2>&1 || true
}

# start_server: sshd on 127.0.0.1 and a free port with the tests' settings
# (tests/peers/SshServers.h): its own host keys, one authorized_keys file
# for the run's client key, internal-sftp; an account of the run's own with
# a random password, whose files are below SD. Sets SSH_PORT, ACCOUNT,
# PASSWORD, SD, SSH_CONFIG (for ssh, sftp and rsync: host "bench") and
# RCLONE_SFTP.
start_server() {
  local d=$SW/sshd
  mkdir -p "$d/root" "$d/home" /run/sshd
  chmod 755 "$d" "$d/root"
  local k
  for k in "ed25519 -f $d/host_ed25519" "ecdsa -b 256 -f $d/host_ecdsa" "ed25519 -C qv-bench -f $W/client_ed25519"; do
    # shellcheck disable=SC2086
    ssh-keygen -q -N '' -t $k >>"$W/out/keygen.log" 2>&1 || die "ssh-keygen failed: $(cat "$W/out/keygen.log")"
  done
  cp "$W/client_ed25519.pub" "$d/authorized_keys"
  chmod 644 "$d/authorized_keys"
  ACCOUNT=qvsb$$
  PASSWORD=Pw-$(openssl rand -hex 8)-k9!q
  useradd -M -d "$d/home" -s /bin/sh "$ACCOUNT" >>"$W/out/useradd.log" 2>&1 ||
    die "cannot make the account $ACCOUNT: $(cat "$W/out/useradd.log")"
  echo "$ACCOUNT:$PASSWORD" | chpasswd >>"$W/out/useradd.log" 2>&1 || die "chpasswd failed"
  SD=$d/root
  chown "$ACCOUNT:" "$SD" "$d/home"
  SSH_PORT=$(free_port)
  local SFTP_SUBSYSTEM=internal-sftp
  REQUEST_LOG=$d/requests.log
  if [[ -n "${QV_SSHBENCH_REQUESTS:-}" ]]; then
    # The server's own sftp-server, which names every request it serves.
    local program=$(dirname "$SSHD")/../lib/openssh/sftp-server
    [[ -x "$program" ]] || program=/usr/lib/openssh/sftp-server
    [[ -x "$program" ]] || die "sftp-server is missing: QV_SSHBENCH_REQUESTS needs it"
    : >"$REQUEST_LOG"
    chown "$ACCOUNT:" "$REQUEST_LOG"
    SFTP_SUBSYSTEM="$program -e -l DEBUG3 2>>$REQUEST_LOG"
  fi
  cat >"$d/sshd_config" <<EOF
ListenAddress 127.0.0.1:$SSH_PORT
HostKey $d/host_ed25519
HostKey $d/host_ecdsa
AuthorizedKeysFile $d/authorized_keys
PidFile none
StrictModes no
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PermitRootLogin prohibit-password
PrintMotd no
PrintLastLog no
UseDNS no
MaxStartups 50
MaxSessions 50
LogLevel VERBOSE
Subsystem sftp $SFTP_SUBSYSTEM
EOF
  # The groups of a group-exchange key agreement, as an installed server has.
  local moduli
  for moduli in "$(dirname "$SSHD")/../../etc/ssh/moduli" /etc/ssh/moduli; do
    if [[ -r "$moduli" ]]; then
      echo "ModuliFile $moduli" >>"$d/sshd_config"
      break
    fi
  done
  serve "$SSH_PORT" "$d/sshd.log" "$SSHD" -D -e -f "$d/sshd_config" || die "sshd did not come up: $(cat "$d/sshd.log")"
  SERVER_LOG=$d/sshd.log
  # The peers trust the server's keys as a known_hosts file names them.
  sed "s/^/[127.0.0.1]:$SSH_PORT /" "$d/host_ed25519.pub" "$d/host_ecdsa.pub" >"$W/known_hosts"
  SSH_CONFIG=$W/ssh_config
  cat >"$SSH_CONFIG" <<EOF
Host bench
  HostName 127.0.0.1
  Port $SSH_PORT
  User $ACCOUNT
  IdentityFile $W/client_ed25519
  IdentitiesOnly yes
  UserKnownHostsFile $W/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
EOF
  # No remote md5sum after every file: the program checks no hashes either.
  RCLONE_SFTP=(--sftp-host=127.0.0.1 --sftp-port="$SSH_PORT" --sftp-user="$ACCOUNT"
    --sftp-key-file="$W/client_ed25519" --sftp-known-hosts-file="$W/known_hosts"
    --sftp-disable-hashcheck)
}

connections() {
  if [[ -f "$SERVER_LOG" ]]; then grep -c 'Accepted \(password\|publickey\|keyboard-interactive\)' "$SERVER_LOG" || true; else echo 0; fi
}
COUNT_CONNECTIONS=1

# The SFTP requests the server served so far (QV_SSHBENCH_REQUESTS=1 only:
# the server then logs each one, which slows it).
sftp_requests() {
  if [[ -n "${QV_SSHBENCH_REQUESTS:-}" && -f "$REQUEST_LOG" ]]; then
    grep -E 'request [0-9]+: ' "$REQUEST_LOG" | grep -vc 'request [0-9]*: sent' || true
  else
    echo 0
  fi
}

# sftp_requests_by_kind N: how many of each kind the server served after
# its first N requests ("lstat 2000, open 2000, ...").
sftp_requests_by_kind() {
  grep -E 'request [0-9]+: ' "$REQUEST_LOG" | grep -v 'request [0-9]*: sent' | tail -n +"$(($1 + 1))" |
    sed -E 's/.*request [0-9]+: ([^ ]+).*/\1/' | sort | uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1}'
}

# Every entry below a server folder becomes the account's.
own() { chown -R "$ACCOUNT:" "$@"; }

# side PROFILE FOLDER: a side on the server, as a user gives one that holds
# a password: a file only its owner may read.
side() {
  local f=$W/side-$1
  (
    umask 077
    printf 'sftp://%s:%s@127.0.0.1:%s%s/%s/\n' "$ACCOUNT" "$PASSWORD" "$SSH_PORT" "$SD" "$2" >"$f"
  )
  echo "@$f"
}
SFTP_SETTINGS=SFTP:Flags=UTF8

# The server's key is the user's choice once ("/ACCEPTSERVER"); the timed
# runs find it stored.
accept_server() {
  local name=SshBenchAccept$$
  mkdir -p "$W/local/accept" "$SD/accept"
  own "$SD/accept"
  add_profile "$name" "$W/local/accept/" "$(side "$name" accept)" "/RightFTPSettings=$SFTP_SETTINGS"
  "$QVCL" "/INI=$INI" "/RUN=$name" /ACCEPTSERVER >>"$W/out/accept.log" 2>&1 ||
    die "the run that accepts the server's key failed: $(tail -n 20 "$W/out/accept.log")"
}
