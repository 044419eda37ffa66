#!/usr/bin/env bash
# Writes app/QuorvantaCL.order: the functions of the program that runs over
# local folders execute, which the link lays out in one stretch (see
# cmake/QVToolchain.cmake). Run it after code moves much: a function missing
# from the list still works, it only sits elsewhere in the text.
# Needs valgrind and a build of QuorvantaCL and bench_OneFolderRun in ./build
# (or $BUILD_DIR): the benchmark's runs over a small folder (first copy,
# nothing to do, one file) go through callgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
program=$(realpath "$BUILD_DIR/QuorvantaCL")
work=$(mktemp -d "${TMPDIR:-/tmp}/qvorderXXXXXX")
trap 'rm -rf "$work"' EXIT
# callgrind gives up on the compressed debug information; the symbols suffice.
objcopy --strip-debug "$program" "$work/QuorvantaCL"
cat >"$work/run.sh" <<EOF
#!/bin/sh
exec valgrind -q --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.%p" \
  "$work/QuorvantaCL" "\$@"
EOF
chmod +x "$work/run.sh"
QVCL="$work/run.sh" QV_BENCH_ONEFOLDER_FILES=200 QV_BENCH_ONEFOLDER_ROUNDS=1 \
  "$BUILD_DIR/bench_OneFolderRun" >"$work/bench.log" 2>&1 || {
  cat "$work/bench.log"
  exit 1
}
{
  # Every function of the program's own object that ran: callgrind names an
  # object or a function once, by number, and refers to the number after.
  awk -v obj="$work/QuorvantaCL" '
    function name(kind, s,   id, rest) {
      id = substr(s, 1, index(s, ")"))
      rest = substr(s, length(id) + 2)
      if (rest != "") names[kind id] = rest
      return names[kind id]
    }
    /^ob=/ { ob = name("ob", substr($0, 4)); next }
    /^cob=/ { name("ob", substr($0, 5)); next }
    /^cfn=/ { name("fn", substr($0, 5)); next }
    /^fn=/ { f = name("fn", substr($0, 4)); if (ob == obj && f != "") print f }
  ' "$work"/cg.*
  # Every static initialiser runs at the start, whichever unit it is in.
  nm --defined-only "$work/QuorvantaCL" | awk '$3 ~ /^(_GLOBAL__sub_I_|__cxx_global_var_init)/ { print $3 }'
} | sed "s/'[0-9]*\$//" | grep -v -e '^0x' -e '^(below main)$' | LC_ALL=C sort -u >app/QuorvantaCL.order
echo "app/QuorvantaCL.order: $(wc -l <app/QuorvantaCL.order) functions"
