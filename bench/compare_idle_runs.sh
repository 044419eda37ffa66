#!/usr/bin/env bash
# Runs with nothing to do of the whole program: a two-way profile with its
# database next to an exact mirror of the same tree, the peak resident size
# and the wall time of each process. Folders of 100 files of 0-199 bytes
# (empty files above 200,000 files, so that a million fits on any disk).
# Each build given gets profiles and databases of its own (a build that
# opens another's database changes the file, and the next open would check
# it anew), made with ADD as users make them, run twice untimed; then the
# builds and profiles take turns in every round (A two-way, A mirror, B
# two-way, B mirror ...), and the medians are printed per build (the ratio
# is the median of the rounds' own ratios of two-way to mirror).
#
# usage: bench/compare_idle_runs.sh [FILES] [PROGRAM...]
#        FILES: 100 to 1000000 (default 10000); PROGRAM: builds of the
#        program (default: build/QuorvantaCL of this tree)
# env:   QV_IDLE_ROUNDS=rounds (1 to 20, default 3)
#        QV_IDLE_WORK=work folder (default: a new one under /tmp, removed at
#        the end unless QV_IDLE_KEEP=1); it must be empty or hold the trees
#        of an earlier run of the same FILES
set -euo pipefail

FILES=${1:-10000}
if [[ ! "$FILES" =~ ^[0-9]+$ ]] || ((FILES < 100 || FILES > 1000000)); then
  echo "FILES must be a number from 100 to 1000000, not: $FILES" >&2
  exit 2
fi
shift || true
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILDS=("$@")
((${#BUILDS[@]})) || BUILDS=("$REPO/build/QuorvantaCL")
for b in "${BUILDS[@]}"; do
  [[ -x "$b" ]] || {
    echo "program not found: $b" >&2
    exit 2
  }
done
ROUNDS=${QV_IDLE_ROUNDS:-3}
if [[ ! "$ROUNDS" =~ ^[0-9]+$ ]] || ((ROUNDS < 1 || ROUNDS > 20)); then
  echo "QV_IDLE_ROUNDS must be a number from 1 to 20, not: $ROUNDS" >&2
  exit 2
fi
[[ -x /usr/bin/time ]] || {
  echo "/usr/bin/time is missing (apt-get install time)" >&2
  exit 2
}

if [[ -n "${QV_IDLE_WORK:-}" ]]; then
  W=$QV_IDLE_WORK
  mkdir -p "$W"
else
  W=$(mktemp -d /tmp/qv-idle.XXXXXX)
fi
W=$(cd "$W" && pwd)
[[ "${QV_IDLE_KEEP:-0}" == 1 ]] || trap 'rm -rf -- "$W"' EXIT
# The profile stores its paths in fixed fields of 255 bytes.
if ((${#W} > 150)) || [[ "$W" == *[![:print:]]* ]]; then
  echo "work folder path must be printable ASCII and short: $W" >&2
  exit 2
fi
if [[ -e "$W/files" && "$(cat "$W/files")" != "$FILES" ]]; then
  echo "work folder holds trees of another size: $W" >&2
  exit 2
fi
mkdir -p "$W/home" "$W/logs" "$W/db"
export HOME=$W/home

if [[ ! -e "$W/files" ]]; then
  python3 - "$W/a" "$FILES" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%06d.txt" % i)
    with open(p, "wb") as f:
        f.write(b"x" * (i % 200) if n <= 200000 else b"")
    os.utime(p, ns=(0, (1_700_000_000 + i) * 10**9))
EOF
  cp -a "$W/a" "$W/b"
  echo "$FILES" >"$W/files"
fi
printf '[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/db\r\n' "$W" "$W" >"$W/q.ini"
chmod 600 "$W/q.ini"

run() { "$@" "/INI=$W/q.ini" </dev/null >>"$W/out.log" 2>&1; }
TW=() MI=()
for i in "${!BUILDS[@]}"; do
  b=${BUILDS[$i]}
  # Names of this run alone: a profile of the same name elsewhere on the
  # machine would make the program skip the run.
  TW+=("IdleTwoWay$$n$i") MI+=("IdleMirror$$n$i")
  [[ -d "$W/m$i" ]] || cp -a "$W/a" "$W/m$i"
  run "$b" ADD "/NEWNAME=${TW[$i]}" /MODE=RAVELMARK "/LEFT=$W/a/" "/RIGHT=$W/b/" L2R R2L \
    /DateConflictAction=dcaTakeNewest /DeletedFileAction=scaDeletePermanently UADel UAReplNwr \
    RecycleDel=No
  run "$b" ADD "/NEWNAME=${MI[$i]}" /MODE=EXACTMIRROR "/LEFT=$W/a/" "/RIGHT=$W/m$i/" UADel \
    UAReplNwr RecycleDel=No
  for p in "${TW[$i]}" "${TW[$i]}" "${MI[$i]}"; do
    run "$b" "/RUN=$p" || {
      echo "the untimed run of $p by $b failed:" >&2
      tail -n 20 "$W/out.log" >&2
      exit 1
    }
  done
done

declare -A MS KB RATIO
tw=0
for r in $(seq 1 "$ROUNDS"); do
  for i in "${!BUILDS[@]}"; do
    for k in twoway mirror; do
      p=${TW[$i]}
      [[ $k == mirror ]] && p=${MI[$i]}
      s=$(date +%s%N)
      /usr/bin/time -f %M -o "$W/t" "${BUILDS[$i]}" "/RUN=$p" "/INI=$W/q.ini" </dev/null \
        >>"$W/out.log" 2>&1 || {
        echo "round $r: $p by ${BUILDS[$i]} failed (it must find nothing to do)" >&2
        exit 1
      }
      e=$(date +%s%N)
      MS[$i,$k]+="$(((e - s) / 1000000)) "
      KB[$i,$k]+="$(cat "$W/t") "
      printf 'round %d, build %d, %s: %d ms, %d KiB, load %s\n' "$r" "$i" "$k" \
        $(((e - s) / 1000000)) "$(cat "$W/t")" "$(cut -d' ' -f1 /proc/loadavg)"
      [[ $k == mirror ]] && RATIO[$i]+="$(awk -v t="$tw" -v m=$(((e - s) / 1000000)) \
        'BEGIN { printf "%.3f", t / (m > 0 ? m : 1) }') "
      tw=$(((e - s) / 1000000))
    done
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "files $FILES, $ROUNDS rounds (medians):"
for i in "${!BUILDS[@]}"; do
  tm=$(median "${MS[$i,twoway]}") mm=$(median "${MS[$i,mirror]}")
  tk=$(median "${KB[$i,twoway]}") mk=$(median "${KB[$i,mirror]}")
  awk -v b="${BUILDS[$i]}" -v tm="$tm" -v mm="$mm" -v tk="$tk" -v mk="$mk" \
    -v q="$(median "${RATIO[$i]}")" 'BEGIN {
    printf "%s: two-way %d ms, %.1f MiB; mirror %d ms, %.1f MiB; two-way / mirror %.2f\n",
      b, tm, tk / 1024, mm, mk / 1024, q }'
done
