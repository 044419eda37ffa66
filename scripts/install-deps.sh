#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Safe to run again: it only calls apt-get when something is missing.
# --program: only what the program needs to build and run (scripts/demo.sh,
#   a build with QV_BUILD_TESTS=OFF): no test library, test server or peer.
# --fuzz: also the libFuzzer run-time of clang, for scripts/fuzz.sh only.
# --sanitize: also clang's sanitizer run-times (the sanitizer builds).
# --list (after the others): print the packages it would need, install nothing.
set -euo pipefail

# The program: its compilers and build tools, the libraries it links, the
# database engine it embeds and the tools it starts (rsync, gpg, mount.cifs).
PROGRAM_PACKAGES=(
  build-essential clang cmake ninja-build ccache lld pkg-config
  libicu-dev libdw-dev libssl-dev libacl1-dev libblkid-dev libxxhash-dev libsnappy-dev libcurl4-openssl-dev zlib1g-dev
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-common
  libzip-dev rsync
  libsystemd-dev
  libgpgme-dev gnupg
  libssh-dev
  libmicrohttpd-dev
  media-types
  cifs-utils
)
# The tests, the benchmarks and their servers.
TEST_PACKAGES=(
  clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip python3 p7zip-full
  openssh-client libwrap0
  openssl vsftpd libxml2 libsqlite3-0 libuuid1 libjansson4
  libsasl2-modules libsasl2-modules-db libsasl2-2 libnsl2 libdb5.3 libicu72
  python3-cffi python3-cryptography python3-eventlet python3-greenlet python3-netifaces
  python3-openssl python3-oslo.config python3-oslo.log python3-pastedeploy python3-pyeclib
  python3-six python3-xattr python3-lxml python3-requests libevent-2.1-7 rclone
  faketime
  chromium chromium-driver
)
PROGRAM_ONLY=0 LIST=0
PACKAGES=("${PROGRAM_PACKAGES[@]}")
for a in "$@"; do
  case "$a" in
    --program) PROGRAM_ONLY=1 ;;
    --fuzz | --sanitize) PACKAGES+=(libclang-rt-14-dev) ;;
    --list) LIST=1 ;;
  esac
done
if [ "$PROGRAM_ONLY" -eq 0 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  # Node.js runs the storage servers of the S3 and Azure tests; a machine
  # that has it from elsewhere keeps its own.
  command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
fi
if [ "$LIST" -eq 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The program needs no test peer.
[ "$PROGRAM_ONLY" -eq 1 ] && exit 0

# Test peers whose packages conflict with one installed above (pure-ftpd
# removes vsftpd) are unpacked into build/peers and run from there.
PEERS="$(cd "$(dirname "$0")/.." && pwd)/build/peers"
unpack_peer() { # folder, binary inside it, packages
  local dir="$PEERS/$1" bin="$2"
  shift 2
  [ -x "$dir/$bin" ] && return 0
  local tmp
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get download -qq "$@" 2>/dev/null) ||
    { $SUDO apt-get update -qq && (cd "$tmp" && apt-get download -qq "$@"); }
  mkdir -p "$dir"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  rm -rf "$tmp"
  echo "Unpacked $* into $dir"
}
unpack_peer pure-ftpd usr/sbin/pure-ftpd pure-ftpd pure-ftpd-common
# sshd is unpacked too, its libraries coming with the packages above: the
# package's installation would start a machine-wide sshd. The tests start
# their own on a free port; as root, sshd needs its privilege-separation
# user (and /run/sshd, which the tests make).
unpack_peer openssh usr/sbin/sshd openssh-server openssh-sftp-server
# The web servers of the WebDAV and web-folder tests: both packages would
# start a machine-wide server, so they are unpacked with the libraries
# apache2 needs beside them (its binary, modules and the APR libraries;
# the MIME table is /etc/mime.types of media-types).
unpack_peer lighttpd usr/sbin/lighttpd lighttpd lighttpd-mod-webdav lighttpd-mod-openssl
unpack_peer apache2 usr/sbin/apache2 apache2-bin libapr1 libaprutil1
if [ "$(id -u)" -eq 0 ] && ! getent passwd sshd >/dev/null; then
  useradd --system --no-create-home --home-dir /run/sshd --shell /usr/sbin/nologin sshd
fi
# The mail server of the mail tests: the postfix package would start a
# machine-wide one (and conflicts with other mail servers). The tests start
# their own with a configuration folder of their own; its daemons need the
# user postfix and the group postdrop. The SASL password tool makes the
# test's account (its daemon is never started).
unpack_peer postfix usr/lib/postfix/sbin/master postfix
unpack_peer sasl2-bin usr/sbin/saslpasswd2 sasl2-bin
if [ "$(id -u)" -eq 0 ]; then
  getent group postdrop >/dev/null || groupadd --system postdrop
  getent passwd postfix >/dev/null ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin postfix
fi
# The POP3 server of the mailbox tests: the dovecot packages would start a
# machine-wide one. The tests run their own (dovecot -F -c <their config>)
# over the Postfix test server's maildir; the two libraries the machine
# lacks are unpacked beside it.
unpack_peer dovecot usr/sbin/dovecot dovecot-core dovecot-pop3d libexttextcat-2.0-0 liblua5.4-0
# Proxy servers: their packages would start machine-wide daemons. The tests
# start their own on free ports.
unpack_peer dante usr/sbin/danted dante-server
unpack_peer tinyproxy usr/bin/tinyproxy tinyproxy-bin
unpack_peer ftp-proxy usr/sbin/ftp-proxy ftp-proxy
# The object store of the Rackspace and hubiC tests (OpenStack Swift: proxy,
# account, container and object servers, their Python library and the ring
# builder) and memcached, in which the proxy's tempauth keeps its tokens:
# their packages would start machine-wide services. Their Python
# dependencies are ordinary packages above; the tests start the servers
# with /usr/bin/python3 and this folder's library on PYTHONPATH.
unpack_peer swift usr/bin/swift-proxy-server python3-swift swift swift-proxy swift-account \
  swift-container swift-object
# Compiled as the package's installation would: else every server start
# compiles the library again (PYTHONDONTWRITEBYTECODE keeps it from caching).
if [ -x /usr/bin/python3 ] && [ -d "$PEERS/swift/usr/lib/python3/dist-packages" ]; then
  /usr/bin/python3 -m compileall -q "$PEERS/swift/usr/lib/python3/dist-packages" >/dev/null || true
fi
unpack_peer memcached usr/bin/memcached memcached
# The SMB server of the network-connection tests (smbd in the foreground
# with the test's own configuration on 127.0.0.1) and its client: the
# samba package would start a machine-wide server. The libraries the
# machine lacks come beside them.
unpack_peer samba usr/sbin/smbd samba samba-libs samba-common samba-common-bin smbclient \
  libsmbclient libwbclient0 libldb2 libtalloc2 libtevent0 libtdb1 libpopt0 libcups2 libarchive13 \
  liblmdb0
# The S3 and Azure storage servers (s3rver, azurite) and the OAuth 2
# server of the authorisation tests (oauth2-mock-server) and the official
# Google Drive, Box, Dropbox, Graph and B2 clients the test servers are checked with come from the npm
# registry at the versions package-lock.json pins, into build/npm only.
NPM_DIR="$(dirname "$PEERS")/npm"
ROOT="$(dirname "$(dirname "$PEERS")")"
if ! cmp -s "$ROOT/package-lock.json" "$NPM_DIR/package-lock.json" ||
  [ ! -x "$NPM_DIR/node_modules/.bin/s3rver" ] || [ ! -x "$NPM_DIR/node_modules/.bin/azurite-blob" ] ||
  [ ! -x "$NPM_DIR/node_modules/.bin/oauth2-mock-server" ] ||
  [ ! -f "$NPM_DIR/node_modules/@googleapis/drive/package.json" ] ||
  [ ! -f "$NPM_DIR/node_modules/box-node-sdk/package.json" ] ||
  [ ! -f "$NPM_DIR/node_modules/dropbox/package.json" ] ||
  [ ! -f "$NPM_DIR/node_modules/backblaze-b2/package.json" ] ||
  [ ! -f "$NPM_DIR/node_modules/@microsoft/microsoft-graph-client/package.json" ]; then
  mkdir -p "$NPM_DIR"
  cp "$ROOT/package.json" "$ROOT/package-lock.json" "$NPM_DIR/"
  (cd "$NPM_DIR" && npm ci --no-audit --no-fund --loglevel=error)
  echo "Installed the npm test servers into $NPM_DIR"
fi
