'use strict';
// "gdrive": a test server that answers as the Google Drive REST interface v3
// does (see ../README.md): files with IDs and parents, names that repeat in
// a folder and may hold "/", the query language of files.list, partial
// replies by "fields", page tokens, uploads (media, multipart, resumable
// sessions with 308 and Range), ranged downloads, exports of native
// documents, the change feed, shared drives, Drive's error bodies and the
// OAuth 2 endpoints (authorisation code with PKCE, refresh, token info).

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const FOLDER = 'application/vnd.google-apps.folder';
const NATIVE = 'application/vnd.google-apps.';
// Media and multipart uploads are for files of 5 MB or less.
const MAX_SIMPLE_UPLOAD = 5 * 1024 * 1024;
const SESSION_LIFETIME_MS = 7 * 24 * 3600 * 1000;
const MAX_SNAPSHOTS = 500;

// Export MIME types of each native type.
const EXPORTS = {
  'application/vnd.google-apps.document': [
    'text/plain', 'text/html', 'application/pdf', 'application/rtf', 'text/markdown',
    'application/vnd.oasis.opendocument.text', 'application/epub+zip', 'application/zip',
    'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  ],
  'application/vnd.google-apps.spreadsheet': [
    'text/csv', 'text/tab-separated-values', 'application/pdf', 'application/zip',
    'application/vnd.oasis.opendocument.spreadsheet', 'application/x-vnd.oasis.opendocument.spreadsheet',
    'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  ],
  'application/vnd.google-apps.presentation': [
    'text/plain', 'application/pdf', 'application/vnd.oasis.opendocument.presentation',
    'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  ],
  'application/vnd.google-apps.drawing': ['image/png', 'image/jpeg', 'image/svg+xml', 'application/pdf'],
  'application/vnd.google-apps.script': ['application/vnd.google-apps.script+json'],
};

// ---- Partial replies: the "fields" selector ----
// "a,b(c,d),e/f" -> {a:true, b:{c:true,d:true}, e:{f:true}}; "*" -> true.
function parseFields(text) {
  let i = 0;
  const s = text.replace(/\s+/g, '');
  function list() {
    const out = {};
    let star = false;
    for (;;) {
      let name = '';
      while (i < s.length && !',()'.includes(s[i])) name += s[i++];
      if (!name) throw new Error('empty field');
      let sub = true;
      if (s[i] === '(') {
        i++;
        sub = list();
        if (s[i] !== ')') throw new Error('missing )');
        i++;
      }
      // a/b/c: nested selection; "a/*" is all of a, "*" all of the level.
      const parts = name.replace(/\/\*$/, '').split('/');
      if (parts.length === 1 && parts[0] === '*') star = true;
      let node = out;
      for (let k = 0; k < parts.length - 1 && node !== true; k++) {
        if (!node[parts[k]]) node[parts[k]] = {};
        node = node[parts[k]];
      }
      const last = parts[parts.length - 1];
      if (node !== true && last !== '*') {
        node[last] = node[last] === true || sub === true ? true : Object.assign(node[last] || {}, sub);
      }
      if (s[i] === ',') {
        i++;
        continue;
      }
      return star ? true : out;
    }
  }
  if (s === '*') return true;
  const r = list();
  if (i !== s.length) throw new Error('unexpected "' + s.slice(i) + '"');
  return r;
}
function pick(value, sel) {
  if (sel === true || value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map((v) => pick(v, sel));
  const out = {};
  for (const k of Object.keys(sel)) if (value[k] !== undefined) out[k] = pick(value[k], sel[k]);
  return out;
}

// ---- The query language of files.list ----
function tokenize(q) {
  const toks = [];
  let i = 0;
  while (i < q.length) {
    const c = q[i];
    if (/\s/.test(c)) {
      i++;
    } else if (c === "'") {
      let v = '';
      i++;
      for (;;) {
        if (i >= q.length) throw new Error('unterminated string');
        if (q[i] === '\\' && i + 1 < q.length) {
          v += q[i + 1];
          i += 2;
        } else if (q[i] === "'") {
          i++;
          break;
        } else v += q[i++];
      }
      toks.push({ t: 'str', v });
    } else if ('()'.includes(c)) {
      toks.push({ t: c });
      i++;
    } else if (c === '{' || c === '}') {
      toks.push({ t: c });
      i++;
    } else if (/[<>=!]/.test(c)) {
      let op = c;
      if (q[i + 1] === '=') op += '=';
      if (op === '!') throw new Error('bad operator');
      toks.push({ t: 'op', v: op });
      i += op.length;
    } else {
      let w = '';
      while (i < q.length && /[A-Za-z0-9_.:-]/.test(q[i])) w += q[i++];
      if (!w) throw new Error('unexpected "' + c + '"');
      toks.push({ t: 'word', v: w });
    }
  }
  return toks;
}
// Returns a predicate (item view) -> boolean; throws on bad syntax.
function parseQuery(q) {
  const toks = tokenize(q);
  let p = 0;
  const peek = () => toks[p];
  const isWord = (w) => peek() && peek().t === 'word' && peek().v.toLowerCase() === w;
  const expect = (t) => {
    const k = toks[p++];
    if (!k || k.t !== t) throw new Error('expected ' + t);
    return k;
  };
  function orE() {
    let l = andE();
    while (isWord('or')) {
      p++;
      const a = l;
      const b = andE();
      l = (x) => a(x) || b(x);
    }
    return l;
  }
  // A conjunction that holds "'ID' in parents" names that folder as .parent,
  // so the caller need only look at its children.
  function andE() {
    let l = notE();
    let parent = l.parent;
    while (isWord('and')) {
      p++;
      const a = l;
      const b = notE();
      if (parent === undefined) parent = b.parent;
      l = (x) => a(x) && b(x);
    }
    l.parent = parent;
    return l;
  }
  function notE() {
    if (isWord('not')) {
      p++;
      const a = notE();
      return (x) => !a(x);
    }
    return prim();
  }
  function value() {
    const k = toks[p++];
    if (!k) throw new Error('missing value');
    if (k.t === 'str') return k.v;
    if (k.t === 'word' && (k.v === 'true' || k.v === 'false')) return k.v === 'true';
    throw new Error('bad value');
  }
  function prim() {
    const k = peek();
    if (!k) throw new Error('missing term');
    if (k.t === '(') {
      p++;
      const e = orE();
      expect(')');
      return e;
    }
    if (k.t === 'str') {
      p++;
      if (!isWord('in')) throw new Error('expected in');
      p++;
      const coll = expect('word').v;
      const v = k.v;
      if (coll === 'parents') {
        const t = (x) => x.parents.includes(v);
        t.parent = v;
        return t;
      }
      if (coll === 'owners' || coll === 'writers' || coll === 'readers')
        return (x) => (v === 'me' || v === x.email) && !x.driveId;
      throw new Error('unknown collection ' + coll);
    }
    const field = expect('word').v;
    if (field === 'properties' || field === 'appProperties') {
      if (!isWord('has')) throw new Error('expected has');
      p++;
      expect('{');
      const kw = expect('word').v;
      expect('op');
      const key = value();
      if (!isWord('and')) throw new Error('expected and');
      p++;
      expect('word');
      expect('op');
      const val = value();
      expect('}');
      if (kw !== 'key') throw new Error('expected key');
      return (x) => !!x[field] && x[field][key] === val;
    }
    let op;
    if (isWord('contains')) {
      p++;
      op = 'contains';
    } else op = expect('op').v;
    const v = value();
    const cmp = (a, b) => {
      switch (op) {
        case '=': return a === b;
        case '!=': return a !== b;
        case '<': return a < b;
        case '<=': return a <= b;
        case '>': return a > b;
        case '>=': return a >= b;
        default: throw new Error('operator ' + op + ' does not fit ' + field);
      }
    };
    switch (field) {
      case 'name':
        if (typeof v !== 'string') throw new Error('name takes a string');
        if (op === 'contains') {
          const w = v.toLowerCase();
          return (x) => x.name.toLowerCase().split(/[^\p{L}\p{N}]+/u).some((s) => s.startsWith(w)) ||
            x.name.toLowerCase().startsWith(w);
        }
        if (op !== '=' && op !== '!=') throw new Error('name takes =, != or contains');
        // The service compares names without regard to case.
        return (x) => cmp(x.name.toLowerCase(), v.toLowerCase());
      case 'fullText':
        if (op !== 'contains') throw new Error('fullText takes contains');
        return (x) => (x.name + ' ' + (x.description || '') + ' ' + (x.text || ''))
          .toLowerCase().includes(String(v).toLowerCase());
      case 'mimeType':
        if (op === 'contains') return (x) => x.mimeType.includes(v);
        if (op !== '=' && op !== '!=') throw new Error('mimeType takes =, != or contains');
        return (x) => cmp(x.mimeType, v);
      case 'modifiedTime':
      case 'createdTime':
      case 'viewedByMeTime': {
        const t = Date.parse(String(v));
        if (Number.isNaN(t) || op === 'contains') throw new Error('bad time');
        const f = field === 'createdTime' ? 'created' : 'modified';
        return (x) => cmp(x[f], t);
      }
      case 'trashed':
      case 'starred':
      case 'hidden':
      case 'sharedWithMe':
        if (typeof v !== 'boolean' || (op !== '=' && op !== '!=')) throw new Error(field + ' takes = or != and a boolean');
        return (x) => cmp(field === 'trashed' ? x.trashed : false, v);
      default:
        throw new Error('unknown term ' + field);
    }
  }
  const e = orE();
  if (p !== toks.length) throw new Error('unexpected text after the query');
  return e;
}

function create(core, opts) {
  const HttpError = core.HttpError;
  const maxPage = 1000;
  const pageCap = Number(opts.maxPageSize || 1000); // a page may hold fewer than asked for
  const defaultPage = Number(opts.defaultPageSize || 100);
  const quota = Number(opts.quota || 16106127360);
  const minChunk = Number(opts.minChunk || 262144);
  const clientId = opts.clientId || 'qv-test.apps.googleusercontent.com';
  const clientSecret = opts.clientSecret || 'qv-test-secret';
  const email = opts.user || 'tester@example.com';
  const exportLimit = Number(opts.exportLimit || 10485760);
  const importLimit = Number(opts.importLimit || 10485760);
  const tokenLifetime = Number(opts.tokenLifetime || 3600);
  if (opts.token) core.tokens.addFixed(opts.token);

  const blobDir = path.join(core.dataDir, 'blobs');
  const uploadDir = path.join(core.dataDir, 'uploads');
  fs.mkdirSync(blobDir, { recursive: true });
  fs.rmSync(uploadDir, { recursive: true, force: true });
  fs.mkdirSync(uploadDir, { recursive: true });
  const journalPath = path.join(core.dataDir, 'journal.jsonl');

  // ---- State ----
  const items = new Map(); // id -> record
  const kids = new Map(); // folder id -> Set of child ids
  const changes = []; // [{seq, id, driveId}]
  const lastSeq = new Map(); // id -> seq of its last change
  let seq = 0;
  let ord = 0;
  let used = 0;
  let replaying = false;
  let rootId = null;
  const sessions = new Map();
  const snapshots = new Map(); // page token -> {ids, at, key}
  const codes = new Map(); // authorisation code -> {redirectUri, challenge, method, scope, expires}
  const scopes = new Map(); // access token -> scope
  const revoked = new Set(); // refresh tokens
  // The test's other client: a store (segs, buf) for the next content
  // request of a session, and the store itself (made with the control routes).
  let storeDuringUpload = null;
  let storeAt = null;
  // The Google account each token was issued to: the sign-in page takes
  // the login_hint's account unless a test made the browser sign in as
  // another (POST /_control/sign-in).
  const accountOf = new Map(); // access or refresh token -> e-mail address
  let signInAs = null;
  // files.list replies still to come marked incompleteSearch (those whose
  // query string holds `query`), each without its last `omit` files
  // (POST /_control/incomplete-search).
  const partialSearches = { count: 0, omit: 0, query: '' };

  function journal(entry) {
    if (!replaying) fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');
  }
  function changed(rec) {
    seq++;
    changes.push({ seq, id: rec.id, driveId: rec.driveId || null, time: Date.now() });
    lastSeq.set(rec.id, seq);
  }
  function put(rec, quiet) {
    const old = items.get(rec.id);
    if (old) {
      if (old.parent) kids.get(old.parent).delete(old.id);
      used -= old.size || 0;
    }
    items.set(rec.id, rec);
    if (rec.parent) {
      if (!kids.has(rec.parent)) kids.set(rec.parent, new Set());
      kids.get(rec.parent).add(rec.id);
    }
    used += rec.size || 0;
    if (!quiet) changed(rec);
    journal({ o: 'p', i: rec, q: quiet ? 1 : 0 });
  }
  function remove(rec) {
    if (rec.parent && kids.has(rec.parent)) kids.get(rec.parent).delete(rec.id);
    used -= rec.size || 0;
    items.delete(rec.id);
    kids.delete(rec.id);
    changed(rec);
    journal({ o: 'd', id: rec.id });
    if (!replaying && rec.blob) fs.rmSync(path.join(blobDir, rec.blob), { force: true });
  }
  function replay() {
    if (!fs.existsSync(journalPath)) return;
    replaying = true;
    try {
      for (const line of fs.readFileSync(journalPath, 'utf8').split('\n')) {
        if (!line) continue;
        const j = JSON.parse(line);
        if (j.o === 'p') {
          put(j.i, j.q === 1);
          ord = Math.max(ord, j.i.ord);
          if (j.i.isRoot && !j.i.driveName) rootId = j.i.id;
        } else if (j.o === 'd') {
          const r = items.get(j.id);
          if (r) remove(r);
        }
      }
    } finally {
      replaying = false;
    }
  }
  function newId(prefix) {
    let id;
    do id = (prefix || '1') + crypto.randomBytes(20).toString('base64url').replace(/[-_]/g, 'x').slice(0, 27);
    while (items.has(id));
    return id;
  }
  function baseRecord(fields) {
    const now = Date.now();
    return Object.assign({
      id: null, name: 'Untitled', mimeType: 'application/octet-stream', parent: null, driveId: null,
      size: 0, md5: null, sha1: null, sha256: null, blob: null, text: null, created: now, modified: now,
      explicitlyTrashed: false, version: 1, ord: ++ord, description: null, properties: null,
      appProperties: null, originalFilename: null, isRoot: false, driveName: null, gen: null,
    }, fields);
  }
  replay();
  if (!rootId) {
    rootId = newId('0A');
    put(baseRecord({ id: rootId, name: 'My Drive', mimeType: FOLDER, isRoot: true }), true);
  }
  for (const n of (opts.sharedDrives || '').split(',').filter((x) => x)) {
    if (![...items.values()].some((r) => r.driveName === n)) makeDrive(n);
  }
  function makeDrive(name) {
    const id = newId('0A');
    const rec = baseRecord({ id, name, mimeType: FOLDER, isRoot: true, driveId: id, driveName: name });
    put(rec, true);
    return rec;
  }

  // ---- Errors as the service sends them ----
  const REASONS = {
    400: ['global', 'badRequest', 'Bad Request'],
    401: ['global', 'authError', 'Invalid Credentials'],
    403: ['global', 'forbidden', 'Forbidden'],
    404: ['global', 'notFound', 'Not Found'],
    416: ['global', 'requestedRangeNotSatisfiable', 'Request range not satisfiable'],
    429: ['usageLimits', 'rateLimitExceeded', 'Rate Limit Exceeded'],
    500: ['global', 'backendError', 'Backend Error'],
    502: ['global', 'badGateway', 'Bad Gateway'],
    503: ['global', 'backendError', 'Backend Error'],
  };
  const USAGE = new Set(['userRateLimitExceeded', 'rateLimitExceeded', 'dailyLimitExceeded',
    'sharingRateLimitExceeded', 'quotaExceeded']);
  core.errorBody = (e) => {
    const d = REASONS[e.status] || ['global', 'error', 'Error'];
    // Errors the core raises carry its own codes; a Drive error carries a reason.
    const reason = e.reason || (e.drive ? e.code : d[1]);
    const message = e.faultMessage || (e.drive ? e.message : e.status === 401 ? d[2] : e.reason ? reasonMessage(e.reason) : d[2]);
    const one = { message, domain: USAGE.has(reason) ? 'usageLimits' : d[0], reason };
    if (e.location) {
      one.location = e.location;
      one.locationType = e.locationType || 'parameter';
    }
    const top = { errors: [one], code: e.status, message };
    if (e.status === 401) {
      one.location = 'Authorization';
      one.locationType = 'header';
      top.message = 'Request had invalid authentication credentials. Expected OAuth 2 access token, ' +
        'login cookie or other valid authentication credential.';
      top.status = 'UNAUTHENTICATED';
    }
    return JSON.stringify({ error: top }, null, 2);
  };
  function reasonMessage(r) {
    const m = {
      userRateLimitExceeded: 'User Rate Limit Exceeded',
      rateLimitExceeded: 'Rate Limit Exceeded',
      dailyLimitExceeded: 'Daily Limit Exceeded',
      backendError: 'Backend Error',
      storageQuotaExceeded: "The user's Drive storage quota has been exceeded.",
    };
    return m[r] || r;
  }
  function derr(status, reason, message, location) {
    const e = new HttpError(status, reason, message);
    e.drive = true;
    if (location) e.location = location;
    return e;
  }
  const notFound = (id) => derr(404, 'notFound', 'File not found: ' + id + '.', 'fileId');
  const invalid = (what, message) => derr(400, 'invalid', message || 'Invalid Value', what);

  // ---- Requests ----
  function tokenOf(ctx) {
    const m = /^Bearer\s+(\S+)\s*$/i.exec(ctx.req.headers.authorization || '');
    if (m) return m[1];
    return ctx.query.get('access_token');
  }
  function requireToken(ctx) {
    const t = tokenOf(ctx);
    const s = t ? core.tokens.check('Bearer ' + t) : 'invalid';
    if (s === 'ok') return t;
    const e = new HttpError(401, 'authError', 'Invalid Credentials');
    e.headers['WWW-Authenticate'] =
      'Bearer realm="https://accounts.google.com/", error="invalid_token"';
    throw e;
  }
  function flag(ctx, name) {
    const v = ctx.query.get(name);
    return v === 'true' || v === '';
  }
  function allDrives(ctx) {
    return flag(ctx, 'supportsAllDrives') || flag(ctx, 'supportsTeamDrives');
  }
  function reply(ctx, status, obj, headers) {
    const pretty = ctx.query.get('prettyPrint') !== 'false';
    core.send(ctx, status,
      Object.assign({ 'Content-Type': 'application/json; charset=UTF-8' }, headers || {}),
      pretty ? JSON.stringify(obj, null, 2) : JSON.stringify(obj));
  }
  function selector(ctx, fallback) {
    const f = ctx.query.get('fields');
    if (f === null || f === '') return fallback;
    try {
      return parseFields(f);
    } catch (e) {
      throw invalid('fields', 'Invalid field selection ' + f);
    }
  }
  const api = (method, pattern, handler) => {
    const h = async (ctx) => {
      requireToken(ctx);
      await handler(ctx);
    };
    core.route(method, pattern, h);
    core.route(method, pattern + '/', h);
  };

  // ---- Items ----
  function resolveId(id) {
    return id === 'root' ? rootId : id;
  }
  function isTrashed(rec) {
    for (let r = rec, n = 0; r && n < 100000; n++) {
      if (r.explicitlyTrashed) return true;
      if (!r.parent) return false;
      r = items.get(r.parent);
    }
    return false;
  }
  // The item, when the caller may see it: items of a shared drive need the
  // shared-drive switch.
  function item(ctx, id, name) {
    const r = items.get(resolveId(id));
    if (!r || (r.driveId && !allDrives(ctx))) {
      const e = notFound(id);
      if (name) e.location = name;
      throw e;
    }
    return r;
  }
  function isFolder(r) {
    return r.mimeType === FOLDER;
  }
  function isNative(r) {
    return r.mimeType.startsWith(NATIVE) && !isFolder(r);
  }
  function ext(name) {
    const i = name.lastIndexOf('.');
    return i > 0 ? name.slice(i + 1) : null;
  }
  function origin(ctx) {
    return 'http://' + (ctx.req.headers.host || '127.0.0.1');
  }
  function view(ctx, r) {
    const o = {
      kind: 'drive#file', id: r.id, name: r.name, mimeType: r.mimeType,
      parents: r.parent ? [r.parent] : undefined,
      trashed: isTrashed(r), explicitlyTrashed: r.explicitlyTrashed,
      createdTime: new Date(r.created).toISOString(), modifiedTime: new Date(r.modified).toISOString(),
      version: String(r.version), ownedByMe: !r.driveId,
      owners: r.driveId ? undefined : [{ kind: 'drive#user', displayName: 'Test User', emailAddress: email, me: true }],
      driveId: r.driveId || undefined, teamDriveId: r.driveId || undefined,
      description: r.description || undefined,
      properties: r.properties || undefined, appProperties: r.appProperties || undefined,
      capabilities: { canEdit: true, canDelete: true, canTrash: true, canDownload: !isFolder(r) && !isNative(r) },
    };
    if (!isFolder(r) && !isNative(r)) {
      o.size = String(r.size);
      o.quotaBytesUsed = String(r.size);
      o.md5Checksum = r.md5;
      o.sha1Checksum = r.sha1;
      o.sha256Checksum = r.sha256;
      o.headRevisionId = 'r' + r.version;
      if (r.originalFilename !== null) o.originalFilename = r.originalFilename;
      const e = ext(r.name);
      if (e) {
        o.fileExtension = e;
        o.fullFileExtension = r.name.slice(r.name.indexOf('.') + 1);
      }
    } else o.quotaBytesUsed = '0';
    if (isNative(r) && EXPORTS[r.mimeType]) {
      o.exportLinks = {};
      for (const m of EXPORTS[r.mimeType])
        o.exportLinks[m] = origin(ctx) + '/drive/v3/files/' + r.id + '/export?mimeType=' + encodeURIComponent(m);
    }
    // Fields the caller's view needs for the query language.
    return o;
  }
  const FILE_DEFAULT = { kind: true, id: true, name: true, mimeType: true };
  function queryView(r) {
    return {
      name: r.name, mimeType: r.mimeType, parents: r.parent ? [r.parent] : [], trashed: isTrashed(r),
      modified: r.modified, created: r.created, driveId: r.driveId, description: r.description,
      text: r.text, properties: r.properties, appProperties: r.appProperties, email,
    };
  }
  function parseTime(v, what) {
    if (v === undefined || v === null) return null;
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)$/i.exec(String(v));
    // Fractions of any length, cut (not rounded) to milliseconds.
    const t = m ? Date.parse(m[1] + (m[2] ? (m[2] + '000').slice(0, 4) : '') + m[3].toUpperCase()) : NaN;
    if (Number.isNaN(t)) throw invalid(what, 'Invalid value for ' + what + ': ' + v);
    return t;
  }
  function checkParents(ctx, parents, what) {
    if (parents === undefined) return null;
    if (!Array.isArray(parents) || parents.some((p) => typeof p !== 'string'))
      throw invalid(what, 'parents must be an array of IDs');
    if (parents.length > 1)
      throw derr(403, 'cannotAddParent', 'Increasing the number of parents is not allowed.');
    if (parents.length === 0) return null;
    const p = item(ctx, parents[0], 'parents');
    if (!isFolder(p)) throw derr(400, 'invalidParent', 'The parent ' + parents[0] + ' is not a folder.');
    return p;
  }
  function descendants(rec, out) {
    for (const id of kids.get(rec.id) || []) {
      const k = items.get(id);
      out.push(k);
      descendants(k, out);
    }
    return out;
  }
  // Metadata a request may set on create, update and copy.
  function applyMeta(ctx, rec, b, creating) {
    if (b.name !== undefined) {
      if (typeof b.name !== 'string') throw invalid('name', 'name must be a string');
      rec.name = b.name;
    }
    if (b.mimeType !== undefined) {
      if (typeof b.mimeType !== 'string' || !b.mimeType) throw invalid('mimeType');
      if (!creating && (isFolder(rec) !== (b.mimeType === FOLDER)))
        throw derr(403, 'fileTypeChangeNotAllowed', 'The MIME type of a folder cannot be changed.');
      rec.mimeType = b.mimeType;
    }
    if (b.modifiedTime !== undefined) rec.modified = parseTime(b.modifiedTime, 'modifiedTime');
    if (b.createdTime !== undefined && creating) rec.created = parseTime(b.createdTime, 'createdTime');
    if (b.description !== undefined) rec.description = b.description === null ? null : String(b.description);
    if (b.originalFilename !== undefined) rec.originalFilename = String(b.originalFilename);
    for (const k of ['properties', 'appProperties']) {
      if (b[k] === undefined) continue;
      if (b[k] === null || typeof b[k] !== 'object') throw invalid(k);
      const merged = Object.assign({}, rec[k] || {});
      for (const [key, v] of Object.entries(b[k])) {
        if (v === null) delete merged[key];
        else merged[key] = String(v);
      }
      rec[k] = Object.keys(merged).length ? merged : null;
    }
  }
  function hashes(buf) {
    return {
      md5: crypto.createHash('md5').update(buf).digest('hex'),
      sha1: crypto.createHash('sha1').update(buf).digest('hex'),
      sha256: crypto.createHash('sha256').update(buf).digest('hex'),
    };
  }
  function genContent(seed, size) {
    const unit = Buffer.from(seed, 'utf8');
    const b = Buffer.alloc(size);
    for (let at = 0; at < size; at += unit.length) unit.copy(b, at, 0, Math.min(unit.length, size - at));
    return b;
  }
  function content(rec) {
    if (rec.blob) return fs.readFileSync(path.join(blobDir, rec.blob));
    if (rec.gen) return genContent(rec.gen, rec.size);
    return Buffer.alloc(0);
  }
  function checkQuota(add, old) {
    if (used - (old ? old.size : 0) + add > quota)
      throw derr(403, 'storageQuotaExceeded', "The user's Drive storage quota has been exceeded.");
  }
  // Stores new content for rec (a copy of the record, not yet put).
  function setContent(rec, buf, file) {
    if (isNative(rec)) {
      rec.text = buf.toString('utf8');
      rec.size = 0;
      if (file) fs.rmSync(file, { force: true });
      return;
    }
    rec.gen = null;
    const blob = rec.id + '.' + rec.version;
    if (file) fs.renameSync(file, path.join(blobDir, blob));
    else fs.writeFileSync(path.join(blobDir, blob), buf);
    const old = rec.blob;
    rec.blob = blob;
    if (old && old !== blob) fs.rmSync(path.join(blobDir, old), { force: true });
    rec.size = buf.length;
    Object.assign(rec, hashes(buf));
  }
  function newFile(ctx, meta, parentDefault) {
    const p = checkParents(ctx, meta.parents, 'parents') || items.get(parentDefault || rootId);
    const rec = baseRecord({ id: newId('1'), parent: p.id, driveId: p.driveId });
    if (meta.id !== undefined) {
      if (typeof meta.id !== 'string' || !/^[A-Za-z0-9_-]{10,}$/.test(meta.id) || items.has(meta.id))
        throw invalid('id', 'The ID ' + meta.id + ' cannot be used.');
      rec.id = meta.id;
    }
    applyMeta(ctx, rec, meta, true);
    return rec;
  }
  function update(ctx, old, meta) {
    if (old.isRoot) throw derr(403, 'insufficientFilePermissions', 'The root folder cannot be changed.');
    const rec = Object.assign({}, old, { version: old.version + 1 });
    applyMeta(ctx, rec, meta, false);
    const add = (ctx.query.get('addParents') || '').split(',').filter((x) => x);
    const rm = (ctx.query.get('removeParents') || '').split(',').filter((x) => x);
    if (meta.parents !== undefined)
      throw derr(403, 'fieldNotWritable', 'The resource body includes fields which are not directly writable.');
    if (add.length || rm.length) {
      let parents = old.parent ? [old.parent] : [];
      for (const r of rm) {
        if (!parents.includes(resolveId(r))) throw invalid('removeParents', 'Not a parent: ' + r);
        parents = parents.filter((x) => x !== resolveId(r));
      }
      for (const a of add) {
        const p = item(ctx, a, 'addParents');
        if (!isFolder(p)) throw derr(400, 'invalidParent', 'The parent ' + a + ' is not a folder.');
        if (!parents.includes(p.id)) parents.push(p.id);
      }
      if (parents.length > 1)
        throw derr(403, 'cannotAddParent', 'Increasing the number of parents is not allowed.');
      if (parents.length === 0)
        throw derr(403, 'cannotRemoveParent', 'An item must keep one parent.');
      const np = items.get(parents[0]);
      for (let x = np; x; x = x.parent ? items.get(x.parent) : null)
        if (x.id === old.id) throw derr(400, 'invalidParent', 'A folder cannot move below itself.');
      rec.parent = np.id;
      rec.driveId = np.driveId;
    }
    if (meta.trashed !== undefined) rec.explicitlyTrashed = meta.trashed === true;
    return rec;
  }
  // Puts rec and records the changes its subtree sees (trash, drive).
  function commit(old, rec) {
    put(rec);
    if (old && (isTrashed(old) !== isTrashed(rec) || old.driveId !== rec.driveId)) {
      for (const d of descendants(rec, [])) {
        const n = Object.assign({}, d, { driveId: rec.driveId });
        put(n);
      }
    }
    return rec;
  }

  // ---- OAuth 2 ----
  function oauthError(status, error, description) {
    const e = new HttpError(status, error, description);
    e.oauth = { error, error_description: description };
    return e;
  }
  function loopback(u) {
    try {
      const x = new URL(u);
      return x.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(x.hostname);
    } catch {
      return false;
    }
  }
  const authorize = (ctx) => {
    const q = ctx.query;
    const redirect = q.get('redirect_uri') || '';
    if (q.get('client_id') !== clientId) throw oauthError(401, 'invalid_client', 'The OAuth client was not found.');
    if (!loopback(redirect)) throw oauthError(400, 'redirect_uri_mismatch', 'redirect_uri must be a loopback http URL');
    const u = new URL(redirect);
    if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
    if (q.get('response_type') !== 'code') {
      u.searchParams.set('error', 'unsupported_response_type');
      core.send(ctx, 302, { Location: u.toString() }, '');
      return;
    }
    const method = q.get('code_challenge_method') || (q.get('code_challenge') ? 'plain' : null);
    if (method && method !== 'S256' && method !== 'plain')
      throw oauthError(400, 'invalid_request', 'code_challenge_method must be S256 or plain');
    const code = '4/' + crypto.randomBytes(24).toString('base64url');
    codes.set(code, {
      redirectUri: redirect, challenge: q.get('code_challenge'), method,
      scope: q.get('scope') || 'https://www.googleapis.com/auth/drive', expires: Date.now() + 600000,
      account: signInAs || q.get('login_hint') || email,
    });
    u.searchParams.set('code', code);
    u.searchParams.set('scope', q.get('scope') || 'https://www.googleapis.com/auth/drive');
    core.send(ctx, 302, { Location: u.toString() }, '');
  };
  core.route('GET', '/o/oauth2/auth', authorize);
  core.route('GET', '/o/oauth2/v2/auth', authorize);

  const tokenEndpoint = async (ctx) => {
    const b = new URLSearchParams((await core.readBody(ctx.req, 65536)).toString('utf8'));
    let id = b.get('client_id');
    let secret = b.get('client_secret');
    const basic = /^Basic\s+(\S+)$/i.exec(ctx.req.headers.authorization || '');
    if (basic) {
      const t = Buffer.from(basic[1], 'base64').toString('utf8');
      const c = t.indexOf(':');
      id = decodeURIComponent(t.slice(0, c));
      secret = decodeURIComponent(t.slice(c + 1));
    }
    if (id !== clientId) throw oauthError(401, 'invalid_client', 'The OAuth client was not found.');
    if (secret !== clientSecret) throw oauthError(401, 'invalid_client', 'Unauthorized');
    const grant = b.get('grant_type');
    const headers = { 'Cache-Control': 'no-cache, no-store, max-age=0, must-revalidate', Pragma: 'no-cache' };
    if (grant === 'authorization_code') {
      const c = codes.get(b.get('code') || '');
      if (c) codes.delete(b.get('code'));
      if (!c || Date.now() > c.expires) throw oauthError(400, 'invalid_grant', 'Malformed auth code.');
      if (b.get('redirect_uri') !== c.redirectUri) throw oauthError(400, 'redirect_uri_mismatch', 'Bad Request');
      if (c.challenge) {
        const v = b.get('code_verifier');
        if (!v) throw oauthError(400, 'invalid_grant', 'Missing code verifier.');
        const got = c.method === 'S256' ? crypto.createHash('sha256').update(v).digest('base64url') : v;
        if (got !== c.challenge) throw oauthError(400, 'invalid_grant', 'Invalid code verifier.');
      }
      const pair = core.tokens.issue(tokenLifetime);
      scopes.set(pair.access_token, c.scope);
      accountOf.set(pair.access_token, c.account);
      accountOf.set(pair.refresh_token, c.account);
      reply(ctx, 200, {
        access_token: pair.access_token, expires_in: tokenLifetime - 1, refresh_token: pair.refresh_token,
        scope: c.scope, token_type: 'Bearer',
      }, headers);
      return;
    }
    if (grant === 'refresh_token') {
      const rt = b.get('refresh_token') || '';
      if (!core.tokens.refresh.has(rt) || revoked.has(rt))
        throw oauthError(400, 'invalid_grant', 'Token has been expired or revoked.');
      // The refresh token stays good: the service gives no new one, unless
      // the test asked for rotation.
      const next = core.tokens.rotating ? core.tokens.rotate(rt, '1//') : null;
      if (next && accountOf.has(rt)) accountOf.set(next, accountOf.get(rt));
      const at = core.tokens.newToken('ya29.');
      core.tokens.access.set(at, { expires: Date.now() + tokenLifetime * 1000, refresh: next || rt });
      const scope = 'https://www.googleapis.com/auth/drive';
      scopes.set(at, scope);
      if (accountOf.has(rt)) accountOf.set(at, accountOf.get(rt));
      const o = { access_token: at, expires_in: tokenLifetime - 1, scope, token_type: 'Bearer' };
      if (next) o.refresh_token = next;
      reply(ctx, 200, o, headers);
      return;
    }
    throw oauthError(400, 'unsupported_grant_type', 'Invalid grant_type: ' + grant);
  };
  for (const p of ['/o/oauth2/token', '/token', '/oauth2/v4/token']) core.route('POST', p, tokenEndpoint);

  const tokenInfo = (v1) => (ctx) => {
    const t = ctx.query.get('access_token') || tokenOf(ctx);
    const a = t && core.tokens.access.get(t);
    if (!a || Date.now() >= a.expires || revoked.has(a.refresh))
      throw oauthError(400, 'invalid_token', 'Invalid Value');
    const left = Math.max(0, Math.floor((a.expires - Date.now()) / 1000));
    const scope = scopes.get(t) || 'https://www.googleapis.com/auth/drive';
    if (v1) reply(ctx, 200, { issued_to: clientId, audience: clientId, scope, expires_in: left, access_type: 'offline' });
    else reply(ctx, 200, {
      azp: clientId, aud: clientId, scope, exp: String(Math.floor(a.expires / 1000)),
      expires_in: String(left), access_type: 'offline',
    });
  };
  core.route('GET', '/oauth2/v1/tokeninfo', tokenInfo(true));
  core.route('GET', '/oauth2/v3/tokeninfo', tokenInfo(false));
  core.route('GET', '/tokeninfo', tokenInfo(false));
  core.route('POST', '/tokeninfo', tokenInfo(false));
  core.route('POST', '/revoke', async (ctx) => {
    const b = new URLSearchParams((await core.readBody(ctx.req, 65536)).toString('utf8'));
    const t = ctx.query.get('token') || b.get('token') || '';
    let rt = core.tokens.refresh.has(t) ? t : null;
    const a = core.tokens.access.get(t);
    if (a) rt = a.refresh;
    if (!rt && !a) throw oauthError(400, 'invalid_token', 'Token expired or revoked');
    if (rt) {
      revoked.add(rt);
      for (const [k, v] of core.tokens.access) if (v.refresh === rt) v.expires = 0;
    }
    if (a) a.expires = 0;
    reply(ctx, 200, {});
  });

  // ---- about ----
  api('GET', '/drive/v3/about', (ctx) => {
    if (!ctx.query.get('fields')) throw derr(400, 'required', "The 'fields' parameter is required for this method.", 'fields');
    let trash = 0;
    for (const r of items.values()) if (isTrashed(r)) trash += r.size || 0;
    const about = {
      kind: 'drive#about',
      user: { kind: 'drive#user', displayName: 'Test User', me: true, permissionId: '01234567890123456789',
        emailAddress: accountOf.get(tokenOf(ctx)) || email },
      storageQuota: { limit: String(quota), usage: String(used), usageInDrive: String(used), usageInDriveTrash: String(trash) },
      maxUploadSize: '5242880000000', appInstalled: false, canCreateDrives: true, canCreateTeamDrives: true,
      exportFormats: Object.fromEntries(Object.entries(EXPORTS)),
      importFormats: { 'text/plain': ['application/vnd.google-apps.document'], 'text/csv': ['application/vnd.google-apps.spreadsheet'] },
      maxImportSizes: { 'application/vnd.google-apps.document': String(importLimit) },
    };
    reply(ctx, 200, pick(about, selector(ctx, true)));
  });

  // ---- files.list ----
  function corpusFilter(ctx) {
    const corpora = ctx.query.get('corpora') || (ctx.query.get('corpus') === 'domain' ? 'domain' : 'user');
    const driveId = ctx.query.get('driveId') || ctx.query.get('teamDriveId');
    const include = flag(ctx, 'includeItemsFromAllDrives') || flag(ctx, 'includeTeamDriveItems');
    if (driveId !== null || corpora === 'drive' || corpora === 'teamDrive') {
      if (corpora !== 'drive' && corpora !== 'teamDrive')
        throw invalid('corpora', "The corpora parameter must be 'drive' when driveId is given.");
      if (!driveId) throw derr(400, 'required', 'A driveId is required for the drive corpus.', 'driveId');
      if (!include || !allDrives(ctx))
        throw derr(403, 'teamDriveIncludeItemsRequired',
          'The includeItemsFromAllDrives parameter must be set to true when driveId is set.');
      const d = items.get(driveId);
      if (!d || !d.driveName) throw derr(404, 'notFound', 'Shared drive not found: ' + driveId, 'driveId');
      return (r) => r.driveId === driveId;
    }
    const all = corpora.split(',').some((c) => c === 'allDrives' || c === 'allTeamDrives');
    if (all && !(include && allDrives(ctx)))
      throw derr(403, 'teamDriveIncludeItemsRequired',
        'The includeItemsFromAllDrives parameter must be set to true when corpora is allDrives.');
    return (r) => !r.driveId || (include && allDrives(ctx));
  }
  function pageSizeOf(ctx, dflt) {
    const p = ctx.query.get('pageSize');
    if (p === null) return Math.min(dflt, pageCap);
    const n = Number(p);
    if (!Number.isInteger(n) || n < 1 || n > maxPage)
      throw invalid('pageSize', "Invalid value '" + p + "'. Values must be within the range: [1, " + maxPage + ']');
    return Math.min(n, pageCap);
  }
  function orderOf(ctx) {
    const o = ctx.query.get('orderBy');
    if (!o) return (a, b) => a.ord - b.ord;
    const keys = o.split(',').map((k) => {
      const [f, dir] = k.trim().split(/\s+/);
      const sign = dir === 'desc' ? -1 : 1;
      const get = {
        name: (r) => r.name.toLowerCase(), name_natural: (r) => r.name.toLowerCase(),
        folder: (r) => (isFolder(r) ? 0 : 1), modifiedTime: (r) => r.modified, createdTime: (r) => r.created,
        quotaBytesUsed: (r) => r.size, recency: (r) => r.modified, modifiedByMeTime: (r) => r.modified,
        viewedByMeTime: (r) => r.modified, starred: () => 0, sharedWithMeTime: () => 0,
      }[f];
      if (!get) throw invalid('orderBy', 'Invalid orderBy: ' + f);
      return { get, sign };
    });
    return (a, b) => {
      for (const k of keys) {
        const x = k.get(a);
        const y = k.get(b);
        if (x < y) return -k.sign;
        if (x > y) return k.sign;
      }
      return a.ord - b.ord;
    };
  }
  // Page tokens name a snapshot of the matching IDs taken at the first page.
  function snapshotPage(ctx, key, compute, size) {
    const token = ctx.query.get('pageToken');
    let snap;
    if (token) {
      snap = snapshots.get(token);
      // A token may be asked again (a reply lost on the way).
      if (!snap || snap.key !== key) throw invalid('pageToken', 'Invalid Value');
    } else snap = { ids: compute(), pos: 0, key };
    const out = [];
    let pos = snap.pos;
    while (pos < snap.ids.length && out.length < size) {
      const r = items.get(snap.ids[pos++]);
      if (r) out.push(r);
    }
    let next = null;
    if (pos < snap.ids.length) {
      next = crypto.randomBytes(24).toString('base64url');
      snapshots.set(next, { ids: snap.ids, pos, key });
      if (snapshots.size > MAX_SNAPSHOTS) snapshots.delete(snapshots.keys().next().value);
    }
    return { out, next };
  }
  api('GET', '/drive/v3/files', (ctx) => {
    const inCorpus = corpusFilter(ctx);
    const size = pageSizeOf(ctx, defaultPage);
    const qtext = ctx.query.get('q');
    let pred = () => true;
    if (qtext) {
      try {
        pred = parseQuery(qtext.replace(/'root' in parents/g, "'" + rootId + "' in parents"));
      } catch (e) {
        throw invalid('q', 'Invalid Value');
      }
    }
    const sel = selector(ctx, { kind: true, nextPageToken: true, incompleteSearch: true, files: FILE_DEFAULT });
    const order = orderOf(ctx);
    const key = [qtext, ctx.query.get('orderBy'), ctx.query.get('corpora'), ctx.query.get('driveId'),
      ctx.query.get('teamDriveId')].join('\u0000');
    const page = snapshotPage(ctx, key, () => {
      const m = [];
      const pool = pred.parent === undefined ? items.values()
        : [...(kids.get(resolveId(pred.parent)) || [])].map((id) => items.get(id));
      for (const r of pool) if (!r.isRoot && inCorpus(r) && pred(queryView(r))) m.push(r);
      m.sort(order);
      return m.map((r) => r.id);
    }, size);
    // A search the service could not finish leaves files out and says so.
    let incompleteSearch = false;
    if (partialSearches.count > 0 && ctx.url.search.includes(partialSearches.query)) {
      partialSearches.count--;
      incompleteSearch = true;
      page.out.splice(Math.max(0, page.out.length - partialSearches.omit));
    }
    const body = { kind: 'drive#fileList', incompleteSearch, files: page.out.map((r) => view(ctx, r)) };
    if (page.next) body.nextPageToken = page.next;
    reply(ctx, 200, pick(body, sel));
  });

  api('DELETE', '/drive/v3/files/trash', (ctx) => {
    for (const r of [...items.values()])
      if (items.has(r.id) && r.explicitlyTrashed && !r.driveId) {
        for (const d of descendants(r, []).reverse()) remove(d);
        remove(r);
      }
    core.send(ctx, 204, {}, '');
  });
  api('GET', '/drive/v3/files/generateIds', (ctx) => {
    const n = Math.min(Number(ctx.query.get('count') || 10), 1000);
    const ids = [];
    for (let i = 0; i < n; i++) ids.push(newId('1'));
    reply(ctx, 200, { kind: 'drive#generatedIds', space: 'drive', ids });
  });

  // ---- files.get, alt=media ----
  function sendContent(ctx, r) {
    if (isFolder(r) || isNative(r))
      throw derr(403, 'fileNotDownloadable',
        'Only files with binary content can be downloaded. Use Export with Docs Editors files.', 'alt');
    const body = content(r);
    const h = { 'Content-Type': r.mimeType, 'Accept-Ranges': 'bytes', ETag: '"' + r.md5 + '"',
      'X-Goog-Hash': 'md5=' + Buffer.from(r.md5, 'hex').toString('base64') };
    const range = ctx.req.headers.range;
    const m = range && /^bytes=(\d*)-(\d*)$/.exec(range.trim());
    if (!m) {
      core.send(ctx, 200, h, body);
      return;
    }
    let a;
    let z;
    if (m[1] === '' && m[2] === '') a = -1;
    else if (m[1] === '') {
      const n = Number(m[2]);
      a = n === 0 ? -1 : Math.max(0, body.length - n);
      z = body.length - 1;
    } else {
      a = Number(m[1]);
      z = m[2] === '' ? body.length - 1 : Math.min(Number(m[2]), body.length - 1);
    }
    if (a < 0 || a >= body.length || z < a) {
      const e = derr(416, 'requestedRangeNotSatisfiable', 'Request range not satisfiable');
      e.headers['Content-Range'] = 'bytes */' + body.length;
      throw e;
    }
    h['Content-Range'] = 'bytes ' + a + '-' + z + '/' + body.length;
    core.send(ctx, 206, h, body.subarray(a, z + 1));
  }
  // --download-redirect: alt=media answers 302 to a link of the content
  // host (another origin) that holds its own key, as the service may send a
  // download on to its content servers; the link takes no token.
  const mediaLinks = new Map(); // key -> {id, md5, expires}
  core.contentRoute('GET', '/_media/:key', (ctx) => {
    const k = mediaLinks.get(ctx.params.key);
    const r = k && Date.now() <= k.expires ? items.get(k.id) : null;
    if (!r || r.md5 !== k.md5) throw derr(404, 'notFound', 'The download link is unknown or expired.');
    sendContent(ctx, r);
  });
  api('GET', '/drive/v3/files/:id', (ctx) => {
    const r = item(ctx, ctx.params.id);
    if (ctx.query.get('alt') === 'media') {
      if (core.contentHostOn && !isFolder(r) && !isNative(r)) {
        const key = crypto.randomBytes(18).toString('base64url');
        mediaLinks.set(key, { id: r.id, md5: r.md5, expires: Date.now() + 15 * 60000 });
        core.send(ctx, 302, { Location: core.contentOrigin(ctx) + '/_media/' + key }, '');
        return;
      }
      sendContent(ctx, r);
      return;
    }
    reply(ctx, 200, pick(view(ctx, r), selector(ctx, FILE_DEFAULT)));
  });

  // ---- files.export ----
  function exportBytes(r, mime) {
    const text = r.text || '';
    if (mime.startsWith('text/')) {
      if (mime === 'text/html') return Buffer.from('<html><body><p>' + text + '</p></body></html>', 'utf8');
      return Buffer.from(text, 'utf8');
    }
    return Buffer.from(mime + '\n' + text, 'utf8');
  }
  api('GET', '/drive/v3/files/:id/export', (ctx) => {
    const r = item(ctx, ctx.params.id);
    const mime = ctx.query.get('mimeType');
    if (!mime) throw derr(400, 'required', 'Required parameter: mimeType', 'mimeType');
    if (!isNative(r)) throw derr(403, 'fileNotExportable', 'Export only supports Docs Editors files.');
    if (!(EXPORTS[r.mimeType] || []).includes(mime))
      throw derr(400, 'badRequest', 'The requested conversion is not supported.', 'convertTo');
    const b = exportBytes(r, mime);
    if (b.length > exportLimit)
      throw derr(403, 'exportSizeLimitExceeded', 'This file is too large to be exported.');
    core.send(ctx, 200, { 'Content-Type': mime }, b);
  });

  // ---- files.create, files.update (metadata) ----
  api('POST', '/drive/v3/files', async (ctx) => {
    const b = await readJSON(ctx);
    const rec = newFile(ctx, b);
    // Without content a binary file is an empty one, with its checksums.
    if (isNative(rec)) rec.text = '';
    else if (!isFolder(rec)) setContent(rec, Buffer.alloc(0));
    put(rec);
    reply(ctx, 200, pick(view(ctx, rec), selector(ctx, FILE_DEFAULT)));
  });
  api('PATCH', '/drive/v3/files/:id', async (ctx) => {
    const b = await readJSON(ctx);
    const old = item(ctx, ctx.params.id);
    const rec = update(ctx, old, b);
    commit(old, rec);
    reply(ctx, 200, pick(view(ctx, rec), selector(ctx, FILE_DEFAULT)));
  });
  api('POST', '/drive/v3/files/:id/copy', async (ctx) => {
    const b = await readJSON(ctx);
    const src = item(ctx, ctx.params.id);
    if (isFolder(src)) throw derr(403, 'cannotCopyFile', 'Folders cannot be copied.');
    const p = checkParents(ctx, b.parents, 'parents') || items.get(src.parent);
    checkQuota(src.size, null);
    const rec = baseRecord({
      id: newId('1'), parent: p.id, driveId: p.driveId, name: src.name, mimeType: src.mimeType,
      text: src.text, description: src.description, properties: src.properties,
      appProperties: src.appProperties, originalFilename: src.originalFilename,
      modified: src.modified,
    });
    applyMeta(ctx, rec, b, true);
    if (src.blob || src.gen) setContent(rec, content(src));
    put(rec);
    reply(ctx, 200, pick(view(ctx, rec), selector(ctx, FILE_DEFAULT)));
  });
  api('DELETE', '/drive/v3/files/:id', (ctx) => {
    const r = item(ctx, ctx.params.id);
    if (r.isRoot) throw derr(403, 'insufficientFilePermissions', 'The root folder cannot be deleted.');
    // Leaves first, so no change names an item whose parent went before it.
    for (const d of descendants(r, []).reverse()) remove(d);
    remove(r);
    core.send(ctx, 204, {}, '');
  });
  // ---- Uploads ----
  function uploadType(ctx) {
    const t = ctx.query.get('uploadType');
    if (!['media', 'multipart', 'resumable'].includes(t))
      throw invalid('uploadType', 'Invalid value for uploadType: ' + t);
    return t;
  }
  // Bodies are UTF-8; one that is not is refused, never read with
  // replacement characters (two names must not become one).
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  function parseJSONText(buf, what) {
    let text;
    try {
      text = utf8.decode(buf);
    } catch {
      throw derr(400, 'parseError', 'The ' + what + ' is not well-formed UTF-8.');
    }
    if (!text.trim()) return {};
    try {
      const v = JSON.parse(text);
      if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
      return v;
    } catch (e) {
      throw derr(400, 'parseError', 'Parse Error in ' + what);
    }
  }
  async function readJSON(ctx) {
    return parseJSONText(await core.readBody(ctx.req, 1 << 20), 'body');
  }
  // multipart/related: the metadata part, then the content part.
  function parseMultipart(ctx, body) {
    const ct = ctx.req.headers['content-type'] || '';
    const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(ct);
    // multipart/form-data is taken as well: some clients send it.
    if (!/^multipart\/(related|form-data)/i.test(ct) || !m)
      throw derr(400, 'badContent', 'Multipart upload needs Content-Type multipart/related with a boundary.');
    const delim = Buffer.from('--' + (m[1] || m[2]));
    const parts = [];
    let at = body.indexOf(delim);
    if (at < 0) throw derr(400, 'badContent', 'No multipart boundary in the body.');
    for (;;) {
      at += delim.length;
      if (body.subarray(at, at + 2).toString() === '--') break;
      if (body.subarray(at, at + 2).toString() === '\r\n') at += 2;
      const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delim]), at);
      if (next < 0) throw derr(400, 'badContent', 'The multipart body is not closed.');
      const part = body.subarray(at, next);
      // Headers end at an empty line; a part without headers starts with it.
      const bare = part.subarray(0, 2).toString() === '\r\n';
      const hEnd = bare ? 0 : part.indexOf('\r\n\r\n');
      if (hEnd < 0) throw derr(400, 'badContent', 'A part has no end of its headers.');
      const headers = {};
      for (const l of part.subarray(0, hEnd).toString('utf8').split('\r\n')) {
        const c = l.indexOf(':');
        if (c > 0) headers[l.slice(0, c).trim().toLowerCase()] = l.slice(c + 1).trim();
      }
      parts.push({ headers, body: part.subarray(bare ? 2 : hEnd + 4) });
      at = next + 2;
    }
    if (parts.length !== 2) throw derr(400, 'badContent', 'A multipart upload has two parts, not ' + parts.length + '.');
    const meta = parseJSONText(parts[0].body, 'metadata');
    let data = parts[1].body;
    if (/base64/i.test(parts[1].headers['content-transfer-encoding'] || ''))
      data = Buffer.from(data.toString('latin1'), 'base64');
    return { meta, data, type: parts[1].headers['content-type'] };
  }
  function finishUpload(ctx, old, meta, buf, type, file) {
    let rec;
    if (old) {
      rec = update(ctx, old, meta);
    } else {
      rec = newFile(ctx, meta);
      if (meta.mimeType === undefined && type) rec.mimeType = type.split(';')[0].trim();
      if (meta.originalFilename === undefined) rec.originalFilename = rec.name;
      if (isFolder(rec)) throw derr(400, 'badContent', 'A folder has no content.');
    }
    if (meta.modifiedTime === undefined) rec.modified = Date.now();
    if (isNative(rec) && buf.length > importLimit)
      throw derr(413, 'uploadTooLarge', 'The file is too large to be converted.');
    checkQuota(isNative(rec) ? 0 : buf.length, old);
    setContent(rec, buf, file);
    commit(old, rec);
    return rec;
  }
  async function simpleUpload(ctx, old) {
    const t = uploadType(ctx);
    if (t === 'resumable') return startSession(ctx, old);
    // The limit is the file's: a multipart body has its metadata besides.
    const body = await core.readBody(ctx.req, MAX_SIMPLE_UPLOAD + (1 << 20));
    const tooLarge = (data) => {
      if (data.length > MAX_SIMPLE_UPLOAD)
        throw new HttpError(413, 'too_large', 'a ' + t + ' upload is for files of 5 MB or less');
      return data;
    };
    let rec;
    if (t === 'media') rec = finishUpload(ctx, old, {}, tooLarge(body), ctx.req.headers['content-type'], null);
    else {
      const p = parseMultipart(ctx, body);
      rec = finishUpload(ctx, old, p.meta, tooLarge(p.data), p.type, null);
    }
    reply(ctx, 200, pick(view(ctx, rec), selector(ctx, FILE_DEFAULT)));
  }
  async function startSession(ctx, old) {
    const meta = parseJSONText(await core.readBody(ctx.req, 1 << 20), 'metadata');
    // Checked now, so a bad parent fails before the bytes go.
    if (!old) newFile(ctx, meta);
    else update(ctx, old, meta);
    const lenHeader = ctx.req.headers['x-upload-content-length'];
    const size = lenHeader === undefined ? null : Number(lenHeader);
    if (size !== null && (!Number.isSafeInteger(size) || size < 0)) throw invalid('X-Upload-Content-Length');
    if (size !== null) checkQuota(size, old);
    const id = 'ADPycd' + crypto.randomBytes(24).toString('base64url');
    const s = {
      id, oldId: old ? old.id : null, meta, size, received: 0, type: ctx.req.headers['x-upload-content-type'] || null,
      file: path.join(uploadDir, id), expires: Date.now() + SESSION_LIFETIME_MS, allDrives: allDrives(ctx),
      query: ctx.url.search, done: null, busy: false,
    };
    fs.writeFileSync(s.file, '');
    sessions.set(id, s);
    const loc = origin(ctx) + '/upload/drive/v3/files' + (old ? '/' + old.id : '') + '?uploadType=resumable&upload_id=' + id;
    core.send(ctx, 200, { Location: loc, 'X-GUploader-UploadID': id, 'Content-Type': 'text/plain; charset=utf-8' }, '');
  }
  function sessionOf(ctx) {
    const s = sessions.get(ctx.query.get('upload_id'));
    if (!s || Date.now() > s.expires) {
      if (s) {
        sessions.delete(s.id);
        fs.rmSync(s.file, { force: true });
      }
      throw derr(404, 'notFound', 'No upload session ' + ctx.query.get('upload_id'));
    }
    return s;
  }
  function incomplete(ctx, s) {
    const h = { 'Content-Type': 'text/plain; charset=utf-8' };
    if (s.received > 0) h.Range = 'bytes=0-' + (s.received - 1);
    core.send(ctx, 308, h, '');
  }
  function finishSession(ctx, s) {
    const c = Object.assign({}, ctx, { query: new URLSearchParams(s.query) });
    if (s.allDrives) c.query.set('supportsAllDrives', 'true');
    const old = s.oldId ? item(c, s.oldId) : null;
    const buf = fs.readFileSync(s.file);
    const rec = finishUpload(c, old, s.meta, buf, s.type, s.file);
    s.done = rec.id;
    return rec;
  }
  // A chunk: its bytes are written as they come; a chunk that stops short
  // (the client went away) keeps what came, cut to a multiple of the chunk
  // unit, and so does a chunk that is not the last one.
  function putChunk(ctx) {
    const s = sessionOf(ctx);
    const cr0 = ctx.req.headers['content-range'];
    if (storeDuringUpload && !s.done && !(cr0 && cr0.startsWith('bytes */'))) {
      const w = storeDuringUpload;
      storeDuringUpload = null;
      storeAt(w.segs, w.buf);
    }
    const cr = ctx.req.headers['content-range'];
    const lenHeader = ctx.req.headers['content-length'];
    const len = Number(lenHeader || 0);
    // Bytes need their length; a status query may come without one.
    if (lenHeader === undefined && !(cr && cr.startsWith('bytes */')))
      throw derr(411, 'lengthRequired', 'Content-Length is required.');
    let a = 0;
    let total = s.size;
    let query = false;
    let m;
    if (cr === undefined) {
      total = len;
    } else if ((m = /^bytes \*\/(\d+|\*)$/.exec(cr))) {
      query = true;
      if (m[1] !== '*') total = Number(m[1]);
    } else if ((m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(cr))) {
      a = Number(m[1]);
      if (Number(m[2]) - a + 1 !== len) throw derr(400, 'badContent', 'Content-Range does not fit Content-Length.');
      if (m[3] !== '*') total = Number(m[3]);
    } else throw derr(400, 'badContent', 'Bad Content-Range: ' + cr);
    if (total !== null && s.size !== null && total !== s.size)
      throw derr(400, 'badContent', 'The upload has ' + s.size + ' bytes, not ' + total + '.');
    if (s.done) {
      ctx.req.resume();
      if (!items.has(s.done)) throw notFound(s.done);
      reply(ctx, 200, pick(view(ctx, items.get(s.done)), FILE_DEFAULT));
      return Promise.resolve();
    }
    if (query) {
      return core.readBody(ctx.req, 0).then(() => {
        if (total !== null && s.received === total) {
          s.size = total;
          const rec = finishSession(ctx, s);
          reply(ctx, 200, pick(view(ctx, rec), FILE_DEFAULT));
        } else incomplete(ctx, s);
      });
    }
    if (a > s.received) throw derr(400, 'badContent', 'Bytes ' + s.received + '..' + (a - 1) + ' were never sent.');
    if (s.busy) throw derr(409, 'conflict', 'Another request of this upload is under way.');
    if (total !== null && a + len > total) throw derr(400, 'badContent', 'The chunk passes the end of the upload.');
    s.busy = true;
    const f = ctx.fault && ctx.fault.fault === 'abort' ? ctx.fault : null;
    const cutAt = f ? (f.bytes === null ? Math.floor(len / 2) : Math.min(f.bytes, len)) : -1;
    return new Promise((resolve) => {
      const fd = fs.openSync(s.file, 'r+');
      let pos = a; // offset of the next byte of this request
      let ended = false;
      const end = (aborted) => {
        if (ended) return;
        ended = true;
        fs.closeSync(fd);
        s.busy = false;
        const last = total !== null && s.received === total;
        if (!last) {
          const keep = Math.floor(s.received / minChunk) * minChunk;
          s.received = keep;
          fs.truncateSync(s.file, keep);
        }
        if (aborted) {
          ctx.logged = true;
          core.log(ctx.method, ctx.pathname, f ? 'abort' : 'aborted', ctx.at);
          if (ctx.req.socket) ctx.req.socket.destroy();
          resolve();
          return;
        }
        try {
          if (last) {
            s.size = total;
            const rec = finishSession(ctx, s);
            reply(ctx, 200, pick(view(ctx, rec), selector(ctx, FILE_DEFAULT)));
          } else incomplete(ctx, s);
        } catch (e) {
          core.error(ctx, e);
        }
        resolve();
      };
      let seen = 0;
      ctx.req.on('data', (c) => {
        if (ended) return;
        if (cutAt >= 0 && seen + c.length >= cutAt) {
          c = c.subarray(0, cutAt - seen);
          seen = cutAt;
          write(c);
          end(true);
          return;
        }
        seen += c.length;
        write(c);
      });
      function write(c) {
        // Bytes before the received offset were stored already.
        const skip = Math.max(0, s.received - pos);
        if (skip < c.length) {
          fs.writeSync(fd, c, skip, c.length - skip, pos + skip);
          s.received = pos + c.length;
        }
        pos += c.length;
      }
      ctx.req.on('end', () => end(seen !== len));
      ctx.req.on('aborted', () => end(true));
      ctx.req.on('error', () => end(true));
      ctx.req.on('close', () => {
        if (!ctx.req.complete) end(true);
      });
    });
  }
  for (const p of ['/upload/drive/v3/files', '/upload/drive/v3/files/'])
    core.route('POST', p, async (ctx) => {
      requireToken(ctx);
      await simpleUpload(ctx, null);
    });
  const sessionOrUpdate = async (ctx) => {
    if (ctx.query.get('upload_id') !== null) {
      await putChunk(ctx);
      return;
    }
    requireToken(ctx);
    if (!ctx.params.id) throw derr(404, 'notFound', 'Not Found');
    await simpleUpload(ctx, item(ctx, ctx.params.id));
  };
  for (const p of ['/upload/drive/v3/files', '/upload/drive/v3/files/', '/upload/drive/v3/files/:id', '/upload/drive/v3/files/:id/']) {
    core.route('PUT', p, sessionOrUpdate);
    if (p.includes(':id')) core.route('PATCH', p, sessionOrUpdate);
  }
  for (const p of ['/upload/drive/v3/files', '/upload/drive/v3/files/:id']) {
    core.route('DELETE', p, (ctx) => {
      const s = sessionOf(ctx);
      sessions.delete(s.id);
      fs.rmSync(s.file, { force: true });
      core.send(ctx, 499, { 'Content-Type': 'text/plain' }, '');
    });
  }

  // ---- Changes ----
  function changeScope(ctx) {
    const driveId = ctx.query.get('driveId') || ctx.query.get('teamDriveId');
    if (driveId) {
      if (!allDrives(ctx))
        throw derr(403, 'teamDriveIncludeItemsRequired', 'The supportsAllDrives parameter must be true when driveId is set.');
      const d = items.get(driveId);
      if (!d || !d.driveName) throw derr(404, 'notFound', 'Shared drive not found: ' + driveId, 'driveId');
      return (c) => c.driveId === driveId;
    }
    const include = (flag(ctx, 'includeItemsFromAllDrives') || flag(ctx, 'includeTeamDriveItems')) && allDrives(ctx);
    return (c) => !c.driveId || include;
  }
  // The service's change list may name a file more than once and in
  // another order than it changed (Drive API reference, "Retrieve changes":
  // a file can appear in several changes; the client keeps the latest state).
  const disorder = opts.feedDisorder === '1' || opts.feedDisorder === 'true';
  api('GET', '/drive/v3/changes/startPageToken', (ctx) => {
    changeScope(ctx);
    reply(ctx, 200, pick({ kind: 'drive#startPageToken', startPageToken: String(seq + 1) }, selector(ctx, true)));
  });
  api('GET', '/drive/v3/changes', (ctx) => {
    const inScope = changeScope(ctx);
    const t = ctx.query.get('pageToken');
    if (t === null) throw derr(400, 'required', 'Required parameter: pageToken', 'pageToken');
    if (!/^\d+$/.test(t) || Number(t) < 1 || Number(t) > seq + 1) throw invalid('pageToken');
    const size = pageSizeOf(ctx, 100);
    const removedToo = ctx.query.get('includeRemoved') !== 'false';
    const from = Number(t);
    let lo = 0;
    let hi = changes.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (changes[mid].seq < from) lo = mid + 1;
      else hi = mid;
    }
    const out = [];
    let i = lo;
    // An item once, at its last change, with its state now; with
    // --feed-disorder at each of its changes, each page given backwards.
    const shown = (c) => (disorder || lastSeq.get(c.id) === c.seq) && inScope(c);
    for (; i < changes.length && out.length < size; i++) {
      const c = changes[i];
      if (!shown(c)) continue;
      const r = items.get(c.id);
      if (r && r.driveId && !allDrives(ctx)) continue;
      const e = { kind: 'drive#change', changeType: 'file', type: 'file', time: new Date(c.time).toISOString(),
        removed: !r, fileId: c.id };
      if (c.driveId) {
        e.driveId = c.driveId;
        e.teamDriveId = c.driveId;
      }
      if (r) e.file = view(ctx, r);
      else if (!removedToo) continue;
      out.push(e);
    }
    while (i < changes.length && !shown(changes[i])) i++;
    if (disorder) out.reverse();
    const body = { kind: 'drive#changeList' };
    if (i < changes.length) body.nextPageToken = String(changes[i].seq);
    else body.newStartPageToken = String(seq + 1);
    body.changes = out;
    const sel = selector(ctx, {
      kind: true, nextPageToken: true, newStartPageToken: true,
      changes: { kind: true, changeType: true, time: true, removed: true, fileId: true, file: FILE_DEFAULT, driveId: true },
    });
    reply(ctx, 200, pick(body, sel));
  });

  // ---- Shared drives ----
  function driveView(r, team) {
    return team
      ? { kind: 'drive#teamDrive', id: r.id, name: r.driveName, createdTime: new Date(r.created).toISOString(),
        capabilities: { canAddChildren: true, canEdit: true, canListChildren: true } }
      : { kind: 'drive#drive', id: r.id, name: r.driveName, createdTime: new Date(r.created).toISOString(),
        capabilities: { canAddChildren: true, canEdit: true, canListChildren: true }, hidden: false };
  }
  function listDrives(team) {
    return (ctx) => {
      const size = pageSizeOf(ctx, 10);
      if (size > 100) throw invalid('pageSize', 'Values must be within the range: [1, 100]');
      const page = snapshotPage(ctx, team ? 'teamdrives' : 'drives',
        () => [...items.values()].filter((r) => r.driveName).sort((a, b) => a.ord - b.ord).map((r) => r.id), size);
      const body = { kind: team ? 'drive#teamDriveList' : 'drive#driveList' };
      if (page.next) body.nextPageToken = page.next;
      body[team ? 'teamDrives' : 'drives'] = page.out.map((r) => driveView(r, team));
      reply(ctx, 200, pick(body, selector(ctx, true)));
    };
  }
  function getDrive(team) {
    return (ctx) => {
      const r = items.get(ctx.params.id);
      if (!r || !r.driveName) throw derr(404, 'notFound', 'Shared drive not found: ' + ctx.params.id, 'driveId');
      reply(ctx, 200, pick(driveView(r, team), selector(ctx, true)));
    };
  }
  function createDrive(team) {
    return async (ctx) => {
      const b = await readJSON(ctx);
      if (!ctx.query.get('requestId')) throw derr(400, 'required', 'Required parameter: requestId', 'requestId');
      if (typeof b.name !== 'string' || !b.name) throw invalid('name');
      reply(ctx, 200, driveView(makeDrive(b.name), team));
    };
  }
  api('GET', '/drive/v3/drives', listDrives(false));
  api('GET', '/drive/v3/teamdrives', listDrives(true));
  api('GET', '/drive/v3/drives/:id', getDrive(false));
  api('GET', '/drive/v3/teamdrives/:id', getDrive(true));
  api('POST', '/drive/v3/drives', createDrive(false));
  api('POST', '/drive/v3/teamdrives', createDrive(true));

  // ---- Control ----
  core.route('GET', '/_control/root', (ctx) => core.json(ctx, 200, { id: rootId }));
  core.route('POST', '/_control/incomplete-search', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const count = b.count === undefined ? 1 : Number(b.count);
    const omit = b.omit === undefined ? 0 : Number(b.omit);
    if (!Number.isInteger(count) || !Number.isInteger(omit) || omit < 0)
      throw new HttpError(400, 'invalid_request', 'count, omit: whole numbers');
    partialSearches.count = count < 0 ? Infinity : count;
    partialSearches.omit = omit;
    partialSearches.query = b.query === undefined ? '' : String(b.query);
    core.json(ctx, 200, {});
  });
  core.route('POST', '/_control/drives', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    if (typeof b.name !== 'string' || !b.name) throw new HttpError(400, 'invalid_request', 'name: a text');
    core.json(ctx, 200, { id: makeDrive(b.name).id });
  });
  // A native document with a text (what its exports are made of).
  core.route('POST', '/_control/native', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const parent = items.get(resolveId(String(b.parentId || 'root')));
    if (!parent || !isFolder(parent)) throw new HttpError(400, 'invalid_request', 'no folder ' + b.parentId);
    const mime = String(b.mimeType || 'application/vnd.google-apps.document');
    if (!mime.startsWith(NATIVE) || mime === FOLDER) throw new HttpError(400, 'invalid_request', 'not a native type');
    const rec = baseRecord({ id: newId('1'), name: String(b.name || 'Untitled'), mimeType: mime,
      parent: parent.id, driveId: parent.driveId, text: String(b.text || '') });
    put(rec);
    core.json(ctx, 200, { id: rec.id });
  });
  core.route('POST', '/_control/sign-in', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    signInAs = typeof b.account === 'string' && b.account ? b.account : null;
    core.json(ctx, 200, {});
  });
  core.route('POST', '/_control/revoke-refresh', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    revoked.add(String(b.refresh_token));
    core.json(ctx, 200, {});
  });
  // Every item (trashed ones marked) with its path from its drive's root.
  // The tests' back door by path below "My Drive" (the first item of a
  // name that is not in the trash): a folder or a file made, a file's
  // bytes, and an item's time set.
  const segsOf = (ctx) => (ctx.query.get('path') || '').split('/').filter((x) => x);
  const childNamed = (parentId, name, folder) =>
    [...(kids.get(parentId) || [])].map((k) => items.get(k))
      .find((r) => r && r.name === name && !isTrashed(r) && (folder === undefined || isFolder(r) === folder));
  const atPath = (segs) => {
    let r = items.get(rootId);
    for (const n of segs) {
      r = r && isFolder(r) ? childNamed(r.id, n) : null;
      if (!r) return null;
    }
    return segs.length ? r : null;
  };
  const folderAt = (segs) => {
    let at = items.get(rootId);
    for (const n of segs) {
      let c = childNamed(at.id, n, true);
      if (!c) {
        c = baseRecord({ id: newId('1'), name: n, mimeType: FOLDER, parent: at.id, driveId: at.driveId });
        put(c);
      }
      at = c;
    }
    return at;
  };
  core.route('PUT', '/_control/folder', (ctx) => core.json(ctx, 200, { id: folderAt(segsOf(ctx)).id }));
  // The file at segs gets buf (a native document its text), as another
  // client's upload would; its ID.
  storeAt = (segs, buf) => {
    const p = folderAt(segs.slice(0, -1));
    const old = childNamed(p.id, segs[segs.length - 1], false);
    const rec = old ? Object.assign({}, old, { version: old.version + 1, modified: Date.now() })
      : baseRecord({ id: newId('1'), name: segs[segs.length - 1], parent: p.id, driveId: p.driveId });
    setContent(rec, buf);
    put(rec);
    return rec.id;
  };
  core.route('PUT', '/_control/file', async (ctx) => {
    const segs = segsOf(ctx);
    if (!segs.length) throw invalid('path', 'path= is missing');
    const buf = await core.readBody(ctx.req, 1 << 28);
    core.json(ctx, 200, { id: storeAt(segs, buf) });
  });
  // The next content request of an upload session, the moment it comes,
  // finds the file at path holding the body's bytes: another client's
  // upload while the session runs.
  core.route('POST', '/_control/store-during-upload', async (ctx) => {
    const segs = segsOf(ctx);
    if (!segs.length) throw invalid('path', 'path= is missing');
    storeDuringUpload = { segs, buf: await core.readBody(ctx.req, 1 << 28) };
    core.json(ctx, 200, {});
  });
  core.route('DELETE', '/_control/file', (ctx) => {
    const r = atPath(segsOf(ctx));
    if (!r || r.isRoot) throw derr(404, 'notFound', 'no item there');
    for (const d of descendants(r, []).reverse()) remove(d);
    remove(r);
    core.json(ctx, 200, { id: r.id });
  });
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(segsOf(ctx));
    if (!r || isFolder(r)) throw derr(404, 'notFound', 'no file there');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, content(r));
  });
  // Any name, also one the service's own routes refuse ("", ".", ".."),
  // for the item at path=: what a service may still list.
  core.route('POST', '/_control/rename', (ctx) => {
    const r = atPath(segsOf(ctx));
    const name = ctx.query.get('name');
    if (!r || name === null) throw derr(404, 'notFound', 'no item there, or no name');
    put(Object.assign({}, r, { name }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(segsOf(ctx));
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || Number.isNaN(t)) throw derr(404, 'notFound', 'no item there, or no time');
    put(Object.assign({}, r, { modified: t }));
    core.json(ctx, 200, { id: r.id });
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const out = [];
    const walk = (id, prefix) => {
      const list = [...(kids.get(id) || [])].map((k) => items.get(k)).sort((a, b) => a.ord - b.ord);
      for (const r of list) {
        const p = prefix + '/' + r.name;
        const o = { path: p, id: r.id, mimeType: r.mimeType, trashed: isTrashed(r),
          modifiedTime: new Date(r.modified).toISOString() };
        if (!isFolder(r) && !isNative(r)) {
          o.size = r.size;
          o.md5 = r.md5;
        }
        out.push(o);
        if (isFolder(r)) walk(r.id, p);
      }
    };
    for (const r of items.values()) if (r.isRoot) walk(r.id, r.driveName === null ? '' : '/' + r.driveName + ':');
    core.json(ctx, 200, { rootId, items: out });
  });
  // Many folders and files at once, for big listings.
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const parent = items.get(resolveId(String(b.parentId || 'root')));
    if (!parent || !isFolder(parent)) throw new HttpError(400, 'invalid_request', 'no folder ' + b.parentId);
    const F = Number(b.folders || 0);
    const K = Number(b.filesPerFolder || 0);
    const S = Number(b.size || 0);
    if (![F, K, S].every((n) => Number.isInteger(n) && n >= 0) || F * K > 200000 || S > 65536)
      throw new HttpError(400, 'invalid_request', 'folders, filesPerFolder, size: small counts');
    const pad = (n, w) => String(n).padStart(w, '0');
    const targets = [];
    const lines = [];
    // One journal write for the lot; contents are made when read.
    replaying = true;
    try {
      const add = (r) => {
        put(r);
        lines.push(JSON.stringify({ o: 'p', i: r, q: 0 }));
      };
      if (F === 0) targets.push(parent);
      for (let i = 0; i < F; i++) {
        const d = baseRecord({ id: newId('1'), name: 'd' + pad(i, 4), mimeType: FOLDER, parent: parent.id, driveId: parent.driveId });
        add(d);
        targets.push(d);
      }
      for (const d of targets) {
        for (let k = 0; k < K; k++) {
          const name = 'f' + pad(k, 5);
          const seed = (d === parent ? '' : d.name + '/') + name + '\n';
          const r = baseRecord({ id: newId('1'), name, mimeType: 'text/plain', parent: d.id, driveId: d.driveId, size: S, gen: seed });
          Object.assign(r, hashes(genContent(seed, S)));
          add(r);
        }
      }
    } finally {
      replaying = false;
      if (lines.length) fs.appendFileSync(journalPath, lines.join('\n') + '\n');
    }
    core.json(ctx, 200, { folders: F, files: targets.length * K });
  });

  return {};
}

module.exports = { create, parseQuery, parseFields, pick };
