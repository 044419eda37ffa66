'use strict';
// "dropbox": a test server that answers as the Dropbox HTTP interface v2
// does (see ../README.md): items named by their paths, compared without
// regard to case (path_lower beside path_display), RPC routes with JSON
// bodies, content routes with their argument in the Dropbox-API-Arg header
// or the "arg" query parameter, list_folder cursors that go on as a change
// feed, upload sessions with checked offsets, content_hash, ranged
// downloads, the OAuth 2 token endpoint and Dropbox's error bodies.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const BLOCK = 4 * 1024 * 1024;
const MAX_ONE_REQUEST = 150 * 1024 * 1024;
const MAX_CHUNK = 150 * 1024 * 1024;
const SESSION_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const utf8 = new TextDecoder('utf-8', { fatal: true });

// Dropbox writes JSON with a blank after every colon and comma.
function py(v) {
  if (Array.isArray(v)) return '[' + v.map(py).join(', ') + ']';
  if (v !== null && typeof v === 'object')
    return '{' + Object.keys(v).filter((k) => v[k] !== undefined).map((k) => JSON.stringify(k) + ': ' + py(v[k])).join(', ') + '}';
  return JSON.stringify(v);
}
// JSON in an HTTP header: ASCII only.
const headerJSON = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));

// SHA-256 of the SHA-256s of the 4 MiB blocks.
function contentHash(buf) {
  const outer = crypto.createHash('sha256');
  for (let at = 0; at < buf.length; at += BLOCK)
    outer.update(crypto.createHash('sha256').update(buf.subarray(at, Math.min(at + BLOCK, buf.length))).digest());
  return outer.digest('hex');
}
// Whole seconds, as Dropbox keeps them.
const dbxTime = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');

function create(core, opts) {
  const HttpError = core.HttpError;
  const clientId = opts.clientId || 'qv-dropbox';
  const clientSecret = opts.clientSecret || 'qv-dropbox-secret';
  const defaultLimit = Number(opts.pageSize || 500);
  const quota = Number(opts.quota || 2199023255552);
  if (opts.token) core.tokens.addFixed(opts.token);

  const blobDir = path.join(core.dataDir, 'blobs');
  const uploadDir = path.join(core.dataDir, 'uploads');
  fs.mkdirSync(blobDir, { recursive: true });
  fs.rmSync(uploadDir, { recursive: true, force: true });
  fs.mkdirSync(uploadDir, { recursive: true });
  const journalPath = path.join(core.dataDir, 'journal.jsonl');

  // ---- Errors ----
  // A route error: the tag chain of "error", as in {".tag":"path","path":{".tag":"not_found"}}.
  const derr = (status, error, summaryTags) => {
    const e = new HttpError(status, 'dropbox', summaryTags.join('/'));
    e.dbx = { error, summary: summaryTags.join('/') + '/' };
    return e;
  };
  const badInput = (route, text) => {
    const e = new HttpError(400, 'bad_input', 'Error in call to API function "' + route + '": ' + text);
    e.text = true;
    return e;
  };
  core.errorBody = (e) => {
    if (e.dbx) return py({ error_summary: e.dbx.summary + '..', error: e.dbx.error });
    if (e.status === 401) {
      const tag = e.code === 'token_expired' ? 'expired_access_token' : 'invalid_access_token';
      return py({ error_summary: tag + '/..', error: { '.tag': tag } });
    }
    if (e.status === 429) {
      const ra = Number(e.headers['Retry-After'] || 1);
      return py({ error_summary: 'too_many_requests/..', error: { reason: { '.tag': 'too_many_requests' }, retry_after: ra } });
    }
    if (e.status === 409 && e.reason) return py({ error_summary: e.reason + '/..', error: { '.tag': e.reason } });
    // Bad input, server errors: Dropbox answers with plain text.
    e.headers['Content-Type'] = 'text/plain; charset=utf-8';
    return e.faultMessage || (e.text ? e.message : e.status >= 500 ? 'Internal Server Error' : e.message);
  };
  const requireToken = (ctx) => core.requireToken(ctx);

  // ---- State ----
  const items = new Map(); // path_lower -> record ("" is the root, not stored)
  const kids = new Map(); // parent path_lower -> Set of child path_lower
  const changes = []; // {seq, key}
  let seq = 0;
  let epoch = 1;
  let used = 0;
  let replaying = false;
  const sessions = new Map();
  const refreshTokens = new Set();
  const accountId = 'dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc';

  function journal(entry) {
    if (!replaying) fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');
  }
  const parentOf = (key) => key.slice(0, key.lastIndexOf('/'));
  // display: the spelling of a path that goes, for its "deleted" entry.
  function changed(key, display) {
    seq++;
    changes.push({ seq, key, display });
  }
  function put(rec) {
    const old = items.get(rec.key);
    if (old && old.tag === 'file') used -= old.size;
    items.set(rec.key, rec);
    const p = parentOf(rec.key);
    if (!kids.has(p)) kids.set(p, new Set());
    kids.get(p).add(rec.key);
    if (rec.tag === 'file') used += rec.size;
    changed(rec.key);
    journal({ o: 'p', i: rec });
  }
  // keepBlobs: a move, whose records take their contents along.
  function drop(key, keepBlobs) {
    const rec = items.get(key);
    if (!rec) return;
    const display = displayOf(rec);
    for (const k of [...(kids.get(key) || [])]) drop(k, keepBlobs);
    if (rec.tag === 'file') used -= rec.size;
    items.delete(key);
    kids.delete(key);
    const p = kids.get(parentOf(key));
    if (p) p.delete(key);
    changed(key, display);
    journal({ o: 'd', k: key });
    if (!replaying && !keepBlobs && rec.blob) fs.rmSync(path.join(blobDir, rec.blob), { force: true });
  }
  if (fs.existsSync(journalPath)) {
    replaying = true;
    try {
      for (const line of fs.readFileSync(journalPath, 'utf8').split('\n')) {
        if (!line) continue;
        const j = JSON.parse(line);
        if (j.o === 'p') put(j.i);
        else if (j.o === 'd') drop(j.k);
        else if (j.o === 'e') epoch = j.e;
      }
    } finally {
      replaying = false;
    }
  }

  // ---- Paths ----
  // "/A/b" -> {key:"/a/b", segs:["A","b"]}; "" is the root. Throws malformed_path.
  function parsePath(p, route, wrap, allowRoot) {
    if (typeof p !== 'string') throw badInput(route, 'missing or bad "path"');
    if (p === '' || p === '/') {
      if (allowRoot) return { key: '', segs: [] };
      throw derr(409, wrap({ '.tag': 'malformed_path' }), [...wrap.tags, 'malformed_path']);
    }
    if (p.startsWith('id:')) {
      const r = [...items.values()].find((x) => x.id === p);
      if (!r) throw derr(409, wrap({ '.tag': 'not_found' }), [...wrap.tags, 'not_found']);
      return { key: r.key, segs: displayOf(r).slice(1).split('/') };
    }
    const segs = p.split('/');
    if (segs[0] !== '' || segs.slice(1).some((s) => s === '' || s === '.' || s === '..' || Buffer.byteLength(s) > 255) ||
        /[\x00-\x1f\\]/.test(p) || / $/.test(p))
      throw derr(409, wrap({ '.tag': 'malformed_path' }), [...wrap.tags, 'malformed_path']);
    return { key: p.toLowerCase(), segs: segs.slice(1) };
  }
  // wrap(x) puts the lookup error x where the route puts it.
  const wrapper = (tag) => {
    const w = (x) => (tag ? { '.tag': tag, [tag]: x } : x);
    w.tags = tag ? [tag] : [];
    return w;
  };
  function displayOf(r) {
    const names = [];
    for (let k = r.key; k !== ''; k = parentOf(k)) names.unshift(items.get(k).name);
    return '/' + names.join('/');
  }
  function meta(r, withTag = true) {
    const o = {};
    if (withTag) o['.tag'] = r.tag;
    o.name = r.name;
    o.path_lower = r.key;
    o.path_display = displayOf(r);
    o.id = r.id;
    if (r.tag === 'file') {
      o.client_modified = dbxTime(r.clientModified);
      o.server_modified = dbxTime(r.serverModified);
      o.rev = r.rev;
      o.size = r.size;
      o.is_downloadable = true;
      o.content_hash = r.hash;
    }
    return o;
  }
  const newId = () => 'id:' + crypto.randomBytes(11).toString('base64url');
  const newRev = () => crypto.randomBytes(8).toString('hex').slice(0, 1) + crypto.randomBytes(7).toString('hex');
  const blobPath = (r) => path.join(blobDir, r.blob);
  function storeBlob(buf) {
    const b = crypto.randomBytes(12).toString('hex');
    fs.writeFileSync(path.join(blobDir, b), buf);
    return b;
  }
  // Makes the folders above key (as spelled in segs) that are missing;
  // a file on the way is a conflict.
  function ensureParents(segs, wrap) {
    let key = '';
    for (let i = 0; i < segs.length - 1; i++) {
      key += '/' + segs[i].toLowerCase();
      const r = items.get(key);
      if (r && r.tag === 'file') throw derr(409, wrap({ '.tag': 'conflict', conflict: { '.tag': 'file' } }), [...wrap.tags, 'conflict', 'file']);
      if (!r) put({ tag: 'folder', key, name: segs[i], id: newId() });
    }
  }
  // Whether key lies in the folder base (any depth when recursive); the
  // folder itself is not listed.
  function under(key, base, recursive) {
    if (base === '') return key !== '' && (recursive || parentOf(key) === '');
    return key.startsWith(base + '/') && (recursive || parentOf(key) === base);
  }

  // ---- Body and argument reading ----
  async function rpcArgs(ctx, route) {
    const b = await core.readBody(ctx.req, 1 << 20);
    const text = b.length === 0 ? 'null' : (() => {
      try {
        return utf8.decode(b);
      } catch {
        throw badInput(route, 'the body is not UTF-8');
      }
    })();
    let v;
    try {
      v = JSON.parse(text);
    } catch (e) {
      throw badInput(route, 'could not decode input as JSON');
    }
    if (v === null) v = {};
    if (typeof v !== 'object' || Array.isArray(v)) throw badInput(route, 'the input is not a JSON object');
    return v;
  }
  function contentArgs(ctx, route) {
    const h = ctx.req.headers['dropbox-api-arg'];
    const q = ctx.query.get('arg');
    const text = h !== undefined ? h : q;
    if (text === undefined || text === null) throw badInput(route, 'missing Dropbox-API-Arg header or "arg" parameter');
    let v;
    try {
      v = JSON.parse(text);
    } catch {
      throw badInput(route, 'could not decode the argument as JSON');
    }
    if (v === null || typeof v !== 'object' || Array.isArray(v)) throw badInput(route, 'the argument is not a JSON object');
    return v;
  }
  const reply = (ctx, obj, status = 200) =>
    core.send(ctx, status, { 'Content-Type': 'application/json' }, obj === null ? 'null' : py(obj));
  function rpc(name, handler) {
    core.route('POST', '/2/' + name, async (ctx) => {
      requireToken(ctx);
      const args = await rpcArgs(ctx, name);
      await handler(ctx, args);
    });
  }
  function parseClientTime(v, route) {
    if (v === undefined) return undefined;
    if (typeof v !== 'string' || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(v) || Number.isNaN(Date.parse(v)))
      throw badInput(route, 'client_modified: "' + v + '" is not of the form %Y-%m-%dT%H:%M:%SZ');
    return Date.parse(v);
  }
  function modeOf(m, route) {
    if (m === undefined) return { tag: 'add' };
    if (typeof m === 'string') m = { '.tag': m };
    if (!m || !['add', 'overwrite', 'update'].includes(m['.tag'])) throw badInput(route, 'unknown mode');
    if (m['.tag'] === 'update' && typeof m.update !== 'string') throw badInput(route, 'mode update needs a rev');
    return { tag: m['.tag'], rev: m.update };
  }

  // Stores buf at the commit's path; returns the record. wrap: where the
  // route's write errors go ("path" for upload, ... ).
  function commit(commitArgs, buf, route, wrap, givenHash) {
    const p = parsePath(commitArgs.path, route, wrap, false);
    const mode = modeOf(commitArgs.mode, route);
    const client = parseClientTime(commitArgs.client_modified, route);
    const hash = contentHash(buf);
    if (givenHash !== undefined && givenHash !== hash)
      throw derr(409, { '.tag': 'content_hash_mismatch' }, ['content_hash_mismatch']);
    const strict = commitArgs.strict_conflict === true;
    let target = p;
    let old = items.get(p.key);
    const conflict = (what) => derr(409, wrap({ '.tag': 'conflict', conflict: { '.tag': what } }), [...wrap.tags, 'conflict', what]);
    const autorename = () => {
      const segs = p.segs.slice();
      const last = segs[segs.length - 1];
      const dot = last.lastIndexOf('.');
      const stem = dot > 0 ? last.slice(0, dot) : last;
      const ext = dot > 0 ? last.slice(dot) : '';
      for (let n = 1; ; n++) {
        segs[segs.length - 1] = stem + ' (' + n + ')' + ext;
        const key = '/' + segs.map((s) => s.toLowerCase()).join('/');
        if (!items.has(key)) return { key, segs };
      }
    };
    if (old && old.tag === 'folder') {
      if (!commitArgs.autorename) throw conflict('folder');
      target = autorename();
      old = undefined;
    } else if (old) {
      const same = old.hash === hash && !strict;
      if (mode.tag === 'add' && !same) {
        if (!commitArgs.autorename) throw conflict('file');
        target = autorename();
        old = undefined;
      } else if (mode.tag === 'update' && mode.rev !== old.rev && !same) {
        if (!commitArgs.autorename) throw conflict('file');
        target = autorename();
        old = undefined;
      } else if (same) {
        // "If the target path refers to a file with identical contents,
        // nothing gets written" in every mode (Dropbox HTTP reference,
        // files/upload, WriteMode): not even its client_modified.
        return old;
      }
    } else if (mode.tag === 'update' && strict) {
      throw conflict('file');
    }
    if (used + buf.length - (old ? old.size : 0) > quota)
      throw derr(409, wrap({ '.tag': 'insufficient_space' }), [...wrap.tags, 'insufficient_space']);
    ensureParents(target.segs, wrap);
    const now = Date.now();
    const rec = { tag: 'file', key: target.key, name: old ? old.name : target.segs[target.segs.length - 1],
      id: old ? old.id : newId(), rev: newRev(), size: buf.length, hash, blob: storeBlob(buf),
      clientModified: client === undefined ? now : client, serverModified: now };
    const oldBlob = old && old.blob;
    put(rec);
    if (oldBlob) fs.rmSync(path.join(blobDir, oldBlob), { force: true });
    return rec;
  }

  // ---- Metadata routes ----
  rpc('files/get_metadata', (ctx, a) => {
    const p = parsePath(a.path, 'files/get_metadata', wrapper('path'), false);
    const r = items.get(p.key);
    if (!r) throw derr(409, { '.tag': 'path', path: { '.tag': 'not_found' } }, ['path', 'not_found']);
    reply(ctx, meta(r));
  });
  function createFolder(ctx, a, route, v2) {
    const p = parsePath(a.path, route, wrapper('path'), false);
    const r = items.get(p.key);
    if (r) {
      if (!a.autorename)
        throw derr(409, { '.tag': 'path', path: { '.tag': 'conflict', conflict: { '.tag': r.tag } } }, ['path', 'conflict', r.tag]);
    }
    let target = p;
    if (r) {
      for (let n = 1; ; n++) {
        const segs = p.segs.slice();
        segs[segs.length - 1] += ' (' + n + ')';
        const key = '/' + segs.map((s) => s.toLowerCase()).join('/');
        if (!items.has(key)) {
          target = { key, segs };
          break;
        }
      }
    }
    ensureParents(target.segs, wrapper('path'));
    const rec = { tag: 'folder', key: target.key, name: target.segs[target.segs.length - 1], id: newId() };
    put(rec);
    reply(ctx, v2 ? { metadata: meta(rec, false) } : meta(rec, false));
  }
  rpc('files/create_folder_v2', (ctx, a) => createFolder(ctx, a, 'files/create_folder_v2', true));
  rpc('files/create_folder', (ctx, a) => createFolder(ctx, a, 'files/create_folder', false));
  function del(ctx, a, route, v2) {
    const p = parsePath(a.path, route, wrapper('path_lookup'), false);
    const r = items.get(p.key);
    if (!r) throw derr(409, { '.tag': 'path_lookup', path_lookup: { '.tag': 'not_found' } }, ['path_lookup', 'not_found']);
    if (a.parent_rev !== undefined && r.rev !== a.parent_rev)
      throw derr(409, { '.tag': 'path_lookup', path_lookup: { '.tag': 'not_found' } }, ['path_lookup', 'not_found']);
    const m = meta(r);
    drop(r.key);
    reply(ctx, v2 ? { metadata: m } : m);
  }
  rpc('files/delete_v2', (ctx, a) => del(ctx, a, 'files/delete_v2', true));
  rpc('files/delete', (ctx, a) => del(ctx, a, 'files/delete', false));
  // Moves or copies the subtree at from to the path spelled in toSegs.
  function relocate(from, to, copy) {
    const moves = [];
    const walk = (k) => {
      moves.push(items.get(k));
      for (const c of [...(kids.get(k) || [])].sort()) walk(c);
    };
    walk(from.key);
    const toKey = to.key;
    const made = [];
    ensureParents(to.segs, wrapper('to'));
    if (!copy) drop(from.key, true);
    for (const r of moves) {
      const key = toKey + r.key.slice(from.key.length);
      const rec = Object.assign({}, r, { key });
      if (r.key === from.key) rec.name = to.segs[to.segs.length - 1];
      if (copy) {
        rec.id = newId();
        if (r.tag === 'file') {
          rec.rev = newRev();
          rec.blob = storeBlob(fs.readFileSync(blobPath(r)));
          rec.serverModified = Date.now();
        }
      } else if (r.tag === 'file') {
        rec.rev = newRev();
      }
      put(rec);
      made.push(rec);
    }
    return made[0];
  }
  function moveOrCopy(ctx, a, route, copy, v2) {
    const from = parsePath(a.from_path, route, wrapper('from_lookup'), false);
    const to = parsePath(a.to_path, route, wrapper('to'), false);
    const src = items.get(from.key);
    if (!src) throw derr(409, { '.tag': 'from_lookup', from_lookup: { '.tag': 'not_found' } }, ['from_lookup', 'not_found']);
    if (to.key === from.key && !copy) {
      // Only the case changes: a rename in place.
      if (to.segs[to.segs.length - 1] === src.name)
        throw derr(409, { '.tag': 'to', to: { '.tag': 'conflict', conflict: { '.tag': src.tag } } }, ['to', 'conflict', src.tag]);
      const rec = Object.assign({}, src, { name: to.segs[to.segs.length - 1] });
      put(rec);
      reply(ctx, v2 ? { metadata: meta(rec) } : meta(rec));
      return;
    }
    if (to.key.startsWith(from.key + '/'))
      throw derr(409, { '.tag': 'cant_move_folder_into_itself' }, ['cant_move_folder_into_itself']);
    let target = to;
    const held = items.get(to.key);
    if (held) {
      if (!a.autorename)
        throw derr(409, { '.tag': 'to', to: { '.tag': 'conflict', conflict: { '.tag': held.tag } } }, ['to', 'conflict', held.tag]);
      for (let n = 1; ; n++) {
        const segs = to.segs.slice();
        segs[segs.length - 1] += ' (' + n + ')';
        const key = '/' + segs.map((s) => s.toLowerCase()).join('/');
        if (!items.has(key)) {
          target = { key, segs };
          break;
        }
      }
    }
    const rec = relocate({ key: from.key }, target, copy);
    reply(ctx, v2 ? { metadata: meta(rec) } : meta(rec));
  }
  rpc('files/move_v2', (ctx, a) => moveOrCopy(ctx, a, 'files/move_v2', false, true));
  rpc('files/move', (ctx, a) => moveOrCopy(ctx, a, 'files/move', false, false));
  rpc('files/copy_v2', (ctx, a) => moveOrCopy(ctx, a, 'files/copy_v2', true, true));
  rpc('files/copy', (ctx, a) => moveOrCopy(ctx, a, 'files/copy', true, false));

  // ---- Listings and cursors ----
  // A cursor: the folder, recursive, include_deleted, the change number the
  // listing stands at, and while listing, the last path given.
  const makeCursor = (c) => 'AAE' + Buffer.from(JSON.stringify(Object.assign({ e: epoch }, c))).toString('base64url');
  function readCursor(text, route) {
    let c;
    try {
      if (typeof text !== 'string' || !text.startsWith('AAE')) throw new Error('bad');
      c = JSON.parse(Buffer.from(text.slice(3), 'base64url').toString('utf8'));
      if (typeof c.p !== 'string' || typeof c.s !== 'number') throw new Error('bad');
    } catch {
      throw badInput(route, 'invalid "cursor" parameter');
    }
    if (c.e !== epoch || c.s > seq) throw derr(409, { '.tag': 'reset' }, ['reset']);
    return c;
  }
  const feedDisorder = opts.feedDisorder === '1' || opts.feedDisorder === 'true';
  function listPage(ctx, c) {
    const limit = c.l || defaultLimit;
    const out = [];
    if (c.a !== undefined && c.a !== null) {
      // The first listing: every item below the folder, parents first.
      const keys = [...items.keys()].filter((k) => under(k, c.p, c.r) && k > c.a).sort();
      const page = keys.slice(0, limit);
      for (const k of page) out.push(meta(items.get(k)));
      const more = keys.length > limit;
      const next = more ? Object.assign({}, c, { a: page[page.length - 1] }) : Object.assign({}, c, { a: null });
      reply(ctx, { entries: out, cursor: makeCursor(next), has_more: more });
      return;
    }
    // Changes after c.s: each path once, at its last change, in that order;
    // with --feed-disorder at each of its changes (its state now each time),
    // as a client must take an entry given again (Dropbox HTTP reference,
    // files/list_folder: entries are applied in order, the last one holds).
    const last = new Map();
    for (let i = changes.length - 1; i >= 0 && changes[i].seq > c.s; i--) {
      const ch = changes[i];
      if ((feedDisorder || !last.has(ch.key)) && under(ch.key, c.p, c.r)) last.set(feedDisorder ? ch.seq : ch.key, ch);
    }
    const ordered = [...last.values()].sort((x, y) => x.seq - y.seq);
    const page = ordered.slice(0, limit);
    for (const ch of page) {
      const r = items.get(ch.key);
      if (r) out.push(meta(r));
      else {
        const display = ch.display || ch.key;
        out.push({ '.tag': 'deleted', name: display.slice(display.lastIndexOf('/') + 1), path_lower: ch.key, path_display: display });
      }
    }
    const more = ordered.length > limit;
    const s = more ? page[page.length - 1].seq : seq;
    reply(ctx, { entries: out, cursor: makeCursor(Object.assign({}, c, { s, a: null })), has_more: more });
  }
  function folderArgs(a, route) {
    const p = parsePath(a.path === undefined ? '' : a.path, route, wrapper('path'), true);
    if (p.key !== '') {
      const r = items.get(p.key);
      if (!r) throw derr(409, { '.tag': 'path', path: { '.tag': 'not_found' } }, ['path', 'not_found']);
      if (r.tag !== 'folder') throw derr(409, { '.tag': 'path', path: { '.tag': 'not_folder' } }, ['path', 'not_folder']);
    }
    let l;
    if (a.limit !== undefined) {
      if (!Number.isInteger(a.limit) || a.limit < 1 || a.limit > 2000) throw badInput(route, 'limit: must be 1 to 2000');
      l = a.limit;
    }
    return { p: p.key, r: a.recursive === true, d: a.include_deleted === true, l, s: seq };
  }
  rpc('files/list_folder', (ctx, a) => {
    const c = folderArgs(a, 'files/list_folder');
    c.a = '';
    listPage(ctx, c);
  });
  rpc('files/list_folder/continue', (ctx, a) => listPage(ctx, readCursor(a.cursor, 'files/list_folder/continue')));
  rpc('files/list_folder/get_latest_cursor', (ctx, a) => {
    const c = folderArgs(a, 'files/list_folder/get_latest_cursor');
    c.a = null;
    reply(ctx, { cursor: makeCursor(c) });
  });

  // ---- Content: upload, sessions, download ----
  core.route('POST', '/2/files/upload', async (ctx) => {
    requireToken(ctx);
    const a = contentArgs(ctx, 'files/upload');
    const buf = await core.readBody(ctx.req, MAX_ONE_REQUEST);
    const rec = commit(a, buf, 'files/upload', wrapper('path'), a.content_hash);
    reply(ctx, meta(rec, false));
  });
  const sessionFile = (id) => path.join(uploadDir, crypto.createHash('sha1').update(id).digest('hex'));
  function newSession(buf, close) {
    const id = 'pid_upload_session:' + crypto.randomBytes(24).toString('base64url');
    const s = { id, size: buf.length, closed: !!close, expires: Date.now() + SESSION_LIFETIME_MS };
    fs.writeFileSync(sessionFile(id), buf);
    sessions.set(id, s);
    return s;
  }
  function lookup(cursor, route, wrap) {
    if (!cursor || typeof cursor.session_id !== 'string' || !Number.isInteger(cursor.offset))
      throw badInput(route, 'cursor: session_id and offset are required');
    const s = sessions.get(cursor.session_id);
    if (!s || Date.now() > s.expires) throw derr(409, wrap({ '.tag': 'not_found' }), [...wrap.tags, 'not_found']);
    if (cursor.offset !== s.size)
      throw derr(409, wrap({ '.tag': 'incorrect_offset', correct_offset: s.size }), [...wrap.tags, 'incorrect_offset']);
    return s;
  }
  core.route('POST', '/2/files/upload_session/start', async (ctx) => {
    requireToken(ctx);
    let a = {};
    if (ctx.req.headers['dropbox-api-arg'] !== undefined || ctx.query.get('arg') !== null) a = contentArgs(ctx, 'files/upload_session/start');
    const buf = await core.readBody(ctx.req, MAX_CHUNK);
    if (a.content_hash !== undefined && a.content_hash !== contentHash(buf))
      throw derr(409, { '.tag': 'content_hash_mismatch' }, ['content_hash_mismatch']);
    reply(ctx, { session_id: newSession(buf, a.close).id });
  });
  async function append(ctx, cursor, close, route, givenHash) {
    const s = lookup(cursor, route, wrapper(''));
    if (s.closed) throw derr(409, { '.tag': 'closed' }, ['closed']);
    const buf = await core.readBody(ctx.req, MAX_CHUNK);
    if (givenHash !== undefined && givenHash !== contentHash(buf))
      throw derr(409, { '.tag': 'content_hash_mismatch' }, ['content_hash_mismatch']);
    // A chunk is kept whole or not at all.
    fs.appendFileSync(sessionFile(s.id), buf);
    s.size += buf.length;
    if (close) s.closed = true;
    reply(ctx, null);
  }
  core.route('POST', '/2/files/upload_session/append_v2', async (ctx) => {
    requireToken(ctx);
    const a = contentArgs(ctx, 'files/upload_session/append_v2');
    await append(ctx, a.cursor, a.close === true, 'files/upload_session/append_v2', a.content_hash);
  });
  // The first form, as the program's driver sends it: {session_id, offset}.
  core.route('POST', '/2/files/upload_session/append', async (ctx) => {
    requireToken(ctx);
    const a = contentArgs(ctx, 'files/upload_session/append');
    await append(ctx, { session_id: a.session_id, offset: a.offset }, false, 'files/upload_session/append');
  });
  core.route('POST', '/2/files/upload_session/finish', async (ctx) => {
    requireToken(ctx);
    const route = 'files/upload_session/finish';
    const a = contentArgs(ctx, route);
    if (!a.commit || typeof a.commit !== 'object') throw badInput(route, 'commit is required');
    const wrap = wrapper('lookup_failed');
    const s = lookup(a.cursor, route, wrap);
    const tail = await core.readBody(ctx.req, MAX_CHUNK);
    if (tail.length > 0 && s.closed) throw derr(409, wrap({ '.tag': 'closed' }), ['lookup_failed', 'closed']);
    const buf = Buffer.concat([fs.readFileSync(sessionFile(s.id)), tail]);
    const rec = commit(a.commit, buf, route, wrapper('path'), a.content_hash);
    sessions.delete(s.id);
    fs.rmSync(sessionFile(s.id), { force: true });
    reply(ctx, meta(rec, false));
  });
  // --download-redirect: a download is sent on (307, the method kept) to a
  // link of the content host, another origin, that holds its own key and
  // takes no token.
  const contentLinks = new Map(); // key -> {key, rev, expires}
  async function download(ctx) {
    requireToken(ctx);
    const route = 'files/download';
    const a = contentArgs(ctx, route);
    await core.readBody(ctx.req, 1 << 16);
    const p = parsePath(a.path, route, wrapper('path'), false);
    const r = items.get(p.key);
    if (!r) throw derr(409, { '.tag': 'path', path: { '.tag': 'not_found' } }, ['path', 'not_found']);
    if (r.tag !== 'file') throw derr(409, { '.tag': 'path', path: { '.tag': 'not_file' } }, ['path', 'not_file']);
    if (a.rev !== undefined && a.rev !== r.rev)
      throw derr(409, { '.tag': 'path', path: { '.tag': 'not_found' } }, ['path', 'not_found']);
    if (core.contentHostOn) {
      const k = crypto.randomBytes(18).toString('base64url');
      contentLinks.set(k, { key: p.key, rev: r.rev, expires: Date.now() + 4 * 3600000 });
      core.send(ctx, ctx.method === 'GET' ? 302 : 307, { Location: core.contentOrigin(ctx) + '/_content/' + k }, '');
      return;
    }
    sendFile(ctx, r);
  }
  async function linked(ctx) {
    await core.readBody(ctx.req, 1 << 16);
    const l = contentLinks.get(ctx.params.k);
    const r = l && Date.now() <= l.expires ? items.get(l.key) : null;
    if (!r || r.rev !== l.rev) throw derr(409, { '.tag': 'path', path: { '.tag': 'not_found' } }, ['path', 'not_found']);
    sendFile(ctx, r);
  }
  core.contentRoute('GET', '/_content/:k', linked);
  core.contentRoute('POST', '/_content/:k', linked);
  function sendFile(ctx, r) {
    const h = { 'Content-Type': 'application/octet-stream', 'Dropbox-API-Result': headerJSON(meta(r, false)),
      'Accept-Ranges': 'bytes', ETag: 'W/"' + r.rev + '"' };
    const range = ctx.req.headers.range;
    const size = r.size;
    if (range && /^bytes=[^,]+$/.test(range.trim())) {
      const m = /^bytes=(\d*)-(\d*)$/.exec(range.trim());
      let from;
      let to;
      if (m && m[1] !== '') {
        from = Number(m[1]);
        to = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
      } else if (m && m[2] !== '') {
        from = Math.max(0, size - Number(m[2]));
        to = size - 1;
      }
      if (!m || from === undefined || from > to || from >= size) {
        const e = new HttpError(416, 'range', 'Requested Range Not Satisfiable');
        e.text = true;
        e.headers['Content-Range'] = 'bytes */' + size;
        throw e;
      }
      const fd = fs.openSync(blobPath(r), 'r');
      const buf = Buffer.alloc(to - from + 1);
      fs.readSync(fd, buf, 0, buf.length, from);
      fs.closeSync(fd);
      core.send(ctx, 206, Object.assign(h, { 'Content-Range': 'bytes ' + from + '-' + to + '/' + size }), buf);
      return;
    }
    core.send(ctx, 200, h, fs.readFileSync(blobPath(r)));
  }
  core.route('POST', '/2/files/download', download);
  core.route('GET', '/2/files/download', download);

  // ---- Users ----
  rpc('users/get_current_account', (ctx) => {
    reply(ctx, { account_id: accountId,
      name: { given_name: 'Test', surname: 'User', familiar_name: 'Test', display_name: 'Test User', abbreviated_name: 'TU' },
      email: 'test@example.com', email_verified: true, disabled: false, locale: 'en', referral_link: 'https://db.tt/test',
      is_paired: false, account_type: { '.tag': 'basic' },
      root_info: { '.tag': 'user', root_namespace_id: '3235641', home_namespace_id: '3235641' }, country: 'DE' });
  });
  rpc('users/get_space_usage', (ctx) => {
    reply(ctx, { used, allocation: { '.tag': 'individual', allocated: quota } });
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
  for (const base of ['/oauth2', '/1/oauth2']) {
    core.route('GET', base + '/authorize', (ctx) => {
      const q = ctx.query;
      const redirect = q.get('redirect_uri') || '';
      if (q.get('response_type') !== 'code') throw oauthError(400, 'unsupported_response_type', 'response_type must be code');
      if (q.get('client_id') !== clientId) throw oauthError(400, 'invalid_client', 'Invalid client_id');
      if (!loopback(redirect)) throw oauthError(400, 'invalid_request', 'redirect_uri must be a loopback http URL');
      const u = new URL(redirect);
      u.searchParams.set('code', core.tokens.newCode(redirect, clientId));
      if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
      core.send(ctx, 302, { Location: u.toString() }, '');
    });
    // Parameters in the query (as the official client sends them) or in a
    // form body; the client in them or as HTTP Basic.
    core.route('POST', base + '/token', async (ctx) => {
      const body = (await core.readBody(ctx.req, 65536)).toString('utf8');
      const b = new URLSearchParams(ctx.url.search);
      for (const [k, v] of new URLSearchParams(body)) b.set(k, v);
      let id = b.get('client_id');
      let secret = b.get('client_secret');
      const basic = /^Basic\s+(\S+)$/i.exec(ctx.req.headers.authorization || '');
      if (basic) {
        const t = Buffer.from(basic[1], 'base64').toString('utf8');
        const c = t.indexOf(':');
        id = t.slice(0, c);
        secret = t.slice(c + 1);
      }
      if (id !== clientId || (secret !== clientSecret && !b.get('code_verifier')))
        throw oauthError(400, 'invalid_client', 'Invalid client_id or client_secret');
      const grant = b.get('grant_type');
      const send = (o) => core.send(ctx, 200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' }, py(o));
      const lifetime = core.tokens.lifetime;
      const newAccess = (rt) => {
        const at = core.tokens.newToken('sl.');
        core.tokens.access.set(at, { expires: Date.now() + lifetime * 1000, refresh: rt });
        return at;
      };
      if (grant === 'authorization_code') {
        if (!core.tokens.useCode(b.get('code') || '', b.get('redirect_uri') || undefined, clientId))
          throw oauthError(400, 'invalid_grant', 'code doesn\'t exist or has expired');
        const rt = core.tokens.newToken('');
        refreshTokens.add(rt);
        send({ access_token: newAccess(rt), token_type: 'bearer', expires_in: lifetime, refresh_token: rt,
          scope: 'account_info.read files.content.read files.content.write files.metadata.read files.metadata.write',
          uid: '12345', account_id: accountId });
        return;
      }
      if (grant === 'refresh_token') {
        const rt = b.get('refresh_token') || '';
        // Refresh tokens live until revoked; a refresh gives an access token
        // only, unless the test asked for rotation.
        if (!refreshTokens.has(rt) && !core.tokens.refresh.has(rt)) throw oauthError(400, 'invalid_grant', 'refresh token is invalid or revoked');
        if (core.tokens.rotating) {
          refreshTokens.delete(rt);
          const next = core.tokens.rotate(rt, '');
          send({ access_token: newAccess(next), token_type: 'bearer', expires_in: lifetime, refresh_token: next });
          return;
        }
        send({ access_token: newAccess(rt), token_type: 'bearer', expires_in: lifetime });
        return;
      }
      throw oauthError(400, 'unsupported_grant_type', 'grant_type must be authorization_code or refresh_token');
    });
  }
  core.route('POST', '/2/auth/token/revoke', (ctx) => {
    requireToken(ctx);
    const m = /^Bearer\s+(\S+)/i.exec(ctx.req.headers.authorization || '');
    const t = core.tokens.access.get(m[1]);
    if (t) {
      refreshTokens.delete(t.refresh);
      for (const [k, v] of core.tokens.access) if (v.refresh === t.refresh) core.tokens.access.delete(k);
    }
    reply(ctx, null);
  });

  // ---- Control ----
  core.route('POST', '/_control/reset-cursors', (ctx) => {
    epoch++;
    journal({ o: 'e', e: epoch });
    core.json(ctx, 204);
  });
  // The tests' back door: a folder or a file made, a file's bytes, and a
  // file's time set, by path.
  const segsOf = (ctx) => (ctx.query.get('path') || '').split('/').filter((x) => x);
  const atPath = (ctx) => items.get('/' + segsOf(ctx).map((x) => x.toLowerCase()).join('/'));
  core.route('PUT', '/_control/folder', (ctx) => {
    ensureParents([...segsOf(ctx), ''], wrapper('path'));
    core.json(ctx, 200, {});
  });
  core.route('PUT', '/_control/file', async (ctx) => {
    const segs = segsOf(ctx);
    if (!segs.length) throw new HttpError(400, 'invalid_request', 'path= is missing');
    const buf = await core.readBody(ctx.req, 1 << 28);
    commit({ path: '/' + segs.join('/'), mode: 'overwrite' }, buf, 'seed', wrapper('path'));
    core.json(ctx, 200, {});
  });
  core.route('DELETE', '/_control/file', (ctx) => {
    const k = '/' + segsOf(ctx).join('/').toLowerCase();
    if (!items.has(k)) throw new HttpError(404, 'not_found', 'no item there');
    drop(k);
    core.json(ctx, 200, {});
  });
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(ctx);
    if (!r || r.tag !== 'file') throw new HttpError(404, 'not_found', 'no file there');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, fs.readFileSync(blobPath(r)));
  });
  // Any name, also one the service's own routes refuse ("", ".", ".."),
  // for the item at path=: what a service may still list.
  // (The item keeps its path: only the name its metadata gives changes.)
  core.route('POST', '/_control/rename', (ctx) => {
    const r = atPath(ctx);
    const name = ctx.query.get('name');
    if (!r || name === null) throw new HttpError(404, 'not_found', 'no item there, or no name');
    put(Object.assign({}, r, { name }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(ctx);
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || r.tag !== 'file' || Number.isNaN(t)) throw new HttpError(404, 'not_found', 'no file there, or no time');
    put(Object.assign({}, r, { clientModified: Math.floor(t / 1000) * 1000 }));
    core.json(ctx, 200, {});
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const out = [...items.values()].sort((x, y) => (x.key < y.key ? -1 : 1)).map((r) => ({
      path_display: displayOf(r), path_lower: r.key, tag: r.tag, id: r.id, size: r.size, content_hash: r.hash,
      client_modified: r.tag === 'file' ? dbxTime(r.clientModified) : undefined }));
    core.json(ctx, 200, { items: out });
  });
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const base = String(b.path || '');
    const folders = Number(b.folders || 0);
    const per = Number(b.filesPerFolder || 0);
    const size = Number(b.size || 0);
    let files = 0;
    for (let d = 0; d < Math.max(folders, 1); d++) {
      const dn = 'd' + String(d).padStart(4, '0');
      const dir = folders > 0 ? base + '/' + dn : base;
      for (let k = 0; k < per; k++) {
        const fnm = 'f' + String(k).padStart(5, '0');
        const text = dn + '/' + fnm + '\n';
        const buf = Buffer.from(text.repeat(Math.ceil(size / text.length) || 0).slice(0, size));
        commit({ path: dir + '/' + fnm, mode: 'overwrite' }, buf, 'seed', wrapper('path'));
        files++;
      }
      if (per === 0 && folders > 0) commit({ path: dir + '/.keep', mode: 'overwrite' }, Buffer.alloc(0), 'seed', wrapper('path'));
    }
    core.json(ctx, 200, { folders, files });
  });

  return { routes: core.routes };
}

module.exports = { create, contentHash };
