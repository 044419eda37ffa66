'use strict';
// "amazondrive": a test server that answers as Amazon Cloud Drive's REST
// interface (version 1) did (see ../README.md): the endpoint lookup, nodes
// with several parents, filters and nextToken pages, folder creation,
// PATCH with properties, moves by adding and removing parents, the trash,
// the change feed (JSON objects one a line, gzip-compressed when asked),
// uploads as one multipart request with MD5, overwrites, ranged downloads,
// the token endpoint and the service's error bodies.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const zlib = require('zlib');

const isoMs = (ms) => new Date(ms).toISOString();
const MIME = { '.txt': 'text/plain', '.jpg': 'image/jpeg', '.png': 'image/png', '.pdf': 'application/pdf' };

function create(core, opts) {
  const HttpError = core.HttpError;
  const clientId = opts.clientId || 'qv-amazon';
  const clientSecret = opts.clientSecret || 'qv-amazon-secret';
  const pageDefault = Number(opts.pageSize || 200);
  const pageMax = 200;
  const changesPage = Number(opts.changesPage || 500);
  const changesChunk = Number(opts.changesChunk || changesPage);
  const gzipMode = opts.changesGzip || 'accept'; // accept | always | never
  const quota = Number(opts.quota || 107374182400);
  const maxUpload = Number(opts.maxUpload || 2147483648);
  const accountMissing = opts.accountMissing === 'true';
  if (opts.token) core.tokens.addFixed(opts.token);
  // Login with Amazon's tokens start so, with a "|" no RFC 6750 token holds.
  core.tokens.prefixes = { access: 'Atza|', refresh: 'Atzr|' };

  const blobDir = path.join(core.dataDir, 'blobs');
  fs.mkdirSync(blobDir, { recursive: true });
  const journalPath = path.join(core.dataDir, 'journal.jsonl');

  // ---- Errors: {"logref", "message", "code"[, "info"]} ----
  const aerr = (status, code, message, info) => {
    const e = new HttpError(status, code, message);
    e.acd = { code, message, info };
    return e;
  };
  core.errorBody = (e) => {
    let code = e.acd ? e.acd.code : e.reason || '';
    let message = e.faultMessage || e.message;
    if (e.status === 401) {
      code = 'UNAUTHORIZED';
      message = e.code === 'token_expired' ? 'Token has expired' : 'Authorization header is missing or the token is not valid';
    } else if (!e.acd && e.status === 429) message = e.faultMessage || 'Rate exceeded';
    const o = { logref: crypto.randomUUID(), message, code };
    if (e.acd && e.acd.info) o.info = e.acd.info;
    return JSON.stringify(o);
  };

  // ---- State ----
  const nodes = new Map(); // id -> record
  let seq = 0;
  let epoch = 1;
  let used = 0;
  let replaying = false;
  const journal = (j) => {
    if (!replaying) fs.appendFileSync(journalPath, JSON.stringify(j) + '\n');
  };
  const newId = () => crypto.randomBytes(16).toString('base64url').slice(0, 22);
  // Indexes: parent -> ids of all its children; parent -> lower-cased
  // name -> id of its available children.
  const kids = new Map();
  const named = new Map();
  const lower = (n) => String(n).toLowerCase();
  function unindex(r) {
    for (const p of r.parents) {
      const k = kids.get(p);
      if (k) k.delete(r.id);
      const n = named.get(p);
      if (n && r.name !== null && n.get(lower(r.name)) === r.id) n.delete(lower(r.name));
    }
  }
  function index(r) {
    for (const p of r.parents) {
      if (!kids.has(p)) kids.set(p, new Set());
      kids.get(p).add(r.id);
      if (r.status === 'AVAILABLE' && r.name !== null) {
        if (!named.has(p)) named.set(p, new Map());
        named.get(p).set(lower(r.name), r.id);
      }
    }
  }
  function put(rec) {
    const old = nodes.get(rec.id);
    if (old) unindex(old);
    if (old && old.kind === 'FILE' && old.status !== 'PURGED') used -= old.size;
    rec.seq = ++seq;
    nodes.set(rec.id, rec);
    index(rec);
    if (rec.kind === 'FILE' && rec.status !== 'PURGED') used += rec.size;
    journal({ o: 'p', i: rec });
  }
  const childrenOf = (id) => [...(kids.get(id) || [])].map((x) => nodes.get(x));
  if (fs.existsSync(journalPath)) {
    replaying = true;
    try {
      for (const line of fs.readFileSync(journalPath, 'utf8').split('\n')) {
        if (!line) continue;
        const j = JSON.parse(line);
        if (j.o === 'p') put(j.i);
        else if (j.o === 'e') epoch = j.e;
      }
    } finally {
      replaying = false;
    }
  }
  let root = [...nodes.values()].find((r) => r.isRoot);
  if (!root) {
    const now = Date.now();
    root = { id: newId(), name: null, kind: 'FOLDER', status: 'AVAILABLE', parents: [], isRoot: true, created: now, modified: now, version: 1, labels: [], properties: {} };
    put(root);
  }
  const rootId = root.id;
  const keyOf = (n) => String(n).toLowerCase();
  // The available child of parent with that name (without regard to case).
  const childNamed = (parentId, name) => {
    const n = named.get(parentId);
    const id = n && n.get(keyOf(name));
    return id ? nodes.get(id) : null;
  };
  const get = (id) => {
    const r = nodes.get(id);
    if (!r || r.status === 'PURGED') throw aerr(404, 'NODE_NOT_FOUND', 'Node ' + id + ' not found');
    return r;
  };
  const checkName = (name) => {
    if (typeof name !== 'string' || name === '' || name === '.' || name === '..' || /[/\x00-\x1f]/.test(name) || Buffer.byteLength(name) > 280)
      throw aerr(400, 'INVALID_PARAMETER', 'Invalid name: ' + JSON.stringify(name));
  };
  const conflict = (name, parentId, other) =>
    aerr(409, 'NAME_ALREADY_EXISTS', 'Node with the name ' + name + ' already exists under parentId ' + parentId + ' conflicting NodeId: ' + other.id, { nodeId: other.id });
  function checkParents(parents, name, selfId) {
    if (!Array.isArray(parents) || parents.length === 0) throw aerr(400, 'INVALID_PARAMETER', 'parents: an array of node IDs');
    for (const p of parents) {
      const r = nodes.get(p);
      if (!r || r.status === 'PURGED') throw aerr(400, 'INVALID_PARAMETER', 'Parent ' + p + ' does not exist');
      if (r.kind !== 'FOLDER') throw aerr(400, 'INVALID_PARAMETER', 'Parent ' + p + ' is not a folder');
      if (r.status === 'TRASH') throw aerr(400, 'INVALID_PARAMETER', 'Cannot add a node to a trashed parent: ' + p);
      const other = childNamed(p, name);
      if (other && other.id !== selfId) throw conflict(name, p, other);
    }
  }
  const isBelow = (id, ancestor) => {
    const seen = new Set();
    const walk = (x) => {
      if (x === ancestor) return true;
      if (seen.has(x)) return false;
      seen.add(x);
      const r = nodes.get(x);
      return !!r && r.parents.some(walk);
    };
    return walk(id);
  };

  const blobPath = (r) => path.join(blobDir, r.blob);
  function storeBlob(buf) {
    const b = crypto.randomBytes(12).toString('hex');
    fs.writeFileSync(path.join(blobDir, b), buf);
    return b;
  }

  function nodeJson(r) {
    const o = { eTagResponse: r.etag || 'e' + r.version, id: r.id };
    if (r.name !== null) o.name = r.name;
    o.kind = r.kind;
    o.version = r.version;
    o.modifiedDate = isoMs(r.modified);
    o.createdDate = isoMs(r.created);
    o.labels = r.labels || [];
    if (r.description !== undefined) o.description = r.description;
    o.createdBy = 'CloudDriveFiles';
    o.parents = r.parents;
    o.status = r.status;
    o.restricted = false;
    o.isShared = false;
    if (r.isRoot) o.isRoot = true;
    if (r.kind === 'FILE' && r.status !== 'PURGED') {
      const ext = path.extname(r.name).slice(1);
      o.contentProperties = { size: r.size, version: r.contentVersion, contentType: r.contentType, extension: ext, md5: r.md5, contentDate: isoMs(r.contentDate) };
    }
    if (r.properties && Object.keys(r.properties).length) o.properties = r.properties;
    return o;
  }

  // ---- Filters: "kind:FOLDER AND parents:ID AND name:a\ b" ----
  function parseFilters(text) {
    const out = [];
    if (!text) return out;
    for (const term of text.split(/\s+AND\s+/i)) {
      const c = term.indexOf(':');
      if (c <= 0) throw aerr(400, 'INVALID_PARAMETER', 'filter "' + term + '" is not field:value');
      const field = term.slice(0, c).trim();
      let v = term.slice(c + 1).trim();
      if (/^".*"$/.test(v)) v = v.slice(1, -1);
      v = v.replace(/\\(.)/g, '$1');
      if (!['kind', 'isRoot', 'parents', 'name', 'status', 'labels', 'contentProperties.md5'].includes(field))
        throw aerr(400, 'INVALID_PARAMETER', 'unknown filter field ' + field);
      out.push([field, v]);
    }
    return out;
  }
  function matches(r, filters) {
    let statusGiven = false;
    for (const [f, v] of filters) {
      if (f === 'kind' && r.kind !== v) return false;
      if (f === 'isRoot' && String(!!r.isRoot) !== v) return false;
      if (f === 'parents' && !r.parents.includes(v)) return false;
      if (f === 'name' && (r.name === null || keyOf(r.name) !== keyOf(v))) return false;
      if (f === 'labels' && !(r.labels || []).includes(v)) return false;
      if (f === 'contentProperties.md5' && r.md5 !== v) return false;
      if (f === 'status') {
        statusGiven = true;
        if (r.status !== v) return false;
      }
    }
    return statusGiven || r.status === 'AVAILABLE';
  }
  // Pages by name order then ID; the token is the last key of the page.
  function page(ctx, list) {
    const q = ctx.query;
    let limit = pageDefault;
    if (q.get('limit') !== null) {
      limit = Number(q.get('limit'));
      if (!Number.isInteger(limit) || limit < 1 || limit > pageMax) throw aerr(400, 'INVALID_PARAMETER', 'limit must be 1..' + pageMax);
    }
    const k = (r) => (r.name === null ? '' : keyOf(r.name)) + '\u0000' + r.id;
    list.sort((a, b) => (k(a) < k(b) ? -1 : k(a) > k(b) ? 1 : 0));
    let start = 0;
    const tok = q.get('startToken');
    if (tok) {
      let after;
      try {
        after = Buffer.from(tok, 'base64url').toString('utf8');
      } catch {
        throw aerr(400, 'INVALID_PARAMETER', 'bad startToken');
      }
      start = list.findIndex((r) => k(r) > after);
      if (start < 0) start = list.length;
    }
    const data = list.slice(start, start + limit);
    const out = { count: list.length };
    if (start + limit < list.length) out.nextToken = Buffer.from(k(data[data.length - 1])).toString('base64url');
    out.data = data.map(nodeJson);
    core.json(ctx, 200, out);
  }

  // ---- Multipart form-data ----
  async function formParts(ctx, limit) {
    const ct = ctx.req.headers['content-type'] || '';
    const m = /boundary="?([^";]+)"?/i.exec(ct);
    if (!/^multipart\/form-data/i.test(ct) || !m) throw aerr(400, 'INVALID_PARAMETER', 'expected multipart/form-data with a boundary');
    const body = await core.readBody(ctx.req, limit);
    const delim = Buffer.from('--' + m[1]);
    const parts = [];
    let at = body.indexOf(delim);
    if (at < 0) throw aerr(400, 'INVALID_PARAMETER', 'the boundary is not in the body');
    for (;;) {
      at += delim.length;
      if (body.subarray(at, at + 2).toString() === '--') break;
      if (body.subarray(at, at + 2).toString() === '\r\n') at += 2;
      const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), at);
      if (next < 0) throw aerr(400, 'INVALID_PARAMETER', 'multipart body without its closing boundary');
      const part = body.subarray(at, next);
      const he = part.indexOf('\r\n\r\n');
      if (he < 0) throw aerr(400, 'INVALID_PARAMETER', 'a part without headers');
      const headers = {};
      for (const line of part.subarray(0, he).toString('utf8').split('\r\n')) {
        const c = line.indexOf(':');
        if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
      }
      const nm = /name="?([^";]+)"?/i.exec(headers['content-disposition'] || '');
      parts.push({ name: nm ? nm[1] : '', headers, body: part.subarray(he + 4) });
      at = next + 2;
    }
    return parts;
  }

  const lies = { size: 0, md5: 0 };
  function lie(o) {
    if (lies.size > 0 && o.contentProperties) {
      lies.size--;
      o.contentProperties.size += 1;
    }
    if (lies.md5 > 0 && o.contentProperties) {
      lies.md5--;
      o.contentProperties.md5 = crypto.createHash('md5').update('not the content').digest('hex');
    }
    return o;
  }
  function fileRecord(old, buf, name, parents, contentType) {
    const now = Date.now();
    const md5 = crypto.createHash('md5').update(buf).digest('hex');
    return Object.assign({}, old || {}, {
      id: old ? old.id : newId(), name, kind: 'FILE', status: 'AVAILABLE', parents,
      created: old ? old.created : now, modified: now, version: old ? old.version + 1 : 1, labels: old ? old.labels : [],
      properties: old ? old.properties : {}, size: buf.length, md5, blob: storeBlob(buf), contentDate: now,
      contentVersion: old ? (old.contentVersion || 0) + 1 : 1,
      contentType: contentType || MIME[path.extname(name).toLowerCase()] || 'application/octet-stream',
    });
  }
  async function upload(ctx) {
    const parts = await formParts(ctx, maxUpload + 65536);
    const meta = parts.find((p) => p.name === 'metadata');
    const content = parts.find((p) => p.name === 'content');
    if (!meta || !content) throw aerr(400, 'INVALID_PARAMETER', 'an upload needs the parts metadata and content');
    let md;
    try {
      md = JSON.parse(meta.body.toString('utf8'));
    } catch (e) {
      throw aerr(400, 'INVALID_PARAMETER', 'metadata is not JSON: ' + e.message);
    }
    checkName(md.name);
    if (md.kind !== 'FILE') throw aerr(400, 'INVALID_PARAMETER', 'kind must be FILE for an upload');
    const parents = md.parents || [rootId];
    for (const p of parents) {
      const r = nodes.get(p);
      if (r && r.status === 'TRASH') throw aerr(400, 'INVALID_PARAMETER', 'Cannot upload below a trashed parent: ' + p);
    }
    checkParents(parents, md.name, null);
    const buf = content.body;
    if (used + buf.length > quota) throw aerr(400, 'INSUFFICIENT_STORAGE', 'Insufficient storage');
    if (ctx.query.get('suppress') !== 'deduplication') {
      const md5 = crypto.createHash('md5').update(buf).digest('hex');
      const dup = [...nodes.values()].find((r) => r.kind === 'FILE' && r.status === 'AVAILABLE' && r.md5 === md5 && r.size === buf.length);
      if (dup) throw aerr(409, 'DUPLICATE', 'Node with the same content already exists: ' + dup.id, { nodeId: dup.id });
    }
    const ct = md.contentProperties && md.contentProperties.contentType;
    const rec = fileRecord(null, buf, md.name, parents, ct || content.headers['content-type']);
    if (Array.isArray(md.labels)) rec.labels = md.labels.map(String);
    put(rec);
    for (const p of parents) touch(p);
    core.json(ctx, 201, lie(nodeJson(rec)));
  }
  async function overwrite(ctx, r) {
    if (r.kind !== 'FILE') throw aerr(400, 'INVALID_PARAMETER', 'only a file has content');
    const parts = await formParts(ctx, maxUpload + 65536);
    // As it is now: another request may have changed it meanwhile.
    r = get(r.id);
    if (r.status !== 'AVAILABLE') throw aerr(409, 'INVALID_PARAMETER', 'Node ' + r.id + ' is in ' + r.status);
    const content = parts.find((p) => p.name === 'content');
    if (!content) throw aerr(400, 'INVALID_PARAMETER', 'an overwrite needs the part content');
    if (used + content.body.length - r.size > quota) throw aerr(400, 'INSUFFICIENT_STORAGE', 'Insufficient storage');
    const oldBlob = r.blob;
    const rec = fileRecord(r, content.body, r.name, r.parents, r.contentType);
    put(rec);
    fs.rmSync(path.join(blobDir, oldBlob), { force: true });
    core.json(ctx, 200, lie(nodeJson(rec)));
  }
  function touch(folderId) {
    const f = nodes.get(folderId);
    if (f) put(Object.assign({}, f, { modified: Date.now(), version: f.version + 1 }));
  }
  function download(ctx, r) {
    if (r.kind !== 'FILE') throw aerr(400, 'INVALID_PARAMETER', 'a folder has no content');
    if (r.status !== 'AVAILABLE') throw aerr(404, 'NODE_NOT_FOUND', 'Node ' + r.id + ' is in ' + r.status);
    const body = fs.readFileSync(blobPath(r));
    const h = { 'Content-Type': r.contentType, 'Accept-Ranges': 'bytes', ETag: '"' + r.md5 + '"' };
    if (ctx.query.get('download') === 'true') h['Content-Disposition'] = "attachment; filename*=UTF-8''" + encodeURIComponent(r.name);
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
      const e = aerr(416, 'INVALID_PARAMETER', 'Requested range not satisfiable');
      e.headers['Content-Range'] = 'bytes */' + body.length;
      throw e;
    }
    h['Content-Range'] = 'bytes ' + a + '-' + z + '/' + body.length;
    core.send(ctx, 206, h, body.subarray(a, z + 1));
  }

  // The node and everything below it (through any parent).
  function subtree(id) {
    const out = [id];
    const seen = new Set(out);
    for (let i = 0; i < out.length; i++)
      for (const r of childrenOf(out[i]))
        if (!seen.has(r.id) && r.status !== 'PURGED') {
          seen.add(r.id);
          out.push(r.id);
        }
    return out;
  }
  function trash(ctx, id) {
    const r = get(id);
    if (r.isRoot) throw aerr(400, 'INVALID_PARAMETER', 'The root cannot be trashed');
    if (r.status === 'TRASH') throw aerr(409, 'INVALID_PARAMETER', 'Node ' + id + ' is in TRASH');
    const now = Date.now();
    for (const x of subtree(id)) {
      const n = nodes.get(x);
      if (n.status === 'AVAILABLE') put(Object.assign({}, n, { status: 'TRASH', modified: now, version: n.version + 1, trashedAt: x === id ? now : undefined }));
    }
    for (const p of r.parents) touch(p);
    core.json(ctx, 200, nodeJson(nodes.get(id)));
  }

  // ---- The change feed ----
  const cpOf = (s) => Buffer.from(epoch + ':' + s).toString('base64url');
  function parseCp(text) {
    if (typeof text !== 'string' || text === '') return null;
    const m = /^(\d+):(\d+)$/.exec(Buffer.from(text, 'base64url').toString('utf8'));
    if (!m) throw aerr(400, 'INVALID_PARAMETER', 'Invalid checkpoint');
    if (Number(m[1]) !== epoch) return null; // from before a reset: the whole feed again
    return Number(m[2]);
  }
  async function changes(ctx) {
    const b = await core.readJSON(ctx.req);
    const from = parseCp(b.checkpoint);
    const reset = from === null;
    const includePurged = b.includePurged === true || b.includePurged === 'true';
    let max = b.maxNodes === undefined ? changesPage : Number(b.maxNodes);
    if (!Number.isInteger(max) || max < 1) throw aerr(400, 'INVALID_PARAMETER', 'maxNodes must be a positive number');
    max = Math.min(max, changesPage);
    const all = [...nodes.values()].filter((r) => (reset || r.seq > from) && (includePurged || r.status !== 'PURGED')).sort((x, y) => x.seq - y.seq);
    const take = all.slice(0, max);
    const lines = [];
    for (let i = 0; i < take.length; i += changesChunk) {
      const chunk = take.slice(i, i + changesChunk);
      lines.push(JSON.stringify({ checkpoint: cpOf(chunk[chunk.length - 1].seq), nodes: chunk.map(nodeJson), reset: reset && i === 0, statusCode: 200 }));
    }
    if (take.length === 0) lines.push(JSON.stringify({ checkpoint: cpOf(reset ? seq : from), nodes: [], reset, statusCode: 200 }));
    if (take.length === all.length) lines.push(JSON.stringify({ end: true }));
    let body = Buffer.from(lines.join('\n') + '\n');
    const h = { 'Content-Type': 'application/json' };
    const wantGzip = gzipMode === 'always' || (gzipMode === 'accept' && /\bgzip\b/i.test(ctx.req.headers['accept-encoding'] || ''));
    if (wantGzip) {
      body = zlib.gzipSync(body);
      h['Content-Encoding'] = 'gzip';
    }
    core.send(ctx, 200, h, body);
  }

  async function patchNode(ctx, r) {
    const b = await core.readJSON(ctx.req);
    r = get(r.id);
    if (r.status !== 'AVAILABLE') throw aerr(409, 'INVALID_PARAMETER', 'Node ' + r.id + ' is in ' + r.status);
    const next = Object.assign({}, r);
    if (b.name !== undefined) {
      if (r.isRoot) throw aerr(400, 'INVALID_PARAMETER', 'The root cannot be renamed');
      checkName(b.name);
      for (const p of r.parents) {
        const other = childNamed(p, b.name);
        if (other && other.id !== r.id) throw conflict(b.name, p, other);
      }
      next.name = b.name;
    }
    if (b.description !== undefined) next.description = String(b.description);
    if (b.labels !== undefined) next.labels = Array.isArray(b.labels) ? b.labels.map(String) : [];
    if (b.properties !== undefined) {
      if (!b.properties || typeof b.properties !== 'object') throw aerr(400, 'INVALID_PARAMETER', 'properties: an object');
      next.properties = Object.assign({}, r.properties);
      for (const [o, kv] of Object.entries(b.properties)) {
        if (!kv || typeof kv !== 'object') throw aerr(400, 'INVALID_PARAMETER', 'properties.' + o + ': an object');
        next.properties[o] = Object.assign({}, next.properties[o] || {});
        for (const [k, v] of Object.entries(kv)) {
          if (String(v).length > 500) throw aerr(400, 'INVALID_PARAMETER', 'a property value holds at most 500 characters');
          next.properties[o][k] = String(v);
        }
      }
    }
    next.modified = Date.now();
    next.version = r.version + 1;
    put(next);
    core.json(ctx, 200, nodeJson(next));
  }

  async function metadata(ctx, rest) {
    const m = ctx.method;
    const segs = rest.split('/').filter((s) => s).map((s) => {
      try {
        return decodeURIComponent(s);
      } catch {
        throw aerr(400, 'INVALID_PARAMETER', 'bad percent-encoding');
      }
    });
    if (segs[0] === 'account') {
      if (m !== 'GET') throw aerr(405, 'INVALID_PARAMETER', 'method not allowed');
      if (segs[1] === 'info') return core.json(ctx, 200, { termsOfUse: '1.0.0', status: 'ACTIVE' });
      if (segs[1] === 'quota') return core.json(ctx, 200, { quota, lastCalculated: isoMs(Date.now()), available: Math.max(0, quota - used) });
      if (segs[1] === 'usage') {
        const files = [...nodes.values()].filter((r) => r.kind === 'FILE' && r.status === 'AVAILABLE');
        const t = { bytes: used, count: files.length };
        return core.json(ctx, 200, { lastCalculated: isoMs(Date.now()), other: { total: t, billable: t }, doc: { total: { bytes: 0, count: 0 }, billable: { bytes: 0, count: 0 } } });
      }
    }
    if (segs[0] === 'changes' && segs.length === 1 && m === 'POST') return changes(ctx);
    if (segs[0] === 'trash') {
      if (segs.length === 1 && m === 'GET') return page(ctx, [...nodes.values()].filter((r) => r.status === 'TRASH'));
      if (segs.length === 2 && m === 'PUT') {
        await core.readBody(ctx.req, 65536);
        return trash(ctx, segs[1]);
      }
      if (segs.length === 3 && segs[2] === 'restore' && m === 'POST') {
        await core.readBody(ctx.req, 65536);
        const r = get(segs[1]);
        if (r.status !== 'TRASH') throw aerr(409, 'INVALID_PARAMETER', 'Node ' + r.id + ' is not in TRASH');
        for (const p of r.parents) {
          const other = childNamed(p, r.name);
          if (other) throw conflict(r.name, p, other);
        }
        for (const x of subtree(r.id)) {
          const n = nodes.get(x);
          if (n.status === 'TRASH') put(Object.assign({}, n, { status: 'AVAILABLE', modified: Date.now(), version: n.version + 1 }));
        }
        return core.json(ctx, 200, nodeJson(nodes.get(r.id)));
      }
    }
    if (segs[0] !== 'nodes') throw aerr(404, 'NOT_FOUND', 'no resource ' + rest);
    if (segs.length === 1) {
      if (m === 'GET') return page(ctx, [...nodes.values()].filter((r) => matches(r, parseFilters(ctx.query.get('filters')))));
      if (m === 'POST') {
        const ct = ctx.req.headers['content-type'] || '';
        if (/^multipart\/form-data/i.test(ct)) return upload(ctx);
        const b = await core.readJSON(ctx.req);
        if (b.kind !== 'FOLDER') throw aerr(400, 'INVALID_PARAMETER', 'a node made without content must be a FOLDER');
        checkName(b.name);
        const parents = b.parents || [rootId];
        for (const p of parents) {
          const r = nodes.get(p);
          if (r && r.status === 'TRASH') throw aerr(400, 'INVALID_PARAMETER', 'Cannot create a node below a trashed parent: ' + p);
        }
        checkParents(parents, b.name, null);
        const now = Date.now();
        const rec = { id: newId(), name: b.name, kind: 'FOLDER', status: 'AVAILABLE', parents, created: now, modified: now, version: 1,
          labels: Array.isArray(b.labels) ? b.labels.map(String) : [], properties: {} };
        put(rec);
        for (const p of parents) touch(p);
        return core.json(ctx, 201, nodeJson(rec));
      }
    }
    const r = get(segs[1]);
    if (segs.length === 2) {
      if (m === 'GET') return core.json(ctx, 200, nodeJson(r));
      if (m === 'PATCH') return patchNode(ctx, r);
    }
    if (segs[2] === 'content' && segs.length === 3) {
      if (m === 'GET') return download(ctx, r);
      if (m === 'PUT') return overwrite(ctx, r);
    }
    if (segs[2] === 'children') {
      if (r.kind !== 'FOLDER') throw aerr(400, 'INVALID_PARAMETER', 'Node ' + r.id + ' is not a folder');
      if (segs.length === 3 && m === 'GET') {
        const f = parseFilters(ctx.query.get('filters'));
        return page(ctx, childrenOf(r.id).filter((x) => matches(x, f)));
      }
      // Moves: a parent added (PUT), one taken away (DELETE), or both
      // (POST {fromParent, childId}).
      let childId;
      let fromParent = null;
      if (segs.length === 4 && (m === 'PUT' || m === 'DELETE')) {
        await core.readBody(ctx.req, 65536);
        childId = segs[3];
      } else if (segs.length === 3 && m === 'POST') {
        const b = await core.readJSON(ctx.req);
        childId = b.childId;
        fromParent = b.fromParent;
        if (typeof childId !== 'string' || typeof fromParent !== 'string') throw aerr(400, 'INVALID_PARAMETER', 'a move needs fromParent and childId');
      } else throw aerr(405, 'INVALID_PARAMETER', 'method not allowed');
      const target = get(r.id);
      const c = get(childId);
      if (c.status !== 'AVAILABLE') throw aerr(409, 'INVALID_PARAMETER', 'Node ' + c.id + ' is in ' + c.status);
      let parents = c.parents.slice();
      if (m === 'DELETE') {
        if (!parents.includes(target.id)) throw aerr(404, 'NODE_NOT_FOUND', 'Node ' + c.id + ' is not a child of ' + target.id);
        if (parents.length === 1) throw aerr(400, 'INVALID_PARAMETER', 'A node keeps at least one parent');
        parents = parents.filter((p) => p !== target.id);
      } else {
        if (target.status !== 'AVAILABLE') throw aerr(400, 'INVALID_PARAMETER', 'Cannot add a node to a trashed parent: ' + target.id);
        if (isBelow(target.id, c.id)) throw aerr(400, 'INVALID_PARAMETER', 'A folder cannot be put into itself');
        if (fromParent !== null && !parents.includes(fromParent)) throw aerr(400, 'INVALID_PARAMETER', 'Node ' + c.id + ' is not a child of ' + fromParent);
        if (!parents.includes(target.id)) {
          const other = childNamed(target.id, c.name);
          if (other) throw conflict(c.name, target.id, other);
          parents.push(target.id);
        }
        if (fromParent !== null && fromParent !== target.id) parents = parents.filter((p) => p !== fromParent);
      }
      const next = Object.assign({}, c, { parents, modified: Date.now(), version: c.version + 1 });
      put(next);
      for (const p of new Set([...c.parents, ...parents])) touch(p);
      return core.json(ctx, 200, nodeJson(next));
    }
    if (segs[2] === 'properties' && segs.length >= 4) {
      const o = segs[3];
      if (segs.length === 4 && m === 'GET') return core.json(ctx, 200, { data: (r.properties && r.properties[o]) || {} });
      if (segs.length === 5 && m === 'PUT') {
        const b = await core.readJSON(ctx.req);
        const props = Object.assign({}, r.properties);
        props[o] = Object.assign({}, props[o] || {}, { [segs[4]]: String(b.value) });
        put(Object.assign({}, r, { properties: props, modified: Date.now(), version: r.version + 1 }));
        return core.json(ctx, 201, { key: segs[4], value: String(b.value) });
      }
      if (segs.length === 5 && m === 'DELETE') {
        const props = Object.assign({}, r.properties);
        if (props[o]) {
          props[o] = Object.assign({}, props[o]);
          delete props[o][segs[4]];
        }
        put(Object.assign({}, r, { properties: props, modified: Date.now(), version: r.version + 1 }));
        return core.json(ctx, 204);
      }
    }
    throw aerr(404, 'NOT_FOUND', 'no resource ' + m + ' ' + rest);
  }

  // ---- Sign-in ----
  const oauthError = (status, error, description) => {
    const e = new HttpError(status, error, description);
    e.oauth = { error_description: description, error };
    return e;
  };
  core.route('GET', '/ap/oa', (ctx) => {
    const q = ctx.query;
    const redirect = q.get('redirect_uri') || '';
    if (q.get('response_type') !== 'code') throw oauthError(400, 'unsupported_response_type', 'response_type must be code');
    if (q.get('client_id') !== clientId) throw oauthError(400, 'invalid_client', 'unknown client');
    let u;
    try {
      u = new URL(redirect);
    } catch {
      throw oauthError(400, 'invalid_request', 'redirect_uri is not a URL');
    }
    if (u.protocol !== 'http:' || (u.hostname !== '127.0.0.1' && u.hostname !== 'localhost'))
      throw oauthError(400, 'invalid_request', 'redirect_uri must be a loopback http URL');
    u.searchParams.set('code', core.tokens.newCode(redirect, clientId));
    u.searchParams.set('scope', q.get('scope') || '');
    if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
    core.send(ctx, 302, { Location: u.toString() }, '');
  });
  core.route('POST', '/auth/o2/token', async (ctx) => {
    const b = new URLSearchParams((await core.readBody(ctx.req, 65536)).toString('utf8'));
    if (b.get('client_id') !== clientId || b.get('client_secret') !== clientSecret)
      throw oauthError(401, 'invalid_client', 'Client authentication failed');
    const grant = b.get('grant_type');
    let ok;
    if (grant === 'authorization_code') ok = core.tokens.useCode(b.get('code') || '', undefined, clientId);
    else if (grant === 'refresh_token') ok = core.tokens.refresh.has(b.get('refresh_token') || '');
    else throw oauthError(400, 'unsupported_grant_type', 'grant_type ' + grant + ' is not supported');
    if (!ok) throw oauthError(400, 'invalid_grant', 'The request has an invalid grant parameter : ' + (grant === 'refresh_token' ? 'refresh_token' : 'code'));
    const pair = core.tokens.issue();
    core.json(ctx, 200, { access_token: pair.access_token, refresh_token: pair.refresh_token, token_type: 'bearer', expires_in: pair.expires_in }, { 'Cache-Control': 'no-store' });
  });

  // ---- Control ----
  // The next upload replies name a size one byte larger ("size") or
  // another MD5 ("md5") than stored.
  core.route('POST', '/_control/lie', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    if (!(b.what in lies)) throw aerr(400, 'INVALID_PARAMETER', 'what: size or md5');
    lies[b.what] += b.count === undefined ? 1 : Number(b.count);
    core.json(ctx, 204);
  });
  core.route('GET', '/_control/root', (ctx) => core.json(ctx, 200, { id: rootId }));
  core.route('POST', '/_control/reset-changes', (ctx) => {
    epoch++;
    journal({ o: 'e', e: epoch });
    core.json(ctx, 204);
  });
  // A node gone for good (PURGED in the feed).
  core.route('POST', '/_control/purge/:id', (ctx) => {
    const r = get(ctx.params.id);
    for (const x of subtree(r.id)) {
      const n = nodes.get(x);
      if (n.blob) fs.rmSync(blobPath(n), { force: true });
      put(Object.assign({}, n, { status: 'PURGED', blob: undefined, modified: Date.now(), version: n.version + 1 }));
    }
    core.json(ctx, 204);
  });
  // Folders below the root by names, made where missing.
  function folderPath(names) {
    let at = rootId;
    for (const n of names) {
      checkName(n);
      let c = childNamed(at, n);
      if (c && c.kind !== 'FOLDER') throw aerr(409, 'NAME_ALREADY_EXISTS', 'A file is in the way: ' + n, { nodeId: c.id });
      if (!c) {
        const now = Date.now();
        c = { id: newId(), name: n, kind: 'FOLDER', status: 'AVAILABLE', parents: [at], created: now, modified: now, version: 1, labels: [], properties: {} };
        put(c);
      }
      at = c.id;
    }
    return at;
  }
  function controlFile(parentId, name, buf, modified) {
    const old = childNamed(parentId, name);
    if (old && old.kind !== 'FILE') throw aerr(409, 'NAME_ALREADY_EXISTS', 'A folder is in the way: ' + name, { nodeId: old.id });
    const rec = fileRecord(old, buf, name, old ? old.parents : [parentId]);
    if (modified !== undefined) rec.modified = modified;
    put(rec);
    return rec;
  }
  // A file with the body's bytes at ?path=/a/b.txt (folders made), with
  // ?modified=<ISO time> as its modifiedDate.
  core.route('PUT', '/_control/file', async (ctx) => {
    const names = (ctx.query.get('path') || '').split('/').filter((x) => x);
    if (!names.length) throw aerr(400, 'INVALID_PARAMETER', 'path= is missing');
    const buf = await core.readBody(ctx.req, maxUpload);
    const m = ctx.query.get('modified');
    const rec = controlFile(folderPath(names.slice(0, -1)), names[names.length - 1], buf, m ? Date.parse(m) : undefined);
    core.json(ctx, 200, { id: rec.id });
  });
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const base = folderPath(String(b.path || '/seed').split('/').filter((x) => x));
    const folders = Number(b.folders || 1);
    const per = Number(b.filesPerFolder || 0);
    const size = Number(b.size || 0);
    for (let f = 0; f < folders; f++) {
      const dir = folders === 1 ? base : folderPath([...String(b.path || '/seed').split('/').filter((x) => x), 'd' + f]);
      for (let i = 0; i < per; i++) controlFile(dir, 'f' + i + '.bin', Buffer.alloc(size, (f * 31 + i) & 0xff));
    }
    core.json(ctx, 200, { id: base });
  });
  // The tests' back door: a folder made, an item's bytes, and its time set,
  // by path.
  const atPath = (p) => {
    const names = p.split('/').filter((x) => x);
    let at = rootId;
    for (const n of names) {
      const c = childNamed(at, n);
      if (!c) return null;
      at = c.id;
    }
    return names.length ? nodes.get(at) : null;
  };
  core.route('PUT', '/_control/folder', (ctx) => {
    core.json(ctx, 200, { id: folderPath((ctx.query.get('path') || '').split('/').filter((x) => x)) });
  });
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    if (!r || r.kind !== 'FILE') throw aerr(404, 'NOT_FOUND', 'no file there');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, r.blob ? fs.readFileSync(blobPath(r)) : Buffer.alloc(0));
  });
  // Any name, also one the service's own routes refuse ("", ".", ".."),
  // for the item at path=: what a service may still list.
  core.route('POST', '/_control/rename', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    const name = ctx.query.get('name');
    if (!r || name === null) throw aerr(404, 'NOT_FOUND', 'no item there, or no name');
    put(Object.assign({}, r, { name }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || Number.isNaN(t)) throw aerr(404, 'NOT_FOUND', 'no item there, or no time');
    put(Object.assign({}, r, { modified: t }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const pathOf = (r) => {
      const names = [];
      for (let x = r; x && !x.isRoot; x = nodes.get(x.parents[0])) names.unshift(x.name);
      return '/' + names.join('/');
    };
    const out = [...nodes.values()].filter((r) => !r.isRoot).map((r) => ({ path: pathOf(r), id: r.id, kind: r.kind, status: r.status, parents: r.parents,
      size: r.size, md5: r.md5, properties: r.properties, modifiedDate: isoMs(r.modified) }));
    out.sort((x, y) => (x.path < y.path ? -1 : x.path > y.path ? 1 : 0));
    core.json(ctx, 200, { nodes: out, used });
  });

  // ---- API paths (after every other route) ----
  // The endpoint lookup, and the metadata and content endpoints:
  // /drive/v1/..., /cdproxy/... (also repeated, as a URL built by appending
  // "cdproxy/nodes" to the content endpoint gives); runs of "/" count as one.
  const api = async (ctx) => {
    let p = ctx.pathname.replace(/\/{2,}/g, '/');
    if (p === '/drive/v1/account/endpoint') {
      core.requireToken(ctx);
      if (accountMissing) throw aerr(404, 'ACCOUNT_NOT_FOUND', 'Account not found');
      const o = 'http://127.0.0.1:' + core.server.address().port;
      return core.json(ctx, 200, { customerExists: true, contentUrl: o + '/cdproxy/', metadataUrl: o + '/drive/v1/' });
    }
    let m = /^\/drive\/v1(\/.*)?$/.exec(p);
    const onContent = !m;
    if (!m) m = /^(?:\/cdproxy)+(\/.*)?$/.exec(p);
    if (!m) throw aerr(404, 'NOT_FOUND', 'no resource ' + ctx.pathname);
    core.requireToken(ctx);
    if (accountMissing) throw aerr(404, 'ACCOUNT_NOT_FOUND', 'Account not found');
    // Each endpoint serves its own kind (Amazon Drive RESTful API, "Nodes":
    // upload POST {{contentUrl}}/nodes, overwrite and download
    // {{contentUrl}}/nodes/{id}/content, the rest {{metadataUrl}}; Glossary,
    // "Endpoint": "one for metadata and one for content").
    const segs = (m[1] || '').split('/').filter((x) => x);
    const contentOp = segs[0] === 'nodes' &&
      ((segs.length === 1 && ctx.method === 'POST' && /^multipart\/form-data/i.test(ctx.req.headers['content-type'] || '')) ||
        (segs.length === 3 && segs[2] === 'content'));
    if (contentOp !== onContent)
      throw aerr(404, 'NOT_FOUND', (contentOp ? 'content is served at the content endpoint, not ' : 'metadata is served at the metadata endpoint, not ') + ctx.pathname);
    return metadata(ctx, m[1] || '');
  };
  for (const method of ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'])
    core.routes.push({ method, re: /^\/(?:drive\/v1|cdproxy)(?:\/.*)?$|^\/\/+.*$/, names: [], handler: api });
}

module.exports = { create };
