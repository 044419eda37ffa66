#!/usr/bin/env bash
# The program's vault side against the project's test vault server
# (tests/peers/glacier_server.py), each case next to its peer in the same
# run, taking turns in every round:
#   upload   1,000 files of 4 KiB backed up into a new vault by "/RUN="
#            against bench/glacier_peer.py, an independent client that signs
#            its own requests and sends the same uploads (one request per
#            archive) from as many threads as the profile has copiers (3,
#            the default of a new profile; the part threads, 3 by default,
#            only serve archives of more than one part)
#   nothing  the same backup again, nothing to do (decided from the archive
#            cache alone), against a local nothing-to-do run of an exact
#            mirror of the same tree into a local folder
# Each upload gets a server of its own with an empty data folder (the
# server rewrites its whole state after every archive, so a fuller server
# would slow later runs); every vault is checked afterwards (descriptions,
# sizes, content), and a run with nothing to do must send no upload or
# deletion and leave the local copy as it was.
#
#   bench/compare_glacier.sh
# Settings (environment): QV_GLBENCH_ROUNDS (3), QV_GLBENCH_FILES (1000),
# QV_GLBENCH_THREADS (3: the peer's threads), QV_GLBENCH_CASES ("upload
# nothing"), QV_GLBENCH_WORK (an empty work folder; a new one in /tmp
# otherwise), QV_GLBENCH_SERVER_WORK (a folder for the server's files;
# /dev/shm unless set, "" for the work folder), QV_GLBENCH_KEEP=1 (keep the
# work folder), QVCL (the program; build/QuorvantaCL), QV_GLBENCH_PERF (a
# folder: the program's timed runs are recorded there by `perf record -g`).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$ROOT/build/QuorvantaCL}
ROUNDS=${QV_GLBENCH_ROUNDS:-3}
FILES=${QV_GLBENCH_FILES:-1000}
THREADS=${QV_GLBENCH_THREADS:-3}
CASES=${QV_GLBENCH_CASES:-upload nothing}
QV_GLBENCH_SERVER_WORK=${QV_GLBENCH_SERVER_WORK-/dev/shm}

# shellcheck source=bench/compare_common.sh
. "$ROOT/bench/compare_common.sh"
need_tools "python3 time" python3 /usr/bin/time
SERVER=$ROOT/tests/peers/glacier_server.py
PEER=$ROOT/bench/glacier_peer.py

work_folders glbench

ACCESS=AKIDQVBENCH000000001
REGION=eu-west-2
# The region's number in the profile's region index.
REGION_INDEX=11
SECRET_FILE=$W/secret
(
  umask 077
  python3 -c 'import secrets; print("qvBench" + secrets.token_hex(12))' >"$SECRET_FILE"
)
SECRET=$(cat "$SECRET_FILE")
PORT=
DATA=

# start_server NAME: a server of its own on a free port, its data in a new
# folder below the servers' files; the program's configuration points at it.
start_server() {
  stop_server
  DATA=$SW/vault-$1
  mkdir -p "$DATA"
  PORT=$(free_port)
  serve "$PORT" "$DATA/server.log" env PYTHONDONTWRITEBYTECODE=1 python3 "$SERVER" --port "$PORT" \
    --data "$DATA/data" --access-key "$ACCESS" --secret-file "$SECRET_FILE" --region "$REGION" ||
    die "the vault server did not come up: $(cat "$DATA/server.log")"
  printf '[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/db\r\nGlacierEndpoint=http://127.0.0.1:%s\r\n' \
    "$W" "$W" "$PORT" >"$INI"
}
connections() { echo 0; }

# vault_listing VAULT: the server's archives of VAULT as `listing` gives
# files: description, size and MD5.
vault_listing() {
  py "$DATA/data" "$1" <<'EOF'
import hashlib, json, os, sys, urllib.parse
data, vault = sys.argv[1], sys.argv[2]
with open(os.path.join(data, "state.json"), encoding="utf-8") as f:
    v = json.load(f)["vaults"].get(vault, {"archives": {}})
out = []
for aid, a in v["archives"].items():
    with open(os.path.join(data, "archives", aid), "rb") as f:
        b = f.read()
    out.append("F %s %d %s" % (urllib.parse.unquote(a["description"]), len(b), hashlib.md5(b).hexdigest()))
print("\n".join(sorted(out)))
EOF
}

# The service requests the server has seen, by method and path.
request_counts() {
  python3 "$SERVER" control "$PORT" plain /_qv/log >"$W/out/requests.json" 2>/dev/null || return 0
  py "$W/out/requests.json" <<'EOF'
import collections, json, re, sys
log = json.load(open(sys.argv[1]))
c = collections.Counter("%s %s" % (r["method"], re.sub(r"/vaults/[^/?]+", "/vaults/V", r["path"].split("?")[0])[:60]) for r in log)
print(", ".join("%s x%d" % kv for kv in sorted(c.items())))
EOF
}

side_file() {
  local f=$W/side-$1
  (
    umask 077
    printf 'gl://%s:%s@%s/\n' "$ACCESS" "$SECRET" "$2" >"$f"
  )
  echo "@$f"
}

declare -A REQUESTS

# ---------------------------------------------------------------------------
# The cases.

prepare_tree() {
  [[ -d "$W/local/up" ]] || make_tree "$W/local/up" "$FILES" 4096
  listing "$W/local/up" | grep '^F ' >"$W/out/up.want"
}

case_upload() {
  prepare_tree
  qv_upload() {
    local name=GlBenchUp$$r$ROUND vault=qv$ROUND
    start_server "upload-qv-$ROUND"
    add_profile "$name" "$W/local/up/" "$(side_file "$name" "$vault")" "/RightFTPSettings=Glacier:Region=$REGION_INDEX"
    timed "upload-qv" "$QVCL" "/INI=$INI" "/RUN=$name"
    check "upload-qv" "the vault" "$W/out/up.want" <(vault_listing "$vault")
    REQUESTS[upload-qv]="$(request_counts)"
    stop_server
    rm -rf -- "$DATA"
  }
  peer_upload() {
    start_server "upload-peer-$ROUND"
    timed "upload-peer" python3 "$PEER" "$PORT" "$ACCESS" "$SECRET_FILE" "$REGION" "peer$ROUND" "$W/local/up" "$THREADS"
    check "upload-peer" "the vault" "$W/out/up.want" <(vault_listing "peer$ROUND")
    REQUESTS[upload-peer]="$(request_counts)"
    stop_server
    rm -rf -- "$DATA"
  }
  each_round qv_upload peer_upload
}

case_nothing() {
  prepare_tree
  local up=GlBenchNothing$$r$RANDOM loc=GlBenchLocal$$r$RANDOM vault=nothing
  start_server nothing
  add_profile "$up" "$W/local/up/" "$(side_file "$up" "$vault")" "/RightFTPSettings=Glacier:Region=$REGION_INDEX"
  ROUND=first
  timed "nothing-first-upload" "$QVCL" "/INI=$INI" "/RUN=$up"
  check "nothing-first-upload" "the vault" "$W/out/up.want" <(vault_listing "$vault")
  mkdir -p "$W/local/copy"
  add_profile "$loc" "$W/local/up/" "$W/local/copy/"
  timed "nothing-first-local" "$QVCL" "/INI=$INI" "/RUN=$loc"
  snapshot "$W/local/copy" >"$W/out/copy.snap"
  cp "$DATA/data/state.json" "$W/out/state.before"
  local before
  before=$(request_counts)
  qv_nothing() {
    timed "nothing-qv" "$QVCL" "/INI=$INI" "/RUN=$up"
    check "nothing-qv" "the vault's state" "$W/out/state.before" "$DATA/data/state.json"
  }
  local_nothing() {
    timed "nothing-local" "$QVCL" "/INI=$INI" "/RUN=$loc"
    check "nothing-local" "the local copy" "$W/out/copy.snap" <(snapshot "$W/local/copy")
  }
  each_round qv_nothing local_nothing
  REQUESTS[nothing-qv]="first upload: $before; then all: $(request_counts)"
  stop_server
}

# ---------------------------------------------------------------------------
# The table.

report() {
  printf '\n%-8s | %-34s | %-6s %-34s | %s\n' case "program: s / CPU s / MiB / check" peer "s / CPU s / MiB / check" "ratio (goal)"
  local row c p goal
  for row in upload:peer:1.2 nothing:local:1.0; do
    IFS=: read -r c p goal <<<"$row"
    [[ -n "${SECS[$c-qv]:-}" ]] || continue
    printf '%-8s | %-34s | %-6s %-34s | %s\n' "$c" "$(cell "$c-qv" | sed 's| / - / | / |')" "$p" \
      "$(cell "$c-$p" | sed 's| / - / | / |')" "$(ratio "$c-qv" "$c-$p") x time (<= $goal)"
  done
  echo
  echo "service requests (the last round's server; the nothing case's one server over all its runs):"
  local k
  for k in $(printf '%s\n' "${!REQUESTS[@]}" | sort); do
    printf '  %-12s %s\n' "$k" "${REQUESTS[$k]}"
  done
  echo "rounds: $ROUNDS; $(python3 --version); $("$QVCL" -v 2>&1 | head -1)"
  echo "each round's times: $(for k in "${!SECS[@]}"; do printf '%s=[%s] ' "$k" "${SECS[$k]% }"; done)"
}

has_case() { [[ " $CASES " == *" $1 "* ]]; }
echo "work folder $W, server's files in $SW; $FILES files of 4 KiB, peer threads $THREADS; $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for c in upload nothing; do
  if has_case "$c"; then
    echo "  $c ..."
    "case_$c"
  fi
done
report
exit $FAILED
