#!/usr/bin/env python3
"""Expected values of test_S3Signing.cpp, computed from the published
descriptions of the two signature versions with the standard library only
(hashlib, hmac, base64, urllib.parse): python3 tests/protocols/s3_signing_vectors.py

Names and tokens are given here decoded and encoded by the published rules
(every byte but A-Z a-z 0-9 - _ . ~ as %XX, "/" kept in a path), so the
encoding is checked as well as the signing."""
import base64
import hashlib
import hmac
from urllib.parse import quote

EMPTY = hashlib.sha256(b"").hexdigest()


def enc(text, slash_too):
    return quote(text.encode("utf-8"), safe="-_.~" if slash_too else "-_.~/")


def v4(verb, path, query, headers, payload, amz_time, region, secret, key_id):
    canonical_query = "&".join(
        sorted(enc(k, True) + "=" + enc(v, True) for k, v in query))
    items = sorted((k.lower(), " ".join(v.strip().split())) for k, v in headers)
    block = "".join(k + ":" + v + "\n" for k, v in items)
    signed = ";".join(k for k, _ in items)
    canonical = "\n".join([verb, path, canonical_query, block, signed, payload])
    day = amz_time[:8]
    scope = day + "/" + region + "/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_time, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    k = hmac.new(("AWS4" + secret).encode(), day.encode(), hashlib.sha256).digest()
    for part in (region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    sig = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    return canonical, to_sign, sig, signed


def v2(verb, md5, ctype, date, amz, resource, secret):
    block = "".join(k.lower() + ":" + v.strip() + "\n" for k, v in sorted(amz))
    to_sign = verb + "\n" + md5 + "\n" + ctype + "\n" + date + "\n" + block + resource
    sig = base64.b64encode(hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest())
    return to_sign, sig.decode()


def show(name, values):
    print("==", name)
    for v in values:
        print(repr(v))


AWS_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
AWS_ID = "AKIAIOSFODNN7EXAMPLE"
T = "20130524T000000Z"
HOST = "examplebucket.s3.amazonaws.com"

# The published Version 4 examples of S3 (header form).
show("aws get object range", v4("GET", "/test.txt", [],
     [("Host", HOST), ("Range", "bytes=0-9"), ("x-amz-content-sha256", EMPTY),
      ("x-amz-date", T)], EMPTY, T, "us-east-1", AWS_KEY, AWS_ID))
body = hashlib.sha256(b"Welcome to Amazon S3.").hexdigest()
show("aws put object", v4("PUT", "/" + enc("test$file.text", False), [],
     [("Host", HOST), ("Date", "Fri, 24 May 2013 00:00:00 GMT"),
      ("x-amz-content-sha256", body), ("x-amz-date", T),
      ("x-amz-storage-class", "REDUCED_REDUNDANCY")], body, T, "us-east-1", AWS_KEY, AWS_ID))
show("aws get lifecycle", v4("GET", "/", [("lifecycle", "")],
     [("Host", HOST), ("x-amz-content-sha256", EMPTY), ("x-amz-date", T)],
     EMPTY, T, "us-east-1", AWS_KEY, AWS_ID))
show("aws list objects", v4("GET", "/", [("max-keys", "2"), ("prefix", "J")],
     [("Host", HOST), ("x-amz-content-sha256", EMPTY), ("x-amz-date", T)],
     EMPTY, T, "us-east-1", AWS_KEY, AWS_ID))

# Requests as the client sends them to a server addressed in the path:
# "Date" in its own form, "Host" with the port, the payload hash; 6 March
# 2018 14:03:09 UTC, region eu-central-1, key and secret "S3RVER".
D = "Tue, 06 Mar 2018 14:03:09 +0000"
T2 = "20180306T140309Z"
H2 = "127.0.0.1:9000"
base = [("Date", D), ("Host", H2)]
for name, verb, key, query, payload in [
        ("blank plus percent query hash", "GET", "dir/a b+c%d?e#f.txt", [], EMPTY),
        ("non-ascii", "GET", "Ünïcödé/ä ö.txt", [], EMPTY),
        ("part upload", "PUT", "big file.bin",
         [("partNumber", "3"), ("uploadId", "2f1e0a")],
         hashlib.sha256(b"part data").hexdigest()),
        ("abort upload", "DELETE", "x#y", [("uploadId", "U1")], EMPTY),
        ("initiate upload", "POST", "new+obj", [("uploads", "")], EMPTY)]:
    hs = base + [("x-amz-content-sha256", payload)]
    if verb == "POST":
        hs.append(("x-amz-acl", "bucket-owner-full-control"))
        hs.append(("x-amz-storage-class", "STANDARD_IA"))
    show(name, v4(verb, "/bkt/" + enc(key, False), query, hs, payload, T2,
                  "eu-central-1", "S3RVER", "S3RVER"))

# A page of a listing: continuation token and prefix encoded with slashes.
show("list page token", v4("GET", "/bkt", [
    ("continuation-token", "1/ab+cd=="), ("delimiter", "/"), ("list-type", "2"),
    ("max-keys", "100"), ("prefix", "dir/ä +%")],
    base + [("x-amz-content-sha256", EMPTY)], EMPTY, T2, "eu-central-1", "S3RVER", "S3RVER"))

# Header names where one is the start of another, and a value with inner
# blanks: sorted by name, the blanks made one.
show("prefix header names", v4("PUT", "/bkt/k", [], base + [
    ("x-amz-meta-a", "2"), ("x-amz-meta", "  one   two "),
    ("x-amz-content-sha256", EMPTY)], EMPTY, T2, "eu-central-1", "S3RVER", "S3RVER"))

# The published Version 2 examples (object GET and PUT, virtual-hosted).
show("aws v2 get", v2("GET", "", "", "Tue, 27 Mar 2007 19:36:42 +0000", [],
                      "/johnsmith/photos/puppy.jpg", AWS_KEY))
show("aws v2 put", v2("PUT", "", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", [],
                      "/johnsmith/photos/puppy.jpg", AWS_KEY))
# Version 2 with "x-amz-date" (the date line then stays empty), an access
# header and a query that names a part.
show("v2 amz date put", v2("PUT", "", "text/plain", "", [
    ("x-amz-date", D), ("x-amz-acl", "public-read")],
    "/bkt/" + enc("a b+c.txt", False), "S3RVER"))
show("v2 part", v2("PUT", "", "", "", [("x-amz-date", D)],
                   "/bkt/" + enc("big file.bin", False) + "?partNumber=3&uploadId=2f1e0a",
                   "S3RVER"))
