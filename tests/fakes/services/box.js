'use strict';
// "box": a test server that answers as the Box REST interface 2.0 does (see
// ../README.md): folders and files by ID, names unique per folder without
// regard to case, offset and marker pages, uploads in one multipart request
// and in upload sessions with SHA-1 digests per part and for the whole
// file, ranged downloads, the trash, the event stream with stream
// positions, users/me, the OAuth 2 token endpoint and Box's error bodies.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const ROOT = '0';
const TRASH_ID = '1';
const MAX_ONE_REQUEST = 64 * 1024 * 1024;
const SESSION_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const utf8 = new TextDecoder('utf-8', { fatal: true });

// Box writes its times in the account's zone; this server keeps one fixed
// offset, so clients must read the offset instead of assuming UTC.
const OFFSET_MIN = -8 * 60;

function boxTime(ms) {
  if (ms === null || ms === undefined) return null;
  const d = new Date(Math.floor(ms / 1000) * 1000 + OFFSET_MIN * 60000);
  const p = (n) => String(n).padStart(2, '0');
  const off = Math.abs(OFFSET_MIN);
  return (
    d.getUTCFullYear() + '-' + p(d.getUTCMonth() + 1) + '-' + p(d.getUTCDate()) + 'T' +
    p(d.getUTCHours()) + ':' + p(d.getUTCMinutes()) + ':' + p(d.getUTCSeconds()) +
    (OFFSET_MIN < 0 ? '-' : '+') + p(Math.floor(off / 60)) + ':' + p(off % 60)
  );
}

// RFC 3339 with an offset or Z; whole seconds are kept (Box's precision).
function parseTime(text, what, HttpError) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(String(text));
  const t = m ? Date.parse(text) : NaN;
  if (!m || Number.isNaN(t))
    throw new HttpError(400, 'bad_request', 'Invalid value \'' + text + '\' for ' + what);
  return Math.floor(t / 1000) * 1000;
}

function create(core, opts) {
  const HttpError = core.HttpError;
  const clientId = opts.clientId || 'qv-box';
  const clientSecret = opts.clientSecret || 'qv-box-secret';
  const partSize = Number(opts.partSize || 8388608);
  const minSession = Number(opts.minSessionSize || 20000000);
  const maxEvents = Number(opts.maxEventsLimit || 800);
  const quota = Number(opts.quota || 1099511627776);
  const maxUpload = Number(opts.maxUploadSize || 5368709120);
  // Commits of a session answered 202 (still processing) before the 201.
  const commitDelays = Number(opts.commitProcessing || 0);
  if (opts.token) core.tokens.addFixed(opts.token);

  const blobDir = path.join(core.dataDir, 'blobs');
  const uploadDir = path.join(core.dataDir, 'uploads');
  fs.mkdirSync(blobDir, { recursive: true });
  fs.rmSync(uploadDir, { recursive: true, force: true });
  fs.mkdirSync(uploadDir, { recursive: true });
  const journalPath = path.join(core.dataDir, 'journal.jsonl');

  // ---- Errors ----
  const STATUS_CODES = {
    400: 'bad_request', 401: 'unauthorized', 403: 'access_denied_insufficient_permissions',
    404: 'not_found', 405: 'method_not_allowed', 409: 'conflict', 412: 'precondition_failed',
    413: 'request_entity_too_large', 416: 'requested_range_not_satisfiable',
    429: 'rate_limit_exceeded', 500: 'internal_server_error', 502: 'bad_gateway',
    503: 'unavailable',
  };
  const berr = (status, code, message, contextInfo) => {
    const e = new HttpError(status, code, message);
    e.box = { code, contextInfo };
    return e;
  };
  core.errorBody = (e) => {
    // A refused token has no body, only WWW-Authenticate.
    if (e.status === 401) return '';
    let code = e.box ? e.box.code : e.reason || STATUS_CODES[e.status] || 'bad_request';
    if (!e.box && e.status === 400 && e.code === 'invalid_request' && !e.reason) code = 'bad_request';
    const body = { type: 'error', status: e.status, code };
    if (e.box && e.box.contextInfo) body.context_info = e.box.contextInfo;
    body.help_url = 'http://developers.box.com/docs/#errors';
    body.message =
      e.faultMessage ||
      (e.status === 429 ? 'Request rate limit exceeded, please try again later' : e.message);
    body.request_id = crypto.randomBytes(6).toString('hex');
    return JSON.stringify(body);
  };
  const origRequire = core.requireToken.bind(core);
  const requireToken = (ctx) => {
    try {
      origRequire(ctx);
    } catch (e) {
      e.headers['WWW-Authenticate'] =
        'Bearer realm="Service", error="invalid_token", error_description="' +
        (e.code === 'token_expired' ? 'The access token provided has expired.' : 'The access token provided is invalid.') + '"';
      throw e;
    }
  };

  // ---- State ----
  const items = new Map(); // id -> record
  const kids = new Map(); // folder id -> Set of child ids (trashed too)
  const events = []; // {event, at}
  let eventBase = 0; // stream position of events[0]
  // Each server mints its IDs from a seed of its own, so two servers of the
  // service never hand out the same IDs (a test that took them for one
  // account's would go wrong as with the service); --id-seed N names the
  // first one, for a test that wants two servers to mint the same IDs.
  let nextId = opts.idSeed !== undefined ? Number(opts.idSeed) : 100000 + crypto.randomInt(1, 1000000) * 1000;
  let used = 0;
  let replaying = false;
  const sessions = new Map();
  const refreshExpired = new Set();

  function journal(entry) {
    if (!replaying) fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');
  }
  // folder id -> Map(lower-case name -> id) of the items not trashed in it,
  // so a name check does not walk the folder.
  const names = new Map();
  function unlinkName(r) {
    const m = names.get(r.parent);
    if (m && m.get(r.name.toLowerCase()) === r.id) m.delete(r.name.toLowerCase());
  }
  function put(rec) {
    const old = items.get(rec.id);
    if (old) {
      if (old.type === 'file') used -= old.size;
      if (old.parent !== null && kids.has(old.parent)) kids.get(old.parent).delete(old.id);
      if (old.parent !== null && !old.trashed) unlinkName(old);
    }
    items.set(rec.id, rec);
    if (rec.parent !== null) {
      if (!kids.has(rec.parent)) kids.set(rec.parent, new Set());
      kids.get(rec.parent).add(rec.id);
      if (!rec.trashed) {
        if (!names.has(rec.parent)) names.set(rec.parent, new Map());
        names.get(rec.parent).set(rec.name.toLowerCase(), rec.id);
      }
    }
    if (rec.type === 'file') used += rec.size;
    if (Number(rec.id) >= nextId) nextId = Number(rec.id) + 1;
    journal({ o: 'p', i: rec });
  }
  function purge(rec) {
    for (const k of [...(kids.get(rec.id) || [])]) purge(items.get(k));
    if (rec.type === 'file') used -= rec.size;
    if (rec.parent !== null && !rec.trashed) unlinkName(rec);
    items.delete(rec.id);
    kids.delete(rec.id);
    names.delete(rec.id);
    if (rec.parent !== null && kids.has(rec.parent)) kids.get(rec.parent).delete(rec.id);
    journal({ o: 'd', id: rec.id });
    if (!replaying && rec.blob) fs.rmSync(path.join(blobDir, rec.blob), { force: true });
  }
  function replay() {
    if (!fs.existsSync(journalPath)) return false;
    replaying = true;
    try {
      for (const line of fs.readFileSync(journalPath, 'utf8').split('\n')) {
        if (!line) continue;
        const j = JSON.parse(line);
        if (j.o === 'p') put(j.i);
        else if (j.o === 'd') {
          const r = items.get(j.id);
          if (r) purge(r);
        } else if (j.o === 'ev') events.push(j.e);
      }
    } finally {
      replaying = false;
    }
    return items.has(ROOT);
  }
  if (!replay()) {
    put({ type: 'folder', id: ROOT, name: 'All Files', parent: null, size: 0, sha1: null, blob: null,
      created: null, modified: null, contentCreated: null, contentModified: null, description: '',
      etag: 0, seq: 0, version: null, trashed: false, trashedAt: null });
  }

  // ---- Helpers ----
  const newId = () => String(nextId++);
  const keyOf = (name) => name.toLowerCase();
  function get(id, type) {
    const r = items.get(String(id));
    if (!r || (type && r.type !== type) || inTrash(r))
      throw berr(404, 'not_found', 'Not Found', { errors: [{ reason: 'invalid_parameter', name: 'item', message: "Invalid value '" + id + "'. '" + (type || 'item') + "' with value '" + id + "' not found" }] });
    return r;
  }
  // An item is in the trash when it or a folder above it was trashed.
  function inTrash(r) {
    for (let x = r; x; x = x.parent === null ? null : items.get(x.parent)) if (x.trashed) return true;
    return false;
  }
  function getFolder(id) {
    return get(id, 'folder');
  }
  function childrenOf(folderId) {
    const out = [];
    for (const k of kids.get(folderId) || []) {
      const r = items.get(k);
      if (r && !r.trashed) out.push(r);
    }
    return out;
  }
  function holder(folderId, name, except) {
    const m = names.get(folderId);
    const id = m && m.get(keyOf(name));
    return id !== undefined && id !== except ? items.get(id) : null;
  }
  function checkName(name) {
    if (typeof name !== 'string' || name === '')
      throw berr(400, 'bad_request', "'name' is required");
    if (Buffer.byteLength(name) > 255) throw berr(400, 'item_name_too_long', 'Item name too long');
    // Box refuses slashes, non-printable ASCII, "." and "..", and trailing blanks.
    if (/[/\\\x00-\x1f\x7f]/.test(name) || name === '.' || name === '..' || / $/.test(name))
      throw berr(400, 'item_name_invalid', 'Item name invalid');
  }
  function conflictFile(r) {
    return { type: 'file', id: r.id, file_version: { type: 'file_version', id: r.version, sha1: r.sha1 },
      sequence_id: String(r.seq), etag: String(r.etag), sha1: r.sha1, name: r.name };
  }
  function conflictFolder(r) {
    return { type: 'folder', id: r.id, sequence_id: String(r.seq), etag: String(r.etag), name: r.name };
  }
  // 409 item_name_in_use naming the item that holds the name: for files an
  // object, for folders an array of folders, as Box writes them.
  function nameInUse(h, forFolder) {
    const ci = h.type === 'file' && !forFolder ? { conflicts: conflictFile(h) }
      : { conflicts: [h.type === 'file' ? conflictFile(h) : conflictFolder(h)] };
    return berr(409, 'item_name_in_use', 'Item with the same name already exists', ci);
  }
  function ensureFree(folderId, name, except, forFolder) {
    const h = holder(folderId, name, except);
    if (h) throw nameInUse(h, forFolder);
  }
  function ancestors(r) {
    const chain = [];
    for (let p = r.parent; p !== null; ) {
      const f = items.get(p);
      if (!f) break;
      chain.unshift(f);
      p = f.parent;
    }
    return chain;
  }
  function isBelow(r, folderId) {
    for (let p = r.parent; p !== null; p = items.get(p) ? items.get(p).parent : null)
      if (p === folderId) return true;
    return false;
  }
  const miniFolder = (f) =>
    f.id === ROOT ? { type: 'folder', id: ROOT, sequence_id: null, etag: null, name: 'All Files' }
      : { type: 'folder', id: f.id, sequence_id: String(f.seq), etag: String(f.etag), name: f.name };
  function pathCollection(r) {
    if (r.trashed)
      return { total_count: 1, entries: [{ type: 'folder', id: TRASH_ID, sequence_id: null, etag: null, name: 'Trash' }] };
    const chain = ancestors(r).map(miniFolder);
    return { total_count: chain.length, entries: chain };
  }
  const userMini = { type: 'user', id: '1000', name: 'Test User', login: 'test@example.com' };
  function folderSize(f) {
    let s = 0;
    for (const c of childrenOf(f.id)) s += c.type === 'file' ? c.size : folderSize(c);
    return s;
  }
  // The full object of an item.
  function full(r) {
    const root = r.id === ROOT;
    const o = { type: r.type, id: r.id };
    if (r.type === 'file') o.file_version = { type: 'file_version', id: r.version, sha1: r.sha1 };
    o.sequence_id = root ? null : String(r.seq);
    o.etag = root ? null : String(r.etag);
    if (r.type === 'file') o.sha1 = r.sha1;
    o.name = r.name;
    o.description = r.description;
    o.size = r.type === 'file' ? r.size : folderSize(r);
    o.path_collection = pathCollection(r);
    o.created_at = boxTime(r.created);
    o.modified_at = boxTime(r.modified);
    o.trashed_at = boxTime(r.trashedAt);
    o.purged_at = null;
    o.content_created_at = boxTime(r.contentCreated);
    o.content_modified_at = boxTime(r.contentModified);
    o.created_by = userMini;
    o.modified_by = userMini;
    o.owned_by = userMini;
    o.shared_link = null;
    if (r.type === 'folder') o.folder_upload_email = null;
    o.parent = r.parent === null ? null : r.trashed ? null : miniFolder(items.get(r.parent));
    o.item_status = r.trashed ? 'trashed' : 'active';
    return o;
  }
  function mini(r) {
    if (r.type === 'file') return conflictFile(r);
    return conflictFolder(r);
  }
  // fields=a,b: type, id and etag always, then the fields asked for.
  function withFields(ctx, r, base) {
    const f = ctx.query.get('fields');
    if (!f) return base(r);
    const o = full(r);
    const out = { type: o.type, id: o.id, etag: o.etag };
    for (const k of f.split(',').map((s) => s.trim()).filter(Boolean)) if (o[k] !== undefined) out[k] = o[k];
    return out;
  }
  function event(type, r) {
    const e = { type: 'event', event_id: crypto.randomUUID(), event_type: type, created_at: boxTime(Date.now()),
      recorded_at: boxTime(Date.now()), created_by: userMini, session_id: null, source: full(r) };
    events.push(e);
    journal({ o: 'ev', e });
  }
  function touch(r, now) {
    r.etag++;
    r.seq++;
    r.modified = now;
  }
  function checkIfMatch(ctx, r) {
    const m = ctx.req.headers['if-match'];
    if (m !== undefined && m.replace(/"/g, '') !== String(r.etag))
      throw berr(412, 'precondition_failed', 'The resource has been modified. Please retrieve the resource again and retry');
  }
  function optTime(v, what) {
    return v === undefined || v === null ? undefined : parseTime(v, what, HttpError);
  }
  function blobPath(r) {
    return path.join(blobDir, r.blob);
  }
  function storeBlob(buf) {
    const b = crypto.randomBytes(12).toString('hex');
    fs.writeFileSync(path.join(blobDir, b), buf);
    return b;
  }
  const sha1hex = (b) => crypto.createHash('sha1').update(b).digest('hex');
  async function readJSON(ctx) {
    const b = await core.readBody(ctx.req, 1 << 20);
    if (b.length === 0) return {};
    let v;
    try {
      v = JSON.parse(utf8.decode(b));
    } catch (e) {
      throw berr(400, 'bad_request', 'Could not parse JSON: ' + e.message);
    }
    if (v === null || typeof v !== 'object' || Array.isArray(v)) throw berr(400, 'bad_request', 'The body is not a JSON object');
    return v;
  }

  // ---- Files and folders ----
  function newFile(parentId, name, buf, attrs, now) {
    const r = { type: 'file', id: newId(), name, parent: parentId, size: buf.length, sha1: sha1hex(buf),
      blob: storeBlob(buf), created: now, modified: now,
      contentCreated: attrs.contentCreated === undefined ? now : attrs.contentCreated,
      contentModified: attrs.contentModified === undefined ? now : attrs.contentModified,
      description: attrs.description || '', etag: 0, seq: 0, version: newId(), trashed: false,
      trashedAt: null };
    put(r);
    event('ITEM_UPLOAD', r);
    return r;
  }
  function newVersion(r, buf, attrs, now) {
    const old = r.blob;
    const n = Object.assign({}, r, { size: buf.length, sha1: sha1hex(buf), blob: storeBlob(buf), version: newId() });
    if (attrs.name !== undefined) n.name = attrs.name;
    n.contentModified = attrs.contentModified === undefined ? now : attrs.contentModified;
    if (attrs.contentCreated !== undefined) n.contentCreated = attrs.contentCreated;
    touch(n, now);
    put(n);
    if (old) fs.rmSync(path.join(blobDir, old), { force: true });
    event('ITEM_UPLOAD', n);
    return n;
  }
  function checkQuota(extra) {
    if (used + extra > quota) throw berr(403, 'storage_limit_exceeded', 'Account storage limit reached');
    if (extra > maxUpload) throw berr(413, 'file_size_limit_exceeded', 'File size exceeds the folder owner\'s file size limit');
  }

  // Moves/renames/sets properties from a PUT body.
  function update(ctx, r, b) {
    checkIfMatch(ctx, r);
    const now = Date.now();
    const n = Object.assign({}, r);
    let rename = false;
    let move = false;
    if (b.name !== undefined && b.name !== r.name) {
      checkName(b.name);
      n.name = b.name;
      rename = true;
    }
    if (b.parent !== undefined) {
      const pid = b.parent && b.parent.id !== undefined ? String(b.parent.id) : null;
      if (pid === null) throw berr(400, 'bad_request', "'parent.id' is required");
      const p = getFolder(pid);
      if (r.type === 'folder' && (p.id === r.id || isBelow(p, r.id)))
        throw berr(400, 'bad_request', 'Cannot move a folder into itself or one of its subfolders');
      if (pid !== r.parent) {
        n.parent = pid;
        move = true;
      }
    }
    if (rename || move) ensureFree(n.parent, n.name, r.id, r.type === 'folder');
    if (b.description !== undefined) n.description = String(b.description);
    // Content times as the program's driver sends them with renames.
    const cm = optTime(b.content_modified_at, 'content_modified_at');
    const cc = optTime(b.content_created_at, 'content_created_at');
    if (r.type === 'file') {
      if (cm !== undefined) n.contentModified = cm;
      if (cc !== undefined) n.contentCreated = cc;
    }
    touch(n, now);
    put(n);
    event(move ? 'ITEM_MOVE' : rename ? 'ITEM_RENAME' : 'ITEM_MODIFY', n);
    return n;
  }
  function trash(r, now) {
    const n = Object.assign({}, r, { trashed: true, trashedAt: now });
    touch(n, now);
    put(n);
    event('ITEM_TRASH', n);
  }
  function copyTree(src, parentId, name, now) {
    const n = Object.assign({}, src, { id: newId(), name, parent: parentId, created: now, modified: now,
      etag: 0, seq: 0 });
    if (src.type === 'file') {
      n.blob = storeBlob(fs.readFileSync(blobPath(src)));
      n.version = newId();
    }
    put(n);
    if (src.type === 'folder') for (const c of childrenOf(src.id)) copyTree(c, n.id, c.name, now);
    return n;
  }

  // ---- Routes: folders ----
  core.route('GET', '/2.0/folders/:id', (ctx) => {
    requireToken(ctx);
    const f = getFolder(ctx.params.id);
    const o = withFields(ctx, f, full);
    if (!ctx.query.get('fields')) {
      const list = sortedChildren(f.id);
      o.item_collection = { total_count: list.length, entries: list.slice(0, 100).map(mini), offset: 0, limit: 100,
        order: [{ by: 'type', direction: 'ASC' }, { by: 'name', direction: 'ASC' }] };
    }
    core.json(ctx, 200, o);
  });
  function sortedChildren(folderId) {
    return childrenOf(folderId).sort((a, b) => {
      if (a.type !== b.type) return a.type === 'folder' ? -1 : 1;
      const ka = keyOf(a.name);
      const kb = keyOf(b.name);
      if (ka !== kb) return ka < kb ? -1 : 1;
      return Number(a.id) - Number(b.id);
    });
  }
  const sortKey = (r) => [r.type === 'folder' ? 0 : 1, keyOf(r.name), Number(r.id)];
  const after = (r, k) => {
    const a = sortKey(r);
    for (let i = 0; i < 3; i++) if (a[i] !== k[i]) return a[i] > k[i];
    return false;
  };
  const emptyListings = new Map(); // folder id -> listings still answered empty
  core.route('GET', '/2.0/folders/:id/items', (ctx) => {
    requireToken(ctx);
    const f = getFolder(ctx.params.id);
    const q = ctx.query;
    const limit = q.get('limit') === null ? 100 : Number(q.get('limit'));
    if (!Number.isInteger(limit) || limit < 1 || limit > 1000)
      throw berr(400, 'bad_request', "Invalid value '" + q.get('limit') + "' for 'limit'. Must be between 1 and 1000");
    let list = sortedChildren(f.id);
    // A folder answered empty as the service has been seen to answer
    // (POST /_control/empty-listing).
    if ((emptyListings.get(f.id) || 0) > 0) {
      emptyListings.set(f.id, emptyListings.get(f.id) - 1);
      list = [];
    }
    const shape = (r) => withFields(ctx, r, mini);
    if (q.get('usemarker') === 'true') {
      let start = 0;
      const marker = q.get('marker');
      if (marker) {
        let k;
        try {
          k = JSON.parse(Buffer.from(marker, 'base64url').toString('utf8'));
          if (!Array.isArray(k) || k.length !== 3) throw new Error('bad');
        } catch {
          throw berr(400, 'invalid_parameter', "Invalid value '" + marker + "' for 'marker'");
        }
        start = list.findIndex((r) => after(r, k));
        if (start < 0) start = list.length;
      }
      const page = list.slice(start, start + limit);
      const o = { entries: page.map(shape), limit };
      // A marker names the last item given, so pages stay right when items
      // come or go between them.
      if (start + limit < list.length)
        o.next_marker = Buffer.from(JSON.stringify(sortKey(page[page.length - 1]))).toString('base64url');
      o.order = [{ by: 'type', direction: 'ASC' }, { by: 'name', direction: 'ASC' }];
      core.json(ctx, 200, o);
      return;
    }
    const offset = q.get('offset') === null ? 0 : Number(q.get('offset'));
    if (!Number.isInteger(offset) || offset < 0)
      throw berr(400, 'bad_request', "Invalid value '" + q.get('offset') + "' for 'offset'");
    core.json(ctx, 200, { total_count: list.length, entries: list.slice(offset, offset + limit).map(shape), offset, limit,
      order: [{ by: 'type', direction: 'ASC' }, { by: 'name', direction: 'ASC' }] });
  });
  core.route('POST', '/2.0/folders', async (ctx) => {
    requireToken(ctx);
    const b = await readJSON(ctx);
    checkName(b.name);
    const pid = b.parent && b.parent.id !== undefined ? String(b.parent.id) : null;
    if (pid === null) throw berr(400, 'bad_request', "'parent' is required");
    getFolder(pid);
    ensureFree(pid, b.name, null, true);
    const now = Date.now();
    const r = { type: 'folder', id: newId(), name: b.name, parent: pid, size: 0, sha1: null, blob: null,
      created: now, modified: now, contentCreated: now, contentModified: now, description: '',
      etag: 0, seq: 0, version: null, trashed: false, trashedAt: null };
    put(r);
    event('ITEM_CREATE', r);
    core.json(ctx, 201, withFields(ctx, r, full));
  });
  core.route('PUT', '/2.0/folders/:id', async (ctx) => {
    requireToken(ctx);
    const r = getFolder(ctx.params.id);
    const b = await readJSON(ctx);
    if (r.id === ROOT && (b.name !== undefined || b.parent !== undefined))
      throw berr(403, 'access_denied_insufficient_permissions', 'The root folder cannot be renamed or moved');
    core.json(ctx, 200, withFields(ctx, update(ctx, r, b), full));
  });
  core.route('DELETE', '/2.0/folders/:id', (ctx) => {
    requireToken(ctx);
    const r = getFolder(ctx.params.id);
    if (r.id === ROOT) throw berr(403, 'access_denied_insufficient_permissions', 'The root folder cannot be deleted');
    checkIfMatch(ctx, r);
    if (childrenOf(r.id).length > 0 && ctx.query.get('recursive') !== 'true')
      throw berr(400, 'folder_not_empty', 'Cannot delete – folder not empty');
    trash(r, Date.now());
    core.json(ctx, 204);
  });
  core.route('POST', '/2.0/folders/:id/copy', async (ctx) => {
    requireToken(ctx);
    const r = getFolder(ctx.params.id);
    const b = await readJSON(ctx);
    const pid = b.parent && b.parent.id !== undefined ? String(b.parent.id) : null;
    if (pid === null) throw berr(400, 'bad_request', "'parent' is required");
    const p = getFolder(pid);
    if (p.id === r.id || isBelow(p, r.id)) throw berr(400, 'bad_request', 'Cannot copy a folder into itself');
    const name = b.name === undefined ? r.name : b.name;
    checkName(name);
    ensureFree(pid, name, null, true);
    const n = copyTree(r, pid, name, Date.now());
    event('ITEM_COPY', n);
    core.json(ctx, 201, full(n));
  });

  // ---- Routes: files ----
  core.route('GET', '/2.0/files/:id', (ctx) => {
    requireToken(ctx);
    core.json(ctx, 200, withFields(ctx, get(ctx.params.id, 'file'), full));
  });
  core.route('PUT', '/2.0/files/:id', async (ctx) => {
    requireToken(ctx);
    const r = get(ctx.params.id, 'file');
    const b = await readJSON(ctx);
    core.json(ctx, 200, withFields(ctx, update(ctx, r, b), full));
  });
  core.route('DELETE', '/2.0/files/:id', (ctx) => {
    requireToken(ctx);
    const r = get(ctx.params.id, 'file');
    checkIfMatch(ctx, r);
    trash(r, Date.now());
    core.json(ctx, 204);
  });
  core.route('POST', '/2.0/files/:id/copy', async (ctx) => {
    requireToken(ctx);
    const r = get(ctx.params.id, 'file');
    const b = await readJSON(ctx);
    const pid = b.parent && b.parent.id !== undefined ? String(b.parent.id) : null;
    if (pid === null) throw berr(400, 'bad_request', "'parent' is required");
    getFolder(pid);
    const name = b.name === undefined ? r.name : b.name;
    checkName(name);
    ensureFree(pid, name, null, false);
    const n = copyTree(r, pid, name, Date.now());
    event('ITEM_COPY', n);
    core.json(ctx, 201, full(n));
  });
  // The trash: restore, delete for good.
  function trashed(id) {
    const r = items.get(String(id));
    if (!r || !r.trashed) throw berr(404, 'not_trashed', 'Item is not trashed');
    return r;
  }
  for (const kind of ['files', 'folders']) {
    core.route('GET', '/2.0/' + kind + '/:id/trash', (ctx) => {
      requireToken(ctx);
      core.json(ctx, 200, full(trashed(ctx.params.id)));
    });
    core.route('DELETE', '/2.0/' + kind + '/:id/trash', (ctx) => {
      requireToken(ctx);
      purge(trashed(ctx.params.id));
      core.json(ctx, 204);
    });
    core.route('POST', '/2.0/' + kind + '/:id', async (ctx) => {
      requireToken(ctx);
      const r = trashed(ctx.params.id);
      const b = await readJSON(ctx);
      const n = Object.assign({}, r, { trashed: false, trashedAt: null });
      if (b.name !== undefined) {
        checkName(b.name);
        n.name = b.name;
      }
      if (b.parent && b.parent.id !== undefined) n.parent = String(b.parent.id);
      const p = items.get(n.parent);
      if (!p || inTrash(p)) throw berr(404, 'not_found', 'The parent folder of the item is gone');
      ensureFree(n.parent, n.name, r.id, r.type === 'folder');
      touch(n, Date.now());
      put(n);
      event('ITEM_UNDELETE_VIA_TRASH', n);
      core.json(ctx, 201, full(n));
    });
  }

  // ---- Downloads ----
  // With --download-redirect the content comes from a one-time URL on the
  // core's content host (another origin), as Box answers a download with
  // 302 Found to its download host (Box Platform API reference, "Download
  // file": GET /files/:file_id/content, "302 ... redirect to a download
  // URL"); the key rides in the query, so the request log never holds it.
  const redirect = core.contentHostOn;
  const dlKeys = new Map(); // key -> {id, expires}
  core.route('GET', '/2.0/files/:id/content', (ctx) => {
    requireToken(ctx);
    const r = get(ctx.params.id, 'file');
    if (redirect) {
      const key = crypto.randomBytes(18).toString('base64url');
      dlKeys.set(key, { id: r.id, expires: Date.now() + 15 * 60000 });
      core.send(ctx, 302, { Location: core.contentOrigin(ctx) + '/d/1/content?key=' + key }, '');
      return;
    }
    sendContent(ctx, r);
  });
  core.contentRoute('GET', '/d/1/content', (ctx) => {
    const k = dlKeys.get(ctx.query.get('key') || '');
    if (!k || Date.now() > k.expires) throw berr(404, 'not_found', 'The download URL is unknown or expired');
    dlKeys.delete(ctx.query.get('key'));
    sendContent(ctx, get(k.id, 'file'));
  });
  function sendContent(ctx, r) {
    const size = r.size;
    const range = ctx.req.headers.range;
    const headers = { 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', ETag: '"' + r.etag + '"' };
    if (range && /^bytes=[^,]+$/.test(range.trim())) {
      const m = /^bytes=(\d*)-(\d*)$/.exec(range.trim());
      let a;
      let z;
      if (m && m[1] !== '') {
        a = Number(m[1]);
        z = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
      } else if (m && m[2] !== '') {
        a = Math.max(0, size - Number(m[2]));
        z = size - 1;
      }
      if (!m || a === undefined || a > z || a >= size) {
        const e = berr(416, 'requested_range_not_satisfiable', 'Requested Range Not Satisfiable');
        e.headers['Content-Range'] = 'bytes */' + size;
        throw e;
      }
      const fd = fs.openSync(blobPath(r), 'r');
      const buf = Buffer.alloc(z - a + 1);
      fs.readSync(fd, buf, 0, buf.length, a);
      fs.closeSync(fd);
      core.send(ctx, 206, Object.assign(headers, { 'Content-Range': 'bytes ' + a + '-' + z + '/' + size }), buf);
      return;
    }
    const body = fs.readFileSync(blobPath(r));
    // Bytes damaged on the way (POST /_control/corrupt-download).
    if ((corruptDownloads.get(r.id) || 0) > 0 && body.length > 0) {
      corruptDownloads.set(r.id, corruptDownloads.get(r.id) - 1);
      body[0] ^= 1;
    }
    core.send(ctx, 200, headers, body);
  }
  const corruptDownloads = new Map(); // file id -> downloads still damaged

  // ---- Uploads in one request ----
  function parseForm(ctx, body) {
    const ct = ctx.req.headers['content-type'] || '';
    const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(ct);
    if (!/^multipart\/form-data/i.test(ct) || !m)
      throw berr(400, 'bad_request', 'An upload is multipart/form-data with a boundary');
    const delim = Buffer.from('--' + (m[1] || m[2]));
    const parts = [];
    let at = body.indexOf(delim);
    if (at < 0) throw berr(400, 'bad_request', 'No multipart boundary in the body');
    for (;;) {
      at += delim.length;
      if (body.subarray(at, at + 2).toString() === '--') break;
      if (body.subarray(at, at + 2).toString() === '\r\n') at += 2;
      const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), at);
      if (next < 0) throw berr(400, 'bad_request', 'The multipart body is not closed');
      const part = body.subarray(at, next);
      const hEnd = part.indexOf('\r\n\r\n');
      if (hEnd < 0) throw berr(400, 'bad_request', 'A part has no end of its headers');
      const headers = {};
      for (const l of part.subarray(0, hEnd).toString('utf8').split('\r\n')) {
        const c = l.indexOf(':');
        if (c > 0) headers[l.slice(0, c).trim().toLowerCase()] = l.slice(c + 1).trim();
      }
      const disp = headers['content-disposition'] || '';
      const nm = /\bname="([^"]*)"/.exec(disp);
      const fn = /\bfilename="([^"]*)"/.exec(disp);
      parts.push({ name: nm ? nm[1] : '', filename: fn ? fn[1] : null, body: part.subarray(hEnd + 4) });
      at = next + 2;
    }
    const attrsAt = parts.findIndex((p) => p.name === 'attributes');
    const fileAt = parts.findIndex((p) => p.filename !== null || p.name === 'file');
    if (fileAt < 0) throw berr(400, 'bad_request', 'No file part in the upload');
    // Box reads the attributes only when they come before the file.
    if (attrsAt > fileAt) throw berr(400, 'bad_request', 'The attributes part must come before the file part');
    let attrs = {};
    if (attrsAt >= 0) {
      try {
        attrs = JSON.parse(utf8.decode(parts[attrsAt].body));
      } catch (e) {
        throw berr(400, 'bad_request', 'The attributes are not JSON: ' + e.message);
      }
    }
    return { attrs, data: parts[fileAt].body };
  }
  function checkContentSha(ctx, buf) {
    const want = ctx.req.headers['content-md5'];
    if (want !== undefined && want.trim().toLowerCase() !== sha1hex(buf))
      throw berr(400, 'sha1_mismatch', 'The SHA-1 of the content does not match Content-MD5');
  }
  function filesReply(ctx, r) {
    core.json(ctx, 201, { total_count: 1, entries: [withFields(ctx, r, full)] });
  }
  core.route('POST', '/api/2.0/files/content', async (ctx) => {
    requireToken(ctx);
    const { attrs, data } = parseForm(ctx, await core.readBody(ctx.req, MAX_ONE_REQUEST));
    checkName(attrs.name);
    const pid = attrs.parent && attrs.parent.id !== undefined ? String(attrs.parent.id) : null;
    if (pid === null) throw berr(400, 'bad_request', "'parent' is required");
    getFolder(pid);
    checkContentSha(ctx, data);
    ensureFree(pid, attrs.name, null, false);
    checkQuota(data.length);
    const now = Date.now();
    filesReply(ctx, newFile(pid, attrs.name, data, {
      contentModified: optTime(attrs.content_modified_at, 'content_modified_at'),
      contentCreated: optTime(attrs.content_created_at, 'content_created_at'),
    }, now));
  });
  core.route('POST', '/api/2.0/files/:id/content', async (ctx) => {
    requireToken(ctx);
    const r = get(ctx.params.id, 'file');
    checkIfMatch(ctx, r);
    const { attrs, data } = parseForm(ctx, await core.readBody(ctx.req, MAX_ONE_REQUEST));
    if (attrs.name !== undefined && attrs.name !== r.name) {
      checkName(attrs.name);
      ensureFree(r.parent, attrs.name, r.id, false);
    }
    checkContentSha(ctx, data);
    checkQuota(data.length - r.size);
    filesReply(ctx, newVersion(r, data, {
      name: attrs.name,
      contentModified: optTime(attrs.content_modified_at, 'content_modified_at'),
      contentCreated: optTime(attrs.content_created_at, 'content_created_at'),
    }, Date.now()));
  });
  // Preflight check.
  core.route('OPTIONS', '/2.0/files/content', async (ctx) => {
    requireToken(ctx);
    const b = await readJSON(ctx);
    checkName(b.name);
    const pid = b.parent && b.parent.id !== undefined ? String(b.parent.id) : null;
    if (pid === null) throw berr(400, 'bad_request', "'parent' is required");
    getFolder(pid);
    ensureFree(pid, b.name, null, false);
    if (b.size !== undefined) checkQuota(Number(b.size));
    core.json(ctx, 200, { upload_token: null, upload_url: origin(ctx) + '/api/2.0/files/content' });
  });

  // ---- Upload sessions ----
  function origin(ctx) {
    return 'http://127.0.0.1:' + ctx.req.socket.localPort;
  }
  function sessionJSON(ctx, s) {
    const base = origin(ctx) + '/api/2.0/files/upload_sessions/' + s.id;
    return { type: 'upload_session', id: s.id, session_expires_at: boxTime(s.expires), part_size: s.partSize,
      total_parts: s.totalParts, num_parts_processed: s.parts.size,
      session_endpoints: { upload_part: base, commit: base + '/commit', abort: base, list_parts: base + '/parts',
        status: base, log_event: base + '/log' } };
  }
  function openSession(ctx, b, fileId) {
    const size = b.file_size;
    if (!Number.isInteger(size) || size < 0) throw berr(400, 'bad_request', "'file_size' is required (a number)");
    if (size < minSession)
      throw berr(400, 'file_size_too_small', 'File size ' + size + ' less than minimum allowed for this API: ' + minSession);
    let name;
    let parentId;
    if (fileId) {
      const r = get(fileId, 'file');
      name = b.file_name === undefined ? r.name : b.file_name;
      parentId = r.parent;
      if (name !== r.name) {
        checkName(name);
        ensureFree(parentId, name, r.id, false);
      }
      checkQuota(size - r.size);
    } else {
      name = b.file_name;
      checkName(name);
      parentId = b.folder_id === undefined ? null : String(b.folder_id);
      if (parentId === null) throw berr(400, 'bad_request', "'folder_id' is required");
      getFolder(parentId);
      ensureFree(parentId, name, null, false);
      checkQuota(size);
    }
    const id = crypto.randomBytes(16).toString('hex').toUpperCase();
    const s = { id, fileId, name, parentId, size, partSize, totalParts: Math.max(1, Math.ceil(size / partSize)),
      parts: new Map(), expires: Date.now() + SESSION_LIFETIME_MS, commits: 0, result: null };
    fs.mkdirSync(path.join(uploadDir, id));
    sessions.set(id, s);
    core.json(ctx, 201, sessionJSON(ctx, s));
  }
  core.route('POST', '/api/2.0/files/upload_sessions', async (ctx) => {
    requireToken(ctx);
    openSession(ctx, await readJSON(ctx), null);
  });
  core.route('POST', '/api/2.0/files/:id/upload_sessions', async (ctx) => {
    requireToken(ctx);
    openSession(ctx, await readJSON(ctx), ctx.params.id);
  });
  function session(id) {
    const s = sessions.get(id);
    if (!s || Date.now() > s.expires) throw berr(404, 'not_found', 'Could not find the specified resource');
    return s;
  }
  const partJSON = (p) => ({ part_id: p.id, offset: p.offset, size: p.size, sha1: p.sha1 });
  core.route('PUT', '/api/2.0/files/upload_sessions/:sid', async (ctx) => {
    requireToken(ctx);
    const s = session(ctx.params.sid);
    const cr = /^bytes (\d+)-(\d+)\/(\d+)$/.exec((ctx.req.headers['content-range'] || '').trim());
    if (!cr) throw berr(400, 'bad_request', "The header 'Content-Range' is required: bytes A-B/SIZE");
    const a = Number(cr[1]);
    const z = Number(cr[2]);
    const total = Number(cr[3]);
    if (total !== s.size || z < a || z >= s.size || a % s.partSize !== 0 ||
        (z - a + 1 !== s.partSize && z !== s.size - 1))
      throw berr(416, 'requested_range_not_satisfiable',
        'The part must start at a multiple of ' + s.partSize + ' and be ' + s.partSize + ' bytes long, or end the file');
    const digest = /^sha=(.+)$/i.exec((ctx.req.headers.digest || '').trim());
    if (!digest) throw berr(400, 'bad_request', "The header 'Digest' is required: sha=<Base64 SHA-1>");
    const buf = await core.readBody(ctx.req, s.partSize + 1);
    if (buf.length !== z - a + 1) throw berr(400, 'bad_request', 'The body length does not fit Content-Range');
    const sha = crypto.createHash('sha1').update(buf).digest();
    if (sha.toString('base64') !== digest[1].trim())
      throw berr(412, 'sha1_mismatch', 'The SHA-1 digest of the part does not match the Digest header');
    const old = s.parts.get(a);
    if (old && old.sha1 !== sha.toString('hex'))
      throw berr(416, 'range_overlaps_existing_part', 'The range overlaps a part already uploaded with other content');
    const p = old || { id: crypto.randomBytes(4).toString('hex').toUpperCase(), offset: a, size: buf.length, sha1: sha.toString('hex') };
    if (!old) {
      fs.writeFileSync(path.join(uploadDir, s.id, String(a)), buf);
      s.parts.set(a, p);
    }
    core.json(ctx, 200, { part: partJSON(p) });
  });
  core.route('GET', '/api/2.0/files/upload_sessions/:sid', (ctx) => {
    requireToken(ctx);
    core.json(ctx, 200, sessionJSON(ctx, session(ctx.params.sid)));
  });
  core.route('GET', '/api/2.0/files/upload_sessions/:sid/parts', (ctx) => {
    requireToken(ctx);
    const s = session(ctx.params.sid);
    const all = [...s.parts.values()].sort((x, y) => x.offset - y.offset);
    const offset = Number(ctx.query.get('offset') || 0);
    const limit = Math.min(1000, Number(ctx.query.get('limit') || 100));
    core.json(ctx, 200, { entries: all.slice(offset, offset + limit).map(partJSON), limit, offset, total_count: all.length });
  });
  core.route('DELETE', '/api/2.0/files/upload_sessions/:sid', (ctx) => {
    requireToken(ctx);
    const s = session(ctx.params.sid);
    sessions.delete(s.id);
    fs.rmSync(path.join(uploadDir, s.id), { recursive: true, force: true });
    core.json(ctx, 204);
  });
  core.route('POST', '/api/2.0/files/upload_sessions/:sid/commit', async (ctx) => {
    requireToken(ctx);
    const s = session(ctx.params.sid);
    const b = await readJSON(ctx);
    if (s.result) {
      // A commit asked again after its reply was lost.
      filesReply(ctx, items.get(s.result));
      return;
    }
    const digest = /^sha=(.+)$/i.exec((ctx.req.headers.digest || '').trim());
    if (!digest) throw berr(400, 'bad_request', "The header 'Digest' is required: sha=<Base64 SHA-1>");
    if (!Array.isArray(b.parts)) throw berr(400, 'bad_request', "'parts' is required");
    // The list must name every uploaded part, in order, and cover the file.
    let at = 0;
    for (const p of b.parts) {
      const have = s.parts.get(p && p.offset);
      if (!have || have.id !== p.part_id || have.size !== p.size || (p.sha1 !== undefined && p.sha1 !== have.sha1))
        throw berr(400, 'bad_request', 'No matching part found on server for ' + JSON.stringify(p));
      if (p.offset !== at) throw berr(400, 'bad_request', 'The parts do not follow each other at offset ' + at);
      at += p.size;
    }
    if (at !== s.size) throw berr(400, 'bad_request', 'The parts hold ' + at + ' of ' + s.size + ' bytes');
    if (s.commits < commitDelays) {
      s.commits++;
      core.json(ctx, 202, undefined, { 'Retry-After': '1' });
      return;
    }
    const hash = crypto.createHash('sha1');
    const chunks = [];
    for (const p of b.parts) {
      const c = fs.readFileSync(path.join(uploadDir, s.id, String(p.offset)));
      hash.update(c);
      chunks.push(c);
    }
    const whole = hash.digest();
    if (whole.toString('base64') !== digest[1].trim())
      throw berr(422, 'sha1_mismatch', 'The SHA-1 digest of the file does not match the Digest header');
    const attrs = b.attributes || {};
    const t = { contentModified: optTime(attrs.content_modified_at, 'content_modified_at'),
      contentCreated: optTime(attrs.content_created_at, 'content_created_at') };
    const buf = Buffer.concat(chunks);
    let r;
    if (s.fileId) {
      const old = get(s.fileId, 'file');
      // A new version's commit takes If-Match as its upload does.
      checkIfMatch(ctx, old);
      if (s.name !== old.name) ensureFree(old.parent, s.name, old.id, false);
      r = newVersion(old, buf, Object.assign({ name: s.name }, t), Date.now());
    } else {
      getFolder(s.parentId);
      ensureFree(s.parentId, s.name, null, false);
      r = newFile(s.parentId, s.name, buf, t, Date.now());
    }
    s.result = r.id;
    fs.rmSync(path.join(uploadDir, s.id), { recursive: true, force: true });
    filesReply(ctx, r);
  });

  // ---- Events ----
  const feedDisorder = opts.feedDisorder === '1' || opts.feedDisorder === 'true';
  core.route('GET', '/2.0/events', (ctx) => {
    requireToken(ctx);
    const q = ctx.query;
    const end = eventBase + events.length;
    const spText = q.get('stream_position');
    const asked = q.get('limit') === null ? 100 : Number(q.get('limit'));
    if (!Number.isInteger(asked) || asked < 1)
      throw berr(400, 'bad_request', "Invalid value '" + q.get('limit') + "' for 'limit'");
    // A larger limit is served as the cap, as a service that caps its pages does.
    const limit = Math.min(asked, maxEvents);
    if (spText === 'now') {
      core.json(ctx, 200, { chunk_size: 0, next_stream_position: end, entries: [] });
      return;
    }
    const sp = spText === null ? 0 : Number(spText);
    if (!/^\d+$/.test(spText === null ? '0' : spText) || sp > end)
      throw berr(400, 'invalid_stream_position', "Invalid value '" + spText + "' for 'stream_position'");
    const from = Math.max(0, sp - eventBase);
    const page = events.slice(from, from + limit);
    // Box may deliver an event more than once and out of order (Box Platform
    // API reference, "User events": "Box does not guarantee ... events will be
    // delivered in order", duplicates share their event_id).
    const entries = feedDisorder ? page.flatMap((e) => [e, e]).reverse() : page;
    core.json(ctx, 200, { chunk_size: entries.length, next_stream_position: eventBase + from + page.length, entries });
  });

  // ---- Users ----
  core.route('GET', '/2.0/users/me', (ctx) => {
    requireToken(ctx);
    core.json(ctx, 200, Object.assign({}, userMini, { created_at: boxTime(Date.now()), modified_at: boxTime(Date.now()),
      language: 'en', timezone: 'America/Los_Angeles', space_amount: quota, space_used: used,
      max_upload_size: maxUpload, status: 'active', job_title: '', phone: '', address: '',
      avatar_url: '' }));
  });

  // ---- OAuth 2 ----
  const oauthError = (status, error, description) => {
    const e = new HttpError(status, error, description);
    e.oauth = { error, error_description: description };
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
  for (const base of ['/oauth2', '/api/oauth2']) {
    core.route('GET', base + '/authorize', (ctx) => {
      const q = ctx.query;
      const redirect = q.get('redirect_uri') || '';
      if (q.get('response_type') !== 'code') throw oauthError(400, 'unsupported_response_type', 'response_type must be code');
      if (q.get('client_id') !== clientId) throw oauthError(400, 'invalid_client', 'The client credentials are invalid');
      if (!loopback(redirect)) throw oauthError(400, 'invalid_request', 'redirect_uri must be a loopback http URL');
      const u = new URL(redirect);
      u.searchParams.set('code', core.tokens.newCode(redirect, clientId));
      if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
      core.send(ctx, 302, { Location: u.toString() }, '');
    });
    core.route('POST', base + '/token', async (ctx) => {
      const b = new URLSearchParams((await core.readBody(ctx.req, 65536)).toString('utf8'));
      if (b.get('client_id') !== clientId || b.get('client_secret') !== clientSecret)
        throw oauthError(400, 'invalid_client', 'The client credentials are invalid');
      const grant = b.get('grant_type');
      const reply = (pair) =>
        core.json(ctx, 200, { access_token: pair.access_token, expires_in: pair.expires_in, restricted_to: [],
          refresh_token: pair.refresh_token, token_type: 'bearer' });
      if (grant === 'authorization_code') {
        if (!core.tokens.useCode(b.get('code') || '', b.get('redirect_uri') || undefined, clientId))
          throw oauthError(400, 'invalid_grant', 'Auth code doesn\'t exist or is invalid for the client');
        reply(core.tokens.issue());
        return;
      }
      if (grant === 'refresh_token') {
        const rt = b.get('refresh_token') || '';
        if (refreshExpired.has(rt)) throw oauthError(400, 'invalid_grant', 'Refresh token has expired');
        // Box: a refresh token is good for one use.
        const pair = core.tokens.useRefresh(rt, true);
        if (!pair) throw oauthError(400, 'invalid_grant', 'Invalid refresh token');
        reply(pair);
        return;
      }
      throw oauthError(400, 'unsupported_grant_type', 'Invalid grant_type parameter or parameter missing');
    });
  }

  // ---- Control ----
  core.route('POST', '/_control/expire-refresh', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    refreshExpired.add(String(b.refresh_token));
    core.json(ctx, 204);
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const out = [];
    const walk = (f, p) => {
      for (const c of sortedChildren(f.id)) {
        const cp = p + '/' + c.name;
        out.push({ path: cp, id: c.id, type: c.type, size: c.size, sha1: c.sha1,
          content_modified_at: boxTime(c.contentModified), content_created_at: boxTime(c.contentCreated) });
        if (c.type === 'folder') walk(c, cp);
      }
    };
    walk(items.get(ROOT), '');
    core.json(ctx, 200, { items: out, streamPosition: eventBase + events.length });
  });
  // The next COUNT listings of a folder answer no entries: {folderId, count}.
  core.route('POST', '/_control/empty-listing', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    emptyListings.set(String(b.folderId), Number(b.count || 1));
    core.json(ctx, 200, { folderId: String(b.folderId), count: Number(b.count || 1) });
  });
  // The next COUNT downloads of a file come with its first byte changed:
  // {id, count}.
  core.route('POST', '/_control/corrupt-download', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    corruptDownloads.set(String(b.id), Number(b.count || 1));
    core.json(ctx, 200, { id: String(b.id), count: Number(b.count || 1) });
  });
  // One file put as another client puts it, without the multipart form:
  // {parentId, name, text} makes a file, {id, text} a new version of it.
  // The tests' back door by path below "All Files": a folder or a file
  // made, a file's bytes, and an item's time set.
  const segsOf = (ctx) => (ctx.query.get('path') || '').split('/').filter((x) => x);
  const atPath = (segs) => {
    let r = items.get(ROOT);
    for (const n of segs) {
      r = r && r.type === 'folder' ? holder(r.id, n, null) : null;
      if (!r) return null;
    }
    return segs.length ? r : null;
  };
  const folderAt = (segs) => {
    let at = ROOT;
    const now = Date.now();
    for (const n of segs) {
      const h = holder(at, n, null);
      if (h && h.type !== 'folder') throw berr(409, 'item_name_in_use', 'a file is in the way: ' + n);
      if (h) {
        at = h.id;
        continue;
      }
      const r = { type: 'folder', id: newId(), name: n, parent: at, size: 0, sha1: null, blob: null,
        created: now, modified: now, contentCreated: now, contentModified: now, description: '',
        etag: 0, seq: 0, version: null, trashed: false, trashedAt: null };
      put(r);
      event('ITEM_CREATE', r);
      at = r.id;
    }
    return at;
  };
  core.route('PUT', '/_control/folder', (ctx) => core.json(ctx, 200, { id: folderAt(segsOf(ctx)) }));
  core.route('PUT', '/_control/file', async (ctx) => {
    const segs = segsOf(ctx);
    if (!segs.length) throw berr(400, 'bad_request', 'path= is missing');
    const buf = await core.readBody(ctx.req, 1 << 28);
    const pid = folderAt(segs.slice(0, -1));
    const old = holder(pid, segs[segs.length - 1], null);
    if (old && old.type !== 'file') throw berr(409, 'item_name_in_use', 'a folder is in the way');
    const now = Date.now();
    const r = old ? newVersion(old, buf, {}, now) : newFile(pid, segs[segs.length - 1], buf, {}, now);
    core.json(ctx, 200, { id: r.id });
  });
  core.route('DELETE', '/_control/file', (ctx) => {
    const r = atPath(segsOf(ctx));
    if (!r || r.type !== 'file') throw berr(404, 'not_found', 'no file there');
    trash(r, Date.now());
    core.json(ctx, 200, { id: r.id });
  });
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(segsOf(ctx));
    if (!r || r.type !== 'file') throw berr(404, 'not_found', 'no file there');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, fs.readFileSync(blobPath(r)));
  });
  // Any name, also one the service's own routes refuse ("", ".", ".."),
  // for the item at path=: what a service may still list.
  core.route('POST', '/_control/rename', (ctx) => {
    const r = atPath(segsOf(ctx));
    const name = ctx.query.get('name');
    if (!r || name === null) throw berr(404, 'not_found', 'no item there, or no name');
    const n = Object.assign({}, r, { name });
    touch(n, Date.now());
    put(n);
    event('ITEM_RENAME', n);
    core.json(ctx, 200, { id: r.id });
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(segsOf(ctx));
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || Number.isNaN(t)) throw berr(404, 'not_found', 'no item there, or no time');
    put(Object.assign({}, r, { contentModified: Math.floor(t / 1000) * 1000 }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('POST', '/_control/put', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const buf = Buffer.from(String(b.text || ''), 'utf8');
    const now = Date.now();
    let r;
    if (b.id) {
      const old = items.get(String(b.id));
      if (!old || old.type !== 'file') return core.json(ctx, 404, { error: 'no such file' });
      r = newVersion(old, buf, {}, now);
    } else {
      const pid = String(b.parentId || ROOT);
      getFolder(pid);
      if (holder(pid, String(b.name), null)) return core.json(ctx, 409, { error: 'name in use' });
      r = newFile(pid, String(b.name), buf, {}, now);
    }
    core.json(ctx, 200, { id: r.id, sha1: r.sha1, size: r.size });
  });
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const pid = String(b.parentId || ROOT);
    getFolder(pid);
    const folders = Number(b.folders || 0);
    const per = Number(b.filesPerFolder || 0);
    const size = Number(b.size || 0);
    const now = Date.now();
    let files = 0;
    const mk = (parent, name, text) => {
      let buf = Buffer.alloc(0);
      if (size > 0) buf = Buffer.from(text.repeat(Math.ceil(size / text.length)).slice(0, size));
      newFile(parent, name, buf, {}, now);
      files++;
    };
    for (let d = 0; d < Math.max(folders, 1); d++) {
      let parent = pid;
      const dn = 'd' + String(d).padStart(4, '0');
      if (folders > 0) {
        const h = holder(pid, dn, null);
        if (h) parent = h.id;
        else {
          const r = { type: 'folder', id: newId(), name: dn, parent: pid, size: 0, sha1: null, blob: null,
            created: now, modified: now, contentCreated: now, contentModified: now, description: '',
            etag: 0, seq: 0, version: null, trashed: false, trashedAt: null };
          put(r);
          event('ITEM_CREATE', r);
          parent = r.id;
        }
      }
      for (let k = 0; k < per; k++) {
        const fnm = 'f' + String(k).padStart(5, '0');
        mk(parent, fnm, dn + '/' + fnm + '\n');
      }
    }
    core.json(ctx, 200, { folders, files });
  });

  return { routes: core.routes };
}

module.exports = { create };
