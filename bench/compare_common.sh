# shellcheck shell=bash
# The variables set here are the sourcing script's.
# shellcheck disable=SC2034
# What the comparison scripts (compare_ftp.sh, compare_ssh.sh, ...) share:
# the check of the tools they need, the work folders, generated trees and
# their listings, the start of their servers, timed runs with their checks,
# the turns and the tables' medians. Sourced, never run.
# The script sets ROOT and QVCL and calls `work_folders NAME` first; NAME
# (ftpbench, sshbench) names its settings: QV_<NAME>_WORK (an empty work
# folder; a new one in /tmp otherwise), QV_<NAME>_SERVER_WORK (a folder for
# the servers' files, e.g. /dev/shm), QV_<NAME>_KEEP=1 (keep the work
# folder), QV_<NAME>_PERF (a folder: the program's timed runs are recorded
# there by `perf record`, QV_<NAME>_PERF_CALLS its call-graph switch, -g by
# default).
# The script defines `connections` (the connections its server has seen so
# far) and sets COUNT_CONNECTIONS=1 where that count means something.

die() {
  echo "$*" >&2
  exit 2
}

py() { python3 - "$@"; }

SERVER_PID=
stop_server() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
  fi
}
# Runs at the exit, after the script's own clean-up (clean_more).
clean_more() { :; }
cleanup() {
  stop_server
  clean_more
  [[ "$KEEP" == 1 ]] || rm -rf -- "$W"
  # The servers' files (on tmpfs, say) never stay.
  [[ ${SW:-$W} == "$W" ]] || rm -rf -- "$SW"
}

# work_folders NAME: W (the work folder), SW (the servers' files), HOME,
# RCLONE_CONFIG and INI (the program's configuration) below W.
work_folders() {
  local up=${1^^} v
  v=QV_${up}_WORK
  local work=${!v:-}
  v=QV_${up}_SERVER_WORK
  local server_work=${!v:-}
  v=QV_${up}_KEEP
  KEEP=${!v:-0}
  v=QV_${up}_PERF
  BENCH_PERF=${!v:-}
  v=QV_${up}_PERF_CALLS
  BENCH_PERF_CALLS=${!v:--g}
  if [[ -n "$work" ]]; then
    W=$work
    mkdir -p "$W"
    [[ -z "$(ls -A "$W")" ]] || die "work folder is not empty: $W"
  else
    W=$(mktemp -d "/tmp/qv-$1.XXXXXX")
  fi
  W=$(cd "$W" && pwd)
  # The profile stores its paths in fixed fields of 255 bytes.
  if ((${#W} > 150)) || [[ "$W" == *[![:print:]]* ]]; then
    die "work folder path must be printable ASCII and short: $W"
  fi
  chmod 755 "$W"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  # The servers' files: in the work folder, or on another file system, as a
  # real server's are: on one file system the program's own flushes (its
  # configuration, its log) wait for the journal to take the server's
  # unwritten data too.
  if [[ -n "$server_work" ]]; then
    SW=$(mktemp -d "$server_work/qv-$1-servers.XXXXXX")
    chmod 755 "$SW"
  else
    SW=$W
  fi
  mkdir -p "$W/home" "$W/logs" "$W/db" "$W/out" "$W/local"
  export HOME=$W/home
  export RCLONE_CONFIG=$W/rclone.conf
  : >"$RCLONE_CONFIG"
  INI=$W/q.ini
  printf '[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/db\r\n' "$W" "$W" >"$INI"
  chmod 600 "$INI"
}

# make_tree ROOT FILES SIZE: FILES files in folders of 100, SIZE bytes each
# (0: 100 to 2,000; LO-HI: LO to HI), times whole seconds of the last days
# (listed by LIST servers with their time of day).
make_tree() {
  py "$@" <<'EOF'
import os, random, sys, time
root, n = sys.argv[1], int(sys.argv[2])
lo, _, hi = sys.argv[3].partition("-")
lo, hi = (int(lo), int(hi)) if hi else ((int(lo), int(lo)) if int(lo) else (100, 2000))
rng = random.Random(4711 + n)
t0 = int(time.time()) // 60 * 60 - 3 * 86400
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%05d.dat" % i)
    with open(p, "wb") as f:
        f.write(rng.randbytes(rng.randint(lo, hi) if lo != hi else lo))
    os.utime(p, (t0 + 7 * i, t0 + 7 * i))
EOF
}

# A listing of a tree: path, size and MD5 of every file, every folder.
listing() {
  py "$1" <<'EOF'
import hashlib, os, sys
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    rel = os.path.relpath(d, root)
    out += ["D " + os.path.normpath(os.path.join(rel, n)) for n in dirs]
    for n in files:
        p = os.path.join(d, n)
        h = hashlib.md5()
        with open(p, "rb") as f:
            while b := f.read(1 << 20):
                h.update(b)
        out.append("F %s %d %s" % (os.path.normpath(os.path.join(rel, n)), os.lstat(p).st_size, h.hexdigest()))
print("\n".join(sorted(out)))
EOF
}

# What a run with nothing to do must leave as it was: every entry's size,
# modification and change time.
snapshot() {
  py "$1" <<'EOF'
import os, sys
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    for n in dirs + files:
        st = os.lstat(os.path.join(d, n))
        out.append("%s %d %d %d" % (os.path.relpath(os.path.join(d, n), root), st.st_size, st.st_mtime_ns, st.st_ctime_ns))
    st = os.lstat(d)
    out.append("%s/ %d %d" % (os.path.relpath(d, root), st.st_mtime_ns, st.st_ctime_ns))
print("\n".join(sorted(out)))
EOF
}

# need_tools PACKAGES TOOL...: the run ends when the program (QVCL) or a
# TOOL is missing, naming what brings it: the build, or the PACKAGES.
need_tools() {
  local packages=$1 t
  shift
  [[ -x "$QVCL" ]] || die "the program is missing: $QVCL (scripts/build.sh QuorvantaCL)"
  for t in "$@"; do
    command -v "$t" >/dev/null || die "$t is missing (apt-get install $packages)"
  done
}

free_port() {
  py <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

wait_for_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    if py "$1" <<'EOF'; then return 0; fi
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
except OSError:
    sys.exit(1)
EOF
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

# serve PORT LOG COMMAND...: COMMAND in the background as the run's server
# (SERVER_PID, ended by stop_server), its output in LOG; false when PORT
# does not answer (the caller says why, with the logs it has).
serve() {
  local port=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  SERVER_PID=$!
  wait_for_port "$port"
}

# node_counter FILE: FILE, loaded into a node server with `--require FILE`,
# appends a line to the file QV_COUNT_LOG names (in the server's
# environment) for every connection it accepts ("c") and every request it
# reads ("r").
node_counter() {
  cat >"$1" <<'EOF'
const fs = require("fs"), net = require("net");
const fd = fs.openSync(process.env.QV_COUNT_LOG, "a");
const emit = net.Server.prototype.emit;
net.Server.prototype.emit = function (ev, ...a) {
  if (ev === "connection") fs.writeSync(fd, "c\n");
  else if (ev === "request") fs.writeSync(fd, "r\n");
  return emit.call(this, ev, ...a);
};
EOF
}


# add NAME LEFT RIGHT SETTINGS...: an exact mirror left to right.
add_profile() {
  local name=$1 left=$2 right=$3
  shift 3
  "$QVCL" ADD "/NEWNAME=$name" /MODE=EXACTMIRROR "/LEFT=$left" "/RIGHT=$right" "/INI=$INI" \
    UADel /UADelPerc=100 RecycleDel=No /DeletedFileAction=scaDeletePermanently "$@" \
    >>"$W/out/add.log" 2>&1 || die "ADD $name failed: $(tail -n 20 "$W/out/add.log")"
}

declare -A SECS CPUS RSSS CONNS VERDICT
FAILED=0
ROUND=0

# timed KEY CMD...: one timed run; its wall and CPU seconds, peak KiB and
# the connections the server saw (where COUNT_CONNECTIONS=1) are added
# under KEY. The output goes to out/KEY.log.
timed() {
  local key=$1 tf=$W/out/$1.time log=$W/out/$1.log c0 c1 rc
  shift
  sync
  c0=$(connections)
  if [[ -n "$BENCH_PERF" && $key == *-qv ]]; then
    set -- perf record -q $BENCH_PERF_CALLS -o "$BENCH_PERF/$key.$ROUND.data" -- "$@"
  fi
  set +e
  /usr/bin/time -f '%e %M %U %S' -o "$tf" "$@" >>"$log" 2>&1
  rc=$?
  set -e
  c1=$(connections)
  local s m u k
  # A failed command's status line comes first.
  read -r s m u k < <(tail -n 1 "$tf") || true
  if ((rc != 0)); then
    echo "FAILED ($key, round $ROUND): exit $rc: $*" >&2
    tail -n 20 "$log" >&2
    VERDICT[$key]="exit $rc"
    FAILED=1
  fi
  SECS[$key]+="${s:-?} "
  CPUS[$key]+="$(awk -v u="${u:-}" -v k="${k:-}" 'BEGIN { if (u == "" || k == "") print "?"; else printf "%.2f", u + k }') "
  RSSS[$key]+="$((${m:-0} / 1024)) "
  [[ "${COUNT_CONNECTIONS:-0}" == 1 ]] && CONNS[$key]+="$((c1 - c0)) "
  return 0
}

# check KEY WHAT EXPECTED-FILE ACTUAL-FILE: the verdict of one run.
check() {
  local key=$1 what=$2
  if [[ -n "${VERDICT[$key]:-}" && "${VERDICT[$key]}" != equal ]]; then
    # The listing is read all the same: its writer must not meet a closed pipe.
    cat "$4" >/dev/null
    return
  fi
  if diff "$3" "$4" >"$W/out/$key.diff"; then
    VERDICT[$key]=equal
  else
    VERDICT[$key]="DIFFERS"
    echo "$what differs after $key, round $ROUND ($(grep -c '^[<>]' "$W/out/$key.diff") lines):" >&2
    head -n 10 "$W/out/$key.diff" >&2
    FAILED=1
  fi
}

# into KEY DIR WANT CMD...: a timed run of CMD into the emptied folder DIR,
# whose listing must then be WANT's.
into() {
  local key=$1 dir=$2 want=$3
  shift 3
  find "$dir" -mindepth 1 -delete
  timed "$key" "$@"
  check "$key" "the copy in $dir" "$want" <(listing "$dir")
}

# The tools take turns; every second round in the other order.
in_turns() {
  local -a turns=("$@")
  local i
  if ((ROUND % 2)); then
    for ((i = ${#turns[@]} - 1; i >= 0; i--)); do "${turns[i]}"; done
  else
    for ((i = 0; i < ${#turns[@]}; i++)); do "${turns[i]}"; done
  fi
}

# Every round, the tools in turns (ROUND is what in_turns reads).
each_round() {
  for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
    in_turns "$@"
  done
}

# The trees and the profile the upload case leaves, made now in one round
# when that case did not run.
upload_once() {
  [[ -n "$UP_NAME" ]] && return 0
  local r=$ROUNDS
  ROUNDS=1
  case_upload
  ROUNDS=$r
}

# ---------------------------------------------------------------------------
# The cases; S is the server's name, the prefix of every key.

median() {
  tr ' ' '\n' | awk NF | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "?"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of the rounds' ratios of the wall times of keys A and B.
ratio() {
  paste -d' ' <(tr ' ' '\n' <<<"${SECS[$1]:-}" | awk NF) <(tr ' ' '\n' <<<"${SECS[$2]:-}" | awk NF) |
    awk '$2 > 0 && $1 != "?" { printf "%.3f ", $1 / $2 }' | median
}

cell() {
  local k=$1
  [[ -n "${SECS[$k]:-}" ]] || {
    echo "-"
    return
  }
  local c=-
  [[ -n "${CONNS[$k]:-}" ]] && c=$(median <<<"${CONNS[$k]}")
  echo "$(median <<<"${SECS[$k]}") / $(median <<<"${CPUS[$k]}") / $(median <<<"${RSSS[$k]}") / $c / ${VERDICT[$k]:-?}"
}

