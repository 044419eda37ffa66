#!/usr/bin/env python3
"""Expected values of test_GlacierClient.cpp, made without the program.

Tree hashes (SHA-256 over 1 MiB chunks, pairs combined level by level, a
last odd hash moved up) of the pattern byte i = (i * 7 + i // 65536) % 251
for several sizes, and Signature Version 4 of a few requests for the
service "glacier" (hashlib and hmac only). Run: python3 glacier_vectors.py
"""
import hashlib
import hmac
import urllib.parse

MIB = 1 << 20


def pattern(n):
    return bytes((i * 7 + i // 65536) % 251 for i in range(n))


def tree_hash(data):
    level = [hashlib.sha256(data[i:i + MIB]).digest() for i in range(0, len(data), MIB)]
    if not level:
        level = [hashlib.sha256(b"").digest()]
    while len(level) > 1:
        nxt = []
        for i in range(0, len(level), 2):
            nxt.append(hashlib.sha256(level[i] + level[i + 1]).digest()
                       if i + 1 < len(level) else level[i])
        level = nxt
    return level[0].hex()


def enc(s):
    return urllib.parse.quote(s, safe="-_.~")


def sign(method, path, host, amz_date, content_sha, payload, key_id, secret, region):
    p, _, q = path.partition("?")
    items = []
    if q:
        for it in q.split("&"):
            k, _, v = it.partition("=")
            items.append(enc(k) + "=" + enc(v))
    items.sort()
    headers = [("host", host)]
    if content_sha:
        headers.append(("x-amz-content-sha256", content_sha))
    headers += [("x-amz-date", amz_date), ("x-amz-glacier-version", "2012-06-01")]
    signed = ";".join(h for h, _ in headers)
    canon = "\n".join([method, urllib.parse.quote(p, safe="-_.~/") or "/", "&".join(items),
                       "".join("%s:%s\n" % h for h in headers), signed, payload])
    scope = "%s/%s/glacier/aws4_request" % (amz_date[:8], region)
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                     hashlib.sha256(canon.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for piece in (amz_date[:8], region, "glacier", "aws4_request"):
        k = hmac.new(k, piece.encode(), hashlib.sha256).digest()
    return ("AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s"
            % (key_id, scope, signed, hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()))


for n in (0, 1, MIB - 1, MIB, MIB + 1, 2 * MIB, 3 * MIB, 3 * MIB + 1, 5 * MIB + MIB // 2,
          7 * MIB + 5):
    print('{%d, "%s"},' % (n, tree_hash(pattern(n))))

EMPTY = hashlib.sha256(b"").hexdigest()
body = b"Glacier archive body\n"
cases = [
    ("GET", "/-/vaults", "glacier.us-east-1.amazonaws.com", "20120525T002453Z", "", EMPTY,
     "us-east-1"),
    ("GET", "/-/vaults?marker=arn:aws:glacier:eu-west-2:012345678901:vaults/v09&limit=2",
     "127.0.0.1:8443", "20261220T000000Z", "", EMPTY, "eu-west-2"),
    ("GET", "/-/vaults/v1/jobs?b=1&a=2&a=1&ab=1", "127.0.0.1:8443", "20261220T235959Z", "",
     EMPTY, "eu-west-2"),
    ("POST", "/-/vaults/my.vault_1-x/archives", "glacier.ap-northeast-2.amazonaws.com",
     "20180314T093005Z", hashlib.sha256(body).hexdigest(), hashlib.sha256(body).hexdigest(),
     "ap-northeast-2"),
]
for c in cases:
    print('"%s",' % sign(c[0], c[1], c[2], c[3], c[4], c[5], "AKIDEXAMPLE",
                         "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", c[6]))
