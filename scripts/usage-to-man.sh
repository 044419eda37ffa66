#!/bin/sh
# Turns the program's usage text (app/shell/Usage.txt, the text of --help)
# and the man page's own sections (app/shell/ManSections.txt) into a man
# page in roff:
#   usage-to-man.sh <text> <man page> <version> [<sections> <manual folder>]
# "Usage: " begins the synopsis; a line that ends with ":" alone is a
# section ("Exit codes:" is EXIT STATUS); "  term  text" an entry
# (a term alone on its line takes the deeper lines below it as its text);
# "$ command" an example, "> " its continued lines; other lines are
# paragraphs. "@DOCDIR@" stands for the manual's folder. Only POSIX sh and
# awk are needed.
set -eu
In=$1 Out=$2 Version=$3 Sections=${4:-} DocDir=${5:-}
Tmp="$Out.tmp.$$"
trap 'rm -f "$Tmp"' EXIT
awk -v version="$Version" -v docdir="$DocDir" '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  sub(/^[.'"'"']/, "\\\\\\&&", s)
  return s
}
function endnofill() { if (nofill) print ".fi"; nofill = 0 }
function endexample() { if (example) { print ".fi"; print ".RE"; gap = 1 }; example = 0 }
BEGIN {
  print ".TH QUORVANTACL 1 \"\" \"QuorvantaCL " version "\" \"User Commands\""
  print ".SH NAME"
}
NR == 1 {
  sub(/^QuorvantaCL v@VERSION@ - /, "")
  print "QuorvantaCL \\- " esc($0)
  next
}
{ gsub(/@DOCDIR@/, docdir) }
/^\$ / || (example && /^> /) {
  if (!example) { print ".PP"; print ".RS 4"; print ".nf" }
  example = 1
  t = substr($0, 3)
  if (/^> /) t = "    " t
  print esc(t)
  next
}
{ endexample() }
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
  if (h == "EXIT CODES") h = "EXIT STATUS"
  print ".SH " esc(h)
  gap = 0
  entry = 0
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
  entry = 1
  next
}
/^   +[^ ]/ { t = $0; sub(/^ +/, "", t); print esc(t); next }
# A paragraph right after an entry is not part of the entry.
{ if (gap || entry) print ".PP"; gap = 0; entry = 0; print esc($0) }
END { endexample(); endnofill() }
' "$In" ${Sections:+"$Sections"} >"$Tmp"
mv "$Tmp" "$Out"
trap - EXIT
