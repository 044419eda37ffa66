#!/usr/bin/env python3
"""The benchmark's peer of the program's vault uploads: an independent client.

It makes the vault and uploads every file below ROOT as one archive (one
POST each, the archive description the file's path below ROOT, as the
program names them), from THREADS threads with a keep-alive connection
each, every request signed here with Signature Version 4 for the service
"glacier" (hashlib and hmac only, written from the published description;
it shares no code with the program or the server).

Usage: glacier_peer.py PORT ACCESS_KEY SECRET_FILE REGION VAULT ROOT THREADS
The secret is read from SECRET_FILE, never taken from the command line.
"""

import datetime
import hashlib
import hmac
import http.client
import os
import queue
import sys
import threading
import urllib.parse

MIB = 1 << 20


def tree_hash(data):
    level = [hashlib.sha256(data[i:i + MIB]).digest() for i in range(0, max(len(data), 1), MIB)]
    while len(level) > 1:
        level = [hashlib.sha256(b"".join(level[i:i + 2])).digest() if i + 1 < len(level)
                 else level[i] for i in range(0, len(level), 2)]
    return level[0].hex()


class Client:
    def __init__(self, port, access, secret, region):
        self.port, self.access, self.secret, self.region = port, access, secret, region
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=b"", extra=None):
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        payload = hashlib.sha256(body).hexdigest()
        h = {"host": "127.0.0.1:%d" % self.port, "x-amz-date": now,
             "x-amz-glacier-version": "2012-06-01", "x-amz-content-sha256": payload}
        h.update(extra or {})
        names = sorted(h)
        canonical = "\n".join([method, urllib.parse.quote(path, safe="/-_.~"), "",
                               "".join("%s:%s\n" % (n, h[n].strip()) for n in names),
                               ";".join(names), payload])
        scope = "%s/%s/glacier/aws4_request" % (now[:8], self.region)
        sts = "\n".join(["AWS4-HMAC-SHA256", now, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
        k = ("AWS4" + self.secret).encode()
        for piece in (now[:8], self.region, "glacier", "aws4_request"):
            k = hmac.new(k, piece.encode(), hashlib.sha256).digest()
        sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
        h["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (
            self.access, scope, ";".join(names), sig)
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        if r.status // 100 != 2:
            raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:300]))
        return r


def main():
    port, access, secret_file, region, vault, root, threads = sys.argv[1:8]
    port, threads = int(port), int(threads)
    with open(secret_file, encoding="utf-8") as f:
        secret = f.read().strip()
    Client(port, access, secret, region).call("PUT", "/-/vaults/" + vault)
    files = queue.Queue()
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            files.put((p, os.path.relpath(p, root)))
    errors = []

    def work():
        c = Client(port, access, secret, region)
        while not errors:
            try:
                p, rel = files.get_nowait()
            except queue.Empty:
                return
            try:
                with open(p, "rb") as f:
                    data = f.read()
                c.call("POST", "/-/vaults/%s/archives" % vault, data, {
                    "x-amz-archive-description": urllib.parse.quote(rel, safe="/"),
                    "x-amz-sha256-tree-hash": tree_hash(data)})
            except Exception as e:  # noqa: BLE001 - the first failure ends the run
                errors.append("%s: %s" % (rel, e))

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if errors:
        sys.exit("upload failed: " + errors[0])


if __name__ == "__main__":
    main()
