#!/usr/bin/env bash
# The program's Azure blob side next to rclone's azureblob backend against
# the same blob service emulator (azurite-blob, installed into build/npm by
# scripts/install-deps.sh, started here as the tests start it: 127.0.0.1, a
# free port, its data and debug log in the servers' folder), each tool in
# the same run, taking turns in every round:
#   upload   the first upload of 5,000 files of 4 KiB in folders of 100
#            against `rclone copy` (as many transfers and checkers as the
#            profile has copiers: 3, a new profile's default)
#   big      one file of 100 MiB up against `rclone copy` (rclone's chunk
#            size and upload concurrency as the program's blocks: 16 MiB
#            by 3 threads)
#   list     a container of 20,000 blobs: the program's run with nothing
#            to do against `rclone lsf -R` of the same container, the
#            program listing folder by folder (a new side's way) and, as
#            "listrec", with the side setting "RecursLst=Yes" (every blob
#            below the base page by page, as rclone lists)
# Every destination is checked afterwards (paths, sizes, content); a run
# with nothing to do must change no blob. Requests and connections come
# from a counter the emulator's node process loads (--require), so each
# row shows requests per connection; the emulator's debug log (which costs
# it more than a third of its time) only with QV_AZBENCH_OPS=1, and then
# out/KEY.ops holds each run's operations.
#
#   bench/compare_azure.sh
# Settings (environment): QV_AZBENCH_ROUNDS (3), QV_AZBENCH_UP_FILES
# (5000), QV_AZBENCH_BIG_MIB (100), QV_AZBENCH_LIST_FILES (20000),
# QV_AZBENCH_CASES ("upload big list"), QV_AZBENCH_OPS=1, QV_AZBENCH_WORK (an empty work
# folder; a new one in /tmp otherwise), QV_AZBENCH_SERVER_WORK (a folder
# for the emulator's files; /dev/shm unless set, "" for the work folder),
# QV_AZBENCH_KEEP=1 (keep the work folder), QV_AZBENCH_IN_MEMORY (1: the
# emulator keeps its blobs and their metadata in memory, "0" on disk: on
# disk it rewrites its metadata store as it grows and slows to about 25
# writes a second past 15,000 blobs), QVCL (the program;
# build/QuorvantaCL), QV_AZURITE (the emulator; build/npm/node_modules/
# .bin/azurite-blob), QV_AZBENCH_PERF (a folder: the program's timed runs
# are recorded there by `perf record -g`).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_AZBENCH_ROUNDS:-3}
UP_FILES=${QV_AZBENCH_UP_FILES:-5000}
BIG_MIB=${QV_AZBENCH_BIG_MIB:-100}
LIST_FILES=${QV_AZBENCH_LIST_FILES:-20000}
CASES=${QV_AZBENCH_CASES:-upload big list}
AZURITE=${QV_AZURITE:-$ROOT/build/npm/node_modules/.bin/azurite-blob}
QV_AZBENCH_SERVER_WORK=${QV_AZBENCH_SERVER_WORK-/dev/shm}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "rclone python3 nodejs time" rclone python3 node /usr/bin/time
[[ -x "$AZURITE" ]] || die "azurite-blob is missing: $AZURITE (scripts/install-deps.sh installs it)"
# rclone's own certificate settings only; the service is plain http here.
unset AWS_CA_BUNDLE

work_folders azbench

# The emulator's one account and its published development key.
ACCOUNT=devstoreaccount1
KEY=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==

# start_server: the emulator with the tests' switches; its node process
# writes a line into COUNT_LOG for every connection it accepts ("c") and
# every request it reads ("r").
start_server() {
  local d=$SW/azurite
  mkdir -p "$d/data"
  COUNT_LOG=$d/counts.log
  local debug=() store=(-l "$d/data")
  [[ "${QV_AZBENCH_IN_MEMORY:-1}" == 0 ]] || store=(--inMemoryPersistence)
  if [[ "${QV_AZBENCH_OPS:-0}" == 1 ]]; then
    DEBUG_LOG=$d/debug.log
    debug=(-d "$DEBUG_LOG")
  fi
  : >"$COUNT_LOG"
  node_counter "$d/count-connections.js"
  AZ_PORT=$(free_port)
  serve "$AZ_PORT" "$d/azurite.log" env QV_COUNT_LOG="$COUNT_LOG" NODE_OPTIONS="--require $d/count-connections.js" \
    "$AZURITE" --blobHost 127.0.0.1 --blobPort "$AZ_PORT" "${store[@]}" "${debug[@]}" \
    --skipApiVersionCheck --loose --disableTelemetry || die "azurite did not come up: $(cat "$d/azurite.log")"
  # The probe of wait_for_port is no tool's connection.
  : >"$COUNT_LOG"
  # rclone reaches an emulator on any port but its default only through a
  # shared access signature: one for the account, made here (the string
  # to sign of version 2019-12-12), valid for the day.
  SAS=$(py "$ACCOUNT" "$KEY" <<'EOF'
import base64, datetime, hashlib, hmac, sys, urllib.parse
account, key = sys.argv[1], sys.argv[2]
exp = (datetime.datetime.utcnow() + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
f = {"sv": "2019-12-12", "ss": "b", "srt": "sco", "sp": "rwdlacup", "se": exp, "spr": "https,http"}
sts = "\n".join([account, f["sp"], f["ss"], f["srt"], "", f["se"], "", f["spr"], f["sv"], ""])
f["sig"] = base64.b64encode(hmac.new(base64.b64decode(key), sts.encode(), hashlib.sha256).digest()).decode()
print(urllib.parse.urlencode(f))
EOF
  )
  (
    umask 077
    printf '[az]\ntype = azureblob\nsas_url = http://127.0.0.1:%s/%s?%s\n' "$AZ_PORT" "$ACCOUNT" "$SAS" >"$RCLONE_CONFIG"
  )
}

connections() { grep -c '^c' "${COUNT_LOG:-/dev/null}" || true; }
requests() { grep -c '^r' "${COUNT_LOG:-/dev/null}" || true; }
COUNT_CONNECTIONS=1

# The requests a run sent, kept beside the connections timed counts; the
# operations of its last round in out/KEY.ops.
declare -A REQS
timed_az() {
  local key=$1 r0 r1 l0=0
  r0=$(requests)
  [[ -z "${DEBUG_LOG:-}" ]] || l0=$(wc -l <"$DEBUG_LOG")
  timed "$@"
  r1=$(requests)
  REQS[$key]+="$((r1 - r0)) "
  [[ -z "${DEBUG_LOG:-}" ]] ||
    tail -n +"$((l0 + 1))" "$DEBUG_LOG" | grep -o 'Operation=[A-Za-z_]*' | sort | uniq -c >"$W/out/$key.ops" || true
}

# side CONTAINER FOLDER: the program's side for a folder of a container, as
# a user gives one that holds the account key: a file only its owner reads.
side() {
  local f=$W/side-$1-$2
  (
    umask 077
    printf 'az://%s.127.0.0.1+.}#:${-%s{.:CRED:.}%s/%s/\n' "$ACCOUNT" "$KEY" "$1" "$2" >"$f"
  )
  echo "@$f"
}
settings() { echo "/RightFTPSettings=Azure:Port=$AZ_PORT,Flags=PlainHttp"; }

# A listing of a folder of a container, in the form `listing` gives a tree
# (rclone's MD5 is the one the service stores with each blob).
blob_listing() {
  rclone lsf -R --files-only --format pst --separator ' ' "az:$1" 2>>"$W/out/lsf.log" |
    sed 's/ [0-9-]* [0-9:]*$//' >"$W/out/blobs.tmp" || true
  rclone md5sum "az:$1" 2>>"$W/out/lsf.log" >"$W/out/md5.tmp" || true
  py "$W/out/blobs.tmp" "$W/out/md5.tmp" <<'EOF'
import os, sys
sizes = {}
for line in open(sys.argv[1]):
    p, s = line.rstrip("\n").rsplit(" ", 1)
    sizes[p] = s
out, dirs = [], set()
for line in open(sys.argv[2]):
    h, p = line.rstrip("\n").split("  ", 1)
    out.append("F %s %s %s" % (p, sizes.get(p, "?"), h))
    d = os.path.dirname(p)
    while d:
        dirs.add(d)
        d = os.path.dirname(d)
out += ["D " + d for d in dirs]
print("\n".join(sorted(out)))
EOF
}

# into_az KEY CONTAINER/FOLDER WANT CMD...: a timed run into the emptied
# folder of a container, whose listing must then be WANT's.
into_az() {
  local key=$1 at=$2 want=$3
  shift 3
  rclone purge "az:$at" >>"$W/out/purge.log" 2>&1 || true
  timed_az "$key" "$@"
  check "$key" "the copy in $at" "$want" <(blob_listing "$at")
}

RCLONE_UP=(--transfers=3 --checkers=3)

# ---------------------------------------------------------------------------
# The cases.

case_upload() {
  local name=AzBenchUp$$r$RANDOM
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$UP_FILES" 4096
  listing "$W/local/up" >"$W/out/up.want"
  rclone mkdir az:upload >>"$W/out/mkdir.log" 2>&1 || die "cannot make the container: $(cat "$W/out/mkdir.log")"
  add_profile "$name" "$W/local/up/" "$(side upload qv)" "$(settings)"
  qv_upload() { into_az "upload-qv" upload/qv "$W/out/up.want" "$QVCL" "/INI=$INI" "/RUN=$name"; }
  rclone_upload() { into_az "upload-rclone" upload/rclone "$W/out/up.want" rclone copy "${RCLONE_UP[@]}" "$W/local/up" az:upload/rclone; }
  each_round qv_upload rclone_upload
  rclone purge az:upload >>"$W/out/purge.log" 2>&1 || true
}

case_big() {
  local name=AzBenchBig$$r$RANDOM
  if [[ ! -f "$W/local/big/big.bin" ]]; then
    mkdir -p "$W/local/big"
    head -c "$((BIG_MIB << 20))" /dev/urandom >"$W/local/big/big.bin"
  fi
  # The emulator keeps no MD5 of a blob put in blocks: sizes only, and the
  # content read back once at the end.
  listing "$W/local/big" | sed 's/ [0-9a-f]*$//' >"$W/out/big.want"
  rclone mkdir az:bigfile >>"$W/out/mkdir.log" 2>&1 || die "cannot make the container"
  add_profile "$name" "$W/local/big/" "$(side bigfile qv)" "$(settings)"
  big_check() {
    check "$1" "the copy in bigfile/$2" "$W/out/big.want" <(rclone lsf -R --files-only --format ps --separator ' ' "az:bigfile/$2" |
      sed 's/^/F /' | sort)
  }
  qv_big() {
    rclone purge az:bigfile/qv >>"$W/out/purge.log" 2>&1 || true
    timed_az "bigup-qv" "$QVCL" "/INI=$INI" "/RUN=$name"
    big_check bigup-qv qv
  }
  rclone_big() {
    rclone purge az:bigfile/rclone >>"$W/out/purge.log" 2>&1 || true
    timed_az "bigup-rclone" rclone copy --azureblob-chunk-size=16M --azureblob-upload-concurrency=3 \
      "$W/local/big" az:bigfile/rclone
    big_check bigup-rclone rclone
  }
  each_round qv_big rclone_big
  local t
  for t in qv rclone; do
    if ! rclone cat "az:bigfile/$t/big.bin" | cmp -s - "$W/local/big/big.bin"; then
      VERDICT[bigup-$t]="DIFFERS"
      echo "the content of bigfile/$t/big.bin differs" >&2
      FAILED=1
    fi
  done
  rclone purge az:bigfile >>"$W/out/purge.log" 2>&1 || true
}

case_list() {
  local name=AzBenchList$$r$RANDOM
  make_tree "$W/local/list" "$LIST_FILES" 100
  rclone mkdir az:listing >>"$W/out/mkdir.log" 2>&1 || die "cannot make the container"
  add_profile "$name" "$W/local/list/" "$(side listing qv)" "$(settings)"
  add_profile "$name-rec" "$W/local/list/" "$(side listing qv)" "$(settings),RecursLst=Yes"
  # The blobs as the program's upload leaves them (its time in the
  # metadata), put by a script of eight threads: the program's own first
  # upload of 20,000 files takes the emulator a quarter of an hour.
  local filled=$SECONDS
  py "$W/local/list" "http://127.0.0.1:$AZ_PORT/$ACCOUNT/listing/qv" "$SAS" <<'EOF'
import concurrent.futures, email.utils, http.client, os, sys, threading, urllib.parse
root, base, sas = sys.argv[1:4]
u = urllib.parse.urlsplit(base)
files = sorted(os.path.relpath(os.path.join(d, n), root) for d, _, ns in os.walk(root) for n in ns)
local = threading.local()
def put(rel):
    if not hasattr(local, "c"):
        local.c = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    p = os.path.join(root, rel)
    with open(p, "rb") as f:
        body = f.read()
    h = {"x-ms-blob-type": "BlockBlob", "x-ms-version": "2019-12-12",
         "x-ms-meta-qvlastmodified": email.utils.formatdate(int(os.stat(p).st_mtime), usegmt=True),
         "Content-Type": "application/octet-stream"}
    local.c.request("PUT", u.path + "/" + urllib.parse.quote(rel) + "?" + sas, body, h)
    r = local.c.getresponse()
    r.read()
    if r.status != 201:
        raise SystemExit("PUT %s: %d" % (rel, r.status))
with concurrent.futures.ThreadPoolExecutor(8) as ex:
    list(ex.map(put, files))
EOF
  echo "    $LIST_FILES blobs put in $((SECONDS - filled)) s"
  # A first run, untimed: it must find nothing to copy.
  local n
  for n in "$name" "$name-rec"; do
    "$QVCL" "/INI=$INI" "/RUN=$n" >>"$W/out/list-untimed.log" 2>&1 ||
      die "the first run of the listing case failed: $(tail -n 20 "$W/out/list-untimed.log")"
  done
  rclone lsf -R --files-only --format pt az:listing/qv | sort >"$W/out/list.want"
  rclone lsf -R --files-only az:listing/qv | sort >"$W/out/list.paths"
  qv_list() {
    timed_az "list-qv" "$QVCL" "/INI=$INI" "/RUN=$name"
    check "list-qv" "the listed container" "$W/out/list.want" <(rclone lsf -R --files-only --format pt az:listing/qv | sort)
  }
  qv_listrec() {
    timed_az "listrec-qv" "$QVCL" "/INI=$INI" "/RUN=$name-rec"
    check "listrec-qv" "the listed container" "$W/out/list.want" <(rclone lsf -R --files-only --format pt az:listing/qv | sort)
  }
  rclone_list() {
    timed_az "list-rclone" sh -c "rclone lsf -R az:listing/qv >'$W/out/lsf.out'"
    check "list-rclone" "rclone's listing" "$W/out/list.paths" \
      <(grep -v '/$' "$W/out/lsf.out" | sort)
  }
  each_round qv_list qv_listrec rclone_list
  rclone purge az:listing >>"$W/out/purge.log" 2>&1 || true
}

# ---------------------------------------------------------------------------
# The table.

per_conn() {
  paste -d' ' <(tr ' ' '\n' <<<"${REQS[$1]:-}" | awk NF) <(tr ' ' '\n' <<<"${CONNS[$1]:-}" | awk NF) |
    awk '$2 > 0 { printf "%.1f ", $1 / $2 }' | median
}

report() {
  printf '\n%-7s | %-44s | %-44s | %s\n' case "program: s / CPU s / MiB / conns / check" "rclone: s / CPU s / MiB / conns / check" "ratio (goal)"
  local c r o
  for c in upload bigup list listrec; do
    [[ -n "${SECS[$c-qv]:-}" ]] || continue
    # One rclone listing stands against both of the program's.
    o=$c-rclone
    [[ $c != listrec ]] || o=list-rclone
    case $c in
      bigup) r="$(ratio "$o" "$c-qv") x throughput (>= 0.9)" ;;
      *) r="$(ratio "$c-qv" "$o") x time (<= 1.0)" ;;
    esac
    printf '%-7s | %-44s | %-44s | %s\n' "$c" "$(cell "$c-qv")" "$(cell "$o")" "$r"
    printf '%-7s | requests %-8s per connection %-21s | requests %-8s per connection %-21s |\n' "" \
      "$(median <<<"${REQS[$c-qv]}")" "$(per_conn "$c-qv")" "$(median <<<"${REQS[$o]}")" "$(per_conn "$o")"
  done
  if [[ -n "${SECS[bigup-qv]:-}" ]]; then
    echo "100 MiB: program $(awk -v m="$BIG_MIB" -v s="$(median <<<"${SECS[bigup-qv]}")" 'BEGIN { printf "%.1f", m / s }') MiB/s, rclone $(awk -v m="$BIG_MIB" -v s="$(median <<<"${SECS[bigup-rclone]}")" 'BEGIN { printf "%.1f", m / s }') MiB/s (whole runs)"
  fi
  echo "rounds: $ROUNDS; $(rclone version | head -1); azurite $("$AZURITE" --version 2>/dev/null | head -1); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, emulator's files in $SW; upload $UP_FILES files of 4 KiB, big $BIG_MIB MiB, list $LIST_FILES blobs; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server
echo "azurite on port $AZ_PORT"
for c in upload big list; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
stop_server
report
exit $FAILED
