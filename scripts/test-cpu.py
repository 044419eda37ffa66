#!/usr/bin/env python3
# Runs each ctest entry of a build folder that runs several tests per process
# (its *_suites.cmake lists) and prints its wall and processor time, so that
# the entries that compute more than they wait can be told from the others:
#   scripts/test-cpu.py BUILD_DIR [JOBS] [REGEX] > costs.txt
# Each line: processor seconds, wall seconds, their ratio, the entry's name;
# the end of a failed entry's output goes to the standard error.
# The processor time is that of every process the entry started: each entry
# runs under a reaper of its own (--reap), which collects the servers and
# browsers whose parent ended before them.
import concurrent.futures, ctypes, glob, os, re, resource, signal, subprocess, sys, tempfile, time


def reap(fd, cmd):
    # PR_SET_CHILD_SUBREAPER: orphaned descendants come to this process.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)
    child = subprocess.Popen(cmd, start_new_session=True)
    # Orphans are collected as they end, not left as zombies a test might
    # wait to see gone.
    while True:
        pid, raw = os.waitpid(-1, 0)
        if pid == child.pid:
            status = os.waitstatus_to_exitcode(raw)
            break
    deadline = time.monotonic() + 5
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            if time.monotonic() > deadline:
                # Left running after the entry ended: what ran so far counts.
                for d in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open("/proc/%s/stat" % d) as f:
                            parent = f.read().rsplit(")", 1)[1].split()[1]
                        if parent == str(os.getpid()):
                            os.kill(int(d), signal.SIGKILL)
                    except (OSError, IndexError):
                        pass
            time.sleep(0.05)
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    with os.fdopen(fd, "w") as out:
        out.write("%f\n" % (ru.ru_utime + ru.ru_stime))
    sys.exit(status if status >= 0 else 128 - status)


if len(sys.argv) > 1 and sys.argv[1] == "--reap":
    reap(int(sys.argv[2]), sys.argv[3:])

build = sys.argv[1]
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
wanted = re.compile(sys.argv[3] if len(sys.argv) > 3 else ".")
entries = []
add = re.compile(r'^add_test\(\[=\[(.*?)\]=\] \[==\[(.*?)\]==\] \[==\[(.*?)\]==\]\)$')
modify = re.compile(r'ENVIRONMENT_MODIFICATION \[==\[(.*?)\]==\]')
props = re.compile(r'WORKING_DIRECTORY \[==\[(.*?)\]==\] TIMEOUT (\d+) ENVIRONMENT \[==\[(.*?)\]==\]')
for f in sorted(glob.glob(os.path.join(build, "*_suites.cmake"))):
    last = None
    for line in open(f):
        m = add.match(line.strip())
        if m:
            last = m.groups()
            continue
        p = props.search(line)
        if p and last and wanted.search(last[0]):
            env = dict(os.environ)
            for kv in p.group(3).split(";"):
                k, _, v = kv.partition("=")
                env[k] = v
            for kv in modify.findall(line):
                k, _, v = kv.partition("=")
                op, _, v = v.partition(":")
                env[k] = env.get(k, "") + v if op == "string_append" else v
            entries.append((last[0], [last[1], last[2]], p.group(1), int(p.group(2)), env))
            last = None

def run(e):
    name, cmd, cwd, timeout, env = e
    start = time.monotonic()
    r, w = os.pipe()
    out = tempfile.TemporaryFile()
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--reap", str(w)] + cmd,
                         cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                         stderr=subprocess.STDOUT, pass_fds=(w,), start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        told = f.read().strip()
    status = p.wait()
    if status != 0:
        # The end of a failed entry's output, for the reader.
        out.seek(0)
        sys.stderr.write("=== %s\n%s\n" % (name, out.read()[-6000:].decode(errors="replace")))
    out.close()
    wall = time.monotonic() - start
    cpu = float(told) if told else 0.0
    return name, wall, cpu, status

with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, wall, cpu, status in pool.map(run, entries):
        print("%.2f %.2f %.2f %s%s" % (cpu, wall, cpu / wall if wall else 0, name,
                                      "" if status == 0 else " (failed)"), flush=True)
