#!/usr/bin/env python3
"""Checks the test vault server on its own, with requests signed here.

The signing below is written from the published Signature Version 4
description (hashlib and hmac only) and shares no code with the server or
the program. Usage: glacier_selftest.py PORT ACCESS_KEY SECRET [REGION]
Prints "ok <name>" per check and exits non-zero at the first failure.
"""

import datetime
import hashlib
import hmac
import http.client
import json
import sys
import time
import urllib.parse

PORT = int(sys.argv[1])
ACCESS = sys.argv[2]
SECRET = sys.argv[3]
REGION = sys.argv[4] if len(sys.argv) > 4 else "us-east-1"
MIB = 1 << 20


def tree_hash(data):
    level = [hashlib.sha256(data[i:i + MIB]).digest() for i in range(0, max(len(data), 1), MIB)]
    while len(level) > 1:
        level = [hashlib.sha256(b"".join(level[i:i + 2])).digest() if i + 1 < len(level)
                 else level[i] for i in range(0, len(level), 2)]
    return level[0].hex()


def sign(method, path, headers, body, secret=SECRET, stamp=None):
    """Adds x-amz-date and Authorization to headers (a dict, lower-case names)."""
    now = stamp or datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    headers["x-amz-date"] = now
    headers["host"] = "127.0.0.1:%d" % PORT
    p, _, q = path.partition("?")
    enc = lambda t: urllib.parse.quote(urllib.parse.unquote(t), safe="-_.~")
    query = "&".join(sorted("=".join(enc(x) for x in i.partition("=")[::2])
                            for i in q.split("&"))) if q else ""
    names = sorted(headers)
    canon_headers = "".join("%s:%s\n" % (n, headers[n].strip()) for n in names)
    signed = ";".join(names)
    canonical = "\n".join([method, p, query, canon_headers, signed,
                           hashlib.sha256(body).hexdigest()])
    scope = "%s/%s/glacier/aws4_request" % (now[:8], REGION)
    sts = "\n".join(["AWS4-HMAC-SHA256", now, scope,
                     hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for piece in (now[:8], REGION, "glacier", "aws4_request"):
        k = hmac.new(k, piece.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" \
        % (ACCESS, scope, signed, sig)


def call(method, path, body=b"", headers=None, version=True, **kw):
    h = {k.lower(): v for k, v in (headers or {}).items()}
    if version:
        h["x-amz-glacier-version"] = "2012-06-01"
    sign(method, path, h, body, **kw)
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    c.request(method, path, body=body if body or method in ("PUT", "POST") else None, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def control(path, obj=None):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    c.request("POST", path, body=json.dumps(obj or {}).encode())
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 200, path


def expect(name, cond, detail=""):
    if not cond:
        print("FAILED %s %s" % (name, detail))
        sys.exit(1)
    print("ok " + name)


def code_of(data):
    try:
        return json.loads(data.decode())["code"]
    except (ValueError, KeyError):
        return None


def main():
    s, _, d = call("GET", "/-/vaults")
    expect("empty vault list", s == 200 and json.loads(d)["VaultList"] == [], d)

    s, h, _ = call("PUT", "/-/vaults/photos")
    expect("create vault", s == 201 and h.get("location", "").endswith("/vaults/photos"))
    s, _, d = call("GET", "/-/vaults/photos")
    v = json.loads(d)
    expect("describe vault", s == 200 and v["VaultName"] == "photos" and
           v["LastInventoryDate"] is None and v["NumberOfArchives"] == 0 and
           v["VaultARN"].endswith(":vaults/photos"), d)
    s, _, d = call("GET", "/-/vaults/nothere")
    expect("missing vault 404", s == 404 and code_of(d) == "ResourceNotFoundException")
    s, _, d = call("PUT", "/-/vaults/bad%20name")
    expect("vault name refused", s == 400, d)

    # Refusals of the signature, the date and the version header.
    s, _, d = call("GET", "/-/vaults", secret=SECRET + "x")
    expect("wrong secret refused", s == 403 and code_of(d) == "InvalidSignatureException", d)
    old = (datetime.datetime.now(datetime.timezone.utc) -
           datetime.timedelta(minutes=20)).strftime("%Y%m%dT%H%M%SZ")
    s, _, d = call("GET", "/-/vaults", stamp=old)
    expect("old date refused", s == 403 and code_of(d) == "InvalidSignatureException", d)
    s, _, d = call("GET", "/-/vaults", version=False)
    expect("missing version refused", s == 400 and code_of(d) == "MissingParameterValueException",
           d)
    s, _, d = call("GET", "/-/vaults?marker=abc&limit=2")
    expect("query signed in sorted order", s == 400 and
           code_of(d) == "InvalidParameterValueException", d)

    # One-request upload with both hashes checked.
    data = bytes(range(256)) * 4096 + b"tail"  # 1 MiB + 4 bytes: two chunks
    good = {"x-amz-archive-description": "docs/a.txt",
            "x-amz-content-sha256": hashlib.sha256(data).hexdigest(),
            "x-amz-sha256-tree-hash": tree_hash(data)}
    s, h, _ = call("POST", "/-/vaults/photos/archives", data, good)
    archive = h.get("x-amz-archive-id")
    expect("upload archive", s == 201 and archive and
           h.get("x-amz-sha256-tree-hash") == tree_hash(data))
    s, _, d = call("POST", "/-/vaults/photos/archives", data,
                   dict(good, **{"x-amz-sha256-tree-hash": "0" * 64}))
    expect("wrong tree hash refused", s == 400 and b"Checksum mismatch" in d, d)
    s, _, d = call("POST", "/-/vaults/photos/archives", data,
                   dict(good, **{"x-amz-content-sha256": "0" * 64}))
    expect("wrong content hash refused", s == 400, d)
    s, _, d = call("POST", "/-/vaults/photos/archives", b"",
                   dict(good, **{"x-amz-content-sha256": hashlib.sha256(b"").hexdigest(),
                                 "x-amz-sha256-tree-hash": tree_hash(b"")}))
    expect("empty archive refused", s == 400, d)

    # Multipart: 1 MiB parts, the last one shorter.
    big = bytes((i * 7) & 255 for i in range(MIB * 5 // 2))
    s, h, _ = call("POST", "/-/vaults/photos/multipart-uploads", b"",
                   {"x-amz-part-size": str(MIB), "x-amz-archive-description": "big.bin"})
    up = h.get("x-amz-multipart-upload-id")
    expect("initiate multipart", s == 201 and up)
    s, _, _ = call("POST", "/-/vaults/photos/multipart-uploads", b"",
                   {"x-amz-part-size": str(MIB + 1)})
    expect("part size not a power of two refused", s == 400)
    for a in range(0, len(big), MIB):
        part = big[a:a + MIB]
        s, h, d = call("PUT", "/-/vaults/photos/multipart-uploads/" + up, part,
                       {"content-range": "bytes %d-%d/*" % (a, a + len(part) - 1),
                        "x-amz-content-sha256": hashlib.sha256(part).hexdigest(),
                        "x-amz-sha256-tree-hash": tree_hash(part)})
        expect("part at %d" % a, s == 204 and h.get("x-amz-sha256-tree-hash") == tree_hash(part),
               d)
    s, _, d = call("PUT", "/-/vaults/photos/multipart-uploads/" + up, b"x" * 10,
                   {"content-range": "bytes 5-14/*",
                    "x-amz-content-sha256": hashlib.sha256(b"x" * 10).hexdigest(),
                    "x-amz-sha256-tree-hash": tree_hash(b"x" * 10)})
    expect("misaligned part refused", s == 400, d)
    s, _, d = call("GET", "/-/vaults/photos/multipart-uploads/" + up)
    parts = json.loads(d)["Parts"]
    expect("list parts", s == 200 and [p["RangeInBytes"] for p in parts] ==
           ["0-1048575", "1048576-2097151", "2097152-2621439"], d)
    s, _, d = call("GET", "/-/vaults/photos/multipart-uploads")
    expect("list uploads", s == 200 and
           [u["MultipartUploadId"] for u in json.loads(d)["UploadsList"]] == [up], d)
    s, _, d = call("POST", "/-/vaults/photos/multipart-uploads/" + up, b"",
                   {"x-amz-archive-size": str(len(big)), "x-amz-sha256-tree-hash": "1" * 64})
    expect("complete with wrong tree hash refused", s == 400, d)
    s, _, d = call("POST", "/-/vaults/photos/multipart-uploads/" + up, b"",
                   {"x-amz-archive-size": str(len(big) - 1),
                    "x-amz-sha256-tree-hash": tree_hash(big)})
    expect("complete with wrong size refused", s == 400, d)
    s, h, _ = call("POST", "/-/vaults/photos/multipart-uploads/" + up, b"",
                   {"x-amz-archive-size": str(len(big)), "x-amz-sha256-tree-hash": tree_hash(big)})
    big_id = h.get("x-amz-archive-id")
    expect("complete multipart", s == 201 and big_id and
           h.get("x-amz-sha256-tree-hash") == tree_hash(big))
    s, _, d = call("GET", "/-/vaults/photos/multipart-uploads/" + up)
    expect("completed upload is gone", s == 404, d)
    s, h, _ = call("POST", "/-/vaults/photos/multipart-uploads", b"", {"x-amz-part-size": str(MIB)})
    s, _, _ = call("DELETE", "/-/vaults/photos/multipart-uploads/" + h["x-amz-multipart-upload-id"])
    expect("abort multipart", s == 204)

    # Jobs: a retrieval waits the set time, then gives the bytes.
    control("/_qv/config", {"job_delay": 1.0})
    body = json.dumps({"Type": "archive-retrieval", "ArchiveId": big_id,
                       "Description": "Download big.bin"}).encode()
    s, h, _ = call("POST", "/-/vaults/photos/jobs", body)
    job = h.get("x-amz-job-id")
    expect("initiate retrieval", s == 202 and job)
    s, _, d = call("GET", "/-/vaults/photos/jobs/" + job)
    j = json.loads(d)
    expect("job in progress", j["StatusCode"] == "InProgress" and j["Completed"] is False and
           j["Action"] == "ArchiveRetrieval" and j["ArchiveId"] == big_id, d)
    s, _, _ = call("GET", "/-/vaults/photos/jobs/%s/output" % job)
    expect("output refused while in progress", s == 404)
    time.sleep(1.3)
    s, _, d = call("GET", "/-/vaults/photos/jobs/" + job)
    j = json.loads(d)
    expect("job succeeded", j["StatusCode"] == "Succeeded" and j["Completed"] is True and
           j["SHA256TreeHash"] == tree_hash(big), d)
    s, h, d = call("GET", "/-/vaults/photos/jobs/%s/output" % job)
    expect("job output", s == 200 and d == big and h.get("x-amz-sha256-tree-hash") ==
           tree_hash(big))
    s, h, d = call("GET", "/-/vaults/photos/jobs/%s/output" % job, headers={"range": "bytes=1048576-"})
    expect("job output by range", s == 206 and d == big[MIB:] and
           h.get("content-range") == "bytes 1048576-2621439/2621440")
    s, _, d = call("GET", "/-/vaults/photos/jobs")
    expect("list jobs", s == 200 and [x["JobId"] for x in json.loads(d)["JobList"]] == [job], d)

    # Inventory: refused before the first one, then CSV and JSON.
    body = json.dumps({"Type": "inventory-retrieval", "Format": "CSV"}).encode()
    s, _, _ = call("POST", "/-/vaults/photos/jobs", body)
    expect("inventory refused before the first", s != 202)
    control("/_qv/config", {"job_delay": 0})
    control("/_qv/inventory")
    s, _, d = call("GET", "/-/vaults/photos")
    v = json.loads(d)
    expect("vault counts after inventory", v["NumberOfArchives"] == 2 and
           v["SizeInBytes"] == len(data) + len(big) and v["LastInventoryDate"], d)
    s, h, _ = call("POST", "/-/vaults/photos/jobs", body)
    s, h, d = call("GET", "/-/vaults/photos/jobs/%s/output" % h["x-amz-job-id"])
    lines = d.decode().splitlines()
    expect("csv inventory", s == 200 and h.get("content-type") == "text/csv" and
           lines[0] == "ArchiveId,ArchiveDescription,CreationDate,Size,SHA256TreeHash" and
           lines[1].startswith(archive + ",docs/a.txt,") and
           lines[2].startswith(big_id + ",big.bin,"), d)
    s, h, _ = call("POST", "/-/vaults/photos/jobs",
                   json.dumps({"Type": "inventory-retrieval", "Format": "JSON"}).encode())
    s, h, d = call("GET", "/-/vaults/photos/jobs/%s/output" % h["x-amz-job-id"])
    inv = json.loads(d)
    expect("json inventory", h.get("content-type") == "application/json" and
           [a["ArchiveId"] for a in inv["ArchiveList"]] == [archive, big_id] and
           inv["ArchiveList"][1]["Size"] == len(big), d)

    # A failed and an expired job.
    control("/_qv/config", {"job_fail": True})
    s, h, _ = call("POST", "/-/vaults/photos/jobs", json.dumps(
        {"Type": "archive-retrieval", "ArchiveId": archive}).encode())
    s, _, d = call("GET", "/-/vaults/photos/jobs/" + h["x-amz-job-id"])
    expect("failed job", json.loads(d)["StatusCode"] == "Failed", d)
    control("/_qv/config", {"job_fail": False, "job_expire_after": 0})
    s, h, _ = call("POST", "/-/vaults/photos/jobs", json.dumps(
        {"Type": "archive-retrieval", "ArchiveId": archive}).encode())
    s, _, d = call("GET", "/-/vaults/photos/jobs/%s/output" % h["x-amz-job-id"])
    expect("expired job", s == 404, d)
    control("/_qv/config", {"job_expire_after": None})

    # A failure the test injects, once.
    control("/_qv/config", {"faults": [{"method": "GET", "path_contains": "/vaults/photos",
                                        "count": 1, "status": 500}]})
    s1, _, _ = call("GET", "/-/vaults/photos")
    s2, _, _ = call("GET", "/-/vaults/photos")
    expect("injected failure once", s1 == 500 and s2 == 200)

    # Paging of the vault list, 10 a page.
    for i in range(11):
        call("PUT", "/-/vaults/v%02d" % i)
    s, _, d = call("GET", "/-/vaults")
    p1 = json.loads(d)
    s, _, d = call("GET", "/-/vaults?marker=" + p1["Marker"])
    p2 = json.loads(d)
    names = [x["VaultName"] for x in p1["VaultList"] + p2["VaultList"]]
    expect("vault pages", len(p1["VaultList"]) == 10 and p2["Marker"] is None and
           names == sorted(["photos"] + ["v%02d" % i for i in range(11)]), names)

    # Deletion: a vault with archives is kept.
    s, _, _ = call("DELETE", "/-/vaults/photos")
    expect("non-empty vault kept", s == 400)
    s, _, _ = call("DELETE", "/-/vaults/photos/archives/" + archive)
    s2, _, _ = call("DELETE", "/-/vaults/photos/archives/" + archive)
    expect("delete archive", s == 204 and s2 == 404)
    s, _, _ = call("DELETE", "/-/vaults/v00")
    expect("delete vault", s == 204)
    print("all ok")


main()
