'use strict';
// "onedrive": a test server that answers as OneDrive does (see ../README.md),
// one drive behind three interfaces at once:
// - the OneDrive API v1.0 / Graph v1.0 under every base the program uses
//   (/v1.0 for personal accounts and Graph, <site>/_api/v2.0 for business
//   and SharePoint): drives, items by path (root:/a/b:) and by ID, children
//   pages with @odata.nextLink, $select, content as a 302 to a download URL
//   with Range, simple uploads (PUT and multipart/related), upload sessions
//   with byte ranges, PATCH (rename, move, fileSystemInfo), DELETE;
// - the Live API v5 (/v5.0/: token in the query, folder./file. IDs, files
//   pages with limit/offset, MOVE, COPY) and its BITS upload sessions
//   (/users/0x<cid>/LiveFolders/...);
// - the sign-in endpoints (Live, business v1 with resource, v2.0 with
//   scope) and the business endpoint discovery.
// Hashes as the service gives them: quickXorHash (and sha1Hash for a
// personal drive).

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const UNIT = 327680; // the 320 KiB unit of session fragments
const BITS_PROTOCOL = '{7df0354d-249b-430f-820d-3d2a9bef4931}';

// quickXorHash: every byte XORed into a 160-bit ring at 11 bits further on
// for each position, the length XORed into the last 8 bytes; base64.
function quickXor(buf) {
  const fold = new Uint8Array(160);
  const n = buf.length;
  let at = 0;
  for (; at + 160 <= n; at += 160) for (let r = 0; r < 160; r++) fold[r] ^= buf[at + r];
  for (let r = 0; at + r < n; r++) fold[r] ^= buf[at + r];
  const out = new Uint8Array(20);
  for (let r = 0; r < 160; r++) {
    const b = fold[r];
    if (!b) continue;
    const off = (r * 11) % 160;
    const i = off >> 3;
    const bit = off & 7;
    out[i] ^= (b << bit) & 0xff;
    if (bit) out[(i + 1) % 20] ^= b >> (8 - bit);
  }
  let len = BigInt(n);
  for (let i = 0; i < 8; i++) {
    out[12 + i] ^= Number(len & 0xffn);
    len >>= 8n;
  }
  return Buffer.from(out).toString('base64');
}

// Names the service refuses; the reason, or null.
const RESERVED = /^(con|prn|aux|nul|com\d|lpt\d|\.lock|desktop\.ini|_vti_)$/i;
function nameProblem(name) {
  if (typeof name !== 'string' || name === '') return 'the name is empty';
  if (/["*:<>?/\\|]/.test(name)) return 'the name holds one of " * : < > ? / \\ |';
  if (/[\x00-\x1f]/.test(name)) return 'the name holds a control character';
  if (/^\s|\s$/.test(name)) return 'the name starts or ends with a blank';
  if (/\.$/.test(name)) return 'the name ends with a dot';
  if (RESERVED.test(name) || /^~\$/.test(name) || /_vti_/i.test(name)) return 'the name is reserved';
  if (Buffer.byteLength(name) > 255) return 'the name is longer than 255 bytes';
  return null;
}

const graphTime = (ms) => new Date(ms).toISOString();
// fileSystemInfo times: whole seconds, written without fractions.
const fsTime = (ms) => new Date(wholeSecond(ms)).toISOString().replace(/\.000Z$/, 'Z');
const wholeSecond = (ms) => Math.floor(ms / 1000) * 1000;
// "2013-05-09T16:43:38+0000", as the Live API writes times.
const liveTime = (ms) => new Date(wholeSecond(ms)).toISOString().replace(/\.000Z$/, '+0000');

const MIME = { '.txt': 'text/plain', '.jpg': 'image/jpeg', '.png': 'image/png', '.pdf': 'application/pdf', '.json': 'application/json', '.html': 'text/html' };
const mimeOf = (name) => MIME[path.extname(name).toLowerCase()] || 'application/octet-stream';

function create(core, opts) {
  const HttpError = core.HttpError;
  const clientId = opts.clientId || 'qv-onedrive';
  const clientSecret = opts.clientSecret || 'qv-onedrive-secret';
  const pageDefault = Number(opts.pageSize || 200);
  const pageMax = Number(opts.maxPageSize || 1000);
  const liveMax = Number(opts.liveMaxPage || 1000);
  const quota = Number(opts.quota || 1099511627776);
  const driveType = opts.driveType || 'personal';
  const maxSimple = Number(opts.maxSimpleUpload || 262144000);
  // The Live API takes a file of at most 100 MB in one PUT.
  const liveMaxPut = Number(opts.liveMaxPut || 104857600);
  const maxFragment = Number(opts.maxFragment || 62914560);
  const sessionLife = Number(opts.sessionLifetime || 3600) * 1000;
  // The service's download URLs are pre-authenticated and refuse a token.
  const strictDownload = opts.strictDownload !== 'false';
  const cid = opts.cid || 'a1b2c3d4e5f60718';
  const CID = cid.toUpperCase();
  const user = { id: cid, displayName: 'Test User', userPrincipalName: 'test@example.com', mail: 'test@example.com' };
  if (opts.token) core.tokens.addFixed(opts.token);

  const blobDir = path.join(core.dataDir, 'blobs');
  const partDir = path.join(core.dataDir, 'sessions');
  fs.mkdirSync(blobDir, { recursive: true });
  fs.rmSync(partDir, { recursive: true, force: true });
  fs.mkdirSync(partDir, { recursive: true });
  const journalPath = path.join(core.dataDir, 'journal.jsonl');
  const dlKey = crypto.randomBytes(16);

  // ---- Errors ----
  // api: 'graph' | 'live' | 'bits' | 'oauth', set by the route wrapper.
  const gerr = (status, code, message, inner) => {
    const e = new HttpError(status, code, message);
    e.graph = { code, message, inner };
    return e;
  };
  core.errorBody = (e) => {
    if (e.api === 'bits') {
      e.headers['BITS-Packet-Type'] = 'Ack';
      e.headers['BITS-Error-Code'] = e.bitsCode || '0x80070057';
      e.headers['BITS-Error-Context'] = '0x7';
      e.headers['Content-Type'] = 'text/plain; charset=utf-8';
      return e.message;
    }
    let code = e.graph ? e.graph.code : e.reason || null;
    let message = e.faultMessage || e.message;
    if (e.status === 401) {
      if (e.api === 'live') code = e.code === 'token_expired' ? 'request_token_expired' : 'request_token_invalid';
      else code = e.api === 'graph' ? 'InvalidAuthenticationToken' : 'unauthenticated';
      message = e.code === 'token_expired' ? 'Access token has expired or is not yet valid.' : 'Access token is empty or not valid.';
    }
    if (!code) {
      if (e.status === 429) code = e.api === 'live' ? 'request_throttled' : 'activityLimitReached';
      else if (e.status === 503) code = 'serviceNotAvailable';
      else if (e.status === 404) code = e.api === 'live' ? 'resource_not_found' : 'itemNotFound';
      else if (e.status === 507) code = 'quotaLimitReached';
      else if (e.status >= 500) code = 'generalException';
      else code = e.api === 'live' ? 'request_parameter_invalid' : 'invalidRequest';
    }
    if ((e.status === 429 || e.status === 420) && !e.faultMessage) message = 'The request has been throttled. Wait ' + (e.headers['Retry-After'] || 1) + ' seconds.';
    const err = { code, message };
    if (e.api !== 'live') err.innerError = Object.assign(e.graph && e.graph.inner ? { code: e.graph.inner } : {},
      { date: new Date().toISOString().replace(/\.\d{3}Z$/, ''), 'request-id': crypto.randomUUID() });
    return JSON.stringify({ error: err });
  };

  // ---- State ----
  const items = new Map(); // resource id -> record
  const kids = new Map(); // folder id -> Map(lower name -> id)
  // IDs from a seed of this server's own: two servers never share them.
  let counter = 100 + crypto.randomInt(1, 1000000) * 1000;
  let used = 0;
  let replaying = false;
  const sessions = new Map(); // graph upload sessions
  const bits = new Map(); // BITS sessions
  const journal = (j) => {
    if (!replaying) fs.appendFileSync(journalPath, JSON.stringify(j) + '\n');
  };
  const newId = () => CID + '!' + ++counter;
  const keyOf = (name) => name.toLowerCase();

  function put(rec) {
    const old = items.get(rec.id);
    if (old) {
      if (!old.folder) used -= old.size;
      if (old.parent !== null) kids.get(old.parent).delete(keyOf(old.name));
    }
    items.set(rec.id, rec);
    if (rec.folder && !kids.has(rec.id)) kids.set(rec.id, new Map());
    if (rec.parent !== null) kids.get(rec.parent).set(keyOf(rec.name), rec.id);
    if (!rec.folder) used += rec.size;
    const n = Number(rec.id.split('!')[1]);
    if (n > counter) counter = n;
    journal({ o: 'p', i: rec });
  }
  function drop(id) {
    const rec = items.get(id);
    if (!rec) return;
    if (rec.folder) for (const k of [...kids.get(id).values()]) drop(k);
    if (!rec.folder) used -= rec.size;
    items.delete(id);
    kids.delete(id);
    if (rec.parent !== null) kids.get(rec.parent).delete(keyOf(rec.name));
    journal({ o: 'd', k: id });
    if (!replaying && rec.blob) fs.rmSync(path.join(blobDir, rec.blob), { force: true });
  }
  if (fs.existsSync(journalPath)) {
    replaying = true;
    try {
      for (const line of fs.readFileSync(journalPath, 'utf8').split('\n')) {
        if (!line) continue;
        const j = JSON.parse(line);
        if (j.o === 'p') put(j.i);
        else if (j.o === 'd') drop(j.k);
      }
    } finally {
      replaying = false;
    }
  }
  let rootId = [...items.values()].find((r) => r.parent === null);
  rootId = rootId ? rootId.id : null;
  if (!rootId) {
    const now = Date.now();
    rootId = newId();
    put({ id: rootId, name: 'root', parent: null, folder: true, size: 0, created: now, modified: now,
      fsCreated: wholeSecond(now), fsModified: wholeSecond(now), etag: crypto.randomUUID() });
  }

  const blobPath = (r) => path.join(blobDir, r.blob);
  function storeBlob(buf) {
    const b = crypto.randomBytes(12).toString('hex');
    fs.writeFileSync(path.join(blobDir, b), buf);
    return b;
  }
  const childOf = (folderId, name) => {
    const k = kids.get(folderId);
    const id = k && k.get(keyOf(name));
    return id ? items.get(id) : null;
  };
  function pathOf(r) {
    const names = [];
    for (let x = r; x.parent !== null; x = items.get(x.parent)) names.unshift(x.name);
    return names;
  }
  const isBelow = (id, ancestor) => {
    for (let x = items.get(id); x; x = x.parent === null ? null : items.get(x.parent)) if (x.id === ancestor) return true;
    return false;
  };
  const checkName = (name, live) => {
    const p = nameProblem(name);
    if (p) {
      if (live) throw gerr(400, 'request_parameter_invalid', "The name '" + name + "' isn't valid: " + p + '.');
      throw gerr(400, 'invalidRequest', 'The provided name is not valid: ' + p + '.', 'nameContainsInvalidCharacters');
    }
  };
  // Makes the folder path names below folder (creating what is missing).
  function ensureFolders(folderId, names) {
    let at = items.get(folderId);
    for (const n of names) {
      checkName(n);
      const c = childOf(at.id, n);
      if (c && !c.folder) throw gerr(409, 'nameAlreadyExists', 'A file with the name "' + n + '" is in the way.');
      at = c || newFolder(at.id, n);
    }
    return at;
  }
  function newFolder(parentId, name) {
    const now = Date.now();
    const rec = { id: newId(), name, parent: parentId, folder: true, size: 0, created: now, modified: now,
      fsCreated: wholeSecond(now), fsModified: wholeSecond(now), etag: crypto.randomUUID() };
    put(rec);
    touch(parentId);
    return rec;
  }
  function touch(folderId) {
    const f = items.get(folderId);
    if (f) put(Object.assign({}, f, { modified: Date.now(), etag: crypto.randomUUID() }));
  }
  // A file of buf named name in folder: replaces a file of that name (its ID
  // stays), or conflict 'fail' | 'rename' | 'replace'. Returns [rec, created].
  function writeFile(parentId, name, buf, conflict, fsi, live) {
    checkName(name, live);
    if (!items.get(parentId)) throw gerr(404, live ? 'resource_not_found' : 'itemNotFound', 'The folder has gone meanwhile.');
    let old = childOf(parentId, name);
    if (old && (old.folder || conflict === 'fail')) {
      if (conflict !== 'rename') {
        if (live) throw gerr(400, 'resource_already_exists', "The resource couldn't be created because a resource named '" + name + "' already exists.");
        throw gerr(409, 'nameAlreadyExists', 'The specified item name already exists. Name: ' + name);
      }
    }
    if (old && conflict === 'rename') {
      const ext = path.extname(name);
      const stem = ext && ext !== name ? name.slice(0, -ext.length) : name;
      for (let n = 1; ; n++) {
        const cand = stem + ' ' + n + (stem === name ? '' : ext);
        if (!childOf(parentId, cand)) {
          name = cand;
          break;
        }
      }
      old = null;
    }
    if (used + buf.length - (old ? old.size : 0) > quota) throw gerr(507, 'quotaLimitReached', 'Insufficient Space Available');
    const now = Date.now();
    const fm = fsi && fsi.lastModifiedDateTime ? fsi.lastModifiedDateTime : wholeSecond(now);
    const fc = fsi && fsi.createdDateTime ? fsi.createdDateTime : old ? old.fsCreated : fm;
    const rec = { id: old ? old.id : newId(), name: old ? old.name : name, parent: parentId, folder: false, size: buf.length,
      blob: storeBlob(buf), created: old ? old.created : now, modified: now, fsCreated: fc, fsModified: fm,
      etag: crypto.randomUUID(), ctag: crypto.randomUUID(), qx: quickXor(buf),
      sha1: crypto.createHash('sha1').update(buf).digest('hex').toUpperCase(), description: old ? old.description : undefined };
    const oldBlob = old && old.blob;
    put(rec);
    if (oldBlob) fs.rmSync(path.join(blobDir, oldBlob), { force: true });
    touch(parentId);
    return [rec, !old];
  }
  // fileSystemInfo from a body; whole seconds (what the service keeps).
  function readFsi(v) {
    if (v === undefined || v === null) return undefined;
    if (typeof v !== 'object') throw gerr(400, 'invalidRequest', 'fileSystemInfo: an object');
    const o = {};
    for (const k of ['createdDateTime', 'lastModifiedDateTime']) {
      if (v[k] === undefined) continue;
      const t = Date.parse(v[k]);
      if (typeof v[k] !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/.test(v[k]) || Number.isNaN(t))
        throw gerr(400, 'invalidRequest', 'fileSystemInfo.' + k + ': "' + v[k] + '" is not a time');
      o[k] = wholeSecond(t);
    }
    return o;
  }

  // ---- Downloads (pre-authenticated URLs) ----
  // The origin in the links the server gives (nextLink, uploadUrl,
  // download URLs): --public-origin, else the address it was reached on.
  // Over TLS the links are https ones on the host the request named.
  const origin = (ctx) => {
    if (opts.publicOrigin) return opts.publicOrigin;
    const port = core.server.address().port;
    if (!ctx || !ctx.req.socket.encrypted) return 'http://127.0.0.1:' + port;
    const host = ctx.req.headers.host || '';
    return 'https://' + (/^(localhost|127\.0\.0\.1):\d+$/.test(host) ? host : 'localhost:' + port);
  };
  function downloadUrl(ctx, r) {
    const exp = Date.now() + 3600000;
    const sig = crypto.createHmac('sha256', dlKey).update(r.id + '|' + r.blob + '|' + exp).digest('base64url');
    // --download-redirect: the links name the content host, another origin,
    // as the service's pre-authenticated links name a content host of its own.
    return (core.contentOrigin(ctx) || origin(ctx)) + '/_dl/' + encodeURIComponent(r.id) + '?e=' + exp + '&b=' + r.blob + '&s=' + sig;
  }
  core.contentRoute('GET', '/_dl/:id', (ctx) => {
    const id = ctx.params.id;
    const q = ctx.query;
    const exp = Number(q.get('e'));
    const want = crypto.createHmac('sha256', dlKey).update(id + '|' + q.get('b') + '|' + exp).digest('base64url');
    if (q.get('s') !== want || Date.now() > exp) throw gerr(401, 'unauthenticated', 'the download URL is not valid or has expired');
    if (strictDownload && ctx.req.headers.authorization) throw gerr(401, 'unauthenticated', 'a download URL takes no Authorization header');
    const r = items.get(id);
    if (!r || r.folder || r.blob !== q.get('b')) throw gerr(404, 'itemNotFound', 'The resource could not be found.');
    sendRange(ctx, r);
  });
  function sendRange(ctx, r) {
    const body = fs.readFileSync(blobPath(r));
    const h = { 'Content-Type': mimeOf(r.name), 'Accept-Ranges': 'bytes', ETag: '"' + r.etag + '"' };
    const range = ctx.req.headers.range;
    if (!range) return core.send(ctx, 200, h, body);
    const m = /^bytes=(\d*)-(\d*)$/.exec(range.trim());
    let a;
    let z;
    if (m && m[1] !== '') {
      a = Number(m[1]);
      z = m[2] === '' ? body.length - 1 : Math.min(Number(m[2]), body.length - 1);
    } else if (m && m[2] !== '') {
      a = Math.max(0, body.length - Number(m[2]));
      z = body.length - 1;
    }
    if (!m || a === undefined || a > z || a >= body.length) {
      const e = gerr(416, 'invalidRange', 'The requested range is not satisfiable.');
      e.headers['Content-Range'] = 'bytes */' + body.length;
      throw e;
    }
    h['Content-Range'] = 'bytes ' + a + '-' + z + '/' + body.length;
    core.send(ctx, 206, h, body.subarray(a, z + 1));
  }

  // ---- Sign-in ----
  const oauthError = (status, error, description) => {
    const e = new HttpError(status, error, description);
    e.oauth = { error, error_description: description, error_codes: [70000] };
    return e;
  };
  const loopback = (u) => {
    try {
      const x = new URL(u);
      return x.protocol === 'http:' && (x.hostname === '127.0.0.1' || x.hostname === 'localhost');
    } catch {
      return false;
    }
  };
  function authorize(ctx) {
    const q = ctx.query;
    const redirect = q.get('redirect_uri') || '';
    if (q.get('response_type') !== 'code') throw oauthError(400, 'unsupported_response_type', 'response_type must be code');
    if (q.get('client_id') !== clientId) throw oauthError(400, 'unauthorized_client', 'unknown client');
    if (!loopback(redirect)) throw oauthError(400, 'invalid_request', 'redirect_uri must be a loopback http URL');
    const u = new URL(redirect);
    u.searchParams.set('code', core.tokens.newCode(redirect, clientId));
    if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
    core.send(ctx, 302, { Location: u.toString() }, '');
  }
  // kind: 'live' | 'v1' | 'v2'. Refresh tokens stay good after use.
  async function token(ctx, kind) {
    const b = new URLSearchParams((await core.readBody(ctx.req, 65536)).toString('utf8'));
    if (b.get('client_id') !== clientId) throw oauthError(400, 'unauthorized_client', 'unknown client_id');
    if (b.get('client_secret') !== null && b.get('client_secret') !== clientSecret)
      throw oauthError(401, 'invalid_client', 'the client secret is wrong');
    const grant = b.get('grant_type');
    let ok = false;
    if (grant === 'authorization_code') ok = core.tokens.useCode(b.get('code') || '', undefined, clientId);
    else if (grant === 'refresh_token') ok = core.tokens.refresh.has(b.get('refresh_token') || '');
    else throw oauthError(400, 'unsupported_grant_type', 'grant_type ' + grant + ' is not supported');
    if (!ok) throw oauthError(400, 'invalid_grant', grant === 'authorization_code' ? 'The provided value for the input parameter \'code\' is not valid. The Authorization Code is unknown, used or expired.' : 'The refresh token is unknown or has expired.');
    const pair = core.tokens.issue();
    let out;
    if (kind === 'live')
      out = { token_type: 'bearer', expires_in: pair.expires_in, scope: b.get('scope') || 'wl.signin wl.offline_access wl.skydrive_update', access_token: pair.access_token, refresh_token: pair.refresh_token, user_id: cid };
    else if (kind === 'v1') {
      const now = Math.floor(Date.now() / 1000);
      out = { token_type: 'Bearer', scope: 'AllSites.Write MyFiles.Write', expires_in: String(pair.expires_in), ext_expires_in: String(pair.expires_in),
        expires_on: String(now + pair.expires_in), not_before: String(now), resource: b.get('resource') || '', access_token: pair.access_token, refresh_token: pair.refresh_token };
    } else
      out = { token_type: 'Bearer', scope: b.get('scope') || 'Files.ReadWrite.All User.Read', expires_in: pair.expires_in, ext_expires_in: pair.expires_in,
        access_token: pair.access_token, refresh_token: pair.refresh_token };
    core.json(ctx, 200, out, { 'Cache-Control': 'no-store' });
  }
  core.route('GET', '/oauth20_authorize.srf', authorize);
  core.route('POST', '/oauth20_token.srf', (ctx) => token(ctx, 'live'));
  core.route('GET', '/:tenant/oauth2/authorize', authorize);
  core.route('POST', '/:tenant/oauth2/token', (ctx) => token(ctx, 'v1'));
  core.route('GET', '/:tenant/oauth2/v2.0/authorize', authorize);
  core.route('POST', '/:tenant/oauth2/v2.0/token', (ctx) => token(ctx, 'v2'));

  // Bearer header, or (Live) access_token in the query.
  function requireToken(ctx, live) {
    const q = live ? ctx.query.get('access_token') : null;
    if (!ctx.req.headers.authorization && q) {
      ctx.req.headers.authorization = 'Bearer ' + q;
    }
    core.requireToken(ctx);
  }

  // ---- Graph / OneDrive API v1.0 items ----
  function driveJson() {
    return { id: cid, driveType, name: 'OneDrive', owner: { user: { id: user.id, displayName: user.displayName } },
      quota: { total: quota, used, remaining: Math.max(0, quota - used), deleted: 0, state: used < quota ? 'normal' : 'exceeded' } };
  }
  function itemJson(ctx, r, base) {
    const o = {};
    o.createdDateTime = graphTime(r.created);
    o.eTag = '"{' + r.etag + '},1"';
    o.id = r.id;
    o.lastModifiedDateTime = graphTime(r.modified);
    o.name = r.name;
    o.size = r.folder ? folderSize(r) : r.size;
    o.webUrl = origin(ctx) + '/personal/' + cid + '/Documents/' + pathOf(r).map(encodeURIComponent).join('/');
    if (!r.folder) o.cTag = '"c:{' + r.ctag + '},1"';
    if (r.description !== undefined) o.description = r.description;
    if (r.parent !== null) {
      const p = items.get(r.parent);
      const names = pathOf(p);
      o.parentReference = { driveId: cid, driveType, id: p.id, path: '/drive/root:' + (names.length ? '/' + names.join('/') : '') };
    } else {
      o.parentReference = { driveId: cid, driveType };
      o.root = {};
    }
    o.fileSystemInfo = { createdDateTime: fsTime(r.fsCreated), lastModifiedDateTime: fsTime(r.fsModified) };
    if (r.folder) o.folder = { childCount: kids.get(r.id).size };
    else {
      const hashes = { quickXorHash: r.qx };
      if (driveType === 'personal') hashes.sha1Hash = r.sha1;
      o.file = { mimeType: mimeOf(r.name), hashes };
      if (base !== undefined) o['@microsoft.graph.downloadUrl'] = downloadUrl(ctx, r);
    }
    return o;
  }
  function lie(o) {
    if (lies.size > 0 && o.size !== undefined) {
      lies.size--;
      o.size += 1;
    }
    if (lies.hash > 0 && o.file) {
      lies.hash--;
      o.file.hashes.quickXorHash = quickXor(Buffer.from('not the content'));
      if (o.file.hashes.sha1Hash) o.file.hashes.sha1Hash = '0'.repeat(40);
    }
    return o;
  }
  function folderSize(r) {
    let s = 0;
    for (const id of kids.get(r.id).values()) {
      const c = items.get(id);
      s += c.folder ? folderSize(c) : c.size;
    }
    return s;
  }
  function select(ctx, o) {
    const sel = ctx.query.get('$select') || ctx.query.get('select');
    if (!sel) return o;
    const out = {};
    for (const k of sel.split(',').map((s) => s.trim())) if (o[k] !== undefined) out[k] = o[k];
    return out;
  }
  const segDecode = (s) => {
    try {
      return decodeURIComponent(s);
    } catch {
      throw gerr(400, 'invalidRequest', 'bad percent-encoding in "' + s + '"');
    }
  };
  // "/a/b" (raw) -> ["a","b"]
  const pathNames = (raw) => raw.split('/').filter((s) => s !== '').map(segDecode);

  // Splits a raw path below an API base into {drive, item, path, action}.
  function parseApi(raw) {
    let m;
    let rest;
    if ((m = /^\/(?:me\/)?drive(\/.*)?$/.exec(raw))) rest = m[1] || '';
    else if ((m = /^\/drives\/([^/]+)(\/.*)?$/.exec(raw))) {
      const d = segDecode(m[1]);
      if (d.toLowerCase() !== cid) throw gerr(404, 'itemNotFound', 'The drive ' + d + ' could not be found.');
      rest = m[2] || '';
    } else if ((m = /^\/(?:sites|groups|users)\/[^/]+\/drive(\/.*)?$/.exec(raw))) rest = m[1] || '';
    else return { other: raw };
    if (rest === '') return { driveOnly: true };
    m = /^\/(root|items\/([^/:]+))(?::([^:]*)(:?))?(\/[^:]*)?$/.exec(rest);
    if (!m) throw gerr(400, 'invalidRequest', 'Invalid request: ' + rest);
    const base = m[1] === 'root' ? rootId : segDecode(m[2]);
    if (m[3] !== undefined && m[4] === '' && m[5]) throw gerr(400, 'invalidRequest', 'a path needs its closing colon before ' + m[5]);
    return { item: base, path: m[3] === undefined ? [] : pathNames(m[3]), action: (m[5] || '').replace(/^\//, '') };
  }
  function resolve(base, names, must = true) {
    let r = items.get(base);
    if (!r) {
      if (must) throw gerr(404, 'itemNotFound', 'The resource could not be found.');
      return null;
    }
    for (const n of names) {
      r = r.folder ? childOf(r.id, n) : null;
      if (!r) {
        if (must) throw gerr(404, 'itemNotFound', 'Item does not exist');
        return null;
      }
    }
    return r;
  }
  function checkIfMatch(ctx, r) {
    const want = ctx.req.headers['if-match'];
    if (want && want !== '*' && !want.includes(r.etag) && !(r.ctag && want.includes(r.ctag)))
      throw gerr(412, 'preconditionFailed', 'ETag does not match current item\'s value');
  }
  const conflictOf = (v, dflt) => {
    if (v === undefined || v === null) return dflt;
    if (!['fail', 'replace', 'rename'].includes(v)) throw gerr(400, 'invalidRequest', 'conflictBehavior "' + v + '" is not fail, replace or rename');
    return v;
  };

  async function graph(ctx, raw) {
    const method = ctx.method;
    const p = parseApi(raw);
    if (p.other !== undefined) return graphOther(ctx, p.other);
    if (p.driveOnly) {
      if (method !== 'GET') throw gerr(405, 'invalidRequest', 'method not allowed');
      return core.json(ctx, 200, select(ctx, driveJson()));
    }
    const a = p.action;
    // Writes by path name an item that need not exist yet.
    if ((a === 'content' && method === 'PUT') || ((a === 'createUploadSession' || a === 'upload.createSession') && method === 'POST')) {
      let parent;
      let name;
      if (p.path.length) {
        const base = resolve(p.item, []);
        if (!base.folder) throw gerr(400, 'invalidRequest', 'the item named is not a folder');
        parent = ensureFolders(base.id, p.path.slice(0, -1));
        name = p.path[p.path.length - 1];
      } else {
        const r = resolve(p.item, []);
        if (r.folder) throw gerr(400, 'invalidRequest', 'Cannot upload content to a folder');
        checkIfMatch(ctx, r);
        parent = items.get(r.parent);
        name = r.name;
      }
      checkName(name);
      if (a === 'content') return simpleUpload(ctx, parent, name);
      return createSession(ctx, parent, name);
    }
    const r = resolve(p.item, p.path);
    if (a === '' && method === 'GET') return core.json(ctx, 200, select(ctx, itemJson(ctx, r, true)));
    if (a === '' && method === 'PATCH') return patch(ctx, r);
    if (a === '' && method === 'DELETE') {
      if (r.parent === null) throw gerr(403, 'accessDenied', 'The root cannot be deleted.');
      checkIfMatch(ctx, r);
      const parent = r.parent;
      drop(r.id);
      touch(parent);
      return core.json(ctx, 204);
    }
    if (a === 'children' && method === 'GET') return children(ctx, r);
    if (a === 'children' && method === 'POST') return postChildren(ctx, r);
    if (a === 'content' && method === 'GET') {
      if (r.folder) throw gerr(400, 'invalidRequest', 'A folder has no content.');
      return core.send(ctx, 302, { Location: downloadUrl(ctx, r) }, '');
    }
    throw gerr(400, 'invalidRequest', 'Invalid request: ' + method + ' ' + a);
  }
  function graphOther(ctx, raw) {
    if (ctx.method !== 'GET') throw gerr(400, 'invalidRequest', 'Invalid request');
    if (raw === '/me') return core.json(ctx, 200, user);
    if (raw === '/drives' || raw === '/me/drives' || /^\/(sites|groups)\/[^/]+\/drives$/.test(raw)) return core.json(ctx, 200, { value: [driveJson()] });
    if (raw === '/groups') return core.json(ctx, 200, { value: [] });
    if (/^\/sites\/[^/]+\/sites$/.test(raw)) return core.json(ctx, 200, { value: [] });
    // A site by ID, or by host and path ("sites/host:/sites/team").
    if (/^\/sites\/[^/]+$/.test(raw) || /^\/sites\/[^/:]+:\/[^:]*:?$/.test(raw)) {
      const id = segDecode(raw.slice(7)).replace(/:$/, '');
      return core.json(ctx, 200, { id: '127.0.0.1,' + crypto.createHash('md5').update(id).digest('hex'), name: id === 'root' ? 'Root' : id, displayName: id, webUrl: origin(ctx) + '/' });
    }
    throw gerr(400, 'invalidRequest', 'Invalid request: ' + raw);
  }

  // Children by name order; $skiptoken is the last name of the page before.
  function children(ctx, r) {
    if (!r.folder) throw gerr(400, 'invalidRequest', 'the item is not a folder');
    const q = ctx.query;
    let top = pageDefault;
    if (q.get('$top') !== null) {
      top = Number(q.get('$top'));
      if (!Number.isInteger(top) || top < 1 || top > pageMax) throw gerr(400, 'invalidRequest', 'Invalid $top: ' + q.get('$top') + ' (1..' + pageMax + ')');
    }
    let after = null;
    if (q.get('$skiptoken') !== null) {
      try {
        after = Buffer.from(q.get('$skiptoken'), 'base64url').toString('utf8');
      } catch {
        throw gerr(400, 'invalidRequest', 'Invalid $skiptoken');
      }
    }
    const keys = [...kids.get(r.id).keys()].sort();
    const start = after === null ? 0 : keys.findIndex((k) => k > after);
    const slice = start < 0 ? [] : keys.slice(start, start + top);
    const out = { value: slice.map((k) => select(ctx, itemJson(ctx, items.get(kids.get(r.id).get(k)), true))) };
    if (start >= 0 && start + top < keys.length) {
      const u = new URL(origin(ctx) + ctx.pathname);
      for (const [k, v] of q) if (k !== '$skiptoken') u.searchParams.set(k, v);
      u.searchParams.set('$skiptoken', Buffer.from(slice[slice.length - 1]).toString('base64url'));
      out['@odata.nextLink'] = u.toString();
    }
    core.json(ctx, 200, Object.assign({ '@odata.context': origin(ctx) + '/v1.0/$metadata#items' }, out));
  }

  async function postChildren(ctx, parent) {
    if (!parent.folder) throw gerr(400, 'invalidRequest', 'the item is not a folder');
    const ct = ctx.req.headers['content-type'] || '';
    if (/^multipart\/related/i.test(ct)) return multipartUpload(ctx, parent, ct);
    const b = await core.readJSON(ctx.req);
    parent = fresh(parent);
    if (b.folder === undefined) throw gerr(400, 'invalidRequest', 'Only folders can be made this way: give "folder": {}');
    checkName(b.name);
    const conflict = conflictOf(ctx.query.get('@microsoft.graph.conflictBehavior') || b['@microsoft.graph.conflictBehavior'] || b['@name.conflictBehavior'], 'fail');
    const old = childOf(parent.id, b.name);
    if (old) {
      if (conflict === 'fail' || (!old.folder && conflict === 'replace'))
        throw gerr(409, 'nameAlreadyExists', 'The specified item name already exists. Name: ' + b.name);
      if (conflict === 'replace') return core.json(ctx, 200, itemJson(ctx, old));
    }
    let name = b.name;
    if (old) for (let n = 1; childOf(parent.id, (name = b.name + ' ' + n)); n++);
    const rec = newFolder(parent.id, name);
    const fsi = readFsi(b.fileSystemInfo);
    if (fsi) put(Object.assign({}, rec, fsi.createdDateTime ? { fsCreated: fsi.createdDateTime } : {}, fsi.lastModifiedDateTime ? { fsModified: fsi.lastModifiedDateTime } : {}));
    core.json(ctx, 201, itemJson(ctx, items.get(rec.id)));
  }

  async function simpleUpload(ctx, parent, name) {
    const buf = await core.readBody(ctx.req, maxSimple);
    const conflict = conflictOf(ctx.query.get('@microsoft.graph.conflictBehavior') || ctx.query.get('@name.conflictBehavior'), 'replace');
    const [rec, made] = writeFile(parent.id, name, buf, conflict);
    core.json(ctx, made ? 201 : 200, lie(itemJson(ctx, rec)));
  }

  // POST children with multipart/related: a JSON part (Content-ID
  // <metadata>) and the bytes (the part "@content.sourceUrl" names).
  // As the OneDrive REST reference, "Multipart upload to OneDrive using
  // POST" (learn.microsoft.com/onedrive/developer/rest-api/api/
  // driveitem_post_content), has it: exactly two parts, "rejected if more
  // than two parts are included", each named (there by Content-ID or the
  // Content-Disposition name), the metadata one application/json.
  async function multipartUpload(ctx, parent, ct) {
    const m = /boundary="?([^";]+)"?/i.exec(ct);
    if (!m) throw gerr(400, 'invalidRequest', 'multipart/related without a boundary');
    const body = await core.readBody(ctx.req, maxSimple + 65536);
    const delim = Buffer.from('--' + m[1]);
    const parts = [];
    let at = body.indexOf(delim);
    while (at >= 0) {
      at += delim.length;
      if (body.subarray(at, at + 2).toString() === '--') break;
      if (body.subarray(at, at + 2).toString() === '\r\n') at += 2;
      const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), at);
      if (next < 0) throw gerr(400, 'invalidRequest', 'multipart body without its closing boundary');
      const part = body.subarray(at, next);
      const he = part.indexOf('\r\n\r\n');
      if (he < 0) throw gerr(400, 'invalidRequest', 'a multipart part without headers');
      const headers = {};
      for (const line of part.subarray(0, he).toString('utf8').split('\r\n')) {
        const c = line.indexOf(':');
        if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
      }
      parts.push({ headers, body: part.subarray(he + 4) });
      at = next + 2;
    }
    if (parts.length !== 2)
      throw gerr(400, 'invalidRequest', 'a multipart upload holds exactly two parts, not ' + parts.length);
    const partName = (x) => {
      const d = /\bname="?([^";]+)"?/i.exec(x.headers['content-disposition'] || '');
      return d ? d[1] : (x.headers['content-id'] || '').replace(/[<>]/g, '');
    };
    if (parts.some((x) => !partName(x)))
      throw gerr(400, 'invalidRequest', 'every part names itself (Content-ID or Content-Disposition name)');
    const meta = parts.find((x) => partName(x) === 'metadata');
    if (!meta) throw gerr(400, 'invalidRequest', 'no metadata part');
    if (!/^application\/json\b/i.test(meta.headers['content-type'] || ''))
      throw gerr(400, 'invalidRequest', 'the metadata part is application/json');
    let md;
    try {
      md = JSON.parse(meta.body.toString('utf8'));
    } catch (e) {
      throw gerr(400, 'invalidRequest', 'the metadata part is not JSON: ' + e.message);
    }
    const src = md['@content.sourceUrl'];
    const cidName = typeof src === 'string' && src.startsWith('cid:') ? src.slice(4) : 'content';
    const content = parts.find((x) => x !== meta && partName(x) === cidName);
    if (!content) throw gerr(400, 'invalidRequest', 'no part with Content-ID <' + cidName + '>');
    if (typeof md.name !== 'string') throw gerr(400, 'invalidRequest', 'the metadata has no name');
    const conflict = conflictOf(ctx.query.get('@microsoft.graph.conflictBehavior') || md['@name.conflictBehavior'] || md['@microsoft.graph.conflictBehavior'], 'replace');
    const [rec, made] = writeFile(parent.id, md.name, content.body, conflict, readFsi(md.fileSystemInfo));
    if (typeof md.description === 'string') put(Object.assign({}, rec, { description: md.description }));
    core.json(ctx, made ? 201 : 200, lie(itemJson(ctx, items.get(rec.id))));
  }

  // The item as it is now: another request may have changed or removed it
  // while this one read its body.
  const fresh = (r, live) => {
    const x = items.get(r.id);
    if (!x) throw gerr(404, live ? 'resource_not_found' : 'itemNotFound', 'The item has gone meanwhile.');
    return x;
  };
  async function patch(ctx, r) {
    const b = await core.readJSON(ctx.req);
    r = fresh(r);
    checkIfMatch(ctx, r);
    const next = Object.assign({}, r);
    if (b.parentReference !== undefined || b.name !== undefined) {
      if (r.parent === null) throw gerr(400, 'invalidRequest', 'The root cannot be renamed or moved.');
    }
    if (b.parentReference !== undefined) {
      const pr = b.parentReference;
      let target;
      if (pr && typeof pr.id === 'string') target = items.get(pr.id);
      else if (pr && typeof pr.path === 'string') {
        const m = /^\/drives?(?:\/[^/]+)?\/root:(.*)$/.exec(pr.path);
        if (!m) throw gerr(400, 'invalidRequest', 'parentReference.path: "' + pr.path + '"');
        target = resolve(rootId, pathNames(m[1]), false);
      } else throw gerr(400, 'invalidRequest', 'parentReference needs an id or a path');
      if (!target) throw gerr(404, 'itemNotFound', 'The parent folder could not be found.');
      if (!target.folder) throw gerr(400, 'invalidRequest', 'The parent is not a folder.');
      if (isBelow(target.id, r.id)) throw gerr(400, 'invalidRequest', 'An item cannot be moved into itself.');
      next.parent = target.id;
    }
    if (b.name !== undefined) {
      checkName(b.name);
      next.name = b.name;
    }
    const fsi = readFsi(b.fileSystemInfo);
    if (fsi) {
      if (fsi.createdDateTime !== undefined) next.fsCreated = fsi.createdDateTime;
      if (fsi.lastModifiedDateTime !== undefined) next.fsModified = fsi.lastModifiedDateTime;
    }
    if (b.description !== undefined) next.description = b.description === null ? undefined : String(b.description);
    if (next.parent !== r.parent || next.name !== r.name) {
      const other = childOf(next.parent, next.name);
      if (other && other.id !== r.id) {
        if (ctx.query.get('@microsoft.graph.conflictBehavior') === 'replace' && !other.folder && !r.folder) drop(other.id);
        else throw gerr(409, 'nameAlreadyExists', 'The specified item name already exists. Name: ' + next.name);
      }
    }
    next.modified = Date.now();
    next.etag = crypto.randomUUID();
    const oldParent = r.parent;
    put(next);
    if (oldParent !== next.parent) touch(oldParent);
    if (next.parent !== null) touch(next.parent);
    core.json(ctx, 200, select(ctx, itemJson(ctx, items.get(r.id), true)));
  }

  // ---- Upload sessions ----
  async function createSession(ctx, parent, name) {
    const b = await core.readJSON(ctx.req);
    const it = b.item || {};
    const conflict = conflictOf(it['@microsoft.graph.conflictBehavior'] || it['@name.conflictBehavior'] || ctx.query.get('@microsoft.graph.conflictBehavior'), 'replace');
    if (it.name !== undefined && it.name !== name) checkName(it.name);
    const old = childOf(parent.id, name);
    if (old && (old.folder || conflict === 'fail')) throw gerr(409, 'nameAlreadyExists', 'The specified item name already exists. Name: ' + name);
    const id = crypto.randomBytes(18).toString('base64url');
    const sig = crypto.randomBytes(12).toString('hex');
    const s = { id, sig, parent: parent.id, name, conflict, fsi: readFsi(it.fileSystemInfo), description: it.description,
      received: 0, total: null, expires: Date.now() + sessionLife, file: path.join(partDir, id), defer: b.deferCommit === true, done: false,
      endAfter: expireAfter };
    fs.writeFileSync(s.file, Buffer.alloc(0));
    sessions.set(id, s);
    core.json(ctx, 200, { '@odata.context': origin(ctx) + '/v1.0/$metadata#microsoft.graph.uploadSession', uploadUrl: origin(ctx) + '/_up/' + id + '?sig=' + sig,
      expirationDateTime: graphTime(s.expires), nextExpectedRanges: ['0-'] });
  }
  const sessionOf = (ctx) => {
    const s = sessions.get(ctx.params.id);
    if (!s || Date.now() > s.expires) {
      if (s) {
        sessions.delete(s.id);
        fs.rmSync(s.file, { force: true });
      }
      throw gerr(404, 'itemNotFound', 'The upload session was not found or has expired.');
    }
    if (ctx.query.get('sig') !== s.sig) throw gerr(401, 'unauthenticated', 'The upload URL is not valid.');
    return s;
  };
  const sessionState = (s) => ({ expirationDateTime: graphTime(s.expires), nextExpectedRanges: s.done ? [] : [s.received + '-' + (s.total === null ? '' : s.total - 1)] });
  core.route('GET', '/_up/:id', (ctx) => core.json(ctx, 200, sessionState(sessionOf(ctx))));
  core.route('DELETE', '/_up/:id', (ctx) => {
    const s = sessionOf(ctx);
    sessions.delete(s.id);
    fs.rmSync(s.file, { force: true });
    core.json(ctx, 204);
  });
  core.route('POST', '/_up/:id', async (ctx) => {
    const s = sessionOf(ctx);
    await core.readBody(ctx.req, 1 << 20);
    if (!s.done) throw gerr(400, 'invalidRequest', 'The upload is not complete: bytes ' + s.received + '- are missing.');
    commitSession(ctx, s);
  });
  // A fragment: "bytes a-b/total". It may start anywhere up to the next
  // expected byte (bytes held already are not taken again); a connection
  // that ends early keeps the whole 320 KiB units received.
  core.route('PUT', '/_up/:id', async (ctx) => {
    const s = sessionOf(ctx);
    const cr = ctx.req.headers['content-range'] || '';
    const m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(cr.trim());
    const len = Number(ctx.req.headers['content-length']);
    if (!m) throw gerr(400, 'invalidRange', 'Content-Range "' + cr + '" is not of the form bytes a-b/total');
    const a = Number(m[1]);
    const z = Number(m[2]);
    const total = m[3] === '*' ? null : Number(m[3]);
    if (!Number.isInteger(len) || len !== z - a + 1) throw gerr(400, 'invalidRange', 'Content-Length does not fit Content-Range ' + cr);
    if (total === null || z >= total) throw gerr(400, 'invalidRange', 'Content-Range ' + cr + ' names no total or ends past it');
    if (s.total !== null && s.total !== total) throw gerr(400, 'invalidRange', 'the total ' + total + ' differs from the ' + s.total + ' named before');
    if (len > maxFragment) throw gerr(413, 'requestTooLarge', 'A fragment may hold at most ' + maxFragment + ' bytes.');
    if (z + 1 < total && len % UNIT !== 0) throw gerr(400, 'invalidRange', 'A fragment other than the last must be a multiple of 320 KiB (327680 bytes).');
    if (s.busy) throw gerr(409, 'uploadSessionBusy', 'Another fragment of this session is being received.');
    if (a > s.received || z < s.received || s.done) {
      const e = gerr(416, 'invalidRange', 'The uploaded fragment does not fit the expected range: next expected ' + (s.done ? 'none' : s.received + '-'));
      throw e;
    }
    s.total = total;
    s.busy = true;
    const cutAt = cutUpload;
    cutUpload = null;
    const fd = fs.openSync(s.file, 'r+');
    let pos = a;
    let kept = s.received;
    try {
      await new Promise((resolve, reject) => {
        let failed = false;
        ctx.req.on('data', (c) => {
          if (failed) return;
          let chunk = c;
          if (pos < s.received) {
            const skip = Math.min(chunk.length, s.received - pos);
            chunk = chunk.subarray(skip);
            pos += skip;
          }
          if (cutAt !== null && pos + chunk.length - a > cutAt) {
            chunk = chunk.subarray(0, Math.max(0, cutAt - (pos - a)));
            failed = true;
          }
          if (chunk.length) {
            fs.writeSync(fd, chunk, 0, chunk.length, pos);
            pos += chunk.length;
          }
          if (failed) {
            core.log(ctx.method, ctx.pathname, 'cut-upload', ctx.at);
            ctx.logged = true;
            ctx.req.socket.destroy();
            reject(new Error('cut'));
          }
        });
        ctx.req.on('end', () => (pos === z + 1 ? resolve() : reject(new Error('short'))));
        ctx.req.on('close', () => reject(new Error('closed')));
        ctx.req.on('error', reject);
      });
      kept = z + 1;
    } catch {
      kept = Math.max(s.received, s.received + Math.floor((pos - s.received) / UNIT) * UNIT);
      fs.ftruncateSync(fd, kept);
      s.received = kept;
      s.busy = false;
      fs.closeSync(fd);
      const e = new HttpError(400, 'aborted', 'the client went away');
      e.aborted = true;
      throw e;
    }
    fs.closeSync(fd);
    s.received = kept;
    s.busy = false;
    if (s.received < total) {
      if (s.endAfter > 0 && --s.endAfter === 0) s.expires = 0;
      return core.json(ctx, 202, sessionState(s));
    }
    s.done = true;
    if (s.defer) return core.json(ctx, 202, sessionState(s));
    commitSession(ctx, s);
  });
  function commitSession(ctx, s) {
    const parent = items.get(s.parent);
    if (!parent) throw gerr(404, 'itemNotFound', 'The folder of the upload has gone.');
    const buf = fs.readFileSync(s.file);
    const [rec, made] = writeFile(parent.id, s.name, buf, s.conflict, s.fsi);
    if (typeof s.description === 'string') put(Object.assign({}, rec, { description: s.description }));
    sessions.delete(s.id);
    fs.rmSync(s.file, { force: true });
    core.json(ctx, made ? 201 : 200, lie(itemJson(ctx, items.get(rec.id))));
  }

  // ---- Live API v5 ----
  const liveId = (r) => (r.parent === null ? 'folder.' + cid : (r.folder ? 'folder.' : 'file.') + cid + '.' + r.id);
  function fromLive(id) {
    if (id === 'me/skydrive' || id === 'folder.' + cid) return items.get(rootId);
    const m = /^(folder|file)\.([0-9a-f]+)\.(.+)$/.exec(id);
    const r = m && m[2] === cid ? items.get(m[3]) : null;
    if (!r || (m[1] === 'folder') !== r.folder) throw gerr(404, 'resource_not_found', "The resource '" + id + "' doesn't exist.");
    return r;
  }
  function liveJson(ctx, r) {
    const o = { id: liveId(r), from: { name: user.displayName, id: cid }, name: r.parent === null ? 'SkyDrive' : r.name,
      description: r.description === undefined ? null : r.description, parent_id: r.parent === null ? null : liveId(items.get(r.parent)),
      size: r.folder ? folderSize(r) : r.size, upload_location: origin(ctx) + '/v5.0/' + liveId(r) + (r.folder ? '/files/' : '/content/'),
      comments_count: 0, comments_enabled: false, is_embeddable: true };
    if (r.folder) o.count = kids.get(r.id).size;
    else o.source = downloadUrl(ctx, r);
    o.link = origin(ctx) + '/redir.aspx?cid=' + cid + '&resid=' + r.id;
    o.type = r.folder ? 'folder' : 'file';
    o.shared_with = { access: 'Just me' };
    o.created_time = liveTime(r.created);
    o.updated_time = liveTime(r.modified);
    o.client_updated_time = liveTime(r.fsModified);
    return o;
  }
  // The Live API's bodies, also in the form without quoted member names
  // ({\r\nname: "x"\r\n}) that the program's driver sends.
  async function liveBody(ctx) {
    const b = (await core.readBody(ctx.req, 1 << 20)).toString('utf8');
    if (b.trim() === '') return {};
    let v;
    try {
      v = JSON.parse(b);
    } catch {
      try {
        v = JSON.parse(b.replace(/([{,]\s*)([A-Za-z_][A-Za-z0-9_]*)\s*:/g, '$1"$2":'));
      } catch (e) {
        throw gerr(400, 'request_body_invalid', 'The request entity body isn\'t valid JSON: ' + e.message);
      }
    }
    if (!v || typeof v !== 'object' || Array.isArray(v)) throw gerr(400, 'request_body_invalid', 'the body is not a JSON object');
    return v;
  }
  async function live(ctx, raw) {
    requireToken(ctx, true);
    const method = ctx.method;
    const segs = raw.split('/').filter((s) => s).map(segDecode);
    if (segs[0] === 'me' && segs.length === 1 && method === 'GET')
      return core.json(ctx, 200, { id: cid, name: user.displayName, first_name: 'Test', last_name: 'User', emails: { preferred: user.mail, account: user.mail } });
    if (segs[0] === 'me' && segs[1] === 'skydrive' && segs[2] === 'shared' && method === 'GET') return core.json(ctx, 200, { data: [] });
    if (segs[0] === 'me' && segs[1] === 'skydrive' && segs[2] === 'quota' && method === 'GET')
      return core.json(ctx, 200, { quota, available: Math.max(0, quota - used) });
    let r;
    let rest;
    if (segs[0] === 'me' && segs[1] === 'skydrive') {
      r = items.get(rootId);
      rest = segs.slice(2);
    } else {
      r = fromLive(segs[0] || '');
      rest = segs.slice(1);
    }
    if (rest.length === 0) {
      if (method === 'GET') return core.json(ctx, 200, liveJson(ctx, r));
      if (method === 'DELETE') {
        if (r.parent === null) throw gerr(403, 'request_forbidden', 'The root cannot be deleted.');
        const p = r.parent;
        drop(r.id);
        touch(p);
        return core.json(ctx, 204);
      }
      if (method === 'POST') return liveMkdir(ctx, r);
      if (method === 'PUT') return liveUpdate(ctx, r);
      if (method === 'MOVE' || method === 'COPY') return liveMoveCopy(ctx, r, method);
    }
    if (rest[0] === 'files' && rest.length === 1 && method === 'GET') return liveFiles(ctx, r);
    if (rest[0] === 'files' && rest.length === 2 && method === 'PUT') {
      if (!r.folder) throw gerr(400, 'request_parameter_invalid', 'the target is not a folder');
      const ow = liveChoice(ctx, 'overwrite', ['true', 'false', 'choosenewname'], 'true');
      liveChoice(ctx, 'downsize_photo_uploads', ['true', 'false'], 'true');
      const len = ctx.req.headers['content-length'];
      if (len !== undefined && Number(len) > liveMaxPut)
        throw gerr(413, 'request_entity_too_large', 'The file is larger than the ' + liveMaxPut + ' bytes a PUT takes.');
      let buf;
      try {
        buf = await core.readBody(ctx.req, liveMaxPut);
      } catch (e) {
        if (e instanceof HttpError && e.status === 413)
          throw gerr(413, 'request_entity_too_large', 'The file is larger than the ' + liveMaxPut + ' bytes a PUT takes.');
        throw e;
      }
      const conflict = ow === 'true' ? 'replace' : ow === 'choosenewname' ? 'rename' : 'fail';
      const [rec] = writeFile(r.id, rest[1], buf, conflict, undefined, true);
      const o = { id: liveId(rec), name: rec.name, source: downloadUrl(ctx, rec) };
      if (lies.size > 0) {
        lies.size--;
        o.size = rec.size + 1;
      }
      return core.json(ctx, 201, o);
    }
    if (rest[0] === 'content' && rest.length === 1 && method === 'GET') {
      if (r.folder) throw gerr(400, 'request_parameter_invalid', 'A folder has no content.');
      const u = downloadUrl(ctx, r);
      if (liveChoice(ctx, 'suppress_redirects', ['true', 'false'], 'false') === 'true') return core.json(ctx, 200, { location: u });
      return core.send(ctx, 302, { Location: u }, '');
    }
    throw gerr(400, 'request_url_invalid', "The URL contains the path '" + raw + "', which isn't supported.");
  }
  // A query parameter that takes one of a few values (compared without
  // regard to case); another value is refused, as the service refuses it.
  function liveChoice(ctx, name, values, dflt) {
    const v = ctx.query.get(name);
    if (v === null) return dflt;
    const low = v.toLowerCase();
    if (!values.includes(low))
      throw gerr(400, 'request_parameter_invalid', "The value of the parameter '" + name + "' isn't valid: '" + v + "'.");
    return low;
  }
  // A body may set only the members an item's reference marks writable.
  function liveMembers(b, allowed) {
    for (const k of Object.keys(b))
      if (!allowed.includes(k))
        throw gerr(400, 'request_parameter_invalid', "The member '" + k + "' can't be written here.");
  }
  function liveFiles(ctx, r) {
    if (!r.folder) throw gerr(400, 'request_parameter_invalid', 'the item is not a folder');
    const q = ctx.query;
    const limit = q.get('limit') === null ? liveMax : Number(q.get('limit'));
    const offset = q.get('offset') === null ? 0 : Number(q.get('offset'));
    if (!Number.isInteger(limit) || limit < 1 || !Number.isInteger(offset) || offset < 0)
      throw gerr(400, 'request_parameter_invalid', 'limit and offset must be whole numbers');
    const lim = Math.min(limit, liveMax);
    const keys = [...kids.get(r.id).keys()].sort();
    const data = keys.slice(offset, offset + lim).map((k) => liveJson(ctx, items.get(kids.get(r.id).get(k))));
    const out = { data };
    if (offset + lim < keys.length || offset > 0) {
      out.paging = {};
      const u = (o) => origin(ctx) + '/v5.0/' + liveId(r) + '/files?limit=' + lim + '&offset=' + o;
      if (offset + lim < keys.length) out.paging.next = u(offset + lim);
      if (offset > 0) out.paging.previous = u(Math.max(0, offset - lim));
    }
    core.json(ctx, 200, out);
  }
  async function liveMkdir(ctx, parent) {
    const b = await liveBody(ctx);
    liveMembers(b, ['name', 'description']);
    parent = fresh(parent, true);
    if (!parent.folder) throw gerr(400, 'request_parameter_invalid', 'the target is not a folder');
    checkName(b.name, true);
    if (childOf(parent.id, b.name))
      throw gerr(400, 'resource_already_exists', "The resource couldn't be created because a resource named '" + b.name + "' already exists.");
    const rec = newFolder(parent.id, b.name);
    if (typeof b.description === 'string') put(Object.assign({}, rec, { description: b.description }));
    core.json(ctx, 201, liveJson(ctx, items.get(rec.id)));
  }
  async function liveUpdate(ctx, r) {
    const b = await liveBody(ctx);
    liveMembers(b, ['name', 'description']);
    r = fresh(r, true);
    const next = Object.assign({}, r);
    if (b.name !== undefined) {
      if (r.parent === null) throw gerr(400, 'request_parameter_invalid', 'The root cannot be renamed.');
      checkName(b.name, true);
      const other = childOf(r.parent, b.name);
      if (other && other.id !== r.id)
        throw gerr(400, 'resource_already_exists', "The resource couldn't be updated because a resource named '" + b.name + "' already exists.");
      next.name = b.name;
    }
    if (b.description !== undefined) {
      if (Buffer.byteLength(String(b.description)) > 4096) throw gerr(400, 'request_parameter_too_large', 'The description is too long.');
      next.description = String(b.description);
    }
    next.modified = Date.now();
    next.etag = crypto.randomUUID();
    put(next);
    touch(r.parent);
    core.json(ctx, 200, liveJson(ctx, items.get(r.id)));
  }
  async function liveMoveCopy(ctx, r, method) {
    const b = await liveBody(ctx);
    liveMembers(b, ['destination']);
    r = fresh(r, true);
    if (typeof b.destination !== 'string') throw gerr(400, 'request_parameter_missing', 'The request needs a destination.');
    const target = fromLive(b.destination);
    if (!target.folder) throw gerr(400, 'request_parameter_invalid', 'The destination is not a folder.');
    if (r.parent === null) throw gerr(400, 'request_parameter_invalid', 'The root cannot be moved.');
    if (method === 'MOVE' && isBelow(target.id, r.id)) throw gerr(400, 'request_parameter_invalid', 'An item cannot be moved into itself.');
    if (childOf(target.id, r.name) && childOf(target.id, r.name).id !== r.id)
      throw gerr(400, 'resource_already_exists', "A resource named '" + r.name + "' already exists in the destination.");
    if (method === 'COPY') {
      if (r.folder) throw gerr(400, 'request_method_invalid', 'Folders cannot be copied.');
      const [rec] = writeFile(target.id, r.name, fs.readFileSync(blobPath(r)), 'fail', { createdDateTime: r.fsCreated, lastModifiedDateTime: r.fsModified }, true);
      return core.json(ctx, 201, liveJson(ctx, rec));
    }
    const old = r.parent;
    put(Object.assign({}, r, { parent: target.id, modified: Date.now() }));
    touch(old);
    touch(target.id);
    core.json(ctx, 201, liveJson(ctx, items.get(r.id)));
  }

  // ---- BITS upload sessions ----
  // The packets and headers as the BITS Upload Protocol reference gives them
  // (learn.microsoft.com/windows/win32/bits, "Create-Session", "Fragment",
  // "Close-Session", "Cancel-Session" and their "Ack" replies): a BITS_POST
  // each, BITS-Packet-Type, BITS-Supported-Protocols naming the 1.5 upload
  // protocol, BITS-Session-Id after the first, a Content-Range per fragment
  // that fits its Content-Length, fragments in order.
  async function bitsPost(ctx, raw) {
    ctx.api = 'bits';
    if ((ctx.req.headers['x-http-method-override'] || '').toUpperCase() !== 'BITS_POST')
      throw Object.assign(new HttpError(400, 'bits', 'X-Http-Method-Override: BITS_POST is missing'), { api: 'bits' });
    requireToken(ctx);
    const type = (ctx.req.headers['bits-packet-type'] || '').toLowerCase();
    // The path below LiveFolders, decoded whole: "/" may come as %2F.
    let names;
    try {
      names = decodeURIComponent(raw).split('/').filter((s) => s !== '');
    } catch {
      throw Object.assign(new HttpError(400, 'bits', 'bad percent-encoding'), { api: 'bits' });
    }
    const berr = (status, msg, code) => Object.assign(new HttpError(status, 'bits', msg), { api: 'bits', bitsCode: code });
    const ack = (status, h) => core.send(ctx, status, Object.assign({ 'BITS-Packet-Type': 'Ack' }, h), '');
    if (type === 'ping') return ack(200, {});
    if (type === 'create-session') {
      const protos = ctx.req.headers['bits-supported-protocols'] || '';
      if (!protos.toLowerCase().includes(BITS_PROTOCOL)) throw berr(400, 'no supported BITS protocol offered', '0x80070057');
      if (names.length === 0) throw berr(400, 'no file name in the path', '0x80070057');
      const folder = resolve(rootId, names.slice(0, -1), false);
      if (!folder || !folder.folder) throw berr(404, 'the folder ' + names.slice(0, -1).join('/') + ' does not exist', '0x80070002');
      checkName(names[names.length - 1], true);
      const id = '{' + crypto.randomUUID().toUpperCase() + '}';
      const file = path.join(partDir, 'bits-' + crypto.randomBytes(8).toString('hex'));
      fs.writeFileSync(file, Buffer.alloc(0));
      bits.set(id, { id, names, folder: folder.id, received: 0, total: null, file, expires: Date.now() + sessionLife });
      return ack(201, { 'BITS-Protocol': BITS_PROTOCOL, 'BITS-Session-Id': id });
    }
    const sid = (ctx.req.headers['bits-session-id'] || '').trim();
    const s = bits.get(sid);
    if (!s || Date.now() > s.expires) throw berr(404, 'unknown BITS session ' + sid, '0x80070002');
    if (s.names.join('/') !== names.join('/')) throw berr(400, 'the path differs from the session\'s: ' + names.join('/'), '0x80070057');
    if (type === 'fragment') {
      const cr = ctx.req.headers['content-range'] || '';
      const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(cr.trim());
      const len = Number(ctx.req.headers['content-length']);
      if (!m || len !== Number(m[2]) - Number(m[1]) + 1 || Number(m[2]) >= Number(m[3]))
        throw berr(400, 'Content-Range "' + cr + '" does not fit Content-Length ' + len, '0x80070057');
      const a = Number(m[1]);
      const z = Number(m[2]);
      const total = Number(m[3]);
      if (s.total !== null && s.total !== total) throw berr(400, 'the total differs from the one named before', '0x80070057');
      if (len > maxFragment) throw berr(413, 'fragment too large', '0x80070057');
      if (a !== s.received || s.busy) {
        await core.readBody(ctx.req, maxFragment);
        const e = berr(416, 'the fragment does not start at ' + s.received, '0x80070057');
        e.headers['BITS-Received-Content-Range'] = String(s.received);
        e.headers['BITS-Session-Id'] = s.id;
        throw e;
      }
      if (used + total - (s.total === null ? 0 : 0) > quota) {
        await core.readBody(ctx.req, maxFragment);
        throw berr(507, 'Insufficient Storage', '0x80070070');
      }
      s.busy = true;
      let buf;
      try {
        buf = await core.readBody(ctx.req, maxFragment);
      } finally {
        s.busy = false;
      }
      fs.appendFileSync(s.file, buf);
      s.total = total;
      s.received = z + 1;
      return ack(200, { 'BITS-Session-Id': s.id, 'BITS-Received-Content-Range': String(s.received) });
    }
    if (type === 'close-session') {
      await core.readBody(ctx.req, 1024);
      if ((s.total === null ? 0 : s.total) !== s.received) throw berr(400, 'the session holds ' + s.received + ' of ' + s.total + ' bytes', '0x80070057');
      const folder = items.get(s.folder);
      if (!folder) throw berr(404, 'the folder has gone', '0x80070002');
      const buf = fs.readFileSync(s.file);
      const [rec] = writeFile(folder.id, s.names[s.names.length - 1], buf, 'replace', undefined, true);
      bits.delete(s.id);
      fs.rmSync(s.file, { force: true });
      return ack(200, { 'BITS-Session-Id': s.id, 'X-Resource-Id': rec.id, 'Location': origin(ctx) + '/v5.0/' + liveId(rec) });
    }
    if (type === 'cancel-session') {
      bits.delete(s.id);
      fs.rmSync(s.file, { force: true });
      return ack(200, { 'BITS-Session-Id': s.id });
    }
    throw berr(400, 'unknown BITS-Packet-Type ' + type, '0x80070057');
  }

  // ---- Control ----
  // The next upload replies (simple, multipart, session, BITS) name a size
  // one byte larger ("size") or another quickXorHash ("hash") than stored.
  const lies = { size: 0, hash: 0 };
  core.route('POST', '/_control/lie', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    if (!(b.what in lies)) throw gerr(400, 'invalidRequest', 'what: size or hash');
    lies[b.what] += b.count === undefined ? 1 : Number(b.count);
    core.json(ctx, 204);
  });
  // The next fragment PUT loses its connection after that many bytes of
  // its body (the whole 320 KiB units among them are kept).
  let cutUpload = null;
  core.route('POST', '/_control/cut-upload', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    cutUpload = Number(b.bytes);
    core.json(ctx, 204);
  });
  // The business interface (<site>/_api/v2.0) refuses every request of a
  // valid token with this status (403 or 401; 0 serves again), as the
  // service does for accounts it serves only through Graph.
  const refuse = { odb: 0 };
  core.route('POST', '/_control/refuse', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    if (!(b.api in refuse)) throw gerr(400, 'invalidRequest', 'api: odb');
    refuse[b.api] = Number(b.status || 0);
    core.json(ctx, 204);
  });
  // Upload sessions made from now on end (as one that expired) after this
  // many fragments were received; 0 lets them live.
  let expireAfter = 0;
  core.route('POST', '/_control/expire-sessions', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    expireAfter = Number(b.afterFragments || 0);
    core.json(ctx, 204);
  });
  core.route('GET', '/_control/root', (ctx) => core.json(ctx, 200, { id: rootId, liveId: 'folder.' + cid, cid, driveId: cid }));
  // The tests' back door: a folder made, an item's bytes, and its time set,
  // by path.
  const atPath = (p) => [...items.values()].find((r) => r.parent !== null && '/' + pathOf(r).join('/') === p);
  core.route('PUT', '/_control/folder', (ctx) => {
    const f = ensureFolders(rootId, (ctx.query.get('path') || '').split('/').filter((s) => s));
    core.json(ctx, 200, { id: f.id });
  });
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    if (!r || r.folder) throw gerr(404, 'itemNotFound', 'no file there');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, r.blob ? fs.readFileSync(blobPath(r)) : Buffer.alloc(0));
  });
  // Any name, also one the service's own routes refuse ("", ".", ".."),
  // for the item at path=: what a service may still list.
  core.route('POST', '/_control/rename', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    const name = ctx.query.get('name');
    if (!r || name === null) throw gerr(404, 'itemNotFound', 'no item there, or no name');
    put(Object.assign({}, r, { name }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || Number.isNaN(t)) throw gerr(404, 'itemNotFound', 'no item there, or no time');
    put(Object.assign({}, r, { fsModified: wholeSecond(t) }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const out = [];
    for (const r of items.values()) {
      if (r.parent === null) continue;
      out.push({ path: '/' + pathOf(r).join('/'), id: r.id, liveId: liveId(r), folder: r.folder, size: r.size,
        quickXorHash: r.qx, sha1Hash: r.sha1, lastModifiedDateTime: fsTime(r.fsModified), createdDateTime: fsTime(r.fsCreated),
        description: r.description });
    }
    out.sort((x, y) => (x.path < y.path ? -1 : x.path > y.path ? 1 : 0));
    core.json(ctx, 200, { items: out, sessions: sessions.size + bits.size, used });
  });
  // A file with the body's bytes at ?path=/a/b.txt (folders made), with
  // ?modified=<ISO time>.
  core.route('PUT', '/_control/file', async (ctx) => {
    const names = (ctx.query.get('path') || '').split('/').filter((s) => s);
    if (!names.length) throw gerr(400, 'invalidRequest', 'path= is missing');
    const buf = await core.readBody(ctx.req, maxSimple);
    const parent = ensureFolders(rootId, names.slice(0, -1));
    const m = ctx.query.get('modified');
    const [rec] = writeFile(parent.id, names[names.length - 1], buf, 'replace', m ? { lastModifiedDateTime: wholeSecond(Date.parse(m)) } : undefined);
    core.json(ctx, 200, { id: rec.id, liveId: liveId(rec) });
  });
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const base = ensureFolders(rootId, String(b.path || '/seed').split('/').filter((s) => s));
    const folders = Number(b.folders || 1);
    const per = Number(b.filesPerFolder || 0);
    const size = Number(b.size || 0);
    for (let f = 0; f < folders; f++) {
      const dir = folders === 1 ? base : childOf(base.id, 'd' + f) || newFolder(base.id, 'd' + f);
      for (let i = 0; i < per; i++) {
        const buf = Buffer.alloc(size, (f * 31 + i) & 0xff);
        writeFile(dir.id, 'f' + i + '.bin', buf, 'replace');
      }
    }
    core.json(ctx, 200, { id: base.id });
  });

  // ---- Dispatch of the API paths (after every other route) ----
  const wrap = (api, fn) => async (ctx) => {
    ctx.api = api;
    try {
      await fn(ctx);
    } catch (e) {
      if (e instanceof HttpError && !e.api) e.api = api;
      throw e;
    }
  };
  const apiRoute = (re, api, fn) => {
    for (const method of ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'MOVE', 'COPY'])
      core.routes.push({ method, re, names: [], handler: wrap(api, (ctx) => fn(ctx, re.exec(ctx.pathname))) });
  };
  // Graph and OneDrive API v1.0: /v1.0/..., [/site/path]/_api/v2.0/...
  apiRoute(/^\/v1\.0(\/.*)$/, 'graph', (ctx, m) => {
    requireToken(ctx);
    return graph(ctx, m[1]);
  });
  apiRoute(/^(?:\/.*)?\/_api\/v2\.[01](\/.*)$/, 'odb', (ctx, m) => {
    requireToken(ctx);
    if (refuse.odb) throw gerr(refuse.odb, refuse.odb === 403 ? 'accessDenied' : 'unauthenticated',
      refuse.odb === 403 ? 'Access denied: this account is not served here.' : 'Access token is empty or not valid.');
    return graph(ctx, m[1]);
  });
  // Endpoint discovery of business accounts.
  apiRoute(/^\/discovery\/v2\.0\/me\/services$/, 'graph', (ctx) => {
    requireToken(ctx);
    const o = origin(ctx);
    core.json(ctx, 200, { value: [
      { capability: 'RootSite', serviceApiVersion: 'v2.0', serviceEndpointUri: o + '/_api/v2.0', serviceResourceId: o + '/' },
      { capability: 'MyFiles', serviceApiVersion: 'v2.0', serviceEndpointUri: o + '/personal/test_example_com/_api/v2.0', serviceResourceId: o + '/' },
    ] });
  });
  apiRoute(/^\/v5\.0(\/.*)$/, 'live', (ctx, m) => live(ctx, m[1]));
  apiRoute(new RegExp('^/users/0x' + cid + '/LiveFolders(/.*)?$', 'i'), 'bits', (ctx, m) => {
    if (ctx.method !== 'POST') throw Object.assign(new HttpError(405, 'bits', 'BITS requests are POSTs'), { api: 'bits' });
    return bitsPost(ctx, m[1] || '');
  });
}

module.exports = { create, quickXor, nameProblem };
