'use strict';
// "mediafire": a test server that answers as the MediaFire REST interface
// 1.4 does with XML replies: the log-in by e-mail, password and application
// ID with its SHA-1 signature, session tokens of version 2 whose every call
// carries an MD5 signature over the secret key and the session's time, the
// key renewed after calls ("new_key"), folder and file listing in chunks,
// folder creation and deletion, file deletion, information, renaming and
// the taking of another file's content, the simple
// upload with its upload key and the poll of that key, and direct download
// links. Errors are XML replies with "result" Error, the error number and a
// message; a session or signature the service does not know answers 403.
//
// Switches: --email, --password, --app-id, --api-key (the account and the
// application), --max-chunk N (the most entries a chunk holds, at most
// 1000), --new-key-every N (renew the key after every Nth signed call, 0:
// never), --poll-pending N (polls of an upload key that answer "in
// progress" first), --session-lifetime S (seconds).
// Control: GET /_control/dump, POST /_control/seed {path, data (base64),
// created}, PUT /_control/folder?path=, PUT /_control/file?path= (the body's
// bytes), GET /_control/content?path=, POST /_control/touch?path=&modified=, POST /_control/expire-sessions, POST /_control/damage-download
// {path, mode: flip|short|none}, GET /_control/logins (the log-ins and every
// session token issued). A status fault's "reason"
// is the error number of its reply.

const crypto = require('crypto');

const REFUSED = /[\\/:*?"<>|\u0000-\u001f]/;
const md5u = (s) => crypto.createHash('md5').update(Buffer.from(s, 'latin1')).digest('hex').toUpperCase();
const sha1 = (s) => crypto.createHash('sha1').update(Buffer.from(s, 'utf8')).digest('hex');
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const esc = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]);
const utc = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
const local = (ms) => utc(ms).replace('T', ' ').replace('Z', '');

// A value as XML: objects become elements, arrays repeat their element.
function xml(name, v) {
  if (v === undefined || v === null) return '';
  if (Array.isArray(v)) return '<' + name + '>' + v.map((x) => xml(x[0], x[1])).join('') + '</' + name + '>';
  if (typeof v === 'object')
    return '<' + name + '>' + Object.keys(v).map((k) => xml(k, v[k])).join('') + '</' + name + '>';
  return '<' + name + '>' + esc(v) + '</' + name + '>';
}

function create(core, opts) {
  const HttpError = core.HttpError;
  const account = {
    email: opts.email || 'user@example.com',
    password: opts.password || 'secret password',
    appId: opts.appId || '42511',
    apiKey: opts.apiKey || 'qv-mediafire-api-key',
  };
  const maxChunk = Math.min(1000, Number(opts.maxChunk || 1000));
  const newKeyEvery = Number(opts.newKeyEvery === undefined ? 1 : opts.newKeyEvery);
  const pollPending = Number(opts.pollPending || 0);
  const sessionLifetime = Number(opts.sessionLifetime || 600) * 1000;

  const sessions = new Map(); // token -> {key, time, expires, calls}
  const folders = new Map(); // folderkey -> {key, name, parent, created}
  const files = new Map(); // quickkey -> {key, name, parent, data, hash, created, secret}
  const uploads = new Map(); // upload key -> {quickkey, polls}
  const damaged = new Map(); // quickkey -> mode
  let logins = 0;
  const issued = []; // every session token handed out, for tests that look for them in logs
  const newKey = (n) => crypto.randomBytes(n).toString('hex').slice(0, n);

  // ---- Replies ----
  function reply(ctx, action, body, status = 200, extra = '') {
    const text =
      '<?xml version="1.0" encoding="utf-8"?><response><action>' + action + '</action>' + body +
      '<result>Success</result>' + extra + '<current_api_version>1.4</current_api_version></response>';
    core.send(ctx, status, { 'Content-Type': 'text/xml; charset=utf-8' }, text);
  }
  class MfError extends HttpError {
    constructor(status, number, message) {
      super(status, 'mediafire', message);
      this.number = number;
    }
  }
  core.errorBody = (e) => {
    e.headers['Content-Type'] = 'text/xml; charset=utf-8';
    // An injected fault may carry the service's error number as its reason.
    const number = e.number || Number(e.reason) || (e.status >= 500 ? 999 : 100);
    return (
      '<?xml version="1.0" encoding="utf-8"?><response><message>' + esc(e.faultMessage || e.message) +
      '</message><error>' + number + '</error><result>Error</result><current_api_version>1.4</current_api_version></response>'
    );
  };
  const fail = (number, message, status = 200) => new MfError(status, number, message);

  // ---- Signatures ----
  // The signed text: the path and query as sent, without "&signature=...".
  function signedSession(ctx) {
    const raw = ctx.req.url;
    const m = /&signature=([0-9A-Fa-f]*)$/.exec(raw);
    const token = ctx.query.get('session_token') || '';
    const s = sessions.get(token);
    if (!s || Date.now() > s.expires) throw fail(105, 'The Session Token is missing or invalid', 403);
    if (!m) throw fail(127, 'The signature is missing', 403);
    const text = String(s.key % 256) + s.time + raw.slice(0, m.index);
    if (md5u(text) !== m[1].toUpperCase()) throw fail(127, 'The signature is invalid', 403);
    return s;
  }
  // After a call that succeeded: whether the key moves on.
  function renew(s) {
    s.calls++;
    if (newKeyEvery > 0 && s.calls % newKeyEvery === 0) {
      s.key = (s.key * 16807) % 2147483647;
      return '<new_key>yes</new_key>';
    }
    return '<new_key>no</new_key>';
  }
  const signedRoute = (p, handler) =>
    core.route('GET', p, async (ctx) => {
      const s = signedSession(ctx);
      const out = await handler(ctx, s);
      reply(ctx, out.action, out.body, 200, renew(s));
    });

  // ---- The tree ----
  const kidsOf = (parent) => ({
    folders: [...folders.values()].filter((f) => f.parent === parent),
    files: [...files.values()].filter((f) => f.parent === parent),
  });
  function folderOf(key) {
    if (!key || key === 'myfiles') return '';
    if (!folders.has(key)) throw fail(112, 'Invalid folder key');
    return key;
  }
  function checkName(name) {
    if (!name || REFUSED.test(name) || name.length > 255 || name === '.' || name === '..')
      throw fail(114, 'The name is invalid: ' + name);
  }
  function pathOf(rec) {
    const parts = [rec.name];
    for (let p = rec.parent; p; p = folders.get(p).parent) parts.unshift(folders.get(p).name);
    return parts.join('/');
  }
  function addFolder(parent, name, created) {
    const key = newKey(13);
    folders.set(key, { key, name, parent, created: created || Date.now() });
    return key;
  }
  function putFile(parent, name, data, action, created) {
    const same = [...files.values()].find((f) => f.parent === parent && f.name.toLowerCase() === name.toLowerCase());
    if (same && action === 'replace') {
      Object.assign(same, { data, hash: sha256(data), secret: newKey(12), revision: same.revision + 1 });
      damaged.delete(same.key);
      return same.key;
    }
    if (same && action !== 'keep') return same.key;
    let n = name;
    for (let i = 1; same && [...files.values()].some((f) => f.parent === parent && f.name.toLowerCase() === n.toLowerCase()); i++) {
      const dot = name.lastIndexOf('.');
      n = dot > 0 ? name.slice(0, dot) + '(' + i + ')' + name.slice(dot) : name + '(' + i + ')';
    }
    const key = newKey(15);
    files.set(key, { key, name: n, parent, data, hash: sha256(data), created: created || Date.now(), secret: newKey(12), revision: 1 });
    return key;
  }
  const origin = (ctx) => 'http://' + (ctx.req.headers.host || '127.0.0.1');
  const fileXML = (ctx, f) =>
    xml('file', {
      quickkey: f.key,
      hash: f.hash,
      filename: f.name,
      size: String(f.data.length),
      created: local(f.created),
      created_utc: utc(f.created),
      revision: String(f.revision),
      links: {
        normal_download: origin(ctx) + '/file/' + f.key + '/' + encodeURIComponent(f.name) + '/file',
        direct_download: origin(ctx) + '/download/' + f.secret + '/' + f.key + '/' + encodeURIComponent(f.name),
      },
    });

  // ---- Log-in and session ----
  core.route('GET', '/api/1.4/user/get_session_token.php', (ctx) => {
    const q = ctx.query;
    if (q.get('token_version') !== '2') throw fail(100, 'token_version 2 is expected');
    if (q.get('application_id') !== account.appId) throw fail(108, 'The application ID is invalid', 403);
    const want = sha1(account.email + account.password + account.appId + account.apiKey);
    if ((q.get('signature') || '').toLowerCase() !== want) {
      if (q.get('email') !== account.email || q.get('password') !== account.password)
        throw fail(107, 'The credentials are invalid', 403);
      throw fail(127, 'The signature is invalid', 403);
    }
    logins++;
    const token = newKey(40) + crypto.randomBytes(30).toString('hex').slice(0, 40);
    const key = 1 + crypto.randomInt(2147483645);
    const time = (Date.now() / 1000).toFixed(4);
    sessions.set(token, { key, time, expires: Date.now() + sessionLifetime, calls: 0 });
    issued.push(token);
    reply(ctx, 'user/get_session_token', xml('session_token', token) + xml('secret_key', String(key)) + xml('time', time) +
      xml('ekey', newKey(32)) + xml('pkey', newKey(10)));
  });
  signedRoute('/api/1.4/user/renew_session_token.php', (ctx, s) => {
    const token = newKey(80);
    sessions.delete(ctx.query.get('session_token'));
    sessions.set(token, s);
    issued.push(token);
    s.expires = Date.now() + sessionLifetime;
    return { action: 'user/renew_session_token', body: xml('session_token', token) };
  });
  signedRoute('/api/1.4/user/get_info.php', () => ({
    action: 'user/get_info',
    body: xml('user_info', { email: account.email, display_name: 'Test User', premium: 'no' }),
  }));

  // ---- Folders ----
  signedRoute('/api/1.4/folder/get_content.php', (ctx) => {
    const q = ctx.query;
    const parent = folderOf(q.get('folder_key') || '');
    const type = q.get('content_type') || 'files';
    if (type !== 'folders' && type !== 'files') throw fail(100, 'content_type: folders or files');
    const chunk = Number(q.get('chunk') || 1);
    const size = Math.min(maxChunk, Number(q.get('chunk_size') || 100));
    if (!Number.isInteger(chunk) || chunk < 1 || !(size >= 1)) throw fail(100, 'chunk and chunk_size are positive numbers');
    const all = kidsOf(parent)[type].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const part = all.slice((chunk - 1) * size, chunk * size);
    const list =
      type === 'folders'
        ? part.map((f) => xml('folder', { folderkey: f.key, name: f.name, created: local(f.created), privacy: 'private' })).join('')
        : part.map((f) => fileXML(ctx, f)).join('');
    return {
      action: 'folder/get_content',
      body:
        '<asynchronous>no</asynchronous><folder_content>' + xml('chunk_size', String(size)) + xml('content_type', type) +
        xml('chunk_number', String(chunk)) + xml('folderkey', parent || 'myfiles') + '<' + type + '>' + list + '</' + type + '>' +
        xml('more_chunks', chunk * size < all.length ? 'yes' : 'no') + '</folder_content>',
    };
  });
  signedRoute('/api/1.4/folder/create.php', (ctx) => {
    const parent = folderOf(ctx.query.get('parent_key') || '');
    const name = ctx.query.get('foldername') || '';
    checkName(name);
    const key = addFolder(parent, name);
    return { action: 'folder/create', body: xml('folder_key', key) + xml('folderkey', key) + xml('name', name) };
  });
  signedRoute('/api/1.4/folder/delete.php', (ctx) => {
    const key = ctx.query.get('folder_key') || '';
    if (!folders.has(key)) throw fail(112, 'Invalid folder key');
    const drop = (k) => {
      for (const f of [...files.values()]) if (f.parent === k) files.delete(f.key);
      for (const f of [...folders.values()]) if (f.parent === k) drop(f.key);
      folders.delete(k);
    };
    drop(key);
    return { action: 'folder/delete', body: '' };
  });

  // ---- Files ----
  signedRoute('/api/1.4/file/delete.php', (ctx) => {
    const keys = (ctx.query.get('quick_key') || '').split(',');
    for (const k of keys) if (!files.has(k)) throw fail(110, 'Invalid quickkey');
    for (const k of keys) files.delete(k);
    return { action: 'file/delete', body: '' };
  });
  signedRoute('/api/1.4/file/get_info.php', (ctx) => {
    const f = files.get(ctx.query.get('quick_key') || '');
    if (!f) throw fail(110, 'Invalid quickkey');
    return { action: 'file/get_info', body: xml('file_info', { quickkey: f.key, filename: f.name, hash: f.hash,
      size: String(f.data.length), created: local(f.created), created_utc: utc(f.created), parent_folderkey: f.parent || 'myfiles',
      links: { direct_download: origin(ctx) + '/download/' + f.secret + '/' + f.key + '/' + encodeURIComponent(f.name) } }) };
  });

  // file/update: the file's new name (MediaFire Core API 1.4, "File":
  // update, quick_key and filename).
  signedRoute('/api/1.4/file/update.php', (ctx) => {
    const f = files.get(ctx.query.get('quick_key') || '');
    if (!f) throw fail(110, 'Invalid quickkey');
    const name = ctx.query.get('filename');
    if (name !== null) {
      checkName(name);
      f.name = name;
    }
    return { action: 'file/update', body: xml('asynchronous', 'no') + xml('new_device_revision', String(f.revision)) };
  });
  // file/update_file: the file to_quickkey takes the content of the file
  // from_quickkey, which goes; "Only files with the same file extension can
  // be used with this operation" (MediaFire Core API 1.4, "File":
  // update_file).
  const extOf = (name) => {
    const dot = name.lastIndexOf('.');
    return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  };
  signedRoute('/api/1.4/file/update_file.php', (ctx) => {
    const from = files.get(ctx.query.get('from_quickkey') || '');
    const to = files.get(ctx.query.get('to_quickkey') || '');
    if (!from || !to) throw fail(110, 'Invalid quickkey');
    if (extOf(from.name) !== extOf(to.name)) throw fail(100, 'The files do not have the same file extension');
    Object.assign(to, { data: from.data, hash: from.hash, secret: newKey(12), revision: to.revision + 1 });
    damaged.delete(to.key);
    if (from.key !== to.key) files.delete(from.key);
    return { action: 'file/update_file', body: xml('asynchronous', 'no') + xml('new_device_revision', String(to.revision)) };
  });

  // ---- Uploads ----
  // The one part of a multipart body: its file name and data.
  function onePart(body, type) {
    const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(type || '');
    if (!m) throw fail(100, 'multipart/form-data with a boundary is expected');
    const b = Buffer.from('--' + (m[1] || m[2]));
    const start = body.indexOf(b);
    const headEnd = body.indexOf('\r\n\r\n', start);
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), b]), headEnd);
    if (start < 0 || headEnd < 0 || next < 0) throw fail(100, 'the multipart body is malformed');
    const head = body.subarray(start, headEnd).toString('utf8');
    if (!/name="Filedata"/.test(head)) throw fail(100, 'the part "Filedata" is missing');
    return body.subarray(headEnd + 4, next);
  }
  // A POST with the file's bytes in a multipart part; X-Filesize and
  // X-Filehash (SHA-256), where given, must fit the bytes (MediaFire Core
  // API 1.4, "Upload": upload/simple "must be POST requests"; "Uploading
  // Concepts": X-Filesize, X-Filehash, X-Filename).
  core.route('POST', '/api/1.4/upload/simple.php', async (ctx) => {
    const s = signedSession(ctx);
    const parent = folderOf(ctx.query.get('folder_key') || '');
    const body = await core.readBody(ctx.req, 1 << 30);
    const data = onePart(body, ctx.req.headers['content-type']);
    let name;
    try {
      name = decodeURIComponent(ctx.req.headers['x-filename'] || '');
    } catch {
      throw fail(114, 'x-filename is not percent-encoded UTF-8');
    }
    checkName(name);
    const size = ctx.req.headers['x-filesize'];
    if (size !== undefined && Number(size) !== data.length)
      throw fail(100, 'x-filesize ' + size + ' does not match the ' + data.length + ' bytes sent');
    const hash = ctx.req.headers['x-filehash'];
    if (hash !== undefined && hash.toLowerCase() !== sha256(data)) throw fail(100, 'x-filehash does not match the data');
    const quickkey = putFile(parent, name, data, ctx.query.get('action_on_duplicate') || 'skip');
    const key = newKey(11);
    uploads.set(key, { quickkey, polls: 0 });
    reply(ctx, 'upload/simple', xml('doupload', { result: '0', key }) + xml('server', 'live'), 200, renew(s));
  });
  core.route('GET', '/api/1.4/upload/poll_upload.php', (ctx) => {
    const u = uploads.get(ctx.query.get('key') || '');
    if (!u) throw fail(100, 'Upload key not found');
    u.polls++;
    if (u.polls <= pollPending) {
      reply(ctx, 'upload/poll_upload', xml('doupload', { result: '0', status: '5', description: 'Transfer in progress', fileerror: '' }));
      return;
    }
    const f = files.get(u.quickkey);
    reply(ctx, 'upload/poll_upload', xml('doupload', { result: '0', status: '99', description: 'No more requests for this key',
      fileerror: '', quickkey: u.quickkey, filename: f ? f.name : '', size: f ? String(f.data.length) : '0', hash: f ? f.hash : '' }));
  });

  // ---- Downloads ----
  core.route('GET', '/download/:secret/:quickkey/:name', (ctx) => {
    const f = files.get(ctx.params.quickkey);
    if (!f || f.secret !== ctx.params.secret) throw new HttpError(404, 'not_found', 'no such file');
    let data = f.data;
    const mode = damaged.get(f.key);
    if (mode === 'flip' && data.length > 0) {
      data = Buffer.from(data);
      data[0] ^= 0xff;
    } else if (mode === 'short') {
      data = data.subarray(0, Math.floor(data.length / 2));
    }
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, data);
  });

  // ---- Control ----
  // The tests' back door: a file's bytes, and an item's time set, by path.
  const atPath = (p) => [...folders.values(), ...files.values()].find((r) => '/' + pathOf(r) === p);
  const folderAt = (names) => {
    let parent = '';
    for (const n of names) {
      const f = [...folders.values()].find((x) => x.parent === parent && x.name === n);
      parent = f ? f.key : addFolder(parent, n);
    }
    return parent;
  };
  core.route('PUT', '/_control/folder', (ctx) => {
    core.json(ctx, 200, { key: folderAt((ctx.query.get('path') || '').split('/').filter((x) => x)) });
  });
  core.route('PUT', '/_control/file', async (ctx) => {
    const names = (ctx.query.get('path') || '').split('/').filter((x) => x);
    if (!names.length) throw fail(114, 'path= is missing', 400);
    const data = await core.readBody(ctx.req, 1 << 28);
    core.json(ctx, 200, { key: putFile(folderAt(names.slice(0, -1)), names[names.length - 1], data, 'replace') });
  });
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    if (!r || !r.data) throw fail(110, 'no file there', 404);
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, r.data);
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || Number.isNaN(t)) throw fail(110, 'no item there, or no time', 404);
    r.created = t;
    core.json(ctx, 200, { key: r.key });
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const out = [];
    for (const f of folders.values()) out.push({ path: '/' + pathOf(f), type: 'folder', key: f.key });
    for (const f of files.values())
      out.push({ path: '/' + pathOf(f), type: 'file', key: f.key, size: f.data.length, sha256: f.hash, created_utc: utc(f.created) });
    out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    core.json(ctx, 200, { items: out });
  });
  // Folders along the path are made where missing.
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req, 1 << 28);
    const parts = String(b.path || '').split('/').filter((x) => x);
    if (!parts.length) throw new HttpError(400, 'invalid_request', 'path is required');
    let parent = '';
    for (const p of parts.slice(0, -1)) {
      const f = [...folders.values()].find((x) => x.parent === parent && x.name === p);
      parent = f ? f.key : addFolder(parent, p);
    }
    const last = parts[parts.length - 1];
    const created = b.created ? Date.parse(b.created) : undefined;
    if (b.folder) {
      core.json(ctx, 200, { key: addFolder(parent, last, created) });
      return;
    }
    core.json(ctx, 200, { key: putFile(parent, last, Buffer.from(b.data || '', 'base64'), 'replace', created) });
  });
  core.route('POST', '/_control/expire-sessions', (ctx) => {
    for (const s of sessions.values()) s.expires = 0;
    core.json(ctx, 204);
  });
  core.route('POST', '/_control/damage-download', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const f = [...files.values()].find((x) => pathOf(x) === b.path);
    if (!f) throw new HttpError(404, 'not_found', 'no file ' + b.path);
    if (b.mode === 'none') damaged.delete(f.key);
    else damaged.set(f.key, b.mode === 'short' ? 'short' : 'flip');
    core.json(ctx, 204);
  });
  core.route('GET', '/_control/logins', (ctx) => core.json(ctx, 200, { logins, tokens: issued }));
}

module.exports = { create };
