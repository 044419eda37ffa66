#!/usr/bin/env python3
"""Known answers of the Azure blob signatures, computed apart from the client.

SharedKey (blob service, version 2016-05-31): the string to sign is the verb,
the standard headers (Content-Length empty when 0), the canonicalized x-ms-
headers (lower-case names sorted as byte strings, values of one name joined by
",", runs of blanks as one) and the canonicalized resource (/account + path,
then each query parameter sorted by name as "\\nname:value", values
percent-decoded and joined by ","). A shared access signature of version
2016-05-31 signs permissions, start, expiry, /blob/account/container[/blob],
identifier, address range, protocol, version and five reply overrides, one a
line.

Run: python3 tests/protocols/azure_signing_vectors.py; its lines are pasted
into test_AzureSigning.cpp.
"""
import base64
import hashlib
import hmac
import re
import urllib.parse

KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
DATE = "Sun, 20 Dec 2026 09:30:00 GMT"


def sign(text):
    mac = hmac.new(base64.b64decode(KEY), text.encode("utf-8"), hashlib.sha256).digest()
    return base64.b64encode(mac).decode("ascii")


def canonical_headers(headers):
    by_name = {}
    for name, value in headers:
        if not name.lower().startswith("x-ms-"):
            continue
        by_name.setdefault(name.lower(), []).append(re.sub(r"[ \t]+", " ", value))
    out = ""
    for name in sorted(by_name, key=lambda n: n.encode("utf-8")):
        out += name + ":" + ",".join(by_name[name]) + "\n"
    return out


def canonical_resource(account, path, query):
    out = "/" + account + (path or "/")
    params = {}
    for name, value in query:
        params.setdefault(name, []).append(urllib.parse.unquote(value))
    for name in sorted(params, key=lambda n: n.encode("utf-8")):
        out += "\n" + name + ":" + ",".join(params[name])
    return out


def string_to_sign(verb, length, content_type, headers, account, path, query, std=None):
    std = std or {}
    lines = [verb, std.get("content-encoding", ""), std.get("content-language", ""),
             str(length) if length else "", std.get("content-md5", ""), content_type, ""]
    lines += [std.get(k, "") for k in ("if-modified-since", "if-match", "if-none-match",
                                       "if-unmodified-since", "range")]
    return "\n".join(lines) + "\n" + canonical_headers(headers) + canonical_resource(account, path, query)


def show(label, text):
    print(label + " string to sign: " + repr(text))
    print(label + " signature: " + sign(text))


# 1. A blob write with metadata whose names are prefixes of each other, in
#    the emulator's path style (the account twice in the resource).
show("put", string_to_sign(
    "PUT", 11, "text/plain",
    [("x-ms-blob-type", "BlockBlob"), ("x-ms-meta-a-b", "2"), ("x-ms-meta-a", "1"),
     ("x-ms-meta-a1", "3"), ("x-ms-meta-note", "two  \t blanks"), ("x-ms-date", DATE),
     ("x-ms-version", "2016-05-31")],
    "devstoreaccount1", "/devstoreaccount1/c1/dir/a%20b.txt", []))

# 2. The account's container list with a repeated query name, service host style.
show("list", string_to_sign(
    "GET", 0, "", [("x-ms-date", DATE), ("x-ms-version", "2016-05-31")],
    "acct", "", [("comp", "list"), ("prefix", "a%2Fb"), ("comp", "x")]))

# 3. Shared access signatures from a policy: a blob with permissions and
#    expiry only, and a container with a stored policy's identifier.
def sas(perm, start, expiry, resource, ident):
    return "\n".join([perm, start, expiry, resource, ident, "", "", "2016-05-31", "", "", "", "", ""])


for label, text in (("sas blob", sas("r", "", "2026-12-21T10:00:00Z", "/blob/acct/c/d/b b", "")),
                    ("sas container", sas("", "2026-12-20T09:00:00Z", "2026-12-21T09:00:00Z",
                                          "/blob/devstoreaccount1/pol", "readers"))):
    print(label + " string to sign: " + repr(text))
    print(label + " signature: " + urllib.parse.quote(sign(text), safe=""))
