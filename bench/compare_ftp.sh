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
# pure-ftpd is unpacked; build/peers).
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

die() {
  echo "$*" >&2
  exit 2
}
[[ -x "$QVCL" ]] || die "the program is missing: $QVCL (scripts/build.sh QuorvantaCL)"
((EUID == 0)) || die "run as root: the servers need it for their chroot"
for t in rclone curl python3 openssl /usr/bin/time; do
  command -v "$t" >/dev/null || die "$t is missing (apt-get install rclone curl python3 openssl time)"
done
[[ $TLS == none || $TLS == explicit ]] || die "QV_FTPBENCH_TLS must be none or explicit: $TLS"

if [[ -n "${QV_FTPBENCH_WORK:-}" ]]; then
  W=$QV_FTPBENCH_WORK
  mkdir -p "$W"
  [[ -z "$(ls -A "$W")" ]] || die "work folder is not empty: $W"
else
  W=$(mktemp -d /tmp/qv-ftpbench.XXXXXX)
fi
W=$(cd "$W" && pwd)
# The profile stores its paths in fixed fields of 255 bytes.
if ((${#W} > 150)) || [[ "$W" == *[![:print:]]* ]]; then
  die "work folder path must be printable ASCII and short: $W"
fi
chmod 755 "$W"

SERVER_PID=
stop_server() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}
cleanup() {
  stop_server
  [[ "${QV_FTPBENCH_KEEP:-0}" == 1 ]] || rm -rf -- "$W"
  [[ ${SW:-$W} == "$W" ]] || rm -rf -- "$SW"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The servers' files: in the work folder, or on another file system
# (QV_FTPBENCH_SERVER_WORK), as a real server's are: on one file system the
# program's own flushes (its configuration, its log) wait for the journal
# to take the server's unwritten data too.
if [[ -n "${QV_FTPBENCH_SERVER_WORK:-}" ]]; then
  SW=$(mktemp -d "$QV_FTPBENCH_SERVER_WORK/qv-ftpbench-servers.XXXXXX")
  chmod 755 "$SW"
else
  SW=$W
fi
mkdir -p "$W/home" "$W/logs" "$W/db" "$W/out" "$W/local"
export HOME=$W/home
export RCLONE_CONFIG=$W/rclone.conf
: >"$RCLONE_CONFIG"
INI=$W/q.ini
printf '[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/db\r\n' "$W" "$W" >"$INI"
chmod 600 "$INI"

py() { python3 - "$@"; }

# make_tree ROOT FILES SIZE: FILES files in folders of 100, SIZE bytes each
# (0: 100 to 2,000), times whole seconds of the last days (listed by LIST
# servers with their time of day).
make_tree() {
  py "$@" <<'EOF'
import os, random, sys, time
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(4711 + n)
t0 = int(time.time()) // 60 * 60 - 3 * 86400
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%05d.dat" % i)
    with open(p, "wb") as f:
        f.write(rng.randbytes(size or rng.randint(100, 2000)))
    os.utime(p, (t0 + 7 * i, t0 + 7 * i))
EOF
}

# A listing of a tree: path, size and MD5 of every file, every folder.
listing() {
  py "$1" <<'EOF'
import hashlib, os, sys
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    rel = os.path.relpath(d, root)
    out += ["D " + os.path.normpath(os.path.join(rel, n)) for n in dirs]
    for n in files:
        p = os.path.join(d, n)
        h = hashlib.md5()
        with open(p, "rb") as f:
            while b := f.read(1 << 20):
                h.update(b)
        out.append("F %s %d %s" % (os.path.normpath(os.path.join(rel, n)), os.lstat(p).st_size, h.hexdigest()))
print("\n".join(sorted(out)))
EOF
}

# What a run with nothing to do must leave as it was: every entry's size,
# modification and change time.
snapshot() {
  py "$1" <<'EOF'
import os, sys
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    for n in dirs + files:
        st = os.lstat(os.path.join(d, n))
        out.append("%s %d %d %d" % (os.path.relpath(os.path.join(d, n), root), st.st_size, st.st_mtime_ns, st.st_ctime_ns))
    st = os.lstat(d)
    out.append("%s/ %d %d" % (os.path.relpath(d, root), st.st_mtime_ns, st.st_ctime_ns))
print("\n".join(sorted(out)))
EOF
}

free_port() {
  py <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

wait_for_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    if py "$1" <<'EOF'; then return 0; fi
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
except OSError:
    sys.exit(1)
EOF
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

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
    cat >"$d/vsftpd.conf" <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=$FTP_PORT
background=NO
anonymous_enable=YES
local_enable=NO
anon_root=$d/root
ftp_username=ftp
no_anon_password=NO
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
secure_chroot_dir=$d/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
syslog_enable=NO
xferlog_enable=YES
vsftpd_log_file=$d/vsftpd.log
log_ftp_protocol=YES
dual_log_enable=NO
mdtm_write=YES
connect_from_port_20=NO
pasv_enable=YES
port_enable=YES
use_localtime=NO
max_clients=0
max_per_ip=0
EOF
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
add_profile() {
  local name=$1 left=$2 right=$3
  shift 3
  "$QVCL" ADD "/NEWNAME=$name" /MODE=EXACTMIRROR "/LEFT=$left" "/RIGHT=$right" "/INI=$INI" \
    UADel /UADelPerc=100 RecycleDel=No /DeletedFileAction=scaDeletePermanently "$@" \
    >>"$W/out/add.log" 2>&1 || die "ADD $name failed: $(tail -n 20 "$W/out/add.log")"
}

declare -A SECS CPUS RSSS CONNS VERDICT
FAILED=0
ROUND=0

connections() {
  if [[ -f "$SERVER_LOG" ]]; then grep -c 'CONNECT: Client' "$SERVER_LOG" || true; else echo 0; fi
}

# timed KEY CMD...: one timed run; its wall and CPU seconds, peak KiB and
# the control connections the server saw (vsftpd logs them) are added
# under KEY. The output goes to out/KEY.log.
timed() {
  local key=$1 tf=$W/out/$1.time log=$W/out/$1.log c0 c1 rc
  shift
  sync
  c0=$(connections)
  set +e
  /usr/bin/time -f '%e %M %U %S' -o "$tf" "$@" >>"$log" 2>&1
  rc=$?
  set -e
  c1=$(connections)
  local s m u k
  read -r s m u k <"$tf" || true
  if ((rc != 0)); then
    echo "FAILED ($key, round $ROUND): exit $rc: $*" >&2
    tail -n 20 "$log" >&2
    VERDICT[$key]="exit $rc"
    FAILED=1
  fi
  SECS[$key]+="${s:-?} "
  CPUS[$key]+="$(awk -v u="${u:-}" -v k="${k:-}" 'BEGIN { if (u == "" || k == "") print "?"; else printf "%.2f", u + k }') "
  RSSS[$key]+="$((${m:-0} / 1024)) "
  [[ $SERVER_KIND == vsftpd ]] && CONNS[$key]+="$((c1 - c0)) "
  return 0
}

# check KEY WHAT EXPECTED-FILE ACTUAL-FILE: the verdict of one run.
check() {
  local key=$1 what=$2
  [[ -n "${VERDICT[$key]:-}" && "${VERDICT[$key]}" != equal ]] && return
  if diff "$3" "$4" >"$W/out/$key.diff"; then
    VERDICT[$key]=equal
  else
    VERDICT[$key]="DIFFERS"
    echo "$what differs after $key, round $ROUND ($(grep -c '^[<>]' "$W/out/$key.diff") lines):" >&2
    head -n 10 "$W/out/$key.diff" >&2
    FAILED=1
  fi
}

# into KEY DIR WANT CMD...: a timed run of CMD into the emptied folder DIR,
# whose listing must then be WANT's.
into() {
  local key=$1 dir=$2 want=$3
  shift 3
  find "$dir" -mindepth 1 -delete
  timed "$key" "$@"
  check "$key" "the copy in $dir" "$want" <(listing "$dir")
}

# The tools take turns; every second round in the other order.
in_turns() {
  local -a f=("$@")
  local i
  if ((ROUND % 2)); then
    for ((i = ${#f[@]} - 1; i >= 0; i--)); do "${f[i]}"; done
  else
    for ((i = 0; i < ${#f[@]}; i++)); do "${f[i]}"; done
  fi
}

# ---------------------------------------------------------------------------
# The cases; S is the server's name, the prefix of every key.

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
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns qv_listing rclone8 rclone1
  done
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
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns qv_upload rclone_upload
  done
}

case_nothing() {
  # The trees the upload left (or made now when it did not run).
  if [[ -z "$UP_NAME" ]]; then
    local r=$ROUNDS
    ROUNDS=1
    case_upload
    ROUNDS=$r
  fi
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
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns qv_nothing rclone_nothing
  done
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

median() {
  tr ' ' '\n' | awk NF | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "?"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of the rounds' ratios of the wall times of keys A and B.
ratio() {
  paste -d' ' <(tr ' ' '\n' <<<"${SECS[$1]:-}" | awk NF) <(tr ' ' '\n' <<<"${SECS[$2]:-}" | awk NF) |
    awk '$2 > 0 && $1 != "?" { printf "%.3f ", $1 / $2 }' | median
}

cell() {
  local k=$1
  [[ -n "${SECS[$k]:-}" ]] || {
    echo "-"
    return
  }
  local c=-
  [[ -n "${CONNS[$k]:-}" ]] && c=$(median <<<"${CONNS[$k]}")
  echo "$(median <<<"${SECS[$k]}") / $(median <<<"${CPUS[$k]}") / $(median <<<"${RSSS[$k]}") / $c / ${VERDICT[$k]:-?}"
}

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
