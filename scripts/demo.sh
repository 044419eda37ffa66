#!/usr/bin/env bash
# Makes the example profiles (those of examples/quorvanta-example.ini) with
# the ADD verb and runs them over two folders it fills itself: first an exact
# mirror from left to right, then a two-way sync with its database of file
# states after changes on both sides, then a backup that keeps a replaced
# file as an older version.
#   scripts/demo.sh [work folder]      (default: build/demo)
# QV_PROGRAM=<path> runs that program and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

if [ -n "${QV_PROGRAM:-}" ]; then
  PROG=$QV_PROGRAM
else
  # Only what the program needs: the tests' packages, servers and libraries
  # come with scripts/test.sh. A build folder set up for the tests keeps them.
  Tests=OFF
  if [ -f build/CMakeCache.txt ] && ! grep -q '^QV_BUILD_TESTS:BOOL=OFF' build/CMakeCache.txt; then
    Tests=ON
  fi
  echo "=== Building the program (QV_BUILD_TESTS=$Tests scripts/build.sh QuorvantaCL)"
  QV_BUILD_TESTS=$Tests scripts/build.sh QuorvantaCL
  PROG=$REPO/build/QuorvantaCL
fi
[ -x "$PROG" ] || { echo "demo: no program at $PROG" >&2; exit 1; }

WORK=${1:-build/demo}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
MARK=$WORK/.quorvanta-demo
# Only a folder this script made (or an empty one) is emptied.
if [ -n "$(ls -A "$WORK")" ] && [ ! -e "$MARK" ]; then
  echo "demo: $WORK is not empty and was not made by this script; give another folder" >&2
  exit 1
fi
# The stored paths are fixed-width cells of plain ASCII.
if ! printf '%s' "$WORK" | LC_ALL=C grep -q '^[ -~]*$' || [ ${#WORK} -gt 200 ]; then
  echo "demo: the work folder must be a path of plain ASCII up to 200 characters: $WORK" >&2
  exit 1
fi
find "$WORK" -mindepth 1 -delete
touch "$MARK"
LEFT=$WORK/left
RIGHT=$WORK/right
INI=$WORK/quorvanta.ini
mkdir -p "$LEFT" "$RIGHT"

# The two profiles of examples/quorvanta-example.ini, made with ADD as a
# user would make them: an exact mirror and a two-way (Ravelmark) profile.
# Both delete without the trash (an unattended run may delete and replace
# newer files) and copy symbolic links as links.
printf '[Main]\r\nLogFolder=%s/logs\r\nDatabasePath=%s/database\r\n' "$WORK" "$WORK" >"$INI"
add() {
  local out=$WORK/add.txt rc=0
  echo "QuorvantaCL ADD $*"
  "$PROG" ADD "$@" UADel UAReplNwr RecycleDel=No FollowJunctionPoints=No "/INI=$INI" \
    </dev/null >"$out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$out"
    echo "demo: ADD ended with exit code $rc" >&2
    exit "$rc"
  fi
}
echo "=== Making the profiles"
add "/NEWNAME=Example Mirror" /MODE=EXACTMIRROR "/LEFT=$LEFT/" "/RIGHT=$RIGHT/"
add "/NEWNAME=Example Two-Way" /MODE=RAVELMARK "/LEFT=$LEFT/" "/RIGHT=$RIGHT/" L2R R2L \
  /DateConflictAction=dcaTakeNewest /DeletedFileAction=scaDeletePermanently

section() { printf '\n=== %s\n' "$*"; }
listing() {
  local side
  for side in left right; do
    echo "--- $side:"
    (cd "$WORK/$side" &&
      find . -mindepth 1 \( -type d -printf '  %P/\n' \) -o -printf '  %P  (%s bytes)\n' |
      LC_ALL=C sort)
  done
}
RUNS=0
run() {
  local name=$1 out=$WORK/run-$((++RUNS)).txt rc=0
  section "QuorvantaCL /INI=$INI /RUN=\"$name\""
  "$PROG" "/INI=$INI" "/RUN=$name" </dev/null >"$out" 2>&1 || rc=$?
  grep -E '\]: (Summary|Result): ' "$out" || true
  if [ "$rc" -ne 0 ]; then
    cat "$out"
    echo "demo: the run of \"$name\" ended with exit code $rc" >&2
    exit "$rc"
  fi
}
agree() {
  if ! diff -r "$LEFT" "$RIGHT"; then
    echo "demo: left and right differ after $1" >&2
    exit 1
  fi
  echo "left and right agree"
}

# A few files, older than the changes made later.
mkdir -p "$LEFT/Fotos/Sommer 2024" "$LEFT/Dokumente/Übersicht" "$LEFT/leer"
echo "Notizen zur Reise" >"$LEFT/Fotos/Sommer 2024/Notizen.txt"
head -c 20000 /dev/urandom >"$LEFT/Fotos/Sommer 2024/Strand am Meer.jpg"
echo "Bericht, erste Fassung" >"$LEFT/Dokumente/Bericht März.txt"
echo "Café, Straße, naïve" >"$LEFT/Dokumente/Übersicht/Größen und Maße.txt"
echo "Hallo" >"$LEFT/liesmich.txt"
echo "ein verwaister Stand" >"$RIGHT/nur rechts.txt"
# Two files the right already has: the stray file is then a third of the
# right side, below the example's limit for deletions in unattended runs.
cp "$LEFT/liesmich.txt" "$RIGHT/liesmich.txt"
mkdir -p "$RIGHT/Fotos/Sommer 2024"
cp "$LEFT/Fotos/Sommer 2024/Notizen.txt" "$RIGHT/Fotos/Sommer 2024/Notizen.txt"
find "$LEFT" "$RIGHT" -mindepth 1 -exec touch -d '1 hour ago' {} +

section "Before: left has files, right two of them and one stray file"
listing
run "Example Mirror"
listing
agree "the mirror"

run "Example Two-Way"
echo "(this run records the state of both sides in the database)"

section "Changes: left edits a file and deletes one, right edits another and adds a folder"
echo "Bericht, zweite Fassung" >"$LEFT/Dokumente/Bericht März.txt"
rm "$LEFT/Fotos/Sommer 2024/Notizen.txt"
echo "Hallo, von rechts geändert" >"$RIGHT/liesmich.txt"
mkdir -p "$RIGHT/Neu von rechts"
echo "neu" >"$RIGHT/Neu von rechts/Ideen für später.txt"
listing

run "Example Two-Way"
run "Example Two-Way"
listing
agree "the two-way runs"
for f in "Dokumente/Bericht März.txt:Bericht, zweite Fassung" \
  "liesmich.txt:Hallo, von rechts geändert" "Neu von rechts/Ideen für später.txt:neu"; do
  [ "$(cat "$LEFT/${f%%:*}")" = "${f#*:}" ] || {
    echo "demo: ${f%%:*} does not hold the newest text" >&2
    exit 1
  }
done
if [ -e "$RIGHT/Fotos/Sommer 2024/Notizen.txt" ]; then
  echo "demo: the file deleted on the left is still on the right" >&2
  exit 1
fi

section "Versions: a backup profile keeps a replaced file as an older version"
BACKUP=$WORK/backup
mkdir -p "$BACKUP"
add "/NEWNAME=Example Versions" /MODE=STANDARD "/LEFT=$LEFT/" "/RIGHT=$BACKUP/" L2R \
  KeepMultipleVersions MaxVersions=2
run "Example Versions"
echo "Bericht, dritte Fassung" >"$LEFT/Dokumente/Bericht März.txt"
echo "(left edits Dokumente/Bericht März.txt again)"
run "Example Versions"
echo "--- backup/Dokumente:"
(cd "$BACKUP/Dokumente" && find . -maxdepth 1 -type f -printf '  %P  (%s bytes)\n' | LC_ALL=C sort)
OLDER="$BACKUP/Dokumente/Bericht März.\$1\$.txt"
if [ "$(cat "$OLDER" 2>/dev/null)" != "Bericht, zweite Fassung" ]; then
  echo "demo: the replaced file was not kept as $OLDER" >&2
  exit 1
fi
echo "the replaced text is kept as: Dokumente/Bericht März.\$1\$.txt"
run "Example Mirror"
agree "the last mirror"

section "Logs of the runs (in $WORK/logs)"
ls -1 "$WORK/logs"
echo
echo "Done: the work folder is $WORK"
