#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, libFuzzer, ASan and UBSan into
# ./build-fuzz (or $FUZZ_BUILD_DIR) and fuzzes them.
#   scripts/fuzz.sh <harness|all> <seconds> [--merge]
# harness: fuzz_json, or json (the fuzz_ prefix may be left out); all runs
# every harness in turn, <seconds> each; 0 seconds only builds. Findings are
# written to build-fuzz/findings/<harness>/ (and make the exit status 1 until
# removed). New interesting inputs stay in build-fuzz/corpus/<harness>/;
# with --merge those that add coverage are also copied into the seed corpus
# fuzz/corpus/<harness>/.
# FUZZ_JOBS parallel fuzzers per harness (default 1; the machine is shared).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 <harness|all> <seconds> [--merge]" >&2
  exit 2
fi
target=$1 seconds=$2 merge=${3:-}
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "seconds must be a whole number: $seconds" >&2
  exit 2
fi
if [ -n "$merge" ] && [ "$merge" != --merge ]; then
  echo "unknown switch: $merge" >&2
  exit 2
fi
scripts/install-deps.sh --fuzz
if ! command -v clang++ >/dev/null; then
  echo "clang++ is needed for fuzzing (Debian: clang-14)" >&2
  exit 2
fi
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=()
# With -jobs libFuzzer writes each job's log to fuzz-<n>.log instead.
[ "${FUZZ_JOBS:-1}" -gt 1 ] && parallel=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")

harnesses=()
if [ "$target" = all ]; then
  for f in fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
else
  name=fuzz_${target#fuzz_}
  if [ ! -f "fuzz/$name.cpp" ]; then
    echo "no harness fuzz/$name.cpp" >&2
    exit 2
  fi
  harnesses=("$name")
fi

export CCACHE_BASEDIR="$PWD"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="$san" \
  -DCMAKE_EXE_LINKER_FLAGS="$san" "${launcher[@]}" >/dev/null
# Only the libraries and the harnesses: the test programs are not needed.
cmake --build "$BUILD_DIR" --target "${harnesses[@]}"

[ "$seconds" -eq 0 ] && exit 0

# File-reading harnesses keep their temporary files in memory when they can.
[ -w /dev/shm ] && export TMPDIR=/dev/shm
status=0
for h in "${harnesses[@]}"; do
  seeds=fuzz/corpus/$h work=$BUILD_DIR/corpus/$h findings=$BUILD_DIR/findings/$h
  mkdir -p "$seeds" "$work" "$findings"
  echo "== $h: $seconds s"
  # stdout closed: some parsers print a warning per bad line.
  "$BUILD_DIR/fuzz/$h" "$work" "$seeds" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${parallel[@]}" || status=1
  if [ "$merge" = --merge ]; then
    "$BUILD_DIR/fuzz/$h" -merge=1 -close_fd_mask=1 "$seeds" "$work"
  fi
  if compgen -G "$findings/*" >/dev/null; then
    echo "$h: findings in $findings" >&2
    status=1
  fi
done
exit $status
