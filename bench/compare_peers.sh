#!/usr/bin/env bash
# The local sync of QuorvantaCL next to rsync, rclone and unison on one
# generated tree, in one run:
#   initial    - one-way copy into an empty folder
#   nothing    - a run with nothing to do
#   1% changed - after 1% of the files were changed, 1% renamed, 1% deleted
#   cold       - the initial copy from a source whose pages were dropped
#                from the page cache before every run of each tool
# Every case is repeated (QV_PEERS_REPEAT, default 3) and the tools take
# turns within each repetition (A, B, C, A, B, C ...), so a drift of the
# machine's speed falls on all of them; each figure is the median, and each
# ratio the median of the repetitions' own ratios. Before each repetition of
# the initial copy the destinations (and the two-way tools' state) are
# emptied; before each repetition of the change every tree is put back to
# the generated one, each tool syncs it once untimed (the two-way tools
# with a state made anew), and the sources are changed the same way.
# QuorvantaCL runs an exact-mirror profile (against `rsync -a --delete` and
# `rclone sync`) and a two-way profile with its database (against
# `unison -batch`); the mirror copies with one copier (the setting of the
# shipped example), "qv-mirror-3" with three (the default of a new profile)
# in the initial copy and the cold one; the initial copy is also made by
# `rsync -a --delete`
# and by `cp -a`, each followed by `sync -f` of the destination (the
# program's copy ends with a flush of the destination's file system, which
# the other tools leave out). Each process is timed whole with
# /usr/bin/time (wall seconds, CPU seconds (user + system), peak resident
# size); afterwards every destination is compared
# with its source (paths, types, sizes, modification seconds, MD5 of the
# bytes), so no figure comes from a run that skipped work.
#
# usage: bench/compare_peers.sh [FILES]      FILES: 10000 (default) or 100000
# env:   QV_PEERS_REPEAT=repetitions of each case (1 to 20, default 3)
# env:   QVCL=path of the program (default: build/QuorvantaCL of this tree)
#        QV_PEERS_CASES=the cases to measure (default: initial nothing
#        changed cold)
#        QV_PEERS_WORK=work folder (default: a new one under /tmp, removed
#        at the end unless QV_PEERS_KEEP=1)
set -euo pipefail

FILES=${1:-10000}
case "$FILES" in
'' | *[!0-9]*)
  echo "FILES must be a number of files, not: $FILES" >&2
  exit 2
  ;;
esac
if ((FILES < 100 || FILES > 1000000)); then
  echo "FILES must lie between 100 and 1000000: $FILES" >&2
  exit 2
fi
REPEAT=${QV_PEERS_REPEAT:-3}
if [[ ! "$REPEAT" =~ ^[0-9]+$ ]] || ((REPEAT < 1 || REPEAT > 20)); then
  echo "QV_PEERS_REPEAT must be a number from 1 to 20, not: $REPEAT" >&2
  exit 2
fi

CASES=${QV_PEERS_CASES:-initial nothing changed cold}
for c in $CASES; do
  case "$c" in
  initial | nothing | changed | cold) ;;
  *)
    echo "QV_PEERS_CASES: no such case: $c" >&2
    exit 2
    ;;
  esac
done

REPO=$(cd "$(dirname "$0")/.." && pwd)
QVCL=${QVCL:-$REPO/build/QuorvantaCL}
if [[ ! -x "$QVCL" ]]; then
  echo "program not found: $QVCL (build it with scripts/build.sh QuorvantaCL)" >&2
  exit 2
fi
[[ -x /usr/bin/time ]] || {
  echo "/usr/bin/time is missing (apt-get install time)" >&2
  exit 2
}

# The peers, installed from Debian when missing.
missing=()
for t in rsync rclone unison; do
  command -v "$t" >/dev/null || missing+=("$t")
done
if ((${#missing[@]})); then
  echo "installing ${missing[*]} ..."
  SUDO=
  ((EUID == 0)) || SUDO=sudo
  $SUDO apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}" >/dev/null
fi

if [[ -n "${QV_PEERS_WORK:-}" ]]; then
  W=$QV_PEERS_WORK
  mkdir -p "$W"
  [[ -z "$(ls -A "$W")" ]] || {
    echo "work folder is not empty: $W" >&2
    exit 2
  }
else
  W=$(mktemp -d /tmp/qv-peers.XXXXXX)
fi
W=$(cd "$W" && pwd)
if [[ "${QV_PEERS_KEEP:-0}" != 1 ]]; then
  trap 'rm -rf -- "$W"' EXIT
fi
# The profile stores its paths in fixed fields of 255 bytes.
if ((${#W} > 200)) || [[ "$W" == *[![:print:]]* ]]; then
  echo "work folder path must be printable ASCII and short: $W" >&2
  exit 2
fi

mkdir -p "$W/home" "$W/logs" "$W/db" "$W/unison" "$W/out"
export HOME=$W/home
export UNISON=$W/unison
export RCLONE_CONFIG=$W/rclone.conf
: >"$RCLONE_CONFIG"

# ---------------------------------------------------------------------------
# Tree generation, changes, listings and the configuration (Python).

py() { python3 - "$@"; }

py "$W/src" "$FILES" <<'EOF'
# Folders of 100 files of 1-8 KiB, plus one file of 2-8 MiB per 2,000 files.
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(4711)
t0 = 1_700_000_000
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    big = i % 2000 == 1999
    size = rng.randint(2, 8) << 20 if big else rng.randint(1024, 8192)
    p = os.path.join(d, "f%06d.%s" % (i, "bin" if big else "txt"))
    with open(p, "wb") as f:
        f.write(rng.randbytes(size))
    os.utime(p, ns=(0, (t0 + i) * 10**9 + (i % 1000) * 10**6))
EOF

# The generated tree stays as it is: every repetition starts from it.
cp -a "$W/src" "$W/orig"
cp -a "$W/src" "$W/a_qv2"
cp -a "$W/src" "$W/a_unison"
mkdir "$W/m_qv" "$W/m_qv3" "$W/m_rsync" "$W/m_rclone" "$W/m_cp" "$W/m_rsyncs" "$W/b_qv2" "$W/b_unison"

# Profile names of this run alone: a profile of the same name that runs
# elsewhere on the machine would make the program skip the run.
MIRROR=PeersMirror$$r$RANDOM
MIRROR3=PeersMirrorThree$$r$RANDOM
TWOWAY=PeersTwoway$$r$RANDOM

# The profiles are made as a user makes them (README, "A first backup"): an
# exact mirror src -> m_qv with one copier, the same src -> m_qv3 with the
# default three, and a two-way profile with its database a_qv2 <-> b_qv2;
# every other setting is the default "ADD" gives.
qv_config() {
  "$QVCL" "$@" "/INI=$W/q.ini" >>"$W/out/config.txt" 2>&1 || {
    echo "the program refused: $* (see $W/out/config.txt)" >&2
    exit 2
  }
}
qv_config ADD "/NEWNAME=$MIRROR" /MODE=EXACTMIRROR "/LEFT=$W/src/" "/RIGHT=$W/m_qv/" UADel \
  /MaxParallelCopiers=1
qv_config ADD "/NEWNAME=$MIRROR3" /MODE=EXACTMIRROR "/LEFT=$W/src/" "/RIGHT=$W/m_qv3/" UADel
qv_config ADD "/NEWNAME=$TWOWAY" /MODE=RAVELMARK "/LEFT=$W/a_qv2/" "/RIGHT=$W/b_qv2/" L2R R2L \
  /DateConflictAction=dcaTakeNewest /DeletedFileAction=scaDeletePermanently UADel
qv_config SET "/LogFolder=$W/logs" "/DatabasePath=$W/db"

# 1% of the files get new bytes and a new time, 1% are renamed within their
# folder, 1% deleted; the same on every source tree given.
mutate() {
  py "$FILES" "$@" <<'EOF'
import os, random, sys
n, roots = int(sys.argv[1]), sys.argv[2:]
k = max(1, n // 100)
rng = random.Random(815)
picks = rng.sample(range(n), 3 * k)
def path(root, i):
    return os.path.join(root, "d%04d" % (i // 100),
                        "f%06d.%s" % (i, "bin" if i % 2000 == 1999 else "txt"))
changes = [(i, rng.randbytes(rng.randint(1024, 8192))) for i in picks[:k]]
for root in roots:
    for i, data in changes:
        p = path(root, i)
        with open(p, "wb") as f:
            f.write(data)
        os.utime(p, ns=(0, 1_750_000_000 * 10**9 + i))
    for i in picks[k:2 * k]:
        p = path(root, i)
        os.rename(p, p.replace("/f%06d." % i, "/renamed%06d." % i))
    for i in picks[2 * k:]:
        os.remove(path(root, i))
EOF
}

# A listing of a tree: path, type, size, modification second, MD5.
listing() {
  py "$1" <<'EOF'
import hashlib, os, sys
root = sys.argv[1]
out = []
for d, dirs, files in os.walk(root):
    rel = os.path.relpath(d, root)
    for n in dirs:
        out.append("D %s" % os.path.join(rel, n))
    for n in files:
        p = os.path.join(d, n)
        st = os.lstat(p)
        with open(p, "rb") as f:
            h = hashlib.md5(f.read()).hexdigest()
        out.append("F %s %d %d %s" % (os.path.join(rel, n), st.st_size, int(st.st_mtime), h))
print("\n".join(sorted(out)))
EOF
}

# ---------------------------------------------------------------------------
# Running and timing.

TOOLS=(qv-mirror rsync rclone qv-two-way unison)
# cp copies only into an empty folder: it takes part in the initial copy,
# as does the mirror with three copiers.
INITIAL_TOOLS=("${TOOLS[@]}" qv-mirror-3 rsync+sync cp+sync)
# The copy from a cold source, next to rsync's.
COLD_TOOLS=(qv-mirror qv-mirror-3 rsync)
declare -A SRC=([qv-mirror]=src [qv-mirror-3]=src [rsync]=src [rclone]=src [qv-two-way]=a_qv2 [unison]=a_unison [rsync+sync]=src [cp+sync]=src)
declare -A DST=([qv-mirror]=m_qv [qv-mirror-3]=m_qv3 [rsync]=m_rsync [rclone]=m_rclone [qv-two-way]=b_qv2 [unison]=b_unison [rsync+sync]=m_rsyncs [cp+sync]=m_cp)

command_of() {
  case "$1" in
  qv-mirror) echo "$QVCL" "/INI=$W/q.ini" "/RUN=$MIRROR" ;;
  qv-mirror-3) echo "$QVCL" "/INI=$W/q.ini" "/RUN=$MIRROR3" ;;
  qv-two-way) echo "$QVCL" "/INI=$W/q.ini" "/RUN=$TWOWAY" ;;
  rsync) echo rsync -a --delete "$W/src/" "$W/m_rsync/" ;;
  rclone) echo rclone sync "$W/src" "$W/m_rclone" ;;
  unison) echo unison "$W/a_unison" "$W/b_unison" -batch -times -confirmbigdel=false ;;
  rsync+sync) echo sh "$W/rsync_sync.sh" "$W/src" "$W/m_rsyncs" ;;
  cp+sync) echo sh "$W/cp_sync.sh" "$W/src" "$W/m_cp" ;;
  esac
}

# The copy and the flush of the destination's file system (what the program
# flushes), timed as one process.
printf '%s\n' 'cp -a "$1/." "$2/" && sync -f "$2"' >"$W/cp_sync.sh"
printf '%s\n' 'rsync -a --delete "$1/" "$2/" && sync -f "$2"' >"$W/rsync_sync.sh"

declare -A SECS CPUS RSSS VERDICT
FAILED=0

# run CASE TOOL [untimed]: one run; timed runs add their wall and CPU seconds
# and KiB to SECS, CPUS and RSSS. The output goes to out/CASE-TOOL.log.
run_one() {
  local c=$1 t=$2 log=$W/out/$1-$2.log tf=$W/out/$1-$2.time
  local -a cmd
  read -r -a cmd <<<"$(command_of "$t")"
  sync
  if [[ $c == cold && "${3:-}" != untimed ]]; then drop_pages "$W/${SRC[$t]}"; fi
  set +e
  /usr/bin/time -f '%e %M %U %S' -o "$tf" "${cmd[@]}" >>"$log" 2>&1
  local rc=$?
  set -e
  local s m u k
  read -r s m u k <"$tf" || true
  if ((rc != 0)); then
    echo "FAILED ($c, $t): exit $rc: ${cmd[*]}" >&2
    tail -n 20 "$log" >&2
    VERDICT[$c,$t]="exit $rc"
    FAILED=1
  fi
  [[ "${3:-}" == untimed ]] && return
  SECS[$c,$t]+="${s:-?} "
  CPUS[$c,$t]+="$(awk -v u="${u:-}" -v k="${k:-}" 'BEGIN { if (u == "" || k == "") print "?"; else printf "%.2f", u + k }') "
  RSSS[$c,$t]+="$((${m:-0} / 1024)) "
}

# The listing every tree must show: of the generated tree, and after the
# change.
REF=$W/out/ref.txt
verify() {
  local c=$1 t=$2
  [[ -n "${VERDICT[$c,$t]:-}" && "${VERDICT[$c,$t]}" != equal ]] && return
  # A two-way tool works on a copy of the source, which must still equal it.
  if [[ ${SRC[$t]} != src ]] && ! diff "$REF" <(listing "$W/${SRC[$t]}") >"$W/out/$c-$t.diff"; then
    VERDICT[$c,$t]="SOURCE CHANGED"
    echo "the source side of $t differs from src after '$c':" >&2
    head -n 10 "$W/out/$c-$t.diff" >&2
    FAILED=1
  elif diff "$REF" <(listing "$W/${DST[$t]}") >"$W/out/$c-$t.diff"; then
    VERDICT[$c,$t]=equal
  else
    VERDICT[$c,$t]="DIFFERS ($(grep -c '^[<>]' "$W/out/$c-$t.diff") lines)"
    echo "destination of $t differs from its source after '$c':" >&2
    head -n 10 "$W/out/$c-$t.diff" >&2
    FAILED=1
  fi
}

# Drops the pages of every file of a tree from the page cache, file by file
# (the machine's other files keep theirs); the tree was flushed before.
drop_pages() {
  py "$1" <<'EOF'
import os, sys
for d, dirs, files in os.walk(sys.argv[1]):
    for n in files:
        fd = os.open(os.path.join(d, n), os.O_RDONLY | os.O_NOFOLLOW)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
EOF
}

# What a tool keeps between runs besides the trees.
forget_state() {
  case "$1" in
  qv-two-way) rm -f "$W/db/$TWOWAY".* ;;
  unison) find "$UNISON" -maxdepth 1 -type f \( -name 'ar*' -o -name 'fp*' \) -delete ;;
  esac
}

same_as_orig() {
  rsync -a --delete "$W/orig/" "$W/$1/"
}

# Before a repetition of CASE: the trees and states that case starts from.
prepare() {
  local t d
  case "$1" in
  initial | cold)
    for t in "${INITIAL_TOOLS[@]}"; do
      find "$W/${DST[$t]}" -mindepth 1 -delete
      forget_state "$t"
    done
    ;;
  changed)
    for d in src a_qv2 a_unison; do same_as_orig "$d"; done
    # Each starts from the same synced state: the two-way tools' state is
    # made anew from the two equal trees.
    for t in "${TOOLS[@]}"; do
      same_as_orig "${DST[$t]}"
      forget_state "$t"
      run_one "$1" "$t" untimed
    done
    mutate "$W/src" "$W/a_qv2" "$W/a_unison"
    ;;
  esac
}

measure_case() {
  local c=$1 r t
  local -a tools=("${TOOLS[@]}")
  [[ $c == initial ]] && tools=("${INITIAL_TOOLS[@]}")
  [[ $c == cold ]] && tools=("${COLD_TOOLS[@]}")
  for ((r = 0; r < REPEAT; r++)); do
    prepare "$c"
    # The tools take turns within the repetition.
    for t in "${tools[@]}"; do
      run_one "$c" "$t"
      # A run that did its work is checked every time; with nothing to do
      # the last repetition's trees are checked.
      if [[ $c != nothing ]] || ((r == REPEAT - 1)); then verify "$c" "$t"; fi
    done
  done
}

median() {
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "?"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of the repetitions' ratios A/B of CASE.
# The median of the repetitions' ratios A/B of CASE; of CPU seconds with a
# fourth argument "cpu".
ratio() {
  local -n t=SECS
  [[ "${4:-}" == cpu ]] && local -n t=CPUS
  paste -d' ' <(tr ' ' '\n' <<<"${t[$1,$2]:-}" | grep -v '^$') \
    <(tr ' ' '\n' <<<"${t[$1,$3]:-}" | grep -v '^$') |
    awk '$2 > 0 && $1 != "?" { printf "%.3f ", $1 / $2 }' | median
}

echo "tree: $FILES files in $(((FILES + 99) / 100)) folders, $(du -sm "$W/src" | cut -f1) MiB, work folder $W, $REPEAT repetitions"
has_case() { [[ " $CASES " == *" $1 "* ]]; }
listing "$W/orig" >"$REF"
for c in initial nothing cold; do
  if has_case "$c"; then measure_case "$c"; fi
done
if has_case changed; then
  # The changed trees' listing, from the change applied to a copy.
  rm -rf "$W/probe" && cp -a "$W/orig" "$W/probe" && mutate "$W/probe" && listing "$W/probe" >"$REF"
  rm -rf "$W/probe"
  measure_case changed
fi

# ---------------------------------------------------------------------------
# The tables.

printf '\n%-12s' "case"
for t in "${INITIAL_TOOLS[@]}"; do printf ' | %-27s' "$t"; done
printf '\n%-12s' "" && for t in "${INITIAL_TOOLS[@]}"; do printf ' | %-27s' "s / CPU s / MiB RSS / check"; done
printf '\n'
for c in initial nothing changed cold; do
  has_case "$c" || continue
  label=$c
  [[ $c == changed ]] && label="1% changed"
  printf '%-12s' "$label"
  for t in "${INITIAL_TOOLS[@]}"; do
    if [[ ($c != initial && $t == *+sync) || ($c == cold && " ${COLD_TOOLS[*]} " != *" $t "*) ||
      ($c != initial && $c != cold && $t == qv-mirror-3) ]]; then
      printf ' | %-27s' "-"
      continue
    fi
    printf ' | %-27s' "$(median <<<"${SECS[$c,$t]:-}") / $(median <<<"${CPUS[$c,$t]:-}") / $(median <<<"${RSSS[$c,$t]:-}") / ${VERDICT[$c,$t]:-?}"
  done
  printf '\n'
done
printf '\n%-12s | %-16s | %-16s | %-16s | %-16s | %-17s | %-16s | %-16s\n' "wall ratio" "mirror/rsync" "mirror/rclone" "two-way/unison" "two-way/mirror" "mirror/rsync+sync" "mirror/cp+sync" "mirror-3/rsync"
for c in initial nothing changed cold; do
  has_case "$c" || continue
  label=$c
  [[ $c == changed ]] && label="1% changed"
  rsr=- cpr=- m3r=-
  [[ $c == initial ]] && rsr=$(ratio "$c" qv-mirror rsync+sync) cpr=$(ratio "$c" qv-mirror cp+sync)
  [[ $c == initial || $c == cold ]] && m3r=$(ratio "$c" qv-mirror-3 rsync)
  printf '%-12s | %-16s | %-16s | %-16s | %-16s | %-17s | %-16s | %-16s\n' "$label" "$(ratio "$c" qv-mirror rsync)" \
    "$(ratio "$c" qv-mirror rclone)" "$(ratio "$c" qv-two-way unison)" "$(ratio "$c" qv-two-way qv-mirror)" "$rsr" "$cpr" "$m3r"
done
printf '\n%-12s | %-16s | %-16s | %-16s | %-17s\n' "CPU ratio" "mirror/rsync" "mirror/rclone" "two-way/unison" "mirror/rsync+sync"
for c in initial nothing changed cold; do
  has_case "$c" || continue
  label=$c
  [[ $c == changed ]] && label="1% changed"
  rsr=-
  [[ $c == initial ]] && rsr=$(ratio "$c" qv-mirror rsync+sync cpu)
  printf '%-12s | %-16s | %-16s | %-16s | %-17s\n' "$label" "$(ratio "$c" qv-mirror rsync cpu)" \
    "$(ratio "$c" qv-mirror rclone cpu)" "$(ratio "$c" qv-two-way unison cpu)" "$rsr"
done
echo "versions: $(rsync --version | awk 'NR == 1 { print $1, $3 }'); $(rclone version | head -1); $(unison -version)"
exit $FAILED
