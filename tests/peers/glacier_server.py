#!/usr/bin/env python3
"""A small cold-storage vault service for the tests, on 127.0.0.1.

It speaks the REST requests of API version 2012-06-01 as the service
documents them: vaults, archives (one request or multipart uploads with
"bytes a-b/*" ranges), jobs (inventory and archive retrieval) and their
output, with AWS Signature Version 4 for the service "glacier". It refuses
what the service refuses: a wrong signature, a date outside 15 minutes, a
missing x-amz-glacier-version, a body whose x-amz-content-sha256 or
x-amz-sha256-tree-hash does not match.

Every archive and part is a file below the data folder; the rest of the
state is state.json there, written after every change, so a client killed
in the middle leaves the server as the service would be.

Not part of the service: requests to /_qv/ are unsigned controls of the
test (POST /_qv/config with a JSON object, POST /_qv/inventory to take the
vault inventories now, GET /_qv/state, GET /_qv/log).
"""

import argparse
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIB = 1024 * 1024
API_VERSION = "2012-06-01"
VAULT_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,255}$")


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def tree_hash_of_chunk_hashes(hashes):
    if not hashes:
        hashes = [hashlib.sha256(b"").digest()]
    while len(hashes) > 1:
        level = []
        for i in range(0, len(hashes), 2):
            if i + 1 < len(hashes):
                level.append(hashlib.sha256(hashes[i] + hashes[i + 1]).digest())
            else:
                level.append(hashes[i])
        hashes = level
    return hashes[0]


def chunk_hashes_of_file(path, start=0, length=None):
    out = []
    with open(path, "rb") as f:
        f.seek(start)
        left = length
        while True:
            n = MIB if left is None else min(MIB, left)
            if n <= 0:
                break
            block = f.read(n)
            if not block:
                break
            out.append(hashlib.sha256(block).digest())
            if left is not None:
                left -= len(block)
    return out


def tree_hash_hex(data):
    hashes = [hashlib.sha256(data[i:i + MIB]).digest() for i in range(0, len(data), MIB)]
    return tree_hash_of_chunk_hashes(hashes).hex()


def iso_now(t=None):
    t = time.time() if t is None else t
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (d.microsecond // 1000)


def uri_encode(text, keep_slash):
    safe = "-_.~" + ("/" if keep_slash else "")
    return urllib.parse.quote(text, safe=safe)


class ServiceError(Exception):
    def __init__(self, status, code, message, kind="Client"):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.kind = kind


class State:
    """Vaults, archives, uploads and jobs, persisted in Data/state.json."""

    def __init__(self, data_dir, account, region):
        self.dir = data_dir
        self.account = account
        self.region = region
        self.lock = threading.RLock()
        self.config = {"job_delay": 0.0, "job_fail": False, "job_expire_after": None,
                       "faults": [], "page_size": None}
        self.vaults = {}
        self.log = []
        path = os.path.join(self.dir, "state.json")
        if os.path.exists(path):
            with open(path, "r", encoding="utf-8") as f:
                saved = json.load(f)
            self.vaults = saved.get("vaults", {})
            self.config.update(saved.get("config", {}))
        os.makedirs(os.path.join(self.dir, "archives"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "uploads"), exist_ok=True)

    def save(self):
        path = os.path.join(self.dir, "state.json")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"vaults": self.vaults, "config": self.config}, f)
        os.replace(tmp, path)

    def arn(self, vault):
        return "arn:aws:glacier:%s:%s:vaults/%s" % (self.region, self.account, vault)

    def vault(self, name):
        v = self.vaults.get(name)
        if v is None:
            raise ServiceError(404, "ResourceNotFoundException",
                               "Vault not found for ARN: " + self.arn(name))
        return v

    def archive_path(self, archive_id):
        return os.path.join(self.dir, "archives", archive_id)

    def upload_dir(self, upload_id):
        return os.path.join(self.dir, "uploads", upload_id)

    def describe_vault(self, name):
        v = self.vault(name)
        inv = v.get("inventory")
        return {
            "CreationDate": v["created"],
            "LastInventoryDate": inv["date"] if inv else None,
            "NumberOfArchives": len(inv["archives"]) if inv else 0,
            "SizeInBytes": sum(a["Size"] for a in inv["archives"]) if inv else 0,
            "VaultARN": self.arn(name),
            "VaultName": name,
        }

    def take_inventory(self):
        now = iso_now()
        for v in self.vaults.values():
            v["inventory"] = {"date": now, "archives": [
                {"ArchiveId": aid, "ArchiveDescription": a["description"],
                 "CreationDate": a["created"], "Size": a["size"],
                 "SHA256TreeHash": a["tree_hash"]}
                for aid, a in sorted(v["archives"].items(), key=lambda kv: kv[1]["created"])]}
        self.save()

    def job_view(self, vault_name, job):
        """The job as the service describes it now (completes by the clock)."""
        now = time.time()
        status, completed, completion, message = "InProgress", False, None, None
        if now >= job["ready_at"]:
            completed = True
            completion = iso_now(job["ready_at"])
            if job["fail"]:
                status, message = "Failed", "The job failed"
            else:
                status, message = "Succeeded", "Succeeded"
        d = {
            "Action": "ArchiveRetrieval" if job["type"] == "archive-retrieval"
            else "InventoryRetrieval",
            "ArchiveId": job.get("archive_id"),
            "ArchiveSHA256TreeHash": None,
            "ArchiveSizeInBytes": None,
            "Completed": completed,
            "CompletionDate": completion,
            "CreationDate": iso_now(job["created"]),
            "InventoryRetrievalParameters": None,
            "InventorySizeInBytes": None,
            "JobDescription": job.get("description"),
            "JobId": job["id"],
            "RetrievalByteRange": None,
            "SHA256TreeHash": None,
            "SNSTopic": job.get("sns_topic"),
            "StatusCode": status,
            "StatusMessage": message,
            "Tier": "Standard",
            "VaultARN": self.arn(vault_name),
        }
        if job["type"] == "archive-retrieval":
            d["ArchiveSizeInBytes"] = job["size"]
            d["ArchiveSHA256TreeHash"] = job["tree_hash"]
            d["SHA256TreeHash"] = job["tree_hash"]
            d["RetrievalByteRange"] = "0-%d" % (job["size"] - 1)
        else:
            d["InventoryRetrievalParameters"] = {"Format": job["format"], "StartDate": None,
                                                 "EndDate": None, "Limit": None, "Marker": None}
            if completed and status == "Succeeded":
                d["InventorySizeInBytes"] = len(self.inventory_output(vault_name, job))
        return d

    def job_expired(self, job):
        # The test's setting of now applies to every job.
        after = self.config.get("job_expire_after")
        if after is None:
            after = job.get("expire_after")
        return after is not None and time.time() >= job["ready_at"] + after

    def find_job(self, vault_name, job_id):
        v = self.vault(vault_name)
        job = v["jobs"].get(job_id)
        if job is None or self.job_expired(job):
            raise ServiceError(404, "ResourceNotFoundException",
                               "The job ID was not found: " + job_id)
        return job

    def inventory_output(self, vault_name, job):
        snap = job["inventory"]
        if job["format"] == "CSV":
            lines = ["ArchiveId,ArchiveDescription,CreationDate,Size,SHA256TreeHash"]
            for a in snap["archives"]:
                desc = a["ArchiveDescription"]
                if any(c in desc for c in ',"\r\n') or desc.startswith(" "):
                    desc = '"' + desc.replace('"', '""') + '"'
                lines.append("%s,%s,%s,%d,%s" % (a["ArchiveId"], desc, a["CreationDate"],
                                                 a["Size"], a["SHA256TreeHash"]))
            return ("\r\n".join(lines) + "\r\n").encode("utf-8")
        return json.dumps({"VaultARN": self.arn(vault_name), "InventoryDate": snap["date"],
                           "ArchiveList": snap["archives"]},
                          separators=(",", ":")).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QVColdVault/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    # ---- plumbing ---------------------------------------------------
    def reply(self, status, headers=None, body=b"", content_type=None):
        if getattr(self, "hold", 0):
            # kept until the state's lock is left (handle_any sends it)
            self.held = (status, headers, body, content_type)
            return
        self.send_response(status)
        self.send_header("x-amzn-RequestId", secrets.token_urlsafe(18))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def reply_json(self, status, obj, headers=None):
        self.reply(status, headers, json.dumps(obj, separators=(",", ":")).encode("utf-8"),
                   "application/json")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            raise ServiceError(411, "MissingContentLengthException",
                               "Content-Length is required", "Client")
        n = self.headers.get("Content-Length")
        if n is None:
            return None
        n = int(n)
        data = bytearray()
        while len(data) < n:
            block = self.rfile.read(min(n - len(data), 1 << 20))
            if not block:
                break
            data += block
        return bytes(data)

    def handle_any(self):
        st = self.server.state
        body = None
        try:
            body = self.read_body()
            raw_path, _, raw_query = self.path.partition("?")
            if raw_path.startswith("/_qv/"):
                return self.control(raw_path, body or b"")
            with st.lock:
                st.log.append({"method": self.command, "path": self.path,
                               "headers": {k.lower(): v for k, v in self.headers.items()
                                           if k.lower() != "authorization"},
                               "signed": "authorization" in {k.lower() for k in self.headers}})
                fault = self.take_fault()
            if fault is not None and fault.get("delay"):
                time.sleep(float(fault["delay"]))
                if not fault.get("drop"):
                    fault = None
            if fault is not None and fault.get("hold"):
                # handled as usual, but the answer comes that much later
                self.hold = float(fault["hold"])
                fault = None
            if fault is not None:
                if fault.get("drop"):
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                raise ServiceError(fault.get("status", 500),
                                   fault.get("code", "ServiceUnavailableException"),
                                   "Injected failure", "Server")
            self.check_signature(raw_path, raw_query, body or b"")
            self.route(raw_path, urllib.parse.parse_qs(raw_query, keep_blank_values=True),
                       body)
            if getattr(self, "hold", 0):
                time.sleep(self.hold)
                self.hold = 0
                if getattr(self, "held", None):
                    held, self.held = self.held, None
                    self.reply(*held)
        except ServiceError as e:
            self.hold = 0
            self.reply_json(e.status, {"code": e.code, "message": e.message, "type": e.kind})
        except (ConnectionError, BrokenPipeError):
            self.close_connection = True
        except Exception as e:  # the service answers 500 for its own faults
            self.hold = 0
            self.reply_json(500, {"code": "ServiceUnavailableException",
                                  "message": "internal: %r" % (e,), "type": "Server"})

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    def take_fault(self):
        for f in self.server.state.config["faults"]:
            if f.get("count", 0) <= 0:
                continue
            if f.get("method") and f["method"] != self.command:
                continue
            if f.get("path_contains") and f["path_contains"] not in self.path:
                continue
            if f.get("after", 0) > 0:
                f["after"] -= 1
                continue
            f["count"] -= 1
            return f
        return None

    # ---- Signature Version 4 -----------------------------------------
    def check_signature(self, raw_path, raw_query, body):
        st = self.server.state
        version = self.headers.get("x-amz-glacier-version")
        if version is None:
            raise ServiceError(400, "MissingParameterValueException",
                               "Required parameter missing: API version")
        if version != API_VERSION:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Invalid API version: " + version)
        auth = self.headers.get("Authorization")
        if not auth:
            raise ServiceError(403, "MissingAuthenticationTokenException",
                               "Missing Authentication Token")
        m = re.match(r"^AWS4-HMAC-SHA256 (.*)$", auth)
        if not m:
            raise ServiceError(400, "IncompleteSignatureException",
                               "Authorization header requires AWS4-HMAC-SHA256")
        parts = {}
        for item in m.group(1).split(","):
            k, _, v = item.strip().partition("=")
            parts[k] = v
        for k in ("Credential", "SignedHeaders", "Signature"):
            if k not in parts:
                raise ServiceError(400, "IncompleteSignatureException",
                                   "Authorization header requires '%s' parameter" % k)
        cred = parts["Credential"].split("/")
        if len(cred) != 5 or cred[3] != "glacier" or cred[4] != "aws4_request":
            raise ServiceError(403, "InvalidSignatureException",
                               "Credential should be scoped to a valid service and terminator")
        key_id, date_stamp, region = cred[0], cred[1], cred[2]
        if key_id != self.server.access_key:
            raise ServiceError(403, "UnrecognizedClientException",
                               "The security token included in the request is invalid.")
        if region != st.region:
            raise ServiceError(403, "InvalidSignatureException",
                               "Credential should be scoped to a valid region, not '%s'." % region)
        amz_date = self.headers.get("x-amz-date")
        if not amz_date or not re.match(r"^\d{8}T\d{6}Z$", amz_date):
            raise ServiceError(400, "IncompleteSignatureException",
                               "Authorization header requires existence of either a "
                               "'X-Amz-Date' or a 'Date' header.")
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
        if abs(time.time() - when) > 15 * 60:
            raise ServiceError(403, "InvalidSignatureException",
                               "Signature expired: %s is now earlier or later than the "
                               "allowed 15 minutes." % amz_date)
        if date_stamp != amz_date[:8]:
            raise ServiceError(403, "InvalidSignatureException",
                               "Date in Credential scope does not match YYYYMMDD from ISO-8601 "
                               "version of date from HTTP")
        signed = parts["SignedHeaders"].split(";")
        if "host" not in signed or "x-amz-date" not in signed:
            raise ServiceError(403, "InvalidSignatureException",
                               "Signed headers must include host and x-amz-date")
        lines = []
        for name in signed:
            value = self.headers.get(name)
            if value is None:
                raise ServiceError(403, "InvalidSignatureException",
                                   "Signed header %s is missing" % name)
            lines.append(name + ":" + " ".join(value.strip().split()))
        query_items = []
        if raw_query:
            for item in raw_query.split("&"):
                k, _, v = item.partition("=")
                query_items.append((uri_encode(urllib.parse.unquote(k), False),
                                    uri_encode(urllib.parse.unquote(v), False)))
        query_items.sort()
        canonical = "\n".join([
            self.command,
            uri_encode(urllib.parse.unquote(raw_path), True) or "/",
            "&".join(k + "=" + v for k, v in query_items),
            "\n".join(lines) + "\n",
            parts["SignedHeaders"],
            sha256_hex(body),
        ])
        scope = "%s/%s/glacier/aws4_request" % (date_stamp, region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             sha256_hex(canonical.encode("utf-8"))])
        k = ("AWS4" + self.server.secret_key).encode("utf-8")
        for piece in (date_stamp, region, "glacier", "aws4_request"):
            k = hmac.new(k, piece.encode("utf-8"), hashlib.sha256).digest()
        expected = hmac.new(k, to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, parts["Signature"]):
            raise ServiceError(403, "InvalidSignatureException",
                               "The request signature we calculated does not match the "
                               "signature you provided.\n\nThe Canonical String for this "
                               "request should have been\n'%s'\n\nThe String-to-Sign should "
                               "have been\n'%s'\n" % (canonical, to_sign))

    def check_payload(self, body, tree_hash_required=True):
        content = self.headers.get("x-amz-content-sha256")
        if content is None:
            raise ServiceError(400, "MissingParameterValueException",
                               "Required parameter missing: x-amz-content-sha256")
        if content != sha256_hex(body):
            raise ServiceError(400, "InvalidParameterValueException",
                               "Content-SHA256 mismatch: the x-amz-content-sha256 header "
                               "does not match the body")
        th = self.headers.get("x-amz-sha256-tree-hash")
        if th is None:
            if tree_hash_required:
                raise ServiceError(400, "MissingParameterValueException",
                                   "Required parameter missing: x-amz-sha256-tree-hash")
            return None
        actual = tree_hash_hex(body)
        if th != actual:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Checksum mismatch: expected %s (calculated), got %s" %
                               (actual, th))
        return actual

    # ---- routing ------------------------------------------------------
    def route(self, raw_path, query, body):
        st = self.server.state
        segs = [urllib.parse.unquote(s) for s in raw_path.split("/")]
        if len(segs) < 3 or segs[0] != "" or segs[1] not in ("-", st.account) or \
                segs[2] != "vaults":
            raise ServiceError(404, "ResourceNotFoundException", "No such resource: " + raw_path)
        segs = segs[3:]
        if segs and segs[-1] == "" and len(segs) > 0:
            segs = segs[:-1]
        m = self.command
        with st.lock:
            if not segs:
                if m == "GET":
                    return self.list_vaults(query)
            elif len(segs) == 1:
                return {"PUT": self.create_vault, "GET": self.describe_vault,
                        "DELETE": self.delete_vault}.get(m, self.bad_method)(segs[0])
            elif segs[1] == "archives":
                if len(segs) == 2 and m == "POST":
                    return self.upload_archive(segs[0], body)
                if len(segs) == 3 and m == "DELETE":
                    return self.delete_archive(segs[0], segs[2])
            elif segs[1] == "multipart-uploads":
                if len(segs) == 2:
                    if m == "POST":
                        return self.initiate_upload(segs[0])
                    if m == "GET":
                        return self.list_uploads(segs[0], query)
                elif len(segs) == 3:
                    h = {"PUT": lambda: self.upload_part(segs[0], segs[2], body),
                         "GET": lambda: self.list_parts(segs[0], segs[2], query),
                         "POST": lambda: self.complete_upload(segs[0], segs[2]),
                         "DELETE": lambda: self.abort_upload(segs[0], segs[2])}.get(m)
                    if h:
                        return h()
            elif segs[1] == "jobs":
                if len(segs) == 2:
                    if m == "POST":
                        return self.initiate_job(segs[0], body)
                    if m == "GET":
                        return self.list_jobs(segs[0], query)
                elif len(segs) == 3 and m == "GET":
                    return self.describe_job(segs[0], segs[2])
                elif len(segs) == 4 and segs[3] == "output" and m == "GET":
                    return self.job_output(segs[0], segs[2])
            elif segs[1] == "notification-configuration" and len(segs) == 2:
                return self.notifications(segs[0], body)
        raise ServiceError(404, "ResourceNotFoundException", "No such resource: " + raw_path)

    def bad_method(self, *_):
        raise ServiceError(405, "UnsupportedOperation", "Method not allowed")

    def page(self, items, query, default_limit, key):
        limit = self.server.state.config.get("page_size") or default_limit
        if "limit" in query:
            try:
                limit = int(query["limit"][0])
            except ValueError:
                raise ServiceError(400, "InvalidParameterValueException", "Invalid limit")
            if limit < 1:
                raise ServiceError(400, "InvalidParameterValueException", "Invalid limit")
        start = 0
        if "marker" in query:
            marker = query["marker"][0]
            keys = [key(i) for i in items]
            if marker not in keys:
                raise ServiceError(400, "InvalidParameterValueException",
                                   "Invalid marker: " + marker)
            start = keys.index(marker)
        chunk = items[start:start + limit]
        nxt = key(items[start + limit]) if start + limit < len(items) else None
        return chunk, nxt

    # ---- vaults -------------------------------------------------------
    def list_vaults(self, query):
        st = self.server.state
        names = sorted(st.vaults)
        chunk, nxt = self.page(names, query, 10, lambda n: st.arn(n))
        self.reply_json(200, {"Marker": nxt, "VaultList": [st.describe_vault(n) for n in chunk]})

    def create_vault(self, name):
        st = self.server.state
        if not VAULT_NAME.match(name):
            raise ServiceError(400, "InvalidParameterValueException",
                               "The vault name is not valid: " + name)
        if name not in st.vaults:
            st.vaults[name] = {"created": iso_now(), "archives": {}, "uploads": {}, "jobs": {},
                               "inventory": None, "notifications": None}
            st.save()
        self.reply(201, {"Location": "/%s/vaults/%s" % (st.account, name)})

    def describe_vault(self, name):
        self.reply_json(200, self.server.state.describe_vault(name))

    def delete_vault(self, name):
        st = self.server.state
        v = st.vault(name)
        if v["archives"]:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Vault not empty or recently written to: " + st.arn(name))
        del st.vaults[name]
        st.save()
        self.reply(204)

    def notifications(self, name, body):
        st = self.server.state
        v = st.vault(name)
        if self.command == "GET":
            if not v.get("notifications"):
                raise ServiceError(404, "ResourceNotFoundException",
                                   "No notification configuration is set for vault: " + name)
            return self.reply_json(200, v["notifications"])
        if self.command == "PUT":
            v["notifications"] = json.loads((body or b"{}").decode("utf-8"))
        elif self.command == "DELETE":
            v["notifications"] = None
        else:
            self.bad_method()
        st.save()
        self.reply(204)

    # ---- archives -----------------------------------------------------
    def description(self):
        d = self.headers.get("x-amz-archive-description", "")
        if len(d) > 1024 or any(ord(c) < 32 or ord(c) > 126 for c in d):
            raise ServiceError(400, "InvalidParameterValueException",
                               "Invalid archive description")
        return d

    def upload_archive(self, name, body):
        st = self.server.state
        v = st.vault(name)
        if body is None:
            raise ServiceError(411, "MissingContentLengthException",
                               "Content-Length is required")
        desc = self.description()
        if len(body) == 0:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Invalid Content-Length: 0")
        th = self.check_payload(body)
        aid = secrets.token_urlsafe(104)[:138]
        with open(st.archive_path(aid), "wb") as f:
            f.write(body)
        v["archives"][aid] = {"description": desc, "created": iso_now(), "size": len(body),
                              "tree_hash": th}
        st.save()
        self.reply(201, {"Location": "/%s/vaults/%s/archives/%s" % (st.account, name, aid),
                         "x-amz-archive-id": aid, "x-amz-sha256-tree-hash": th})

    def delete_archive(self, name, aid):
        st = self.server.state
        v = st.vault(name)
        if aid not in v["archives"]:
            raise ServiceError(404, "ResourceNotFoundException",
                               "Archive not found: " + aid)
        del v["archives"][aid]
        try:
            os.remove(st.archive_path(aid))
        except OSError:
            pass
        st.save()
        self.reply(204)

    # ---- multipart uploads --------------------------------------------
    def upload(self, name, uid):
        v = self.server.state.vault(name)
        u = v["uploads"].get(uid)
        if u is None:
            raise ServiceError(404, "ResourceNotFoundException",
                               "The upload ID was not found: " + uid)
        return v, u

    def initiate_upload(self, name):
        st = self.server.state
        v = st.vault(name)
        size = self.headers.get("x-amz-part-size")
        if size is None:
            raise ServiceError(400, "MissingParameterValueException",
                               "Required parameter missing: x-amz-part-size")
        try:
            size = int(size)
        except ValueError:
            size = 0
        if size < MIB or size > 4096 * MIB or size & (size - 1):
            raise ServiceError(400, "InvalidParameterValueException",
                               "Invalid part size: %s" % self.headers.get("x-amz-part-size"))
        desc = self.description()
        uid = secrets.token_urlsafe(69)[:92]
        os.makedirs(st.upload_dir(uid))
        v["uploads"][uid] = {"description": desc, "created": iso_now(), "part_size": size,
                             "parts": {}}
        st.save()
        self.reply(201, {"Location": "/%s/vaults/%s/multipart-uploads/%s" % (st.account, name,
                                                                             uid),
                         "x-amz-multipart-upload-id": uid})

    def upload_part(self, name, uid, body):
        st = self.server.state
        _, u = self.upload(name, uid)
        if body is None:
            raise ServiceError(411, "MissingContentLengthException",
                               "Content-Length is required")
        rng = self.headers.get("Content-Range", "")
        m = re.match(r"^bytes (\d+)-(\d+)/\*$", rng)
        if not m:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Invalid Content-Range: " + rng)
        a, b = int(m.group(1)), int(m.group(2))
        if b < a or b - a + 1 != len(body):
            raise ServiceError(400, "InvalidParameterValueException",
                               "Content-Range %s does not match the body of %d bytes" %
                               (rng, len(body)))
        if a % u["part_size"] != 0 or len(body) > u["part_size"]:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Content-Range %s does not fit the part size %d" %
                               (rng, u["part_size"]))
        th = self.check_payload(body)
        with open(os.path.join(st.upload_dir(uid), str(a)), "wb") as f:
            f.write(body)
        u["parts"][str(a)] = {"end": b, "tree_hash": th}
        st.save()
        self.reply(204, {"x-amz-sha256-tree-hash": th})

    def list_parts(self, name, uid, query):
        st = self.server.state
        _, u = self.upload(name, uid)
        starts = sorted(int(k) for k in u["parts"])
        chunk, nxt = self.page(starts, query, 50, str)
        self.reply_json(200, {
            "ArchiveDescription": u["description"], "CreationDate": u["created"],
            "Marker": nxt, "MultipartUploadId": uid, "PartSizeInBytes": u["part_size"],
            "Parts": [{"RangeInBytes": "%d-%d" % (s, u["parts"][str(s)]["end"]),
                       "SHA256TreeHash": u["parts"][str(s)]["tree_hash"]} for s in chunk],
            "VaultARN": st.arn(name)})

    def list_uploads(self, name, query):
        st = self.server.state
        v = st.vault(name)
        ids = sorted(v["uploads"], key=lambda i: (v["uploads"][i]["created"], i))
        chunk, nxt = self.page(ids, query, 50, lambda i: i)
        self.reply_json(200, {"Marker": nxt, "UploadsList": [
            {"ArchiveDescription": v["uploads"][i]["description"],
             "CreationDate": v["uploads"][i]["created"], "MultipartUploadId": i,
             "PartSizeInBytes": v["uploads"][i]["part_size"], "VaultARN": st.arn(name)}
            for i in chunk]})

    def complete_upload(self, name, uid):
        st = self.server.state
        v, u = self.upload(name, uid)
        size = self.headers.get("x-amz-archive-size")
        th = self.headers.get("x-amz-sha256-tree-hash")
        if size is None or th is None:
            raise ServiceError(400, "MissingParameterValueException",
                               "Required parameter missing: x-amz-archive-size and "
                               "x-amz-sha256-tree-hash")
        try:
            size = int(size)
        except ValueError:
            raise ServiceError(400, "InvalidParameterValueException", "Invalid archive size")
        pos = 0
        hashes = []
        for s in sorted(int(k) for k in u["parts"]):
            if s != pos:
                break
            part = os.path.join(st.upload_dir(uid), str(s))
            hashes += chunk_hashes_of_file(part)
            pos = u["parts"][str(s)]["end"] + 1
        if pos != size or size == 0:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Archive size %d does not match the uploaded parts (%d bytes "
                               "from 0)" % (size, pos))
        actual = tree_hash_of_chunk_hashes(hashes).hex()
        if actual != th:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Checksum mismatch: expected %s (calculated), got %s" %
                               (actual, th))
        aid = secrets.token_urlsafe(104)[:138]
        with open(st.archive_path(aid), "wb") as out:
            for s in sorted(int(k) for k in u["parts"]):
                with open(os.path.join(st.upload_dir(uid), str(s)), "rb") as f:
                    out.write(f.read())
        self.drop_upload(v, uid)
        v["archives"][aid] = {"description": u["description"], "created": iso_now(),
                              "size": size, "tree_hash": actual}
        st.save()
        self.reply(201, {"Location": "/%s/vaults/%s/archives/%s" % (st.account, name, aid),
                         "x-amz-archive-id": aid, "x-amz-sha256-tree-hash": actual})

    def drop_upload(self, v, uid):
        st = self.server.state
        d = st.upload_dir(uid)
        for f in os.listdir(d):
            os.remove(os.path.join(d, f))
        os.rmdir(d)
        del v["uploads"][uid]

    def abort_upload(self, name, uid):
        st = self.server.state
        v, _ = self.upload(name, uid)
        self.drop_upload(v, uid)
        st.save()
        self.reply(204)

    # ---- jobs ---------------------------------------------------------
    def initiate_job(self, name, body):
        st = self.server.state
        v = st.vault(name)
        try:
            p = json.loads((body or b"").decode("utf-8"))
        except ValueError:
            raise ServiceError(400, "InvalidParameterValueException", "Invalid JSON body")
        if not isinstance(p, dict):
            raise ServiceError(400, "InvalidParameterValueException", "Invalid JSON body")
        kind = p.get("Type")
        jid = secrets.token_urlsafe(69)[:92]
        job = {"id": jid, "type": kind, "created": time.time(),
               "ready_at": time.time() + float(st.config["job_delay"]),
               "fail": bool(st.config["job_fail"]),
               "expire_after": st.config["job_expire_after"],
               "description": p.get("Description"), "sns_topic": p.get("SNSTopic")}
        if kind == "archive-retrieval":
            aid = p.get("ArchiveId")
            a = v["archives"].get(aid) if isinstance(aid, str) else None
            if a is None:
                raise ServiceError(404, "ResourceNotFoundException",
                                   "Archive not found: %s" % aid)
            job.update({"archive_id": aid, "size": a["size"], "tree_hash": a["tree_hash"]})
        elif kind == "inventory-retrieval":
            fmt = p.get("Format", "JSON")
            if fmt not in ("JSON", "CSV"):
                raise ServiceError(400, "InvalidParameterValueException",
                                   "Invalid format: %s" % fmt)
            if not v.get("inventory"):
                raise ServiceError(404, "ResourceNotFoundException",
                                   "Inventory retrieval jobs need an inventory of the vault")
            job.update({"format": fmt, "inventory": v["inventory"]})
        else:
            raise ServiceError(400, "InvalidParameterValueException",
                               "Invalid job type: %s" % kind)
        if kind == "archive-retrieval":
            # the bytes as they were when the job began
            with open(st.archive_path(job["archive_id"]), "rb") as f:
                data = f.read()
            with open(os.path.join(st.dir, "archives", "job-" + jid), "wb") as f:
                f.write(data)
        v["jobs"][jid] = job
        st.save()
        self.reply(202, {"Location": "/%s/vaults/%s/jobs/%s" % (st.account, name, jid),
                         "x-amz-job-id": jid})

    def list_jobs(self, name, query):
        st = self.server.state
        v = st.vault(name)
        jobs = [j for j in sorted(v["jobs"].values(), key=lambda j: (j["created"], j["id"]))
                if not st.job_expired(j)]
        views = [st.job_view(name, j) for j in jobs]
        if "completed" in query:
            want = query["completed"][0] == "true"
            views = [x for x in views if x["Completed"] == want]
        if "statuscode" in query:
            views = [x for x in views if x["StatusCode"] == query["statuscode"][0]]
        chunk, nxt = self.page(views, query, 50, lambda x: x["JobId"])
        self.reply_json(200, {"JobList": chunk, "Marker": nxt})

    def describe_job(self, name, jid):
        st = self.server.state
        self.reply_json(200, st.job_view(name, st.find_job(name, jid)))

    def job_output(self, name, jid):
        st = self.server.state
        job = st.find_job(name, jid)
        view = st.job_view(name, job)
        if not view["Completed"] or view["StatusCode"] != "Succeeded":
            raise ServiceError(404, "ResourceNotFoundException",
                               "The job is not currently available for download: " + jid)
        if job["type"] == "archive-retrieval":
            with open(os.path.join(st.dir, "archives", "job-" + jid), "rb") as f:
                data = f.read()
            ctype = "application/octet-stream"
        else:
            data = st.inventory_output(name, job)
            ctype = "text/csv" if job["format"] == "CSV" else "application/json"
        total = len(data)
        rng = self.headers.get("Range")
        headers = {"Accept-Ranges": "bytes"}
        status = 200
        if rng:
            m = re.match(r"^bytes=(\d+)-(\d*)$", rng)
            if not m:
                raise ServiceError(400, "InvalidParameterValueException", "Invalid range: " + rng)
            a = int(m.group(1))
            b = int(m.group(2)) if m.group(2) else total - 1
            if a > b or b >= total:
                raise ServiceError(416, "InvalidParameterValueException",
                                   "Range not satisfiable: " + rng)
            data = data[a:b + 1]
            headers["Content-Range"] = "bytes %d-%d/%d" % (a, b, total)
            status = 206
            if job["type"] == "archive-retrieval" and a % MIB == 0 and \
                    ((b + 1) % MIB == 0 or b == total - 1):
                headers["x-amz-sha256-tree-hash"] = tree_hash_hex(data)
        elif job["type"] == "archive-retrieval":
            headers["x-amz-sha256-tree-hash"] = job["tree_hash"]
        self.reply(status, headers, data, ctype)

    # ---- controls of the test -----------------------------------------
    def control(self, raw_path, body):
        st = self.server.state
        with st.lock:
            if raw_path == "/_qv/config" and self.command == "POST":
                st.config.update(json.loads(body.decode("utf-8") or "{}"))
                st.save()
                return self.reply_json(200, st.config)
            if raw_path == "/_qv/inventory" and self.command == "POST":
                st.take_inventory()
                return self.reply_json(200, {})
            if raw_path == "/_qv/state" and self.command == "GET":
                return self.reply_json(200, {"vaults": st.vaults, "config": st.config})
            if raw_path == "/_qv/log" and self.command == "GET":
                return self.reply_json(200, st.log)
        self.reply_json(404, {"code": "NoSuchControl", "message": raw_path, "type": "Client"})


def control_main(argv):
    """control PORT tls|plain PATH [JSON]: one control request, its reply printed."""
    import http.client
    port, tls, path = int(argv[0]), argv[1] == "tls", argv[2]
    body = argv[3].encode("utf-8") if len(argv) > 3 else None
    if tls:
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                        context=ssl._create_unverified_context())
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST" if body is not None else "GET", path, body=body)
    r = c.getresponse()
    sys.stdout.write(r.read().decode("utf-8"))
    return 0 if r.status == 200 else 1


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "control":
        sys.exit(control_main(sys.argv[2:]))
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret-file", required=True,
                    help="file holding the secret access key (not on the command line)")
    ap.add_argument("--region", default="us-east-1")
    ap.add_argument("--account", default="012345678901")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    os.makedirs(a.data, exist_ok=True)
    with open(a.secret_file, "r", encoding="utf-8") as f:
        secret = f.read().strip()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.state = State(a.data, a.account, a.region)
    server.access_key = a.access_key
    server.secret_key = secret
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stderr.write("listening on 127.0.0.1:%d\n" % a.port)
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
