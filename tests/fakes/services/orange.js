'use strict';
// "orange": a test server that answers as the Orange cloud's "cloud/v1"
// REST interface does (see ../README.md): the OpenID sign-in with the
// authorisation-code grant, the token endpoint with Basic client
// authentication and refresh tokens, the free space, folders with their
// files and subfolders in pages (limit, offset), folder creation, file
// records with their download URL, renames and moves, deletion of files
// and folders, and uploads of a file's bytes on the content path.

const crypto = require('crypto');

function create(core, opts) {
  const HttpError = core.HttpError;
  // Times to the millisecond, or (--whole-second-times 1) to the second
  // with ".000", as a service of whole seconds writes them.
  const wholeSeconds = Number(opts.wholeSecondTimes || 0) === 1;
  const iso = (ms) => new Date(wholeSeconds ? Math.floor(ms / 1000) * 1000 : ms).toISOString();
  const clientId = opts.clientId || 'qv-orange';
  const clientSecret = opts.clientSecret || 'qv-orange-secret';
  // A folder record asked for without "limit" holds this many entries.
  const defaultLimit = Number(opts.defaultLimit || 100);
  const maxLimit = 1000;
  const quota = Number(opts.quota || 107374182400);
  const maxUpload = Number(opts.maxUpload || 104857600);
  if (opts.token) core.tokens.addFixed(opts.token);

  // ---- Errors: {"error": {"status", "code", "message", "description"}} ----
  const oerr = (status, code, message, description) => {
    const e = new HttpError(status, code, message);
    e.extra = { status, description: description || message };
    return e;
  };
  // A refused token is told apart as the Cloud France API reference's error
  // list has it (developer.orange.com/apis/cloud-france/api-reference, 401:
  // 40 "Missing credentials", 41 "Invalid credentials", 42 "Expired
  // credentials").
  const CREDENTIALS = {
    40: ['Missing credentials', 'The requested service needs credentials, but none were provided.'],
    41: ['Invalid credentials', 'The requested service needs credentials, and the ones provided were invalid.'],
    42: ['Expired credentials', 'The requested service needs credentials, and the ones provided were out-of-date.'],
  };
  core.errorBody = (e) => {
    const c = e.status === 401 ? (CREDENTIALS[e.code] ? Number(e.code) : 41) : null;
    return JSON.stringify({
      error: {
        status: e.status,
        code: c !== null ? c : String(e.code),
        message: c !== null ? CREDENTIALS[c][0] : e.faultMessage || e.message,
        description: c !== null ? CREDENTIALS[c][1] : (e.extra && e.extra.description) || e.message,
      },
    });
  };

  // ---- State: items by ID; the root is "Lw" ----
  const items = new Map(); // id -> {id, name, parent, folder, data, created, updated}
  let used = 0;
  const newId = () => crypto.randomBytes(12).toString('base64url');
  const now = () => Date.now();
  items.set('Lw', { id: 'Lw', name: '', parent: null, folder: true, created: now(), updated: now() });
  const children = (id) => [...items.values()].filter((i) => i.parent === id);
  const childNamed = (id, name) => children(id).find((i) => i.name === name);
  const folderOf = (id) => {
    const f = items.get(id);
    if (!f || !f.folder) throw oerr(404, '40', 'Resource not found', 'no folder ' + id);
    return f;
  };
  const fileOf = (id) => {
    const f = items.get(id);
    if (!f || f.folder) throw oerr(404, '40', 'Resource not found', 'no file ' + id);
    return f;
  };
  // Names as the service takes them: 1..255 characters, no "/", no NUL,
  // no leading or trailing blanks, not "." or "..".
  const checkName = (name) => {
    if (typeof name !== 'string' || name.length === 0 || name.length > 255 || /[\/\u0000]/.test(name) ||
        name !== name.trim() || name === '.' || name === '..')
      throw oerr(400, '20', 'Invalid parameter', 'invalid name ' + JSON.stringify(name));
  };
  const checkFree = (parent, name, self) => {
    const c = childNamed(parent, name);
    if (c && c !== self) throw oerr(409, '30', 'Conflict', 'an item named ' + JSON.stringify(name) + ' exists');
  };
  const isBelow = (id, ancestor) => {
    for (let p = items.get(id); p; p = items.get(p.parent)) if (p.id === ancestor) return true;
    return false;
  };
  const pathOf = (i) => {
    const parts = [];
    for (let p = i; p && p.id !== 'Lw'; p = items.get(p.parent)) parts.unshift(p.name);
    return '/' + parts.join('/');
  };
  const origin = (ctx) => 'http://' + (ctx.req.headers.host || '127.0.0.1');
  const folderJson = (f) => ({
    id: f.id,
    name: f.name,
    parentId: f.parent,
    creationDate: iso(f.created),
    lastUpdateDate: iso(f.updated),
  });
  const fileJson = (ctx, f) => ({
    id: f.id,
    name: f.name,
    size: f.data.length,
    parentId: f.parent,
    creationDate: iso(f.created),
    lastUpdateDate: iso(f.updated),
    downloadUrl: origin(ctx) + '/content/' + encodeURIComponent(f.id),
  });
  const touch = (id) => {
    const f = items.get(id);
    if (f) f.updated = now();
  };

  // ---- Sign-in ----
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
  core.route('GET', '/oidc/authorize', (ctx) => {
    const q = ctx.query;
    const redirect = q.get('redirect_uri') || '';
    if (q.get('response_type') !== 'code') throw oauthError(400, 'unsupported_response_type', 'response_type must be code');
    if (q.get('client_id') !== clientId) throw oauthError(400, 'invalid_client', 'unknown client');
    const scopes = (q.get('scope') || '').split(' ');
    if (!scopes.includes('openid') || !scopes.includes('cloudfullread'))
      throw oauthError(400, 'invalid_scope', 'scope must hold openid and cloudfullread');
    if (!loopback(redirect)) throw oauthError(400, 'invalid_request', 'redirect_uri must be a loopback http URL');
    const u = new URL(redirect);
    if (q.get('deny') === '1') u.searchParams.set('error', 'access_denied');
    else u.searchParams.set('code', core.tokens.newCode(redirect, clientId));
    if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
    core.send(ctx, 302, { Location: u.toString() }, '');
  });
  core.route('POST', '/oauth/v2/token', async (ctx) => {
    const body = new URLSearchParams((await core.readBody(ctx.req, 65536)).toString('utf8'));
    const basic = /^Basic\s+(\S+)$/i.exec(ctx.req.headers.authorization || '');
    if (!basic) throw oauthError(401, 'invalid_client', 'client authentication by Basic is required');
    const t = Buffer.from(basic[1], 'base64').toString('utf8');
    const c = t.indexOf(':');
    if (c < 0 || t.slice(0, c) !== clientId || t.slice(c + 1) !== clientSecret)
      throw oauthError(401, 'invalid_client', 'unknown client or wrong secret');
    const grant = body.get('grant_type');
    if (grant === 'authorization_code') {
      if (!core.tokens.useCode(body.get('code') || '', body.get('redirect_uri') || '', clientId))
        throw oauthError(400, 'invalid_grant', 'the code is unknown, used or expired');
      const pair = core.tokens.issue();
      pair.id_token = 'idt-' + crypto.randomBytes(12).toString('base64url');
      core.json(ctx, 200, pair, { 'Cache-Control': 'no-store' });
      return;
    }
    if (grant === 'refresh_token') {
      const pair = core.tokens.useRefresh(body.get('refresh_token') || '');
      if (!pair) throw oauthError(400, 'invalid_grant', 'the refresh token is unknown or used');
      // The refresh token stays the one the client holds, unless the test
      // asked for rotation.
      if (!core.tokens.rotating) delete pair.refresh_token;
      core.json(ctx, 200, pair, { 'Cache-Control': 'no-store' });
      return;
    }
    throw oauthError(400, 'unsupported_grant_type', 'grant_type ' + grant + ' is not supported');
  });
  // A refresh token keeps working: the client keeps its first one.
  const useRefresh = core.tokens.useRefresh.bind(core.tokens);
  core.tokens.useRefresh = (rt) => {
    if (core.tokens.rotating) return useRefresh(rt, true);
    const pair = useRefresh(rt);
    if (!pair) return null;
    core.tokens.refresh.delete(pair.refresh_token);
    core.tokens.refresh.set(rt, { graceUntil: null });
    return pair;
  };

  // ---- The API ----
  const api = (method, pattern, handler) =>
    core.route(method, pattern, async (ctx) => {
      if (!ctx.req.headers.authorization) throw oerr(401, 40, 'no Authorization header');
      try {
        core.requireToken(ctx);
      } catch (e) {
        if (e.status === 401) e.code = e.code === 'token_expired' ? 42 : 41;
        throw e;
      }
      await handler(ctx);
    });

  api('GET', '/cloud/v1/freespace', (ctx) => core.json(ctx, 200, { freespace: quota - used }));

  const listFolder = (ctx, id) => {
    const f = folderOf(id);
    const q = ctx.query;
    let limit = defaultLimit;
    if (q.get('limit') !== null) {
      limit = Number(q.get('limit'));
      if (!Number.isInteger(limit) || limit < 1 || limit > maxLimit) throw oerr(400, '20', 'Invalid parameter', 'limit');
    }
    const offset = q.get('offset') === null ? 0 : Number(q.get('offset'));
    if (!Number.isInteger(offset) || offset < 0) throw oerr(400, '20', 'Invalid parameter', 'offset');
    // Subfolders first, then files, each by name: one order for every page.
    const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
    const kids = children(id);
    const all = kids.filter((k) => k.folder).sort(byName).concat(kids.filter((k) => !k.folder).sort(byName));
    const page = all.slice(offset, offset + limit);
    const o = folderJson(f);
    o.subfolders = page.filter((k) => k.folder).map(folderJson);
    o.files = page.filter((k) => !k.folder).map((k) => fileJson(ctx, k));
    core.json(ctx, 200, o);
  };
  api('GET', '/cloud/v1/folders', (ctx) => listFolder(ctx, 'Lw'));
  api('GET', '/cloud/v1/folders/:id', (ctx) => listFolder(ctx, ctx.params.id));

  const createFolder = async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const parent = folderOf(String(b.parentFolderId || ''));
    checkName(b.name);
    checkFree(parent.id, b.name);
    const f = { id: newId(), name: b.name, parent: parent.id, folder: true, created: now(), updated: now() };
    items.set(f.id, f);
    touch(parent.id);
    core.json(ctx, 201, folderJson(f));
  };
  api('POST', '/cloud/v1/folders', createFolder);
  api('POST', '/cloud/v1/folders/', createFolder);

  // The content path: the file's bytes as the body.
  api('POST', '/cloud/v1/files/content', async (ctx) => {
    const name = ctx.query.get('name');
    const parent = folderOf(ctx.query.get('folder') || '');
    checkName(name);
    const data = await core.readBody(ctx.req, maxUpload);
    if (used + data.length > quota) throw oerr(507, '60', 'Insufficient storage', 'the cloud is full');
    checkFree(parent.id, name);
    const f = { id: newId(), name, parent: parent.id, folder: false, data, created: now(), updated: now() };
    items.set(f.id, f);
    used += data.length;
    touch(parent.id);
    core.json(ctx, 201, { fileId: f.id, fileName: f.name, size: data.length });
  });

  api('GET', '/cloud/v1/files/:id', (ctx) => core.json(ctx, 200, fileJson(ctx, fileOf(ctx.params.id))));

  // Rename ("name") or move ("parentFolderId"; "clone": "true" copies).
  api('POST', '/cloud/v1/files/:id', async (ctx) => {
    const f = fileOf(ctx.params.id);
    const b = await core.readJSON(ctx.req);
    if (b.name !== undefined && b.parentFolderId !== undefined)
      throw oerr(400, '20', 'Invalid parameter', 'name and parentFolderId in one request');
    if (b.name !== undefined) {
      checkName(b.name);
      checkFree(f.parent, b.name, f);
      f.name = b.name;
      f.updated = now();
      touch(f.parent);
      core.json(ctx, 200, fileJson(ctx, f));
      return;
    }
    if (b.parentFolderId === undefined) throw oerr(400, '20', 'Invalid parameter', 'name or parentFolderId');
    const to = folderOf(String(b.parentFolderId));
    checkFree(to.id, f.name, f);
    if (String(b.clone) === 'true') {
      const c = { id: newId(), name: f.name, parent: to.id, folder: false, data: f.data, created: now(), updated: now() };
      used += c.data.length;
      items.set(c.id, c);
      touch(to.id);
      core.json(ctx, 200, fileJson(ctx, c));
      return;
    }
    touch(f.parent);
    f.parent = to.id;
    touch(to.id);
    core.json(ctx, 200, fileJson(ctx, f));
  });

  api('DELETE', '/cloud/v1/files/:id', (ctx) => {
    const f = fileOf(ctx.params.id);
    items.delete(f.id);
    used -= f.data.length;
    touch(f.parent);
    core.json(ctx, 204);
  });
  api('DELETE', '/cloud/v1/folders/:id', (ctx) => {
    const f = folderOf(ctx.params.id);
    if (f.id === 'Lw') throw oerr(403, '50', 'Forbidden', 'the root folder stays');
    for (const i of [...items.values()])
      if (i.id !== f.id && isBelow(i.id, f.id)) {
        items.delete(i.id);
        if (!i.folder) used -= i.data.length;
      }
    items.delete(f.id);
    touch(f.parent);
    core.json(ctx, 204);
  });

  // The download URL of a file record; the bearer token is asked for.
  api('GET', '/content/:id', (ctx) => {
    const f = fileOf(ctx.params.id);
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, f.data);
  });

  // ---- Control ----
  // A file put as another client puts it (folders on the way made).
  core.route('PUT', '/_control/file', async (ctx) => {
    const p = (ctx.query.get('path') || '').split('/').filter((s) => s);
    if (p.length === 0) throw oerr(400, '20', 'Invalid parameter', 'path');
    const data = await core.readBody(ctx.req, maxUpload);
    let parent = 'Lw';
    for (const seg of p.slice(0, -1)) {
      let c = childNamed(parent, seg);
      if (!c) {
        c = { id: newId(), name: seg, parent, folder: true, created: now(), updated: now() };
        items.set(c.id, c);
      }
      parent = c.id;
    }
    const name = p[p.length - 1];
    const old = childNamed(parent, name);
    if (old) {
      items.delete(old.id);
      used -= old.data.length;
    }
    const f = { id: newId(), name, parent, folder: false, data, created: now(), updated: now() };
    items.set(f.id, f);
    used += data.length;
    core.json(ctx, 200, { id: f.id });
  });
  core.route('PUT', '/_control/folder', (ctx) => {
    const p = (ctx.query.get('path') || '').split('/').filter((s) => s);
    let parent = 'Lw';
    for (const seg of p) {
      let c = childNamed(parent, seg);
      if (!c) {
        c = { id: newId(), name: seg, parent, folder: true, created: now(), updated: now() };
        items.set(c.id, c);
      }
      parent = c.id;
    }
    core.json(ctx, 200, { id: parent });
  });
  // Every item: path, id, folder, size, SHA-256 of the bytes, times.
  // The tests' back door: an item's bytes, and its time set, by path.
  const atPath = (p) => [...items.values()].find((i) => i.id !== 'Lw' && pathOf(i) === p);
  core.route('GET', '/_control/content', (ctx) => {
    const i = atPath(ctx.query.get('path') || '');
    if (!i || i.folder) throw oerr(404, '40', 'Not found', 'no file there');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, i.data);
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const i = atPath(ctx.query.get('path') || '');
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!i || Number.isNaN(t)) throw oerr(404, '40', 'Not found', 'no item there, or no time');
    i.updated = t;
    core.json(ctx, 200, { id: i.id });
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const out = [];
    for (const i of items.values()) {
      if (i.id === 'Lw') continue;
      const o = { path: pathOf(i), id: i.id, folder: i.folder ? 'true' : 'false', lastUpdateDate: iso(i.updated) };
      if (!i.folder) {
        o.size = String(i.data.length);
        o.sha256 = crypto.createHash('sha256').update(i.data).digest('hex');
      }
      out.push(o);
    }
    out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    core.json(ctx, 200, { items: out });
  });
}

module.exports = { create };
