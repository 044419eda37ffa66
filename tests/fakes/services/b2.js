'use strict';
// "b2": a test server that answers as the B2 native interface does (see
// ../README.md), versions 1 and 2 of its paths alike: the account's
// authorisation with Basic credentials, buckets, file names with their
// versions (uploads, hide markers, unfinished large files), listing by name
// and by version with prefix and delimiter, upload URLs with tokens of their
// own, uploads checked against X-Bz-Content-Sha1 (given in advance or as 40
// hex digits after the body), large files in numbered parts, downloads by ID
// and by name with ranges, and B2's error bodies ({status, code, message}).
// The state lives in memory, the contents in files below the data folder.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const MAX_SMALL = 5 * 1000 * 1000 * 1000;
const MAX_PART = 5 * 1000 * 1000 * 1000;
const MAX_PARTS = 10000;

// The codes B2 gives for the core's faults.
const CODES = {
  400: 'bad_request',
  401: 'unauthorized',
  403: 'access_denied',
  404: 'not_found',
  429: 'too_many_requests',
  500: 'internal_error',
  503: 'service_unavailable',
};

function create(core, opts) {
  const HttpError = core.HttpError;
  const accountId = opts.accountId || 'qv-b2-account';
  const appKey = opts.appKey || 'qv-b2-key';
  const minPart = Number(opts.minPartSize || 5000000);
  const recommendedPart = Number(opts.recommendedPartSize || 100000000);
  const blobDir = path.join(core.dataDir, 'blobs');
  fs.rmSync(blobDir, { recursive: true, force: true });
  fs.mkdirSync(blobDir, { recursive: true });

  const b2err = (status, code, message) => {
    const e = new HttpError(status, code, message);
    e.b2 = code;
    return e;
  };
  core.errorBody = (e) => {
    let code = e.b2 || e.reason;
    if (!code) {
      if (e.status === 401) code = e.code === 'token_expired' ? 'expired_auth_token' : 'bad_auth_token';
      else code = CODES[e.status] || e.code;
    }
    return JSON.stringify({ status: e.status, code, message: e.faultMessage || e.message });
  };

  // The account's token and the upload tokens share the core's store, so
  // that its "expire" fault and /_control/expire-tokens reach them too.
  const store = core.tokens;
  const plainExpireOf = store.expireOf.bind(store);
  store.expireOf = (a) => {
    const t = store.access.get(String(a || '').trim());
    if (t) t.expires = 0;
    else plainExpireOf(a);
  };
  const newToken = (prefix, extra) => {
    const t = store.newToken(prefix);
    store.access.set(t, Object.assign({ expires: Date.now() + store.lifetime * 1000 }, extra || {}));
    return t;
  };
  const tokenOf = (ctx) => {
    const h = ctx.req.headers.authorization;
    const q = ctx.query.get('Authorization');
    return String(h !== undefined ? h : q || '').trim();
  };
  // The account token, or the 401 B2 gives.
  const requireAccount = (ctx) => {
    const t = store.access.get(tokenOf(ctx));
    if (!t || t.kind !== 'account') throw b2err(401, 'bad_auth_token', 'Invalid authorization token');
    if (Date.now() >= t.expires) throw b2err(401, 'expired_auth_token', 'Authorization token has expired');
  };
  const requireUploadToken = (ctx, what, id) => {
    const t = store.access.get(tokenOf(ctx));
    if (!t || t.kind !== what || t.id !== id) throw b2err(401, 'bad_auth_token', 'Invalid authorization token');
    if (Date.now() >= t.expires) throw b2err(401, 'expired_auth_token', 'Authorization token has expired');
  };

  // ---- State ----
  const buckets = new Map(); // bucketId -> bucket
  const files = new Map(); // fileId -> version
  // bucketId -> {names: sorted array, byName: Map name -> [versions, newest first]}
  const indexes = new Map();
  const large = new Map(); // fileId -> unfinished large file
  let seq = 0;
  let clock = 0;
  // Upload times strictly increase, as the versions of one name are told
  // apart by them.
  const now = () => (clock = Math.max(clock + 1, Date.now()));
  const newFileId = () =>
    '4_z' + crypto.randomBytes(12).toString('hex') + '_f' + String(++seq).padStart(9, '0') + '_d' + crypto.randomBytes(4).toString('hex');

  const cmpBytes = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
  const lowerBound = (arr, name) => {
    let lo = 0;
    let hi = arr.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cmpBytes(arr[mid], name) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const indexOf = (bucketId) => {
    let x = indexes.get(bucketId);
    if (!x) indexes.set(bucketId, (x = { names: [], byName: new Map() }));
    return x;
  };
  const addVersion = (v) => {
    files.set(v.fileId, v);
    const x = indexOf(v.bucketId);
    let list = x.byName.get(v.fileName);
    if (!list) {
      list = [];
      x.byName.set(v.fileName, list);
      x.names.splice(lowerBound(x.names, v.fileName), 0, v.fileName);
    }
    list.unshift(v);
  };
  const removeVersion = (v) => {
    files.delete(v.fileId);
    const x = indexOf(v.bucketId);
    const list = x.byName.get(v.fileName) || [];
    const i = list.indexOf(v);
    if (i >= 0) list.splice(i, 1);
    if (list.length === 0) {
      x.byName.delete(v.fileName);
      const at = lowerBound(x.names, v.fileName);
      if (x.names[at] === v.fileName) x.names.splice(at, 1);
    }
    if (v.blob) fs.rm(v.blob, { force: true }, () => {});
  };

  const fileJSON = (v, version) => {
    const o = {
      accountId,
      action: v.action,
      bucketId: v.bucketId,
      contentLength: v.size,
      contentSha1: v.sha1,
      contentType: v.contentType,
      fileId: v.fileId,
      fileInfo: v.fileInfo,
      fileName: v.fileName,
      uploadTimestamp: v.uploadTimestamp,
    };
    if (version === 1) o.size = v.size;
    return o;
  };
  const folderJSON = (name, version) => {
    const o = { accountId, action: 'folder', bucketId: null, contentLength: 0, contentSha1: null, contentType: null, fileId: null, fileInfo: {}, fileName: name, uploadTimestamp: 0 };
    if (version === 1) o.size = 0;
    return o;
  };

  const bucketOf = (id) => {
    const b = buckets.get(String(id || ''));
    if (!b) throw b2err(400, 'bad_request', 'Invalid bucketId: ' + id);
    return b;
  };
  const checkName = (name) => {
    if (typeof name !== 'string' || name.length === 0) throw b2err(400, 'bad_request', 'fileName is required');
    const b = Buffer.from(name, 'utf8');
    if (b.length > 1024) throw b2err(400, 'bad_request', 'File names must not be longer than 1024 bytes');
    if (/[\u0000-\u001f\u007f]/.test(name)) throw b2err(400, 'bad_request', 'File names must not contain control characters');
    if (name.startsWith('/') || name.endsWith('/') || name.includes('//'))
      throw b2err(400, 'bad_request', 'File names must not start or end with "/" nor contain "//"');
    if (name.includes('\\')) throw b2err(400, 'bad_request', 'File names must not contain "\\"');
  };
  const checkInfo = (info) => {
    if (info === undefined) return {};
    if (info === null || typeof info !== 'object' || Array.isArray(info)) throw b2err(400, 'bad_request', 'fileInfo must be an object');
    if (Object.keys(info).length > 10) throw b2err(400, 'bad_request', 'too many file info entries');
    for (const k of Object.keys(info))
      if (typeof info[k] !== 'string') throw b2err(400, 'bad_request', 'file info values must be strings: ' + k);
    return Object.assign({}, info);
  };
  const maxCount = (v, dflt) => {
    if (v === undefined) return dflt;
    const n = Number(v);
    if (!Number.isInteger(n) || n < 1 || n > 10000) throw b2err(400, 'bad_request', 'maxFileCount out of range: ' + v);
    return n;
  };

  // ---- The request body streamed into a file, hashed as it comes ----
  // sha1Header: 40 hex digits, "hex_digits_at_end" (the last 40 bytes are
  // the digits), or "do_not_verify". Resolves to {size, sha1}.
  const receive = (ctx, file, sha1Header) =>
    new Promise((resolve, reject) => {
      const req = ctx.req;
      const lenText = req.headers['content-length'];
      if (lenText === undefined || !/^\d+$/.test(lenText)) {
        req.resume();
        reject(b2err(400, 'bad_request', 'Content-Length is required'));
        return;
      }
      const length = Number(lenText);
      const atEnd = sha1Header === 'hex_digits_at_end';
      const verify = sha1Header !== 'do_not_verify';
      if (!atEnd && verify && !/^[0-9a-fA-F]{40}$/.test(sha1Header || '')) {
        req.resume();
        reject(b2err(400, 'bad_request', 'X-Bz-Content-Sha1 is missing or not 40 hex digits'));
        return;
      }
      const size = atEnd ? length - 40 : length;
      if (size < 0) {
        req.resume();
        reject(b2err(400, 'bad_request', 'Content-Length too short for the SHA-1 at the end'));
        return;
      }
      const out = fs.createWriteStream(file);
      const hash = crypto.createHash('sha1');
      let got = 0;
      let tail = Buffer.alloc(0);
      let failed = false;
      const fail = (e) => {
        if (failed) return;
        failed = true;
        out.destroy();
        fs.rm(file, { force: true }, () => {});
        reject(e);
      };
      // A client that goes away mid-body leaves writes pending on the file:
      // their errors belong to this upload, never to the server.
      out.on('error', (err) => {
        const e = b2err(500, 'internal_error', 'cannot store the body: ' + err.message);
        e.aborted = true;
        fail(e);
      });
      req.on('data', (c) => {
        if (failed) return;
        const bodyLeft = Math.max(0, size - got);
        const body = c.subarray(0, Math.min(bodyLeft, c.length));
        if (body.length) {
          hash.update(body);
          if (!out.write(body)) {
            req.pause();
            out.once('drain', () => req.resume());
          }
        }
        if (body.length < c.length) tail = Buffer.concat([tail, c.subarray(body.length)]);
        got += c.length;
      });
      req.on('aborted', () => {
        const e = b2err(400, 'aborted', 'the client went away');
        e.aborted = true;
        fail(e);
      });
      req.on('error', (err) => {
        const e = b2err(400, 'aborted', String(err));
        e.aborted = true;
        fail(e);
      });
      req.on('end', () => {
        if (failed) return;
        if (got !== length) {
          fail(b2err(400, 'bad_request', 'body shorter than Content-Length'));
          return;
        }
        const sha1 = hash.digest('hex');
        out.end(() => {
          if (failed) return;
          const want = atEnd ? tail.toString('latin1') : sha1Header;
          if (verify && want.toLowerCase() !== sha1) {
            failed = true;
            fs.rm(file, { force: true }, () => {});
            reject(b2err(400, 'bad_request', 'Sha1 did not match data received'));
            return;
          }
          resolve({ size, sha1 });
        });
      });
    });

  const decodeName = (text) => {
    try {
      return decodeURIComponent(String(text).replace(/\+/g, ' '));
    } catch {
      throw b2err(400, 'bad_request', 'X-Bz-File-Name is not percent-encoded UTF-8');
    }
  };
  const infoHeaders = (req) => {
    const info = {};
    for (const [k, v] of Object.entries(req.headers))
      if (k.startsWith('x-bz-info-')) info[k.slice(10)] = decodeName(v);
    return checkInfo(info);
  };

  // ---- Routes of both versions ----
  const api = (name, handler) => {
    for (const v of [1, 2]) core.route('POST', '/b2api/v' + v + '/' + name, (ctx) => handler(ctx, v));
  };
  const apiJSON = (name, handler) =>
    api(name, async (ctx, v) => {
      requireAccount(ctx);
      const b = await core.readJSON(ctx.req);
      core.json(ctx, 200, handler(b, v, ctx));
    });

  for (const v of [1, 2])
    core.route('GET', '/b2api/v' + v + '/b2_authorize_account', (ctx) => {
      const m = /^Basic\s+(\S+)$/i.exec(ctx.req.headers.authorization || '');
      const t = m ? Buffer.from(m[1], 'base64').toString('utf8') : '';
      const c = t.indexOf(':');
      if (c < 0 || t.slice(0, c) !== accountId || t.slice(c + 1) !== appKey)
        throw b2err(401, 'unauthorized', 'bad applicationKeyId or applicationKey');
      const origin = 'http://127.0.0.1:' + core.server.address().port;
      const reply = {
        accountId,
        authorizationToken: newToken('acct-', { kind: 'account' }),
        apiUrl: origin,
        downloadUrl: origin,
        recommendedPartSize: recommendedPart,
        absoluteMinimumPartSize: minPart,
      };
      if (v === 1) reply.minimumPartSize = recommendedPart;
      else reply.allowed = { capabilities: ['listBuckets', 'writeBuckets', 'listFiles', 'readFiles', 'writeFiles', 'deleteFiles'], bucketId: null, bucketName: null, namePrefix: null };
      core.json(ctx, 200, reply);
    });

  apiJSON('b2_list_buckets', (b) => {
    if (b.accountId !== accountId) throw b2err(401, 'unauthorized', 'accountId does not match the token');
    const list = [...buckets.values()].filter((x) => (!b.bucketId || x.bucketId === b.bucketId) && (!b.bucketName || x.bucketName === b.bucketName));
    return { buckets: list.map((x) => Object.assign({}, x)) };
  });
  apiJSON('b2_create_bucket', (b) => {
    if (b.accountId !== accountId) throw b2err(401, 'unauthorized', 'accountId does not match the token');
    const name = String(b.bucketName || '');
    if (!/^[A-Za-z0-9-]{6,50}$/.test(name) || name.toLowerCase().startsWith('b2-'))
      throw b2err(400, 'bad_request', 'Invalid bucketName: ' + name);
    if (!['allPrivate', 'allPublic'].includes(b.bucketType)) throw b2err(400, 'bad_request', 'Invalid bucketType: ' + b.bucketType);
    for (const x of buckets.values())
      if (x.bucketName === name) throw b2err(400, 'duplicate_bucket_name', 'Bucket name is already in use.');
    if (opts.takenBucket && opts.takenBucket === name) throw b2err(400, 'duplicate_bucket_name', 'Bucket name is already in use.');
    const bucket = { accountId, bucketId: crypto.randomBytes(12).toString('hex'), bucketName: name, bucketType: b.bucketType, bucketInfo: {}, lifecycleRules: [], revision: 1 };
    buckets.set(bucket.bucketId, bucket);
    return Object.assign({}, bucket);
  });

  // Listing: names in byte order from startFileName on; with a delimiter
  // everything below the next delimiter after the prefix is one folder.
  const list = (b, v, versions) => {
    const bucket = bucketOf(b.bucketId);
    const count = maxCount(b.maxFileCount, versions ? 100 : 100);
    const prefix = b.prefix === undefined ? '' : String(b.prefix);
    const delim = b.delimiter === undefined || b.delimiter === null ? '' : String(b.delimiter);
    if (delim.length > 1) throw b2err(400, 'bad_request', 'delimiter must be one character');
    const start = b.startFileName === undefined || b.startFileName === null ? '' : String(b.startFileName);
    const startId = versions && b.startFileId ? String(b.startFileId) : '';
    if (startId && !start) throw b2err(400, 'bad_request', 'startFileId needs startFileName');
    const x = indexOf(bucket.bucketId);
    const from = start && cmpBytes(start, prefix) > 0 ? start : prefix;
    const out = [];
    let next = null;
    let nextId = null;
    let lastFolder = null;
    for (let i = lowerBound(x.names, from); i < x.names.length; i++) {
      const name = x.names[i];
      if (!name.startsWith(prefix)) break;
      if (delim) {
        const cut = name.indexOf(delim, prefix.length);
        if (cut >= 0) {
          const folder = name.slice(0, cut + 1);
          if (folder === lastFolder) continue;
          if (out.length >= count) {
            next = name;
            break;
          }
          lastFolder = folder;
          out.push(folderJSON(folder, v));
          continue;
        }
      }
      const vers = x.byName.get(name);
      if (versions) {
        let k = 0;
        if (startId && name === start) {
          k = vers.findIndex((y) => y.fileId === startId);
          if (k < 0) k = 0;
        }
        for (; k < vers.length; k++) {
          if (out.length >= count) {
            next = name;
            nextId = vers[k].fileId;
            break;
          }
          out.push(fileJSON(vers[k], v));
        }
        if (next !== null) break;
      } else {
        const newest = vers.find((y) => y.action !== 'start');
        if (!newest || newest.action !== 'upload') continue;
        if (out.length >= count) {
          next = name;
          break;
        }
        out.push(fileJSON(newest, v));
      }
    }
    const r = { files: out, nextFileName: next };
    if (versions) r.nextFileId = nextId;
    return r;
  };
  apiJSON('b2_list_file_names', (b, v) => list(b, v, false));
  apiJSON('b2_list_file_versions', (b, v) => list(b, v, true));
  apiJSON('b2_list_unfinished_large_files', (b, v) => {
    const bucket = bucketOf(b.bucketId);
    const out = [...large.values()].filter((l) => l.bucketId === bucket.bucketId).map((l) => fileJSON(l, v));
    return { files: out, nextFileId: null };
  });
  apiJSON('b2_get_file_info', (b, v) => {
    const f = files.get(String(b.fileId || ''));
    if (!f) throw b2err(404, 'not_found', 'file_state_none: ' + b.fileId);
    return fileJSON(f, v);
  });
  apiJSON('b2_hide_file', (b, v) => {
    const bucket = bucketOf(b.bucketId);
    checkName(b.fileName);
    const vers = indexOf(bucket.bucketId).byName.get(b.fileName) || [];
    if (!vers.some((y) => y.action === 'upload')) throw b2err(404, 'no_such_file', 'File not present: ' + b.fileName);
    const h = { action: 'hide', bucketId: bucket.bucketId, fileId: newFileId(), fileName: b.fileName, size: 0, sha1: 'none', contentType: 'application/x-bz-hide-marker', fileInfo: {}, uploadTimestamp: now() };
    addVersion(h);
    return fileJSON(h, v);
  });
  apiJSON('b2_delete_file_version', (b) => {
    const f = files.get(String(b.fileId || ''));
    if (!f || f.fileName !== b.fileName) throw b2err(400, 'file_not_present', 'File not present: ' + b.fileName + ' ' + b.fileId);
    removeVersion(f);
    return { fileId: f.fileId, fileName: f.fileName };
  });

  // ---- Small uploads ----
  apiJSON('b2_get_upload_url', (b) => {
    const bucket = bucketOf(b.bucketId);
    const id = crypto.randomBytes(8).toString('hex');
    const origin = 'http://127.0.0.1:' + core.server.address().port;
    return {
      bucketId: bucket.bucketId,
      uploadUrl: origin + '/b2api/v1/b2_upload_file/' + bucket.bucketId + '/' + id,
      authorizationToken: newToken('up-', { kind: 'upload', id: bucket.bucketId + '/' + id }),
    };
  });
  for (const v of [1, 2])
    core.route('POST', '/b2api/v' + v + '/b2_upload_file/:bucket/:id', async (ctx) => {
      try {
        requireUploadToken(ctx, 'upload', ctx.params.bucket + '/' + ctx.params.id);
        const bucket = bucketOf(ctx.params.bucket);
        const name = decodeName(ctx.req.headers['x-bz-file-name'] || '');
        checkName(name);
        const info = infoHeaders(ctx.req);
        const blob = path.join(blobDir, crypto.randomBytes(12).toString('hex'));
        const r = await receive(ctx, blob, ctx.req.headers['x-bz-content-sha1']);
        if (r.size > MAX_SMALL) {
          fs.rm(blob, { force: true }, () => {});
          throw b2err(400, 'bad_request', 'file too large for one upload');
        }
        const f = { action: 'upload', bucketId: bucket.bucketId, fileId: newFileId(), fileName: name, size: r.size, sha1: r.sha1, contentType: ctx.req.headers['content-type'] || 'application/octet-stream', fileInfo: info, uploadTimestamp: now(), blob };
        if (f.contentType === 'b2/x-auto') f.contentType = 'application/octet-stream';
        addVersion(f);
        core.json(ctx, 200, fileJSON(f, v));
      } catch (e) {
        if (!ctx.req.complete) ctx.req.resume();
        throw e;
      }
    });

  // ---- Large files ----
  apiJSON('b2_start_large_file', (b, v) => {
    const bucket = bucketOf(b.bucketId);
    checkName(b.fileName);
    if (typeof b.contentType !== 'string' || !b.contentType) throw b2err(400, 'bad_request', 'contentType is required');
    const l = { action: 'start', bucketId: bucket.bucketId, fileId: newFileId(), fileName: b.fileName, size: 0, sha1: 'none', contentType: b.contentType, fileInfo: checkInfo(b.fileInfo), uploadTimestamp: now(), parts: new Map() };
    large.set(l.fileId, l);
    addVersion(l);
    return fileJSON(l, v);
  });
  const largeOf = (id) => {
    const l = large.get(String(id || ''));
    if (!l) throw b2err(400, 'bad_request', 'No active upload for: ' + id);
    return l;
  };
  apiJSON('b2_get_upload_part_url', (b) => {
    const l = largeOf(b.fileId);
    const origin = 'http://127.0.0.1:' + core.server.address().port;
    const id = crypto.randomBytes(8).toString('hex');
    return {
      fileId: l.fileId,
      uploadUrl: origin + '/b2api/v1/b2_upload_part/' + l.fileId + '/' + id,
      authorizationToken: newToken('part-', { kind: 'part', id: l.fileId + '/' + id }),
    };
  });
  for (const v of [1, 2])
    core.route('POST', '/b2api/v' + v + '/b2_upload_part/:file/:id', async (ctx) => {
      try {
        requireUploadToken(ctx, 'part', ctx.params.file + '/' + ctx.params.id);
        const l = largeOf(ctx.params.file);
        const n = Number(ctx.req.headers['x-bz-part-number']);
        if (!Number.isInteger(n) || n < 1 || n > MAX_PARTS) throw b2err(400, 'bad_request', 'X-Bz-Part-Number must be 1 to 10000');
        const blob = path.join(blobDir, 'part-' + crypto.randomBytes(12).toString('hex'));
        const r = await receive(ctx, blob, ctx.req.headers['x-bz-content-sha1']);
        if (r.size > MAX_PART) {
          fs.rm(blob, { force: true }, () => {});
          throw b2err(400, 'bad_request', 'part too large');
        }
        // A large file cancelled meanwhile keeps no part.
        if (large.get(l.fileId) !== l) {
          fs.rm(blob, { force: true }, () => {});
          throw b2err(400, 'bad_request', 'No active upload for: ' + l.fileId);
        }
        const old = l.parts.get(n);
        if (old) fs.rm(old.blob, { force: true }, () => {});
        l.parts.set(n, { size: r.size, sha1: r.sha1, blob });
        core.json(ctx, 200, { fileId: l.fileId, partNumber: n, contentLength: r.size, contentSha1: r.sha1, uploadTimestamp: now() });
      } catch (e) {
        if (!ctx.req.complete) ctx.req.resume();
        throw e;
      }
    });
  api('b2_finish_large_file', async (ctx, v) => {
    requireAccount(ctx);
    const b = await core.readJSON(ctx.req);
    const l = largeOf(b.fileId);
    const shas = b.partSha1Array;
    if (!Array.isArray(shas) || shas.length === 0) throw b2err(400, 'bad_request', 'partSha1Array is required');
    if (shas.length < 2) throw b2err(400, 'bad_request', 'large files must have at least 2 parts');
    for (let i = 1; i <= shas.length; i++) {
      const p = l.parts.get(i);
      if (!p) throw b2err(400, 'bad_request', 'Part number ' + i + ' has not been uploaded');
      if (String(shas[i - 1]).toLowerCase() !== p.sha1) throw b2err(400, 'bad_request', 'Sha1 mismatch for part number ' + i);
      if (i < shas.length && p.size < minPart) throw b2err(400, 'bad_request', 'Part number ' + i + ' is smaller than ' + minPart + ' bytes');
    }
    if (l.parts.size !== shas.length) throw b2err(400, 'bad_request', 'more parts uploaded than listed in partSha1Array');
    const blob = path.join(blobDir, crypto.randomBytes(12).toString('hex'));
    const out = fs.openSync(blob, 'w');
    let size = 0;
    try {
      for (let i = 1; i <= shas.length; i++) {
        const p = l.parts.get(i);
        const fd = fs.openSync(p.blob, 'r');
        const buf = Buffer.alloc(1 << 20);
        try {
          for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0; ) fs.writeSync(out, buf, 0, n);
        } finally {
          fs.closeSync(fd);
        }
        size += p.size;
      }
    } finally {
      fs.closeSync(out);
    }
    for (const p of l.parts.values()) fs.rm(p.blob, { force: true }, () => {});
    large.delete(l.fileId);
    removeVersion(l);
    const f = { action: 'upload', bucketId: l.bucketId, fileId: l.fileId, fileName: l.fileName, size, sha1: 'none', contentType: l.contentType, fileInfo: l.fileInfo, uploadTimestamp: l.uploadTimestamp, blob, partSha1: shas.map((s) => String(s).toLowerCase()) };
    if (v === 1) f.sha1 = 'none';
    addVersion(f);
    core.json(ctx, 200, fileJSON(f, v));
  });
  apiJSON('b2_cancel_large_file', (b) => {
    const l = largeOf(b.fileId);
    for (const p of l.parts.values()) fs.rm(p.blob, { force: true }, () => {});
    large.delete(l.fileId);
    removeVersion(l);
    return { accountId, bucketId: l.bucketId, fileId: l.fileId, fileName: l.fileName };
  });
  apiJSON('b2_list_parts', (b) => {
    const l = largeOf(b.fileId);
    const parts = [...l.parts.entries()].sort((a, c) => a[0] - c[0]).map(([n, p]) => ({ fileId: l.fileId, partNumber: n, contentLength: p.size, contentSha1: p.sha1 }));
    return { parts, nextPartNumber: null };
  });

  // ---- Downloads ----
  const download = (ctx, f) => {
    if (!f || f.action !== 'upload') throw b2err(404, 'not_found', 'file not found');
    const headers = {
      'Content-Type': f.contentType,
      'x-bz-file-id': f.fileId,
      'x-bz-file-name': encodeURIComponent(f.fileName).replace(/%2F/g, '/'),
      'x-bz-content-sha1': f.sha1,
      'X-Bz-Upload-Timestamp': String(f.uploadTimestamp),
      'Accept-Ranges': 'bytes',
    };
    for (const [k, val] of Object.entries(f.fileInfo)) headers['x-bz-info-' + k] = encodeURIComponent(val);
    let from = 0;
    let to = f.size - 1;
    let status = 200;
    const range = ctx.req.headers.range;
    if (range !== undefined) {
      const m = /^bytes=(\d*)-(\d*)$/.exec(range);
      if (!m || (m[1] === '' && m[2] === '')) throw b2err(416, 'range_not_satisfiable', 'bad Range: ' + range);
      if (m[1] === '') {
        from = Math.max(0, f.size - Number(m[2]));
      } else {
        from = Number(m[1]);
        if (m[2] !== '') to = Math.min(to, Number(m[2]));
      }
      if (from >= f.size || from > to) {
        const e = b2err(416, 'range_not_satisfiable', 'Range not satisfiable: ' + range);
        e.headers['Content-Range'] = 'bytes */' + f.size;
        throw e;
      }
      status = 206;
      headers['Content-Range'] = 'bytes ' + from + '-' + to + '/' + f.size;
    }
    const length = f.size === 0 ? 0 : to - from + 1;
    if (ctx.fault && (ctx.fault.fault === 'cut' || ctx.fault.fault === 'slow')) {
      const buf = Buffer.alloc(length);
      if (length) {
        const fd = fs.openSync(f.blob, 'r');
        fs.readSync(fd, buf, 0, length, from);
        fs.closeSync(fd);
      }
      core.send(ctx, status, headers, buf);
      return;
    }
    ctx.finished = true;
    ctx.logged = true;
    core.log(ctx.method, ctx.pathname, status, ctx.at);
    ctx.res.writeHead(status, Object.assign(headers, { 'Content-Length': String(length) }));
    if (length === 0) {
      ctx.res.end();
      return;
    }
    const s = fs.createReadStream(f.blob, { start: from, end: to });
    s.on('error', () => ctx.res.destroy());
    s.pipe(ctx.res);
  };
  for (const v of [1, 2])
    core.route('GET', '/b2api/v' + v + '/b2_download_file_by_id', (ctx) => {
      requireAccount(ctx);
      download(ctx, files.get(ctx.query.get('fileId') || ''));
    });
  // Names hold "/": the download by name takes the whole rest of the path.
  core.routes.push({
    method: 'GET',
    re: /^\/file\/([^/]+)\/(.+)$/,
    names: ['bucket', 'name'],
    handler: (ctx) => {
      requireAccount(ctx);
      const bucket = [...buckets.values()].find((x) => x.bucketName === ctx.params.bucket);
      if (!bucket) throw b2err(404, 'not_found', 'bucket not found: ' + ctx.params.bucket);
      const vers = indexOf(bucket.bucketId).byName.get(ctx.params.name) || [];
      const newest = vers.find((y) => y.action !== 'start');
      download(ctx, newest && newest.action === 'upload' ? newest : null);
    },
  });

  // ---- Control: what the tests compare against ----
  core.route('GET', '/_control/b2/state', (ctx) => {
    const all = [...buckets.values()].map((bk) => {
      const x = indexOf(bk.bucketId);
      const versions = [];
      for (const name of x.names)
        for (const f of x.byName.get(name)) versions.push(Object.assign(fileJSON(f, 2), f.partSha1 ? { partSha1Array: f.partSha1 } : {}));
      return { bucketName: bk.bucketName, bucketId: bk.bucketId, versions, unfinished: [...large.values()].filter((l) => l.bucketId === bk.bucketId).map((l) => ({ fileId: l.fileId, fileName: l.fileName, parts: l.parts.size })) };
    });
    core.json(ctx, 200, { buckets: all });
  });
  // The bytes of a name's newest version, when that is an upload:
  // ?bucketName=&fileName=.
  core.route('GET', '/_control/b2/content', (ctx) => {
    const bucket = [...buckets.values()].find((x) => x.bucketName === ctx.query.get('bucketName'));
    const vers = bucket ? indexOf(bucket.bucketId).byName.get(ctx.query.get('fileName') || '') || [] : [];
    const newest = vers.find((y) => y.action !== 'start');
    if (!newest || newest.action !== 'upload') throw b2err(404, 'not_found', 'no such file');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, fs.readFileSync(newest.blob));
  });
  // Stores a file as an upload would, for tests that need a remote file
  // with given bytes, info and time: {bucketName, fileName, data (base64),
  // fileInfo, uploadTimestamp}. The bucket is made when missing.
  // {files: [...]} stores many at once.
  core.route('POST', '/_control/b2/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req, 256 << 20);
    let bucket = [...buckets.values()].find((x) => x.bucketName === b.bucketName);
    if (!bucket) {
      bucket = { accountId, bucketId: crypto.randomBytes(12).toString('hex'), bucketName: String(b.bucketName), bucketType: 'allPrivate', bucketInfo: {}, lifecycleRules: [], revision: 1 };
      buckets.set(bucket.bucketId, bucket);
    }
    const stored = [];
    for (const one of Array.isArray(b.files) ? b.files : [b]) {
      checkName(one.fileName);
      const data = Buffer.from(String(one.data || ''), 'base64');
      const blob = path.join(blobDir, crypto.randomBytes(12).toString('hex'));
      fs.writeFileSync(blob, data);
      const f = { action: 'upload', bucketId: bucket.bucketId, fileId: newFileId(), fileName: one.fileName, size: data.length, sha1: crypto.createHash('sha1').update(data).digest('hex'), contentType: 'application/octet-stream', fileInfo: checkInfo(one.fileInfo), uploadTimestamp: one.uploadTimestamp === undefined ? now() : Number(one.uploadTimestamp), blob };
      addVersion(f);
      stored.push(f);
    }
    core.json(ctx, 200, Array.isArray(b.files) ? { files: stored.map((f) => fileJSON(f, 2)) } : fileJSON(stored[0], 2));
  });
}

module.exports = { create };
