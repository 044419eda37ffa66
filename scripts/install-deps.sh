#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Safe to run again: it only calls apt-get when something is missing.
# --fuzz: also the libFuzzer run-time of clang, for scripts/fuzz.sh only.
# --sanitize: also clang and its sanitizer run-times (the sanitizer builds).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libdw-dev libssl-dev libacl1-dev libblkid-dev libxxhash-dev libsnappy-dev libcurl4-openssl-dev zlib1g-dev
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-common
  libzip-dev zip unzip python3 p7zip-full rsync
  libsystemd-dev
  libgpgme-dev gnupg
)
case "${1:-}" in
  --fuzz | --sanitize) PACKAGES+=(clang libclang-rt-14-dev) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
