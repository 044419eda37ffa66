'use strict';
// "testcloud": a small REST cloud drive of the project's own (see
// ../README.md): item IDs, folders, pages, a change feed with checkpoints,
// uploads in one request and in resumable sessions, ranged downloads,
// rename/move/copy/trash/delete, MD5s, OAuth 2 bearer tokens.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const MAX_SINGLE_UPLOAD = 64 * 1024 * 1024;
const SESSION_LIFETIME_MS = 3600 * 1000;
const utf8 = new TextDecoder('utf-8', { fatal: true });

function create(core, opts) {
  const HttpError = core.HttpError;
  const maxPage = Number(opts.maxPageSize || 1000);
  const defaultPage = Math.min(Number(opts.defaultPageSize || 100), maxPage);
  let quota = Number(opts.quota || 1099511627776);
  const minChunk = Number(opts.minChunk || 262144);
  const clientId = opts.clientId || 'qv-test';
  const clientSecret = opts.clientSecret || 'qv-test-secret';
  if (opts.token) core.tokens.addFixed(opts.token);
  // Names holding "/", as some services take them (POST /_control/names).
  let slashNames = opts.slashNames === '1' || opts.slashNames === 'true';

  const blobDir = path.join(core.dataDir, 'blobs');
  const uploadDir = path.join(core.dataDir, 'uploads');
  fs.mkdirSync(blobDir, { recursive: true });
  fs.rmSync(uploadDir, { recursive: true, force: true });
  fs.mkdirSync(uploadDir, { recursive: true });
  const journalPath = path.join(core.dataDir, 'journal.jsonl');

  // ---- State ----
  const items = new Map(); // id -> record
  const names = new Map(); // folder id -> Map(name -> id), items not in the trash
  const sorted = new Map(); // folder id -> [{name, key}] by UTF-8 bytes, cached
  const kids = new Map(); // folder id -> Set of child ids, the trashed ones too
  const changes = []; // [{seq, id, kind}]
  const lastSeq = new Map(); // id -> seq of its last change
  let seq = 0;
  let epoch = 1;
  let used = 0;
  let replaying = false;
  const sessions = new Map();

  function journal(entry) {
    if (!replaying) fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');
  }
  function changed(id, kind) {
    seq++;
    changes.push({ seq, id, kind });
    lastSeq.set(id, seq);
  }
  function namesOf(folderId) {
    let m = names.get(folderId);
    if (!m) {
      m = new Map();
      names.set(folderId, m);
    }
    return m;
  }
  function linkName(rec) {
    namesOf(rec.parentId).set(rec.name, rec.id);
    sorted.delete(rec.parentId);
  }
  function unlinkName(rec) {
    const m = names.get(rec.parentId);
    if (m && m.get(rec.name) === rec.id) m.delete(rec.name);
    sorted.delete(rec.parentId);
  }

  // Puts a record (new or changed): the one way state changes, replayed
  // from the journal at start.
  function put(rec) {
    const old = items.get(rec.id);
    if (old) {
      if (!old.trashedTop) unlinkName(old);
      if (old.kind === 'file') used -= old.size;
      if (old.parentId !== null) kids.get(old.parentId).delete(old.id);
    }
    items.set(rec.id, rec);
    if (rec.parentId !== null) {
      if (!kids.has(rec.parentId)) kids.set(rec.parentId, new Set());
      kids.get(rec.parentId).add(rec.id);
    }
    if (rec.parentId !== null && !rec.trashedTop) linkName(rec);
    if (rec.kind === 'file') used += rec.size;
    changed(rec.id, rec.kind);
    journal({ o: 'p', i: rec });
  }
  function remove(rec) {
    if (!rec.trashedTop && rec.parentId !== null) unlinkName(rec);
    if (rec.kind === 'file') used -= rec.size;
    items.delete(rec.id);
    names.delete(rec.id);
    if (rec.parentId !== null && kids.has(rec.parentId)) kids.get(rec.parentId).delete(rec.id);
    kids.delete(rec.id);
    sorted.delete(rec.id);
    changed(rec.id, rec.kind);
    journal({ o: 'd', id: rec.id });
    if (!replaying && rec.blob) fs.rmSync(path.join(blobDir, rec.blob), { force: true });
  }
  function newEpoch() {
    epoch++;
    journal({ o: 'e', e: epoch });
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
          if (r) remove(r);
        } else if (j.o === 'e') epoch = j.e;
      }
    } finally {
      replaying = false;
    }
    return items.has('root');
  }
  if (!replay()) {
    const now = Date.now();
    put({
      id: 'root', name: '', kind: 'folder', parentId: null, size: 0, md5: null,
      modified: now, created: now, version: 1, trashedTop: false, blob: null, gen: null,
    });
  }

  // ---- Helpers ----
  function newId() {
    let id;
    do id = 'i' + crypto.randomBytes(6).toString('hex');
    while (items.has(id));
    return id;
  }
  function strictDecode(s, what) {
    // Percent-decoding to bytes, then UTF-8 that must be well formed: a
    // name is never silently changed into another.
    const bytes = [];
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (c === '%' && /^[0-9a-fA-F]{2}$/.test(s.substr(i + 1, 2))) {
        bytes.push(parseInt(s.substr(i + 1, 2), 16));
        i += 2;
      } else if (c === '+') bytes.push(0x20);
      else bytes.push(...Buffer.from(c, 'utf8'));
    }
    try {
      return utf8.decode(Buffer.from(bytes));
    } catch {
      throw new HttpError(400, 'invalid_request', what + ' is not well-formed UTF-8');
    }
  }
  // A query parameter, decoded strictly; null when absent.
  function param(ctx, name) {
    const raw = ctx.url.search.replace(/^\?/, '');
    if (!raw) return null;
    for (const pair of raw.split('&')) {
      const eq = pair.indexOf('=');
      const k = strictDecode(eq < 0 ? pair : pair.slice(0, eq), 'a query name');
      if (k === name) return strictDecode(eq < 0 ? '' : pair.slice(eq + 1), name);
    }
    return null;
  }
  function checkName(n) {
    if (typeof n !== 'string' || n.length === 0)
      throw new HttpError(400, 'invalid_name', 'the name is empty or not a string');
    if (!n.isWellFormed()) throw new HttpError(400, 'invalid_name', 'the name is not valid Unicode');
    if (Buffer.byteLength(n, 'utf8') > 255)
      throw new HttpError(400, 'invalid_name', 'the name is longer than 255 bytes');
    if ((!slashNames && n.includes('/')) || n.includes('\0') || n === '.' || n === '..')
      throw new HttpError(400, 'invalid_name', 'the name "' + n + '" is not allowed');
    return n;
  }
  function parseTime(s, what) {
    if (s === undefined || s === null) return null;
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/.exec(String(s));
    const t = m ? Date.parse(m[1] + (m[2] ? m[2].slice(0, 4) : '') + m[3]) : NaN;
    if (Number.isNaN(t)) throw new HttpError(400, 'invalid_request', what + ': not an RFC 3339 time');
    return t;
  }
  function isTrashed(rec) {
    for (let r = rec, n = 0; r && n < 10000; n++) {
      if (r.trashedTop) return true;
      if (r.parentId === null) return false;
      r = items.get(r.parentId);
      if (!r) return true;
    }
    return true;
  }
  function json(rec) {
    const o = {
      id: rec.id, name: rec.name, kind: rec.kind, parentId: rec.parentId, size: rec.size,
      modified: new Date(rec.modified).toISOString(), created: new Date(rec.created).toISOString(),
      trashed: isTrashed(rec), version: rec.version,
    };
    if (rec.kind === 'file') o.md5 = rec.md5;
    return o;
  }
  function any(id) {
    const r = items.get(id);
    if (!r) throw new HttpError(404, 'not_found', 'no item ' + id);
    return r;
  }
  function live(id) {
    const r = any(id);
    if (isTrashed(r)) throw new HttpError(404, 'not_found', 'item ' + id + ' is in the trash');
    return r;
  }
  function folder(id) {
    const r = live(id);
    if (r.kind !== 'folder') throw new HttpError(409, 'not_a_folder', 'item ' + id + ' is a file');
    return r;
  }
  function conflict(folderId, name, except) {
    const m = names.get(folderId);
    const other = m && m.get(name);
    if (other !== undefined && other !== except) {
      throw new HttpError(409, 'name_conflict', 'the name "' + name + '" is taken', {
        existingId: other,
      });
    }
  }
  function bump(rec, changes) {
    return Object.assign({}, rec, changes, { version: rec.version + 1 });
  }
  function genContent(seed, size) {
    const unit = Buffer.from(seed + '\n', 'utf8');
    const b = Buffer.alloc(size);
    for (let at = 0; at < size; at += unit.length) unit.copy(b, at, 0, Math.min(unit.length, size - at));
    return b;
  }
  function content(rec) {
    if (rec.gen) return genContent(rec.gen.seed, rec.size);
    if (rec.blob) return fs.readFileSync(path.join(blobDir, rec.blob));
    return Buffer.alloc(0);
  }
  function md5hex(b) {
    return crypto.createHash('md5').update(b).digest('hex');
  }
  function pageSize(ctx) {
    const p = param(ctx, 'pageSize');
    if (p === null) return defaultPage;
    const n = Number(p);
    if (!Number.isInteger(n) || n < 1 || n > maxPage)
      throw new HttpError(400, 'invalid_page_size', 'pageSize must be 1..' + maxPage);
    return n;
  }
  function sortedNames(folderId) {
    let s = sorted.get(folderId);
    if (!s) {
      s = [...namesOf(folderId).keys()].map((n) => ({ name: n, key: Buffer.from(n, 'utf8') }));
      s.sort((a, b) => Buffer.compare(a.key, b.key));
      sorted.set(folderId, s);
    }
    return s;
  }
  // A page of names after the one the token names.
  function page(ctx, list, scope) {
    const size = pageSize(ctx);
    const token = param(ctx, 'pageToken');
    let start = 0;
    if (token !== null && token !== '') {
      let after;
      try {
        const t = JSON.parse(Buffer.from(token, 'base64url').toString('utf8'));
        if (t.s !== scope || typeof t.a !== 'string') throw new Error();
        after = Buffer.from(t.a, 'utf8');
      } catch {
        throw new HttpError(400, 'invalid_page_token', 'the page token is not one of this listing');
      }
      let lo = 0;
      let hi = list.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (Buffer.compare(list[mid].key, after) <= 0) lo = mid + 1;
        else hi = mid;
      }
      start = lo;
    }
    const part = list.slice(start, start + size);
    const out = {};
    if (start + size < list.length) {
      out.next = Buffer.from(JSON.stringify({ s: scope, a: part[part.length - 1].name })).toString(
        'base64url'
      );
    }
    out.part = part;
    return out;
  }
  function newFileRecord(parentId, name, size, md5, modified, created, blobFrom, existing) {
    const now = Date.now();
    const id = existing ? existing.id : newId();
    if (blobFrom) fs.renameSync(blobFrom, path.join(blobDir, id));
    const fields = {
      id, name, kind: 'file', parentId, size, md5,
      modified: modified === null ? now : modified,
      created: created === null ? (existing ? existing.created : now) : created,
      trashedTop: false, blob: blobFrom ? id : null, gen: null,
    };
    const rec = existing ? bump(existing, fields) : Object.assign({ version: 1 }, fields);
    put(rec);
    return rec;
  }
  function checkQuota(add, existing) {
    if (used - (existing ? existing.size : 0) + add > quota)
      throw new HttpError(507, 'quota_exceeded', 'the drive is full');
  }
  // The file to replace (overwrite) or nothing; throws the conflict.
  function target(parentId, name, overwrite) {
    const id = namesOf(parentId).get(name);
    if (id === undefined) return null;
    const r = items.get(id);
    if (!overwrite || r.kind !== 'file')
      throw new HttpError(409, 'name_conflict', 'the name "' + name + '" is taken', {
        existingId: id,
      });
    return r;
  }
  function subtree(rec, out) {
    out.push(rec);
    if (rec.kind === 'folder') {
      // Trashed children too: they go with their folder.
      for (const id of kids.get(rec.id) || []) subtree(items.get(id), out);
    }
    return out;
  }
  function childrenOf(id) {
    const out = [];
    for (const k of kids.get(id) || []) out.push(items.get(k));
    return out;
  }
  function deleteForGood(rec) {
    // Leaves first, so no change names an item whose parent is gone before it.
    const all = subtree(rec, []).reverse();
    for (const r of all) remove(r);
  }

  // ---- OAuth ----
  core.addOAuthRoutes('/oauth2', clientId, clientSecret);

  // ---- API ----
  const api = (method, pattern, handler) =>
    core.route(method, pattern, async (ctx) => {
      core.requireToken(ctx);
      await handler(ctx);
    });

  api('GET', '/v1/drive', (ctx) =>
    core.json(ctx, 200, {
      id: 'drive-1', owner: 'test user', rootId: 'root', quota: { total: quota, used },
      maxPageSize: maxPage, minChunkSize: minChunk, checkpoint: epoch + '.' + seq,
    })
  );

  api('GET', '/v1/items/:id', (ctx) => core.json(ctx, 200, json(any(ctx.params.id))));

  api('GET', '/v1/lookup', (ctx) => {
    const raw = /(?:^|&)path=([^&]*)/.exec(ctx.url.search.replace(/^\?/, ''));
    if (!raw) throw new HttpError(400, 'invalid_request', 'path is missing');
    let rec = items.get('root');
    for (const seg of raw[1].split(/\/|%2[fF]/)) {
      if (seg === '') continue;
      const n = strictDecode(seg, 'a path segment');
      const id = namesOf(rec.id).get(n);
      if (id === undefined) throw new HttpError(404, 'not_found', 'no "' + n + '" in ' + rec.id);
      rec = items.get(id);
    }
    core.json(ctx, 200, json(rec));
  });

  api('GET', '/v1/items/:id/children', (ctx) => {
    const f = folder(ctx.params.id);
    const p = page(ctx, sortedNames(f.id), f.id);
    const m = namesOf(f.id);
    const out = { items: p.part.map((e) => json(items.get(m.get(e.name)))) };
    if (p.next) out.nextPageToken = p.next;
    core.json(ctx, 200, out);
  });

  api('POST', '/v1/items/:id/children', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const f = folder(ctx.params.id);
    const name = checkName(b.name);
    if (b.kind !== 'folder')
      throw new HttpError(400, 'invalid_request', 'kind must be "folder" (files are uploaded)');
    conflict(f.id, name);
    const now = Date.now();
    const m = parseTime(b.modified, 'modified');
    const rec = {
      id: newId(), name, kind: 'folder', parentId: f.id, size: 0, md5: null,
      modified: m === null ? now : m, created: now, version: 1, trashedTop: false, blob: null,
      gen: null,
    };
    put(rec);
    core.json(ctx, 201, json(rec));
  });

  api('PATCH', '/v1/items/:id', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const rec = live(ctx.params.id);
    if (rec.id === 'root') throw new HttpError(400, 'invalid_request', 'the root cannot change');
    const ifMatch = ctx.req.headers['if-match'];
    if (ifMatch !== undefined && ifMatch.replace(/"/g, '') !== String(rec.version))
      throw new HttpError(412, 'version_mismatch', 'the item is at version ' + rec.version);
    const name = b.name === undefined ? rec.name : checkName(b.name);
    const parentId = b.parentId === undefined ? rec.parentId : folder(String(b.parentId)).id;
    const modified = b.modified === undefined ? rec.modified : parseTime(b.modified, 'modified');
    if (rec.kind === 'folder' && parentId !== rec.parentId) {
      for (let p = items.get(parentId); p; p = p.parentId === null ? null : items.get(p.parentId))
        if (p.id === rec.id)
          throw new HttpError(409, 'cycle', 'a folder cannot move below itself');
    }
    conflict(parentId, name, rec.id);
    const n = bump(rec, { name, parentId, modified });
    put(n);
    core.json(ctx, 200, json(n));
  });

  api('POST', '/v1/items/:id/copy', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const rec = live(ctx.params.id);
    if (rec.id === 'root') throw new HttpError(400, 'invalid_request', 'the root cannot be copied');
    const to = folder(String(b.parentId === undefined ? rec.parentId : b.parentId));
    const name = b.name === undefined ? rec.name : checkName(b.name);
    if (rec.kind === 'folder')
      for (let p = to; p; p = p.parentId === null ? null : items.get(p.parentId))
        if (p.id === rec.id) throw new HttpError(409, 'cycle', 'a folder cannot be copied into itself');
    conflict(to.id, name);
    let bytes = 0;
    for (const r of subtree(rec, [])) if (r.kind === 'file' && !isTrashed(r)) bytes += r.size;
    checkQuota(bytes, null);
    const copyOf = (src, parentId, newName) => {
      const now = Date.now();
      const id = newId();
      if (src.blob) fs.copyFileSync(path.join(blobDir, src.blob), path.join(blobDir, id));
      const c = Object.assign({}, src, {
        id, parentId, name: newName, version: 1, created: now, trashedTop: false,
        blob: src.blob ? id : null,
      });
      put(c);
      if (src.kind === 'folder')
        for (const ch of childrenOf(src.id)) if (!ch.trashedTop) copyOf(ch, id, ch.name);
      return c;
    };
    core.json(ctx, 201, json(copyOf(rec, to.id, name)));
  });

  api('DELETE', '/v1/items/:id', (ctx) => {
    const rec = any(ctx.params.id);
    if (rec.id === 'root') throw new HttpError(400, 'invalid_request', 'the root cannot be deleted');
    if (param(ctx, 'permanent') === 'true') {
      deleteForGood(rec);
    } else {
      if (isTrashed(rec)) throw new HttpError(404, 'not_found', 'item ' + rec.id + ' is in the trash');
      put(bump(rec, { trashedTop: true }));
    }
    core.json(ctx, 204);
  });

  api('GET', '/v1/trash', (ctx) => {
    const tops = [];
    for (const r of items.values())
      if (r.trashedTop) tops.push({ name: r.id, key: Buffer.from(r.id), rec: r });
    tops.sort((a, b) => Buffer.compare(a.key, b.key));
    const p = page(ctx, tops, 'trash');
    const out = { items: p.part.map((e) => json(e.rec)) };
    if (p.next) out.nextPageToken = p.next;
    core.json(ctx, 200, out);
  });

  api('POST', '/v1/items/:id/restore', (ctx) => {
    const rec = any(ctx.params.id);
    if (!rec.trashedTop) throw new HttpError(409, 'invalid_request', 'the item is not in the trash');
    folder(rec.parentId);
    conflict(rec.parentId, rec.name);
    const n = bump(rec, { trashedTop: false });
    put(n);
    core.json(ctx, 200, json(n));
  });

  api('DELETE', '/v1/trash', (ctx) => {
    for (const r of [...items.values()]) if (r.trashedTop && items.has(r.id)) deleteForGood(r);
    core.json(ctx, 204);
  });

  // ---- Uploads ----
  function parseMD5(h) {
    if (h === undefined) return null;
    if (/^[0-9a-fA-F]{32}$/.test(h)) return h.toLowerCase();
    const b = Buffer.from(h, 'base64');
    if (b.length === 16) return b.toString('hex');
    throw new HttpError(400, 'invalid_request', 'Content-MD5 is neither hex nor base64 of 16 bytes');
  }

  api('POST', '/v1/upload', async (ctx) => {
    const parentId = param(ctx, 'parentId');
    const name = checkName(param(ctx, 'name'));
    const overwrite = param(ctx, 'overwrite') === 'true';
    const modified = parseTime(param(ctx, 'modified'), 'modified');
    const created = parseTime(param(ctx, 'created'), 'created');
    const wantMD5 = parseMD5(ctx.req.headers['content-md5']);
    if (ctx.req.headers['content-length'] === undefined)
      throw new HttpError(411, 'invalid_request', 'Content-Length is required');
    if (Number(ctx.req.headers['content-length']) > MAX_SINGLE_UPLOAD)
      throw new HttpError(413, 'too_large', 'use an upload session above ' + MAX_SINGLE_UPLOAD);
    folder(parentId || '');
    target(parentId, name, overwrite);
    const body = await core.readBody(ctx.req, MAX_SINGLE_UPLOAD);
    // Checked again: the folder or name may have changed while the body came.
    folder(parentId);
    const existing = target(parentId, name, overwrite);
    const md5 = md5hex(body);
    if (wantMD5 !== null && wantMD5 !== md5)
      throw new HttpError(400, 'md5_mismatch', 'the body has MD5 ' + md5);
    checkQuota(body.length, existing);
    const tmp = path.join(blobDir, '.tmp-' + crypto.randomBytes(6).toString('hex'));
    fs.writeFileSync(tmp, body);
    const rec = newFileRecord(parentId, name, body.length, md5, modified, created, tmp, existing);
    core.json(ctx, existing ? 200 : 201, json(rec));
  });

  function session(ctx) {
    const s = sessions.get(ctx.params.id);
    if (!s || Date.now() > s.expires) {
      if (s) {
        sessions.delete(s.id);
        fs.rmSync(s.file, { force: true });
      }
      throw new HttpError(404, 'not_found', 'no upload session ' + ctx.params.id);
    }
    return s;
  }

  api('POST', '/v1/uploads', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const f = folder(String(b.parentId));
    const name = checkName(b.name);
    const size = Number(b.size);
    if (!Number.isSafeInteger(size) || size < 0)
      throw new HttpError(400, 'invalid_request', 'size must be a byte count');
    const existing = target(f.id, name, b.overwrite === true);
    checkQuota(size, existing);
    const id = 'u' + crypto.randomBytes(8).toString('hex');
    const s = {
      id, parentId: f.id, name, size, overwrite: b.overwrite === true,
      modified: parseTime(b.modified, 'modified'), created: parseTime(b.created, 'created'),
      received: 0, file: path.join(uploadDir, id), expires: Date.now() + SESSION_LIFETIME_MS,
      hash: crypto.createHash('md5'),
    };
    fs.writeFileSync(s.file, '');
    sessions.set(id, s);
    core.json(ctx, 201, {
      uploadId: id, uploadUrl: '/v1/uploads/' + id, received: 0,
      expires: new Date(s.expires).toISOString(),
    });
  });

  api('GET', '/v1/uploads/:id', (ctx) => {
    const s = session(ctx);
    core.json(ctx, 200, { uploadId: s.id, received: s.received, size: s.size });
  });

  api('DELETE', '/v1/uploads/:id', (ctx) => {
    const s = session(ctx);
    sessions.delete(s.id);
    fs.rmSync(s.file, { force: true });
    core.json(ctx, 204);
  });

  api('PUT', '/v1/uploads/:id', async (ctx) => {
    const s = session(ctx);
    const cr = ctx.req.headers['content-range'] || '';
    let a;
    let z;
    let m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(cr);
    if (m) {
      a = Number(m[1]);
      z = Number(m[2]);
      if (Number(m[3]) !== s.size || z < a || z >= s.size)
        throw new HttpError(416, 'bad_range', 'Content-Range ' + cr + ' does not fit size ' + s.size, {
          received: s.received,
        }, { received: s.received });
    } else if ((m = /^bytes \*\/(\d+)$/.exec(cr)) && Number(m[1]) === 0 && s.size === 0) {
      a = 0;
      z = -1;
    } else {
      throw new HttpError(400, 'invalid_request', 'Content-Range "bytes A-B/size" is required');
    }
    if (a !== s.received)
      throw new HttpError(416, 'bad_range', 'the next byte expected is ' + s.received, {
        received: s.received,
      }, { received: s.received });
    const len = z - a + 1;
    if (z + 1 < s.size && len % minChunk !== 0)
      throw new HttpError(400, 'invalid_request', 'chunks must be multiples of ' + minChunk + ' bytes');
    if (s.busy) throw new HttpError(409, 'invalid_request', 'another chunk is on its way');
    s.busy = true;
    let body;
    try {
      body = await core.readBody(ctx.req, len);
    } finally {
      s.busy = false;
    }
    if (body.length !== len)
      throw new HttpError(400, 'invalid_request', 'the chunk has ' + body.length + ' bytes, not ' + len);
    fs.appendFileSync(s.file, body);
    s.hash.update(body);
    s.received += len;
    if (s.received < s.size) {
      core.json(ctx, 202, { received: s.received });
      return;
    }
    sessions.delete(s.id);
    let f;
    let existing;
    try {
      f = folder(s.parentId);
      existing = target(f.id, s.name, s.overwrite);
      checkQuota(s.size, existing);
    } catch (e) {
      fs.rmSync(s.file, { force: true });
      throw e;
    }
    const rec = newFileRecord(
      f.id, s.name, s.size, s.hash.digest('hex'), s.modified, s.created, s.file, existing
    );
    core.json(ctx, existing ? 200 : 201, json(rec));
  });

  // ---- Downloads ----
  api('GET', '/v1/items/:id/content', (ctx) => {
    const rec = live(ctx.params.id);
    if (rec.kind !== 'file') throw new HttpError(409, 'is_a_folder', 'item ' + rec.id + ' is a folder');
    const body = content(rec);
    const h = {
      'Content-Type': 'application/octet-stream', ETag: '"' + rec.md5 + '"',
      'Accept-Ranges': 'bytes',
    };
    const range = ctx.req.headers.range;
    const m = range && /^bytes=(\d*)-(\d*)$/.exec(range.trim());
    if (!m) {
      core.send(ctx, 200, h, body);
      return;
    }
    let a;
    let z;
    if (m[1] === '' && m[2] === '') {
      a = -1;
    } else if (m[1] === '') {
      const n = Number(m[2]);
      a = Math.max(0, body.length - n);
      z = body.length - 1;
      if (n === 0) a = -1;
    } else {
      a = Number(m[1]);
      z = m[2] === '' ? body.length - 1 : Math.min(Number(m[2]), body.length - 1);
    }
    if (a < 0 || a >= body.length || z < a) {
      core.send(
        ctx, 416,
        Object.assign({ 'Content-Range': 'bytes */' + body.length, 'Content-Type': 'application/json' }),
        JSON.stringify({ error: { code: 'bad_range', message: 'range ' + range + ' of ' + body.length } })
      );
      return;
    }
    h['Content-Range'] = 'bytes ' + a + '-' + z + '/' + body.length;
    core.send(ctx, 206, h, body.subarray(a, z + 1));
  });

  // ---- Change feed ----
  api('GET', '/v1/changes/latest', (ctx) => core.json(ctx, 200, { checkpoint: epoch + '.' + seq }));

  api('GET', '/v1/changes', (ctx) => {
    const cp = param(ctx, 'checkpoint');
    const m = cp === null ? null : /^(\d+)\.(\d+)$/.exec(cp);
    if (!m || Number(m[1]) !== epoch || Number(m[2]) > seq)
      throw new HttpError(410, 'checkpoint_expired', 'the checkpoint is not valid now: list again');
    const size = pageSize(ctx);
    const from = Number(m[2]);
    let lo = 0;
    let hi = changes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (changes[mid].seq <= from) lo = mid + 1;
      else hi = mid;
    }
    const out = [];
    let i = lo;
    let last = from;
    for (; i < changes.length && out.length < size; i++) {
      const c = changes[i];
      last = c.seq;
      if (lastSeq.get(c.id) !== c.seq) continue;
      const r = items.get(c.id);
      // As the feeds of real services: the item with its parents as a list,
      // and for an item gone for good still whether it was a folder.
      if (r) {
        const item = Object.assign(json(r), { parents: r.parentId === null ? [] : [r.parentId] });
        out.push({ id: c.id, deleted: false, item });
      } else {
        out.push({ id: c.id, deleted: true, kind: c.kind });
      }
    }
    // Superseded entries at the end are passed over too.
    while (i < changes.length && lastSeq.get(changes[i].id) !== changes[i].seq) last = changes[i++].seq;
    const hasMore = i < changes.length;
    core.json(ctx, 200, { changes: out, checkpoint: epoch + '.' + (hasMore ? last : seq), hasMore });
  });

  // ---- Control ----
  core.route('POST', '/_control/reset-changes', (ctx) => {
    newEpoch();
    core.json(ctx, 200, { checkpoint: epoch + '.' + seq });
  });

  // Whether names may hold "/" from now on, as --slash-names sets it at the
  // start: {"slash": true}.
  core.route('POST', '/_control/names', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    slashNames = b.slash === true;
    core.json(ctx, 200, { slash: slashNames });
  });

  // The drive's size, as --quota sets it at the start.
  core.route('POST', '/_control/quota', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const total = Number(b.total);
    if (!Number.isSafeInteger(total) || total < 0)
      throw new HttpError(400, 'invalid_request', 'total: a byte count');
    quota = total;
    core.json(ctx, 200, { total: quota, used });
  });

  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const parent = folder(String(b.parentId || 'root'));
    const F = Number(b.folders || 0);
    const K = Number(b.filesPerFolder || 0);
    const S = Number(b.size || 0);
    if (![F, K, S].every((n) => Number.isInteger(n) && n >= 0) || F > 100000 || K > 100000)
      throw new HttpError(400, 'invalid_request', 'folders, filesPerFolder, size: small counts');
    const pad = (n, w) => String(n).padStart(w, '0');
    const now = Date.now();
    const lines = [];
    const wasReplaying = replaying;
    replaying = true; // one journal write for the lot
    try {
      for (let i = 0; i < F; i++) {
        const dname = 'd' + pad(i, 4);
        conflict(parent.id, dname);
        const d = {
          id: newId(), name: dname, kind: 'folder', parentId: parent.id, size: 0, md5: null,
          modified: now, created: now, version: 1, trashedTop: false, blob: null, gen: null,
        };
        put(d);
        lines.push(JSON.stringify({ o: 'p', i: d }));
        for (let k = 0; k < K; k++) {
          const fname = 'f' + pad(k, 5);
          const seed = dname + '/' + fname;
          const r = {
            id: newId(), name: fname, kind: 'file', parentId: d.id, size: S,
            md5: md5hex(genContent(seed, S)), modified: now, created: now, version: 1,
            trashedTop: false, blob: null, gen: { seed },
          };
          put(r);
          lines.push(JSON.stringify({ o: 'p', i: r }));
        }
      }
    } finally {
      replaying = wasReplaying;
      if (lines.length) fs.appendFileSync(journalPath, lines.join('\n') + '\n');
    }
    core.json(ctx, 200, { folders: F, files: F * K });
  });

  core.route('GET', '/_control/dump', (ctx) => {
    const out = [];
    const walk = (id, prefix) => {
      for (const e of sortedNames(id)) {
        const r = items.get(namesOf(id).get(e.name));
        const p = prefix + '/' + r.name;
        const o = { path: p, id: r.id, kind: r.kind, size: r.size, modified: new Date(r.modified).toISOString() };
        if (r.kind === 'file') o.md5 = r.md5;
        out.push(o);
        if (r.kind === 'folder') walk(r.id, p);
      }
    };
    walk('root', '');
    core.json(ctx, 200, { items: out });
  });

  return {};
}

module.exports = { create };
