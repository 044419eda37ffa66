#!/usr/bin/env bash
# The program's Rackspace side next to rclone's swift backend against the
# same OpenStack object store (the Debian packages unpacked into
# build/peers/swift, started here as tests/peers/SwiftServers.h starts
# them: tempauth, one replica, memcached, on free ports of 127.0.0.1), the
# program's identity service (tests/fakes/services/rackspace.js) in front
# of it for the program, rclone on tempauth's /auth/v1.0. Each tool in the
# same run, taking turns in every round:
#   upload   the first upload of 5,000 objects of 4 KiB against `rclone
#            copy` with as many transfers and checkers as the profile has
#            copiers (3, a new profile's default)
#   nothing  the same upload again, nothing to do, against `rclone sync`
#   big      one file of 250 MiB, one object on both (rclone's chunk size
#            above the file), throughput against rclone's
# Every upload is checked afterwards against the container's listing
# (keys, sizes, MD5).
#
#   bench/compare_swift.sh
# Settings (environment): QV_SWBENCH_ROUNDS (3), QV_SWBENCH_UP_FILES
# (5000), QV_SWBENCH_BIG_MIB (250), QV_SWBENCH_CASES ("upload nothing
# big"), QV_SWBENCH_WORK, QV_SWBENCH_SERVER_WORK (/dev/shm unless set),
# QV_SWBENCH_KEEP=1, QVCL (build/QuorvantaCL).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_SWBENCH_ROUNDS:-3}
UP_FILES=${QV_SWBENCH_UP_FILES:-5000}
BIG_MIB=${QV_SWBENCH_BIG_MIB:-250}
CASES=${QV_SWBENCH_CASES:-upload nothing big}
QV_SWBENCH_SERVER_WORK=${QV_SWBENCH_SERVER_WORK-/dev/shm}
SWIFT=$ROOT/build/peers/swift
MEMCACHED=$ROOT/build/peers/memcached/usr/bin/memcached
THREADS=3

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rclone nodejs python3 time curl" rclone node python3 /usr/bin/time curl
[[ -x "$SWIFT/usr/bin/swift-ring-builder" && -x "$MEMCACHED" ]] ||
  die "the object store is missing: $SWIFT (scripts/install-deps.sh unpacks it)"

work_folders swbench
ACCOUNT=qvbench
USER_NAME=tester
KEY=bench-key
CONTAINER=bench
PIDS=()
clean_more() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}

# start_store: rings, configurations and the five processes, and the
# identity service; PROXY_PORT, IDENTITY_PORT, TOKEN.
start_store() {
  local etc=$SW/etc lib=$SWIFT/usr/lib/python3/dist-packages n port cache
  mkdir -p "$etc" "$SW/srv/d1" "$W/out/swift"
  PROXY_PORT=$(free_port)
  cache=$(free_port)
  declare -A PORTS=([account]=$(free_port) [container]=$(free_port) [object]=$(free_port))
  for n in account container object; do
    PYTHONPATH=$lib /usr/bin/python3 "$SWIFT/usr/bin/swift-ring-builder" "$etc/$n.builder" create 0 1 1 >>"$W/out/rings.log"
    PYTHONPATH=$lib /usr/bin/python3 "$SWIFT/usr/bin/swift-ring-builder" "$etc/$n.builder" add --region 1 --zone 1 \
      --ip 127.0.0.1 --port "${PORTS[$n]}" --device d1 --weight 1 >>"$W/out/rings.log"
    PYTHONPATH=$lib /usr/bin/python3 "$SWIFT/usr/bin/swift-ring-builder" "$etc/$n.builder" rebalance >>"$W/out/rings.log" || true
  done
  printf '[swift-hash]\nswift_hash_path_suffix = qvbench\nswift_hash_path_prefix = qvbench\n[storage-policy:0]\nname = gold\ndefault = yes\n' >"$etc/swift.conf"
  local common
  common=$(printf 'workers = 0\nuser = %s\nswift_dir = %s\nlog_level = WARNING\n' "$(id -un)" "$etc")
  for n in account container object; do
    printf '[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = %s\n%s\ndevices = %s\nmount_check = false\ndisable_fallocate = true\n[pipeline:main]\npipeline = %s-server\n[app:%s-server]\nuse = egg:swift#%s\n' \
      "${PORTS[$n]}" "$common" "$SW/srv" "$n" "$n" "$n" >"$etc/$n-server.conf"
  done
  printf '[DEFAULT]\nbind_ip = 127.0.0.1\nbind_port = %s\n%s\n[pipeline:main]\npipeline = catch_errors cache tempauth proxy-server\n[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n[filter:tempauth]\nuse = egg:swift#tempauth\nuser_%s_%s = %s .admin\n[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = 127.0.0.1:%s\n[filter:catch_errors]\nuse = egg:swift#catch_errors\n' \
    "$PROXY_PORT" "$common" "$ACCOUNT" "$USER_NAME" "$KEY" "$cache" >"$etc/proxy-server.conf"
  local -a mc=("$MEMCACHED" -l 127.0.0.1 -p "$cache" -U 0 -m 64)
  [[ $(id -u) == 0 ]] && mc+=(-u root)
  "${mc[@]}" >"$W/out/swift/memcached.log" 2>&1 &
  PIDS+=($!)
  for n in account container object proxy; do
    PYTHONPATH=$lib /usr/bin/python3 "$ROOT/tests/peers/swift_server.py" "$n" "$etc/$n-server.conf" "$etc" \
      >"$W/out/swift/$n.log" 2>&1 &
    PIDS+=($!)
  done
  local i
  for ((i = 0; i < 300; i++)); do
    TOKEN=$(curl -s -i -H "X-Auth-User: $ACCOUNT:$USER_NAME" -H "X-Auth-Key: $KEY" \
      "http://127.0.0.1:$PROXY_PORT/auth/v1.0" | tr -d '\r' | awk -F': ' 'tolower($1) == "x-auth-token" { print $2 }' || true)
    [[ -n "$TOKEN" ]] && break
    sleep 0.1
  done
  [[ -n "$TOKEN" ]] || die "the object store did not come up: $(tail -n 20 "$W/out/swift/proxy.log")"
  STORAGE=http://127.0.0.1:$PROXY_PORT/v1/AUTH_$ACCOUNT
  curl -s -o /dev/null -X PUT -H "X-Auth-Token: $TOKEN" "$STORAGE/$CONTAINER"
  IDENTITY_PORT=$(free_port)
  node "$ROOT/tests/fakes/serve.js" rackspace --port "$IDENTITY_PORT" --data "$W/out/identity" \
    --swift-auth "http://127.0.0.1:$PROXY_PORT/auth/v1.0" --swift-account "$ACCOUNT" >"$W/out/identity.log" 2>&1 &
  PIDS+=($!)
  for ((i = 0; i < 200; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$IDENTITY_PORT/" && break
    sleep 0.1
  done
  printf 'RackspaceAuthURL=http://127.0.0.1:%s\r\n' "$IDENTITY_PORT" >>"$INI"
  RCLONE_SW=(--swift-user="$ACCOUNT:$USER_NAME" --swift-key="$KEY"
    --swift-auth="http://127.0.0.1:$PROXY_PORT/auth/v1.0")
}

connections() { echo 0; }

# The objects below a prefix as `listing` shows a tree's files.
objects() {
  python3 - "$STORAGE/$CONTAINER" "$TOKEN" "$1" <<'EOF'
import json, sys, urllib.parse, urllib.request
url, token, prefix = sys.argv[1], sys.argv[2], sys.argv[3] + "/"
out, marker = [], ""
while True:
    q = urllib.parse.urlencode({"format": "json", "limit": 10000, "prefix": prefix, "marker": marker})
    req = urllib.request.Request(url + "?" + q, headers={"X-Auth-Token": token})
    with urllib.request.urlopen(req) as r:
        page = json.loads(r.read() or b"[]")
    if not page:
        break
    for o in page:
        out.append("F %s %d %s" % (o["name"][len(prefix):], o["bytes"], o["hash"]))
    marker = page[-1]["name"]
print("\n".join(sorted(out)))
EOF
}
files_of() { listing "$1" | grep '^F '; }

# Empties a prefix of the container.
clear_prefix() {
  rclone purge "${RCLONE_SW[@]}" ":swift:$CONTAINER/$1" >>"$W/out/purge.log" 2>&1 || true
}

# side PREFIX: the prefix as a side, the log-in in a file only its owner
# may read.
side() {
  local f=$W/side-$1
  (
    umask 077
    printf 'ext://%s:%s@%s/%s/\n' "$USER_NAME" "$KEY" "$CONTAINER" "$1" >"$f"
  )
  echo "@$f"
}
SETTINGS='/RightFTPSettings=Ext:"ExtProt=Rackspace"'

# swinto KEY PREFIX WANT CMD...: a timed run of CMD into the emptied
# prefix, whose objects must then be WANT's.
swinto() {
  local key=$1 prefix=$2 want=$3
  shift 3
  clear_prefix "$prefix"
  timed "$key" "$@"
  check "$key" "the objects below $prefix" "$want" <(objects "$prefix")
}

UP_NAME=
case_upload() {
  UP_NAME=SwBenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  files_of "$W/local/up" >"$W/out/up.want"
  add_profile "$UP_NAME" "$W/local/up/" "$(side up_qv)" "$SETTINGS"
  qv_upload() { swinto "upload-qv" up_qv "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"; }
  rclone_upload() {
    swinto "upload-rclone" up_rclone "$W/out/up.want" rclone copy --transfers="$THREADS" --checkers="$THREADS" \
      "${RCLONE_SW[@]}" "$W/local/up" ":swift:$CONTAINER/up_rclone"
  }
  each_round qv_upload rclone_upload
}

case_nothing() {
  upload_once
  qv_nothing() {
    timed "nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$UP_NAME"
    check "nothing-qv" "the objects" "$W/out/up.want" <(objects up_qv)
  }
  rclone_nothing() {
    timed "nothing-rclone" rclone sync --transfers="$THREADS" --checkers="$THREADS" "${RCLONE_SW[@]}" \
      "$W/local/up" ":swift:$CONTAINER/up_rclone"
    check "nothing-rclone" "the objects" "$W/out/up.want" <(objects up_rclone)
  }
  each_round qv_nothing rclone_nothing
}

case_big() {
  local up=SwBenchBig$$r$RANDOM
  if [[ ! -f "$W/local/big/big.bin" ]]; then
    mkdir -p "$W/local/big"
    head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/local/big/big.bin"
  fi
  files_of "$W/local/big" >"$W/out/big.want"
  add_profile "$up" "$W/local/big/" "$(side big_qv)" "$SETTINGS"
  qv_big() { swinto "bigup-qv" big_qv "$W/out/big.want" "$QVCL" "/INI=$INI" "/RUN=$up"; }
  rclone_big() {
    swinto "bigup-rclone" big_rclone "$W/out/big.want" rclone copy "${RCLONE_SW[@]}" \
      --swift-chunk-size=5G "$W/local/big" ":swift:$CONTAINER/big_rclone"
  }
  each_round qv_big rclone_big
}

report() {
  printf '\n%-8s | %-34s | %-34s | %s\n' case "program: s / CPU s / MiB / - / check" \
    "rclone: s / CPU s / MiB / - / check" "ratio (goal)"
  local c r
  for c in upload nothing bigup; do
    [[ -n "${SECS[$c-qv]:-}" ]] || continue
    case $c in
      bigup) r="$(ratio "$c-rclone" "$c-qv") x throughput (>= 0.9)" ;;
      *) r="$(ratio "$c-qv" "$c-rclone") x time (<= 1.0)" ;;
    esac
    printf '%-8s | %-34s | %-34s | %s\n' "$c" "$(cell "$c-qv")" "$(cell "$c-rclone")" "$r"
  done
  echo "rounds: $ROUNDS; $(rclone version | head -1); load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, server's files in $SW; upload $UP_FILES objects of 4 KiB, big $BIG_MIB MiB; $THREADS at a time; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_store
echo "object store on port $PROXY_PORT, identity service on $IDENTITY_PORT"
for c in upload nothing big; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
report
exit $FAILED
