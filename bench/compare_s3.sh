#!/usr/bin/env bash
# The program's S3 side next to rclone's s3 backend (provider Other, path
# style, plain http) against the same local s3rver (from build/npm, started
# here as the tests start it: node's legacy crypto provider, key and secret
# "S3RVER"), each tool in the same run, taking turns in every round:
#   upload   the first upload of 5,000 objects of 4 KiB against `rclone
#            copy` with as many transfers and checkers as the profile has
#            copiers (3, a new profile's default)
#   existing the same upload into folders that are there already: each
#            holds one object (put by rclone before the timed run, and kept
#            in the local tree too), against `rclone copy`
#   nothing  the same upload again, nothing to do, against `rclone sync`
#   big      one file of 100 MiB uploaded in parts of 5 MiB, three parts
#            at a time on both (the program's "S3PartSize" and
#            "S3MaxUploadThreads"; rclone's chunk size, cut-off and upload
#            concurrency), throughput against rclone's
#   list     a prefix of 20,000 objects: the profile that uploaded them run
#            again (its listing of the bucket, nothing to do) against
#            `rclone lsf -R`
# Every upload is checked afterwards against the objects in s3rver's data
# folder (keys, sizes, content). The server's log gives each run's requests
# and a preloaded counter its connections: the table prints requests per
# connection.
#
#   bench/compare_s3.sh
# Settings (environment): QV_S3BENCH_ROUNDS (3), QV_S3BENCH_UP_FILES (5000),
# QV_S3BENCH_BIG_MIB (100), QV_S3BENCH_LIST_FILES (20000),
# QV_S3BENCH_CASES ("upload existing nothing big list"), QV_S3BENCH_WORK (an empty
# work folder; a new one in /tmp otherwise), QV_S3BENCH_SERVER_WORK (a
# folder for the server's files; /dev/shm unless set, "" for the work
# folder), QV_S3BENCH_KEEP=1 (keep the work folder), QVCL (the program;
# build/QuorvantaCL), QV_S3BENCH_PERF (a folder: the program's timed runs
# are recorded there by `perf record -g`).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_S3BENCH_ROUNDS:-3}
UP_FILES=${QV_S3BENCH_UP_FILES:-5000}
BIG_MIB=${QV_S3BENCH_BIG_MIB:-100}
LIST_FILES=${QV_S3BENCH_LIST_FILES:-20000}
CASES=${QV_S3BENCH_CASES:-upload existing nothing big list}
QV_S3BENCH_SERVER_WORK=${QV_S3BENCH_SERVER_WORK-/dev/shm}
S3RVER=$ROOT/build/npm/node_modules/.bin/s3rver
PART_MIB=5
THREADS=3

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rclone nodejs python3 time" rclone node python3 /usr/bin/time
[[ -x "$S3RVER" ]] || die "s3rver is missing: $S3RVER (scripts/install-deps.sh installs it)"
unset AWS_CA_BUNDLE

work_folders s3bench
printf 'S3PartSize=%d\r\nS3MaxUploadThreads=%d\r\n' $((PART_MIB << 20)) "$THREADS" >>"$INI"

BUCKET=bench
# start_server: s3rver on 127.0.0.1 and a free port, its data below SW, its
# log in SERVER_LOG; every connection it accepts adds a line "c" to CONN_LOG.
start_server() {
  DATA=$SW/s3rver-data
  mkdir -p "$DATA"
  CONN_LOG=$W/out/connections
  : >"$CONN_LOG"
  node_counter "$W/count-connections.js"
  S3_PORT=$(free_port)
  SERVER_LOG=$W/out/s3rver.log
  serve "$S3_PORT" "$SERVER_LOG" env QV_COUNT_LOG="$CONN_LOG" \
    NODE_OPTIONS="--openssl-legacy-provider --require $W/count-connections.js" \
    "$S3RVER" -d "$DATA" -a 127.0.0.1 -p "$S3_PORT" || die "s3rver did not come up: $(cat "$SERVER_LOG")"
  RCLONE_S3=(--s3-provider=Other --s3-endpoint="http://127.0.0.1:$S3_PORT" --s3-access-key-id=S3RVER
    --s3-secret-access-key=S3RVER --s3-force-path-style=true --s3-region=us-east-1)
  rclone mkdir "${RCLONE_S3[@]}" ":s3:$BUCKET" >>"$W/out/mkdir.log" 2>&1 ||
    die "rclone cannot make the bucket: $(cat "$W/out/mkdir.log")"
}

connections() { grep -c '^c' "$CONN_LOG" || true; }
COUNT_CONNECTIONS=1
# s3rver logs each answer as "... STATUS TIMEms SIZE".
requests() { grep -cE '(^|[ :])[1-5][0-9]{2} [0-9.]+m?s [^ ]+$' "$SERVER_LOG" || true; }

# Each run's requests too, beside what compare_common.sh records.
eval "$(declare -f timed | sed '1s/^timed/common_timed/')"
declare -A REQS
timed() {
  local r0 r1
  r0=$(requests)
  common_timed "$@"
  r1=$(requests)
  REQS[$1]+="$((r1 - r0)) "
}

# side PROFILE PREFIX: the bucket's prefix as a side, the log-in in a file
# only its owner may read.
side() {
  local f=$W/side-$1
  (
    umask 077
    # shellcheck disable=SC2016 # the marker's characters, as they stand
    printf 'S3://S3RVER+.}#:${-S3RVER{.:CRED:.}%s@127.0.0.1:%s/%s/\n' "$BUCKET" "$S3_PORT" "$2" >"$f"
  )
  echo "@$f"
}
S3_SETTINGS=S3:Flags=AmazonCompatible+PlainHttp
# S3 keeps no file times: a profile that uploads takes this, as the
# README's S3 example does.
S3_UPLOADS=DontMirrorTimestamps=Yes

# The objects below a prefix as `listing` shows a tree's files.
objects() {
  py "$DATA/$BUCKET/$1" <<'EOF'
import hashlib, os, sys
root, suffix = sys.argv[1], "._S3rver_object"
out = []
for d, dirs, files in os.walk(root):
    for n in files:
        if not n.endswith(suffix):
            continue
        p = os.path.join(d, n)
        h = hashlib.md5()
        with open(p, "rb") as f:
            while b := f.read(1 << 20):
                h.update(b)
        key = os.path.normpath(os.path.join(os.path.relpath(d, root), n[: -len(suffix)]))
        out.append("F %s %d %s" % (key, os.lstat(p).st_size, h.hexdigest()))
print("\n".join(sorted(out)))
EOF
}
files_of() { listing "$1" | grep '^F '; }

# s3into KEY PREFIX WANT CMD...: a timed run of CMD into the emptied
# prefix, whose objects must then be WANT's.
s3into() {
  local key=$1 prefix=$2 want=$3
  shift 3
  rm -rf "${DATA:?}/$BUCKET/$prefix"
  timed "$key" "$@"
  check "$key" "the objects below $prefix" "$want" <(objects "$prefix")
}

# ---------------------------------------------------------------------------
# The cases.

UP_NAME=
case_upload() {
  UP_NAME=S3BenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  files_of "$W/local/up" >"$W/out/up.want"
  add_profile "$UP_NAME" "$W/local/up/" "$(side "$UP_NAME" up_qv)" "/RightFTPSettings=$S3_SETTINGS" "$S3_UPLOADS"
  qv_upload() { s3into "upload-qv" up_qv "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"; }
  rclone_upload() {
    s3into "upload-rclone" up_rclone "$W/out/up.want" rclone copy --transfers="$THREADS" --checkers="$THREADS" \
      "${RCLONE_S3[@]}" "$W/local/up" ":s3:$BUCKET/up_rclone"
  }
  each_round qv_upload rclone_upload
}

# The tree of the upload with one more file in each folder, and those
# files alone (the objects put before each timed run).
existing_tree() {
  [[ -d "$W/local/ex" ]] && return 0
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  cp -a "$W/local/up" "$W/local/ex"
  local d b
  for d in "$W/local/ex"/*/; do
    b=$(basename "$d")
    mkdir -p "$W/local/seed/$b"
    printf 'there before %s\n' "$b" >"$W/local/seed/$b/seed.dat"
    cp -p "$W/local/seed/$b/seed.dat" "$d/seed.dat"
  done
}

# s3seeded KEY PREFIX WANT CMD...: as s3into, into a prefix whose folders
# hold the seed objects already.
s3seeded() {
  local key=$1 prefix=$2 want=$3
  shift 3
  rm -rf "${DATA:?}/$BUCKET/$prefix"
  rclone copy "${RCLONE_S3[@]}" "$W/local/seed" ":s3:$BUCKET/$prefix" >>"$W/out/seed.log" 2>&1 ||
    die "the seed objects did not go up: $(tail -n 20 "$W/out/seed.log")"
  timed "$key" "$@"
  check "$key" "the objects below $prefix" "$want" <(objects "$prefix")
}

case_existing() {
  local name=S3BenchEx$$r$RANDOM
  existing_tree
  files_of "$W/local/ex" >"$W/out/ex.want"
  add_profile "$name" "$W/local/ex/" "$(side "$name" ex_qv)" "/RightFTPSettings=$S3_SETTINGS" "$S3_UPLOADS"
  qv_existing() { s3seeded "existing-qv" ex_qv "$W/out/ex.want" "$QVCL" "/INI=$INI" "/RUN=$name"; }
  rclone_existing() {
    s3seeded "existing-rclone" ex_rclone "$W/out/ex.want" rclone copy --transfers="$THREADS" \
      --checkers="$THREADS" "${RCLONE_S3[@]}" "$W/local/ex" ":s3:$BUCKET/ex_rclone"
  }
  each_round qv_existing rclone_existing
  rm -rf "${DATA:?}/$BUCKET/ex_qv" "${DATA:?}/$BUCKET/ex_rclone"
}

case_nothing() {
  upload_once
  local t
  for t in qv rclone; do snapshot "$DATA/$BUCKET/up_$t" >"$W/out/up_$t.snap"; done
  qv_nothing() {
    timed "nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    check "nothing-qv" "the served objects" "$W/out/up_qv.snap" <(snapshot "$DATA/$BUCKET/up_qv")
  }
  rclone_nothing() {
    timed "nothing-rclone" rclone sync --transfers="$THREADS" --checkers="$THREADS" "${RCLONE_S3[@]}" "$W/local/up" \
      ":s3:$BUCKET/up_rclone"
    check "nothing-rclone" "the served objects" "$W/out/up_rclone.snap" <(snapshot "$DATA/$BUCKET/up_rclone")
  }
  each_round qv_nothing rclone_nothing
}

case_big() {
  local up=S3BenchBig$$r$RANDOM
  if [[ ! -f "$W/local/big/big.bin" ]]; then
    mkdir -p "$W/local/big"
    head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/local/big/big.bin"
  fi
  files_of "$W/local/big" >"$W/out/big.want"
  add_profile "$up" "$W/local/big/" "$(side "$up" big_qv)" "/RightFTPSettings=$S3_SETTINGS" "$S3_UPLOADS"
  qv_big() { s3into "bigup-qv" big_qv "$W/out/big.want" "$QVCL" "/INI=$INI" "/RUN=$up"; }
  rclone_big() {
    s3into "bigup-rclone" big_rclone "$W/out/big.want" rclone copy "${RCLONE_S3[@]}" \
      --s3-chunk-size="${PART_MIB}M" --s3-upload-cutoff="${PART_MIB}M" --s3-upload-concurrency="$THREADS" \
      "$W/local/big" ":s3:$BUCKET/big_rclone"
  }
  each_round qv_big rclone_big
  rm -rf "${DATA:?}/$BUCKET/big_qv" "${DATA:?}/$BUCKET/big_rclone"
}

case_list() {
  local name=S3BenchList$$r$RANDOM
  make_tree "$W/local/list" "$LIST_FILES" 64
  files_of "$W/local/list" >"$W/out/list.want"
  add_profile "$name" "$W/local/list/" "$(side "$name" list)" "/RightFTPSettings=$S3_SETTINGS" "$S3_UPLOADS"
  "$QVCL" "/INI=$INI" "/RUN=$name" >>"$W/out/list-untimed.log" 2>&1 ||
    die "the upload of the objects to list failed: $(tail -n 20 "$W/out/list-untimed.log")"
  check "list-upload" "the objects to list" "$W/out/list.want" <(objects list)
  snapshot "$DATA/$BUCKET/list" >"$W/out/list.snap"
  qv_list() {
    timed "list-qv" "$QVCL" "/INI=$INI" "/RUN=$name"
    check "list-qv" "the listed objects" "$W/out/list.snap" <(snapshot "$DATA/$BUCKET/list")
  }
  rclone_list() {
    timed "list-rclone" rclone lsf -R "${RCLONE_S3[@]}" ":s3:$BUCKET/list"
    # Every object's key, and no more (folders end in "/").
    check "list-rclone" "rclone's listing" <(sed 's/^F \([^ ]*\) .*/\1/' "$W/out/list.want") \
      <(grep -v '/$' "$W/out/list-rclone.log" | sort)
    : >"$W/out/list-rclone.log"
  }
  each_round qv_list rclone_list
}

# ---------------------------------------------------------------------------
# The table.

report() {
  printf '\n%-8s | %-42s | %-42s | %s\n' case "program: s / CPU s / MiB / conns / check / req" \
    "rclone: s / CPU s / MiB / conns / check / req" "ratio (goal)"
  local c r
  for c in upload existing nothing bigup list; do
    [[ -n "${SECS[$c-qv]:-}" ]] || continue
    case $c in
      bigup) r="$(ratio "$c-rclone" "$c-qv") x throughput (>= 0.9)" ;;
      *) r="$(ratio "$c-qv" "$c-rclone") x time (<= 1.0)" ;;
    esac
    printf '%-8s | %-42s | %-42s | %s\n' "$c" "$(cell "$c-qv") / $(median <<<"${REQS[$c-qv]}")" \
      "$(cell "$c-rclone") / $(median <<<"${REQS[$c-rclone]:-}")" "$r"
  done
  local k
  echo "requests per connection (median of the rounds):"
  for k in "${!REQS[@]}"; do
    printf '  %-14s %s\n' "$k" "$(paste -d' ' <(tr ' ' '\n' <<<"${REQS[$k]}" | awk NF) \
      <(tr ' ' '\n' <<<"${CONNS[$k]:-}" | awk NF) | awk '{ printf "%.1f ", ($2 > 0 ? $1 / $2 : 0) }' | median)"
  done
  if [[ -n "${SECS[bigup-qv]:-}" ]]; then
    echo "big upload MiB/s: program $(awk -v s="$(median <<<"${SECS[bigup-qv]}")" -v m="$BIG_MIB" 'BEGIN { printf "%.1f", m / s }'), rclone $(awk -v s="$(median <<<"${SECS[bigup-rclone]}")" -v m="$BIG_MIB" 'BEGIN { printf "%.1f", m / s }')"
  fi
  echo "rounds: $ROUNDS; $(rclone version | head -1); s3rver $(node -p "require('$ROOT/build/npm/node_modules/s3rver/package.json').version"); node $(node -v); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, server's files in $SW; upload $UP_FILES objects of 4 KiB, big $BIG_MIB MiB in parts of $PART_MIB MiB, list $LIST_FILES; $THREADS at a time; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server
echo "s3rver on port $S3_PORT"
for c in upload existing nothing big list; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
stop_server
report
exit $FAILED
