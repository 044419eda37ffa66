#!/usr/bin/env python3
# Runs each ctest entry of a build folder that runs several tests per process
# (its *_suites.cmake lists) and prints its wall and processor time, so that
# the entries that compute more than they wait can be told from the others:
#   scripts/test-cpu.py BUILD_DIR [JOBS] [REGEX] > costs.txt
# Each line: processor seconds, wall seconds, their ratio, the entry's name.
import concurrent.futures, glob, os, re, subprocess, sys, time

build = sys.argv[1]
jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count()
wanted = re.compile(sys.argv[3] if len(sys.argv) > 3 else ".")
entries = []
add = re.compile(r'^add_test\(\[=\[(.*?)\]=\] \[==\[(.*?)\]==\] \[==\[(.*?)\]==\]\)$')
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
            entries.append((last[0], [last[1], last[2]], p.group(1), int(p.group(2)), env))
            last = None

def run(e):
    name, cmd, cwd, timeout, env = e
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        _, status, ru = os.wait4(p.pid, 0)
    except ChildProcessError:
        status, ru = 0, None
    wall = time.monotonic() - start
    cpu = (ru.ru_utime + ru.ru_stime) if ru else 0.0
    return name, wall, cpu, status

with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, wall, cpu, status in pool.map(run, entries):
        print("%.2f %.2f %.2f %s%s" % (cpu, wall, cpu / wall if wall else 0, name,
                                      "" if status == 0 else " (failed)"), flush=True)
