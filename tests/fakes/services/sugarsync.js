'use strict';
// "sugarsync": a test server that answers as SugarSync's XML interface
// does (see ../README.md): the app authorisation (user name, password,
// application and key pair give a refresh token in Location), the token
// authorisation (an access token in Location, its expiry and the user's
// URL in the body), the user resource, the sync folders, folder
// information and contents in pages (start, max, hasMore), folders and
// file entries made by POST, file data by PUT and GET of <file>/data,
// file information updates (name and parent), deletion, and expired
// access tokens. Every item is named by its URL, which the client uses
// as it gets it.

const crypto = require('crypto');

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

const xmlEsc = (s) =>
  String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&apos;');

function xmlUnesc(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#\d+|amp|lt|gt|quot|apos);/g, (_, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }[e];
  });
}

// The text of the first element Tag of a request body, or null.
function field(xml, tag) {
  const m = new RegExp('<' + tag + '>([\\s\\S]*?)</' + tag + '>').exec(xml);
  if (m) return xmlUnesc(m[1]);
  return new RegExp('<' + tag + '\\s*/>').test(xml) ? '' : null;
}

// The root element's name of a request body (after a declaration).
function rootName(xml) {
  const m = /^\s*(?:<\?[\s\S]*?\?>\s*)?<([A-Za-z]+)[\s>]/.exec(xml);
  return m ? m[1] : null;
}

// "2026-12-30T07:29:14.000-08:00": the service's times, whole seconds in
// the Pacific zone.
function sugarTime(ms) {
  const d = new Date(Math.floor(ms / 1000) * 1000 - 8 * 3600 * 1000);
  return d.toISOString().replace(/Z$/, '-08:00');
}

function create(core, opts) {
  const HttpError = core.HttpError;
  const username = opts.username || 'qv-user@example.com';
  const password = opts.password || 'qv-password';
  const accessKey = opts.accessKey || 'qv-sugar-key';
  const privateKey = opts.privateKey || 'qv-sugar-private';
  const application = opts.application || '/sc/1000001/1_2000002';
  const tokenLifetime = Number(opts.tokenLifetime || 3600);
  const maxPage = Number(opts.maxPageSize || 500);
  const quota = Number(opts.quota || 5368709120);
  const uid = '5660001';

  const origin = () => 'http://127.0.0.1:' + core.server.address().port;

  // Error replies: a status line's text and an empty or short body, as the
  // service answers.
  core.errorBody = (e) => (e.status === 401 ? 'Authorization required.' : e.faultMessage || e.message || '');
  const fail = (status, text) => new HttpError(status, String(status), text);

  // ---- Tokens ----
  const refreshTokens = new Set();
  const accessTokens = new Map(); // URL -> expiry (ms)
  const newTok = () => crypto.randomBytes(18).toString('base64url');
  // Authorised requests left until every access token runs out (0: no
  // such countdown).
  let expireAfter = 0;
  function requireAuth(ctx) {
    if (expireAfter > 0 && --expireAfter === 0) for (const t of accessTokens.keys()) accessTokens.set(t, 0);
    const a = (ctx.req.headers.authorization || '').trim();
    const exp = accessTokens.get(a);
    if (exp === undefined) throw fail(401, 'no valid access token');
    if (Date.now() >= exp) throw fail(401, 'the access token has expired');
  }

  // ---- Items ----
  // id -> {id, kind: 'folder'|'file', name, parent, created, modified,
  //        data: Buffer|null, syncFolder: bool}
  const items = new Map();
  // IDs from a seed of this server's own: two servers never share them.
  let seq = crypto.randomInt(1, 1000000) * 1000;
  const newId = () => ':sc:' + uid + ':' + ++seq;
  const ref = (r) => origin() + '/' + r.kind + '/' + r.id;
  const kidsOf = (id) => [...items.values()].filter((r) => r.parent === id);
  function syncFolder(name) {
    const now = Date.now();
    const r = { id: newId(), kind: 'folder', name, parent: null, created: now, modified: now, data: null, syncFolder: true };
    items.set(r.id, r);
    return r;
  }
  const mySugarSync = syncFolder('My SugarSync');
  const magicBriefcase = syncFolder('Magic Briefcase');
  const webArchive = syncFolder('Web Archive');
  const mobilePhotos = syncFolder('Mobile Photos');
  const deletedFolder = { id: newId(), kind: 'folder', name: 'Deleted Files', parent: null, created: 0, modified: 0, data: null };
  items.set(deletedFolder.id, deletedFolder);
  let used = 0;
  // What the next replies misstate: file information one byte larger,
  // downloads one byte short.
  const lies = { infoSize: 0, shortData: 0 };

  // Names the service refuses: empty, over 255 bytes, control characters
  // or one of \ / : * ? " < > |.
  function checkName(n) {
    if (n === null || n === '' || Buffer.byteLength(n) > 255 || /[\u0000-\u001f\\/:*?"<>|]/.test(n))
      throw fail(400, 'Bad Request: invalid displayName');
  }
  function get(kind, id) {
    const r = items.get(id);
    if (!r || r.kind !== kind || r.deleted) throw fail(404, 'Not Found');
    return r;
  }
  function subtree(id) {
    const out = [id];
    for (let i = 0; i < out.length; i++) for (const k of kidsOf(out[i])) out.push(k.id);
    return out;
  }
  const sendXml = (ctx, status, body, headers) =>
    core.send(ctx, status, Object.assign({ 'Content-Type': 'application/xml; charset=UTF-8' }, headers || {}), DECL + body);
  // The requests with an XML body name it as such: "The content type must
  // be application/xml, and the character encoding must be UTF-8" (SugarSync
  // API reference, "Creating a File", "Creating a Folder", "Updating File
  // Information", "Creating an Access Token": Request Header).
  const readXml = async (ctx) => {
    const ct = String(ctx.req.headers['content-type'] || '');
    if (!/^application\/xml\s*;\s*charset="?utf-8"?\s*$/i.test(ct)) {
      await core.readBody(ctx.req, 1 << 20);
      throw fail(400, 'Bad Request: Content-Type must be application/xml; charset=UTF-8, not "' + ct + '"');
    }
    return (await core.readBody(ctx.req, 1 << 20)).toString('utf8');
  };

  function collectionXml(r, type) {
    return '<collection type="' + type + '"><displayName>' + xmlEsc(r.name) + '</displayName><ref>' + ref(r) +
      '</ref><contents>' + ref(r) + '/contents</contents></collection>';
  }
  function fileXml(r, withParent) {
    let s = '<file><displayName>' + xmlEsc(r.name) + '</displayName><ref>' + ref(r) + '</ref>';
    let size = r.data ? r.data.length : 0;
    if (withParent && lies.infoSize > 0) {
      lies.infoSize--;
      size++;
    }
    s += '<size>' + size + '</size><lastModified>' + sugarTime(r.modified) + '</lastModified><timeCreated>' +
      sugarTime(r.created) + '</timeCreated><mediaType>application/octet-stream</mediaType><presentOnServer>' +
      (r.data ? 'true' : 'false') + '</presentOnServer>';
    if (withParent) s += '<parent>' + origin() + '/folder/' + r.parent + '</parent>';
    if (r.data) s += '<fileData>' + ref(r) + '/data</fileData>';
    return s + '</file>';
  }

  // ---- Authorisation ----
  core.route('POST', '/app-authorization', async (ctx) => {
    const b = await readXml(ctx);
    if (rootName(b) !== 'appAuthorization') throw fail(400, 'Bad Request');
    if (field(b, 'application') !== application || field(b, 'accessKeyId') !== accessKey || field(b, 'privateAccessKey') !== privateKey)
      throw fail(401, 'Authorization required: unknown application or key pair');
    if (field(b, 'username') !== username || field(b, 'password') !== password)
      throw fail(401, 'Authorization required: wrong user name or password');
    const t = origin() + '/app-authorization/' + newTok();
    refreshTokens.add(t);
    sendXml(ctx, 201, '<appAuthorization><user>' + origin() + '/user/' + uid + '</user></appAuthorization>', { Location: t });
  });
  core.route('POST', '/authorization', async (ctx) => {
    const b = await readXml(ctx);
    if (rootName(b) !== 'tokenAuthRequest') throw fail(400, 'Bad Request');
    if (field(b, 'accessKeyId') !== accessKey || field(b, 'privateAccessKey') !== privateKey)
      throw fail(401, 'Authorization required: unknown key pair');
    if (!refreshTokens.has(field(b, 'refreshToken') || '')) throw fail(401, 'Authorization required: unknown refresh token');
    const t = origin() + '/authorization/' + newTok();
    const exp = Date.now() + tokenLifetime * 1000;
    accessTokens.set(t, exp);
    sendXml(ctx, 201, '<authorization><expiration>' + sugarTime(exp) + '</expiration><user>' + origin() + '/user/' + uid +
      '</user></authorization>', { Location: t });
  });

  // ---- The user ----
  core.route('GET', '/user/:uid', (ctx) => {
    requireAuth(ctx);
    if (ctx.params.uid !== uid) throw fail(403, 'Forbidden');
    const u = origin() + '/user/' + uid;
    sendXml(ctx, 200, '<user><username>' + xmlEsc(username) + '</username><nickname>qv</nickname><salt>c2FsdA==</salt>' +
      '<quota><limit>' + quota + '</limit><usage>' + used + '</usage></quota>' +
      '<workspaces>' + u + '/workspaces/contents</workspaces><syncfolders>' + u + '/folders/contents</syncfolders>' +
      '<deleted>' + ref(deletedFolder) + '</deleted><magicBriefcase>' + ref(magicBriefcase) + '</magicBriefcase>' +
      '<webArchive>' + ref(webArchive) + '</webArchive><mobilePhotos>' + ref(mobilePhotos) + '</mobilePhotos>' +
      '<albums>' + u + '/albums/contents</albums><recentActivities>' + u + '/recentActivities/contents</recentActivities>' +
      '<receivedShares>' + u + '/receivedShares/contents</receivedShares><publicLinks>' + u + '/publicLinks/contents</publicLinks>' +
      '<maximumPublicLinkSize>25</maximumPublicLinkSize></user>');
  });
  core.route('GET', '/user/:uid/folders/contents', (ctx) => {
    requireAuth(ctx);
    if (ctx.params.uid !== uid) throw fail(403, 'Forbidden');
    const list = [...items.values()].filter((r) => r.syncFolder);
    sendXml(ctx, 200, '<collectionContents start="0" hasMore="false" end="' + (list.length - 1) + '">' +
      list.map((r) => collectionXml(r, 'syncFolder')).join('') + '</collectionContents>');
  });

  // ---- Folders ----
  core.route('GET', '/folder/:id', (ctx) => {
    requireAuth(ctx);
    const r = get('folder', ctx.params.id);
    const u = ref(r);
    sendXml(ctx, 200, '<folder><displayName>' + xmlEsc(r.name) + '</displayName><dsid>/sc/' + uid + '/' + seq +
      '</dsid><timeCreated>' + sugarTime(r.created) + '</timeCreated>' +
      (r.parent ? '<parent>' + origin() + '/folder/' + r.parent + '</parent>' : '') +
      '<collections>' + u + '/contents?type=folder</collections><files>' + u + '/contents?type=file</files><contents>' + u +
      '/contents</contents></folder>');
  });
  core.route('GET', '/folder/:id/contents', (ctx) => {
    requireAuth(ctx);
    const r = get('folder', ctx.params.id);
    const type = ctx.query.get('type');
    const start = Number(ctx.query.get('start') || 0);
    const max = Math.min(maxPage, Number(ctx.query.get('max') || maxPage));
    if (!Number.isInteger(start) || start < 0 || !Number.isInteger(max) || max < 1) throw fail(400, 'Bad Request: start or max');
    // Folders first, then files, each in the order made.
    const kids = kidsOf(r.id).filter((k) => !k.deleted);
    const all = [...kids.filter((k) => k.kind === 'folder'), ...kids.filter((k) => k.kind === 'file')].filter(
      (k) => !type || (type === 'folder' ? k.kind === 'folder' : k.kind === 'file'));
    const page = all.slice(start, start + max);
    const end = start + page.length - 1;
    sendXml(ctx, 200, '<collectionContents start="' + start + '" hasMore="' + (start + page.length < all.length) + '" end="' + end + '">' +
      page.map((k) => (k.kind === 'folder' ? collectionXml(k, 'folder') : fileXml(k, false))).join('') + '</collectionContents>');
  });
  // A folder (<folder>) or an empty file entry (<file>) in the folder.
  core.route('POST', '/folder/:id', async (ctx) => {
    requireAuth(ctx);
    const p = get('folder', ctx.params.id);
    const b = await readXml(ctx);
    const kind = rootName(b);
    if (kind !== 'folder' && kind !== 'file') throw fail(400, 'Bad Request');
    const name = field(b, 'displayName');
    checkName(name);
    // A file is made with its displayName and mediaType ("Creating a File":
    // Request Body).
    if (kind === 'file' && !field(b, 'mediaType')) throw fail(400, 'Bad Request: a file needs its mediaType');
    const now = Date.now();
    const r = { id: newId(), kind, name, parent: p.id, created: now, modified: now, data: null };
    items.set(r.id, r);
    core.send(ctx, 201, { Location: ref(r) }, '');
  });
  core.route('PUT', '/folder/:id', async (ctx) => {
    requireAuth(ctx);
    const r = get('folder', ctx.params.id);
    const b = await readXml(ctx);
    const name = field(b, 'displayName');
    if (name !== null) {
      checkName(name);
      r.name = name;
    }
    sendXml(ctx, 200, '<folder><displayName>' + xmlEsc(r.name) + '</displayName></folder>');
  });
  core.route('DELETE', '/folder/:id', (ctx) => {
    requireAuth(ctx);
    const r = get('folder', ctx.params.id);
    if (r.syncFolder || r === deletedFolder) throw fail(403, 'Forbidden');
    for (const id of subtree(r.id)) {
      const x = items.get(id);
      if (x.data) used -= x.data.length;
      items.delete(id);
    }
    core.send(ctx, 204, {}, '');
  });

  // ---- Files ----
  core.route('GET', '/file/:id', (ctx) => {
    requireAuth(ctx);
    sendXml(ctx, 200, fileXml(get('file', ctx.params.id), true));
  });
  // New name and parent folder (a move when the parent changes).
  core.route('PUT', '/file/:id', async (ctx) => {
    requireAuth(ctx);
    const r = get('file', ctx.params.id);
    const b = await readXml(ctx);
    if (rootName(b) !== 'file') throw fail(400, 'Bad Request');
    const name = field(b, 'displayName');
    const parent = field(b, 'parent');
    let to = null;
    if (parent !== null) {
      const m = /\/folder\/([^/?]+)$/.exec(parent);
      if (!m) throw fail(400, 'Bad Request: parent');
      to = get('folder', decodeURIComponent(m[1]));
    }
    if (name !== null) checkName(name);
    if (name !== null) r.name = name;
    if (to) r.parent = to.id;
    sendXml(ctx, 200, fileXml(r, true));
  });
  core.route('DELETE', '/file/:id', (ctx) => {
    requireAuth(ctx);
    const r = get('file', ctx.params.id);
    if (r.data) used -= r.data.length;
    items.delete(r.id);
    core.send(ctx, 204, {}, '');
  });
  core.route('PUT', '/file/:id/data', async (ctx) => {
    requireAuth(ctx);
    const r = get('file', ctx.params.id);
    const len = ctx.req.headers['content-length'];
    if (len === undefined) throw fail(411, 'Length Required');
    const buf = await core.readBody(ctx.req, 1 << 30);
    if (used - (r.data ? r.data.length : 0) + buf.length > quota) throw fail(507, 'Insufficient Storage');
    if (r.data) used -= r.data.length;
    r.data = buf;
    used += buf.length;
    r.modified = Date.now();
    core.send(ctx, 204, {}, '');
  });
  core.route('GET', '/file/:id/data', (ctx) => {
    requireAuth(ctx);
    const r = get('file', ctx.params.id);
    if (!r.data) throw fail(404, 'Not Found: no data');
    let data = r.data;
    if (lies.shortData > 0 && data.length > 0) {
      lies.shortData--;
      data = data.subarray(0, data.length - 1);
    }
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, data);
  });

  // ---- Control ----
  // Every access token runs out now, or ({"after": N}) when N more
  // authorised requests have come.
  core.route('POST', '/_control/expire-access', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    if (b.after !== undefined) expireAfter = Number(b.after);
    else for (const t of accessTokens.keys()) accessTokens.set(t, 0);
    core.json(ctx, 204);
  });
  // {"what": "infoSize" | "shortData", "count": N}
  core.route('POST', '/_control/lie', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    if (!(b.what in lies)) throw new HttpError(400, 'invalid_request', 'what: infoSize or shortData');
    lies[b.what] += b.count === undefined ? 1 : Number(b.count);
    core.json(ctx, 204);
  });
  function folderPath(names) {
    let at = mySugarSync;
    for (const n of names) {
      checkName(n);
      let c = kidsOf(at.id).find((k) => k.kind === 'folder' && k.name === n);
      if (!c) {
        const now = Date.now();
        c = { id: newId(), kind: 'folder', name: n, parent: at.id, created: now, modified: now, data: null };
        items.set(c.id, c);
      }
      at = c;
    }
    return at;
  }
  // A file with the body's bytes at ?path=/a/b.txt below "My SugarSync"
  // (folders made); ?dup=1 adds a second file of that name.
  core.route('PUT', '/_control/file', async (ctx) => {
    const names = (ctx.query.get('path') || '').split('/').filter((x) => x);
    if (!names.length) throw new HttpError(400, 'invalid_request', 'path= is missing');
    const buf = await core.readBody(ctx.req, 1 << 30);
    const p = folderPath(names.slice(0, -1));
    const name = names[names.length - 1];
    let r = ctx.query.get('dup') ? null : kidsOf(p.id).find((k) => k.kind === 'file' && k.name === name);
    if (!r) {
      r = { id: newId(), kind: 'file', name, parent: p.id, created: Date.now(), modified: 0, data: null };
      items.set(r.id, r);
    }
    if (r.data) used -= r.data.length;
    r.data = buf;
    used += buf.length;
    r.modified = Date.now();
    core.json(ctx, 200, { ref: ref(r) });
  });
  // {"path": "/Base", "folders": F, "filesPerFolder": N, "size": S}: F
  // folders d0.. below the path, N files of S bytes in each.
  core.route('POST', '/_control/seed', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    const base = String(b.path || '/seed').split('/').filter((x) => x);
    const now = Date.now();
    for (let f = 0; f < Number(b.folders || 1); f++) {
      const dir = folderPath([...base, 'd' + f]);
      for (let i = 0; i < Number(b.filesPerFolder || 0); i++) {
        const data = Buffer.alloc(Number(b.size || 0), (f * 31 + i) & 0xff);
        const r = { id: newId(), kind: 'file', name: 'f' + i + '.bin', parent: dir.id, created: now, modified: now, data };
        items.set(r.id, r);
        used += data.length;
      }
    }
    core.json(ctx, 200, { ref: ref(folderPath(base)) });
  });
  // ?dup=1: a second folder of that name beside the first.
  core.route('PUT', '/_control/folder', (ctx) => {
    const names = (ctx.query.get('path') || '').split('/').filter((x) => x);
    if (!ctx.query.get('dup') || !names.length) return core.json(ctx, 200, { ref: ref(folderPath(names)) });
    const p = folderPath(names.slice(0, -1));
    const now = Date.now();
    const r = { id: newId(), kind: 'folder', name: names[names.length - 1], parent: p.id, created: now, modified: now, data: null };
    items.set(r.id, r);
    core.json(ctx, 200, { ref: ref(r) });
  });
  // Every item below "My SugarSync" by path, with its size, MD5 and
  // lastModified (RFC 3339 UTC).
  // The tests' back door: an item's bytes, and its time set, by path.
  const atPath = (p) => {
    const names = p.split('/').filter((x) => x);
    let at = mySugarSync;
    for (const n of names) {
      at = kidsOf(at.id).find((k) => k.name === n);
      if (!at) return null;
    }
    return names.length ? at : null;
  };
  core.route('GET', '/_control/content', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    if (!r || r.kind !== 'file') throw fail(404, 'Not Found');
    core.send(ctx, 200, { 'Content-Type': 'application/octet-stream' }, r.data || Buffer.alloc(0));
  });
  core.route('POST', '/_control/touch', (ctx) => {
    const r = atPath(ctx.query.get('path') || '');
    const t = Date.parse(ctx.query.get('modified') || '');
    if (!r || Number.isNaN(t)) throw fail(404, 'Not Found');
    r.modified = t;
    core.json(ctx, 200, { ref: ref(r) });
  });
  core.route('GET', '/_control/dump', (ctx) => {
    const pathOf = (r) => {
      const names = [];
      for (let x = r; x && x !== mySugarSync; x = items.get(x.parent)) names.unshift(x.name);
      return '/' + names.join('/');
    };
    const below = (r) => {
      for (let x = r; x; x = items.get(x.parent)) if (x === mySugarSync) return x !== r;
      return false;
    };
    const out = [...items.values()].filter(below).map((r) => ({
      path: pathOf(r), ref: ref(r), folder: r.kind === 'folder',
      size: r.data ? r.data.length : 0, present: !!r.data,
      md5: r.data ? crypto.createHash('md5').update(r.data).digest('hex') : '',
      lastModified: new Date(Math.floor(r.modified / 1000) * 1000).toISOString(),
    }));
    out.sort((x, y) => (x.path < y.path ? -1 : x.path > y.path ? 1 : 0));
    core.json(ctx, 200, { items: out, used });
  });
}

module.exports = { create };
