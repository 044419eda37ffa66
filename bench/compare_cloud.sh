#!/usr/bin/env bash
# The cloud side's uploads next to curl against the project's own test cloud
# service (tests/fakes, started on 127.0.0.1 by bench_CloudSide as the tests
# start it): 2,000 files of 4 KiB through the cloud protocol object with the
# drive's parallel uploads, then curl doing the same requests (one process a
# request, `xargs -P` with the same parallelism), taking turns each round;
# the service's tree is checked after each. Run once with the core's least
# distance between two requests of an account (50 ms) and once with 1 ms,
# then the listing figures (first listing, and the cached one).
#
#   bench/compare_cloud.sh
# Settings (environment): QV_BENCH_CLOUD_ROUNDS (3), QV_CLOUDBENCH_CASES
# ("uploads listing"), BENCH (build/bench_CloudSide).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH=${BENCH:-$ROOT/build/bench_CloudSide}
CASES=${QV_CLOUDBENCH_CASES:-uploads listing}
export QV_BENCH_CLOUD_ROUNDS=${QV_BENCH_CLOUD_ROUNDS:-3}
[[ -x "$BENCH" ]] || { echo "missing $BENCH (scripts/build.sh --target bench_CloudSide)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }

for C in $CASES; do
  case $C in
  uploads)
    for D in default 1; do
      echo "== uploads, request distance: $D"
      if [[ $D == default ]]; then
        env -u QV_BENCH_CLOUD_DISTANCE_MS "$BENCH" --benchmark_filter='BM_Uploads|BM_RateLimitPause'
      else
        QV_BENCH_CLOUD_DISTANCE_MS=$D "$BENCH" --benchmark_filter='BM_Uploads|BM_RateLimitPause'
      fi
    done
    ;;
  listing)
    for D in default 1; do
      echo "== listing, request distance: $D"
      if [[ $D == default ]]; then
        env -u QV_BENCH_CLOUD_DISTANCE_MS "$BENCH" --benchmark_filter='Listing'
      else
        QV_BENCH_CLOUD_DISTANCE_MS=$D "$BENCH" --benchmark_filter='Listing'
      fi
    done
    ;;
  *) echo "unknown case $C" >&2; exit 1 ;;
  esac
done
