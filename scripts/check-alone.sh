#!/usr/bin/env bash
# Checks that every source compiles alone, and every header included first:
# the unity batches and the precompiled standard headers of the normal build
# let a unit use what only a neighbour in its batch included. Configures
# ./build-alone (or $ALONE_DIR) without either, then runs each unit's compile
# command with -fsyntax-only, and each header's as the one include of a unit
# with the flags of a source that includes it, as many at once as there are
# processors. Lists the files that fail.
# A file whose inputs are those of a check that passed before is not compiled
# again: scripts/alone-checked.txt keeps a key per file that passed, made of
# the compiler's version, the command's flags, the file's text and the text
# of every header of the checkout it includes, directly or through others.
# Commit the list with the change: CI then compiles only what the change
# touched. QV_ALONE_ALL=1 compiles every file.
#   scripts/check-alone.sh [REGEX]   only the files whose path matches
set -euo pipefail
cd "$(dirname "$0")/.."
ALONE_DIR=${ALONE_DIR:-build-alone}
scripts/install-deps.sh >/dev/null
# The system's c++ (g++) unless CXX says otherwise: the builds compile with
# clang, so this is where g++ sees each file a change reaches. Not "g++":
# the version text in each key names the compiler as called.
export CXX=${CXX:-c++} CC=${CC:-cc}
# No compiler launcher: ccache does not keep a syntax check.
# The code's order is the link's: a syntax check's flags leave it out.
cmake -S . -B "$ALONE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_UNITY=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQV_ORDER_CODE=OFF \
  -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= >/dev/null
exec python3 - "$ALONE_DIR/compile_commands.json" "${1:-.}" <<'EOF'
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys

root = os.getcwd() + "/"
# Each source once (a test program's shared unit is in every program), and
# not the build folder's own empty units of the precompiled headers.
build = os.path.dirname(os.path.abspath(sys.argv[1])) + "/"
units = []
for u in json.load(open(sys.argv[1])):
    if not u["file"].startswith(build) and all(u["file"] != v["file"] for v in units):
        units.append(u)
wanted = re.compile(sys.argv[2])
texts = {u["file"]: open(u["file"], errors="replace").read() for u in units}

def check_only(command):
    args = shlex.split(command)
    i = args.index("-o")
    del args[i : i + 2]
    return args + ["-fsyntax-only"]

def header_unit(header):
    # The flags of a source that includes it: its include folders are
    # those of the library that uses it.
    name = os.path.basename(header)
    include = re.compile(r'#include\s+"([^"]*/)?' + re.escape(name) + '"')
    unit = next((u for u in units if include.search(texts[u["file"]])), None)
    # One only other headers include: a source of its folder's library.
    folder = os.path.dirname(root + header) + "/"
    unit = unit or next((u for u in units if u["file"].startswith(folder)), None)
    if unit is None:
        return None
    args = check_only(unit["command"])
    i = args.index("-c")
    del args[i : i + 2]
    return unit["directory"], args + ["-x", "c++", "-"], '#include "%s"\n' % (root + header)

jobs = []
for u in units:
    path = u["file"][len(root) :]
    if wanted.search(path):
        jobs.append((path, u["directory"], check_only(u["command"]), None))
for folder in ("app", "sync", "Units", "platform", "protocols", "tests", "bench", "fuzz"):
    for top, _, files in os.walk(folder):
        for f in sorted(files):
            path = os.path.join(top, f)
            if f.endswith(".h") and wanted.search(path):
                unit = header_unit(path)
                if unit:
                    jobs.append((path, *unit))

# The key of a check: what decides whether it passes.
include_line = re.compile(r'^[ \t]*#[ \t]*include[ \t]*[<"]([^">]+)[">]', re.M)
versions = {}
read_cache = {}

def read(path):
    if path not in read_cache:
        with open(path, "rb") as f:
            read_cache[path] = f.read()
    return read_cache[path]

def key_of(path, directory, args, text):
    compiler = args[0]
    if compiler not in versions:
        versions[compiler] = subprocess.run([compiler, "--version"], capture_output=True).stdout
    flags = [a.replace(build[:-1], "<build>").replace(root[:-1], "<root>") for a in args[1:]]
    dirs = [a[2:] for a in args if a.startswith("-I") and a[2:].startswith(root)]
    h = hashlib.sha256(versions[compiler] + "\0".join(flags).encode())
    start = root + path
    todo, seen = [start], {start}
    while todo:
        f = todo.pop()
        data = read(f)
        h.update(b"\0" + f[len(root):].encode() + b"\0" + data)
        for name in include_line.findall(data.decode(errors="replace")):
            for d in [os.path.dirname(f)] + dirs:
                cand = os.path.normpath(os.path.join(d, name))
                if os.path.isfile(cand):
                    if cand.startswith(root) and cand not in seen:
                        seen.add(cand)
                        todo.append(cand)
                    break
    return h.hexdigest()

list_file = root + "scripts/alone-checked.txt"
passed_before = set()
if os.path.exists(list_file) and os.environ.get("QV_ALONE_ALL") != "1":
    passed_before = {l.split()[0] for l in open(list_file) if l.strip()}
keys = {job[0]: key_of(*job) for job in jobs}
todo_jobs = [j for j in jobs if keys[j[0]] not in passed_before]

def run(job):
    path, directory, args, text = job
    p = subprocess.run(args, cwd=directory, input=text or "", capture_output=True, text=True)
    return path, p.returncode, p.stdout + p.stderr

print("Compiling %d files alone (%d passed with the same inputs before)"
      % (len(todo_jobs), len(jobs) - len(todo_jobs)), flush=True)
failed = []
with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
    for path, rc, out in pool.map(run, todo_jobs):
        if rc:
            failed.append(path)
            print("\n".join(out.splitlines()[:20]), flush=True)
# The list keeps the files of the checkout that pass now; a file left out by
# REGEX keeps its entry.
entries = {"%s %s" % (keys[j[0]], j[0]) for j in jobs if j[0] not in failed}
if wanted.pattern != "." and os.path.exists(list_file):
    entries |= {l.strip() for l in open(list_file) if l.strip() and l.split()[1] not in keys}
entries = sorted(entries, key=lambda e: e.split()[1])
text = "".join(e + "\n" for e in entries)
if not os.path.exists(list_file) or open(list_file).read() != text:
    with open(list_file + ".new", "w") as f:
        f.write(text)
    os.replace(list_file + ".new", list_file)
if not failed:
    print("Every file compiles alone")
    sys.exit(0)
print("These files do not compile alone:")
print("\n".join(sorted(failed)))
sys.exit(1)
EOF
