#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
start=$(date +%s)
scripts/build.sh
built=$(date +%s)
echo "Build took $((built - start)) s"
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
echo "Tests took $(( $(date +%s) - built )) s"
exit $status
