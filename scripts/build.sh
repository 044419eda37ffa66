#!/usr/bin/env bash
# Installs what is missing and builds everything into ./build (or $BUILD_DIR).
# The compiler is clang unless CXX/CC say otherwise (CXX=g++ CC=gcc
# BUILD_DIR=build-gcc scripts/build.sh): it compiled the plain build in 1,041
# s of processor time against g++'s 1,339 s, and an instrumented unit in two
# thirds of g++'s time. SANITIZE=address or SANITIZE=thread builds with
# sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
# QV_BUILD_TESTS=OFF builds the program alone and needs only its packages.
if [ "${QV_BUILD_TESTS:-ON}" = "OFF" ]; then
  scripts/install-deps.sh --program
elif [ -n "${SANITIZE:-}" ]; then
  scripts/install-deps.sh --sanitize
else
  scripts/install-deps.sh
fi
if [ -z "${CXX:-}" ]; then
  export CXX=clang++ CC=clang
fi
BUILD_DIR=${BUILD_DIR:-build}
# CMake itself sets up ccache (see cmake/QVToolchain.cmake): with -g ccache
# hashes the build folder, which -fdebug-prefix-map turns into a path relative
# to the checkout, so a fresh clone elsewhere still hits the cache.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DQV_SANITIZE="${SANITIZE:-}" -DQV_TESTS_PER_SUITE="${QV_TESTS_PER_SUITE:-ON}" \
  -DQV_BUILD_TESTS="${QV_BUILD_TESTS:-ON}" >/dev/null
# Bare names build just those targets: scripts/build.sh tests_Units QuorvantaCL
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  cmake --build "$BUILD_DIR" --target "$@"
else
  cmake --build "$BUILD_DIR" "$@"
fi
