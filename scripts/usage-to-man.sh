#!/bin/sh
# Turns the program's usage text (app/shell/Usage.txt, the text of --help)
# into a man page in roff: usage-to-man.sh <text> <man page> <version>.
# "Usage: " begins the synopsis; a line that ends with ":" alone is a
# section; "  term  text" an entry
# (a term alone on its line takes the deeper lines below it as its text);
# other lines are paragraphs. Only POSIX sh and awk are needed.
set -eu
In=$1 Out=$2 Version=$3
Tmp="$Out.tmp.$$"
trap 'rm -f "$Tmp"' EXIT
awk -v version="$Version" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  sub(/^[.'"'"']/, "\\\\\\&&", s)
  return s
}
function endnofill() { if (nofill) print ".fi"; nofill = 0 }
BEGIN {
  print ".TH QUORVANTACL 1 \"\" \"QuorvantaCL " version "\" \"User Commands\""
  print ".SH NAME"
}
NR == 1 {
  sub(/^QuorvantaCL v@VERSION@ - /, "")
  print "QuorvantaCL \\- " esc($0)
  next
}
/^$/ { endnofill(); gap = 1; next }
/^Usage: / {
  print ".SH SYNOPSIS"
  print ".nf"
  nofill = 1
  print esc(substr($0, 8))
  next
}
/^[^ ].*:$/ && !/ .*: / {
  endnofill()
  h = toupper(substr($0, 1, length($0) - 1))
  print ".SH " esc(h)
  gap = 0
  next
}
nofill { t = $0; sub(/^ +/, "", t); print esc(t); next }
/^  [^ ]/ {
  line = substr($0, 3)
  n = index(line, "  ")
  print ".TP"
  if (n > 0) {
    text = substr(line, n)
    sub(/^ +/, "", text)
    print ".B " esc(substr(line, 1, n - 1))
    print esc(text)
  } else {
    print ".B " esc(line)
  }
  gap = 0
  next
}
/^   +[^ ]/ { t = $0; sub(/^ +/, "", t); print esc(t); next }
{ if (gap) print ".PP"; gap = 0; print esc($0) }
END { endnofill() }
' "$In" >"$Tmp"
mv "$Tmp" "$Out"
trap - EXIT
