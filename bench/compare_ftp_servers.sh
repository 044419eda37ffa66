# shellcheck shell=bash
# The variables set here are the sourcing script's.
# shellcheck disable=SC2034
# The FTP servers of the comparison scripts (compare_ftp.sh,
# compare_rlisting.sh): vsftpd and pure-ftpd started on a free port of this
# machine, their users, the sides the program is given and the connections
# they saw. Sourced after compare_common.sh and `work_folders`; the script
# sets TLS (none or explicit) and PEERS (where pure-ftpd is unpacked).

# shellcheck source=bench/compare_vsftpd.sh
. "$ROOT/bench/compare_vsftpd.sh"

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
  local -a cmd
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
    cmd=(env "${env[@]}" "$bin" "$d/vsftpd.conf")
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
    cmd=("$bin" -S "127.0.0.1,$FTP_PORT" -l "puredb:$d/pureftpd.pdb" -E -H -A -u 1 -c 50 -C 50
      -g "$d/pure-ftpd.pid" "${tls[@]}")
  fi
  serve "$FTP_PORT" "$d/server.log" "${cmd[@]}" || die "$kind did not come up: $(cat "$d/server.log")"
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

# The control connections the server has seen so far (vsftpd logs them).
connections() {
  if [[ -f "$SERVER_LOG" ]]; then grep -c 'CONNECT: Client' "$SERVER_LOG" || true; else echo 0; fi
}

# The data connections (each with its TLS handshake under TLS) and the
# listings asked for so far, "DATA LISTS" (vsftpd logs the commands).
data_and_listings() {
  if [[ -f "$SERVER_LOG" ]]; then
    awk '/FTP command: / { if ($0 ~ /", "(EPSV|PASV)"$|", "(PORT|EPRT) /) d++; if ($0 ~ /", "(LIST|MLSD|NLST)/) l++ }
      END { print d + 0, l + 0 }' "$SERVER_LOG"
  else
    echo 0 0
  fi
}
