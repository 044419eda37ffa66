#!/usr/bin/env node
'use strict';
// The Box test server against the official Node client (box-node-sdk from
// build/npm):
//   node box-client.js <scratch folder> <node_modules folder>
// Starts the server itself (--port 0), authorises with a code, then lists
// with marker and offset pages, uploads in one request and through upload
// sessions (one whose part is dropped and one broken half way and resumed
// from the server's list of parts), downloads whole and in a range (by the
// redirect to a one-time URL, as Box answers them), renames,
// deletes, reads the event stream, and recovers from an expired token and
// a 429. Prints "all ok" at the end; a failed check ends it with status 1.

const path = require('path');
const crypto = require('crypto');
const { Readable } = require('stream');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch, modules] = process.argv.slice(2);
if (!scratch || !modules) {
  console.error('usage: box-client.js <scratch folder> <node_modules folder>');
  process.exit(2);
}
let sdk;
let nets;
let utils;
try {
  const base = path.join(path.resolve(modules), 'box-node-sdk');
  sdk = require(base);
  nets = require(path.join(base, 'lib', 'networking', 'index.js'));
  utils = require(path.join(base, 'lib', 'internal', 'utils.js'));
} catch (e) {
  console.log('FAIL: the npm package box-node-sdk is not installed in ' + modules +
    ' (' + e.message.split('\n')[0] + '): run scripts/install-deps.sh (npm ci of package-lock.json into build/npm)');
  process.exit(1);
}

const { check, failures } = makeCheck();
const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');
const bytes = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + seed * 7 + (i >> 8)) & 0xff;
  return b;
};
async function readAll(stream) {
  const parts = [];
  for await (const c of stream) parts.push(Buffer.from(c));
  return Buffer.concat(parts);
}
async function expectError(p, status, code, what) {
  try {
    await p;
    check(false, what + ': no error');
  } catch (e) {
    const st = e.responseInfo ? e.responseInfo.statusCode : undefined;
    const c = e.responseInfo && e.responseInfo.body ? e.responseInfo.body.code : undefined;
    check(st === status && c === code, what + ': status and code', { st, c, msg: String(e.message).slice(0, 300) });
    return e;
  }
}

(async () => {
  const PART = 262144;
  const srv = await start('box', path.join(scratch, 'box-client'), ['--part-size', String(PART),
    '--min-session-size', String(PART + 1), '--download-redirect', '1']);
  const port = srv.port;
  const origin = 'http://127.0.0.1:' + port;
  try {
    const session = new nets.NetworkSession({
      baseUrls: new nets.BaseUrls({ baseUrl: origin, uploadUrl: origin + '/api', oauth2Url: origin + '/api/oauth2' }),
      // Short waits between retries keep the test quick.
      retryStrategy: new nets.BoxRetryStrategy({ retryBaseInterval: 0.05 }),
    });
    // Authorisation code: the browser step by hand, then the client's exchange.
    const auth = new sdk.BoxOAuth({ config: new sdk.OAuthConfig({ clientId: 'qv-box', clientSecret: 'qv-box-secret' }) });
    const authorizeUrl = new URL(auth.getAuthorizeUrl({ redirectUri: 'http://127.0.0.1:9/cb', state: 's1' }));
    const r = await raw(port, 'GET', '/api/oauth2/authorize' + authorizeUrl.search);
    check(r.status === 302, 'authorize redirects', r.status);
    const loc = new URL(r.headers.location);
    check(loc.searchParams.get('state') === 's1', 'authorize keeps the state');
    const tok = await auth.getTokensAuthorizationCodeGrant(loc.searchParams.get('code'), session);
    check(tok.accessToken && tok.refreshToken, 'code exchange gives both tokens', tok);
    const client = new sdk.BoxClient({ auth, networkSession: session });

    const me = await client.users.getUserMe();
    check(me.login === 'test@example.com' && me.spaceAmount > 0, 'users/me', me.rawData);

    const docs = await client.folders.createFolder({ name: 'Docs', parent: { id: '0' } });
    check(docs.type === 'folder' && docs.name === 'Docs', 'folder made', docs.rawData);
    const e409 = await expectError(client.folders.createFolder({ name: 'DOCS', parent: { id: '0' } }), 409,
      'item_name_in_use', 'a folder name taken in another case');
    if (e409) {
      const conf = e409.responseInfo.body.context_info.conflicts;
      check(Array.isArray(conf) && conf[0].id === docs.id, 'the conflict names the folder', conf);
    }

    const startPos = (await client.events.getEvents({ streamPosition: 'now' })).nextStreamPosition;

    // Uploads in one request, with content times.
    const files = {};
    for (let i = 0; i < 7; i++) {
      const name = 'f' + i + '.bin';
      const data = bytes(1000 + i * 37, i);
      const up = await client.uploads.uploadFile({
        attributes: { name, parent: { id: docs.id }, contentModifiedAt: utils.dateTimeFromString('2020-01-02T03:04:05Z') },
        file: Readable.from([data]),
      });
      const f = up.entries[0];
      const fr = up.rawData.entries[0];
      check(f.sha1 === sha1(data) && f.size === data.length, 'one-request upload ' + name, fr);
      check(fr.content_modified_at === '2020-01-01T19:04:05-08:00', 'content time kept, in the offset the server writes', fr.content_modified_at);
      files[name] = { id: f.id, data };
    }
    await expectError(client.uploads.uploadFile({ attributes: { name: 'F0.BIN', parent: { id: docs.id } },
      file: Readable.from([Buffer.from('x')]) }), 409, 'item_name_in_use', 'a file name taken in another case');

    // Pages: markers and offsets, each name once.
    const seen = [];
    let marker;
    let pages = 0;
    do {
      const page = await client.folders.getFolderItems(docs.id, { queryParams: { usemarker: true, limit: 3, marker, fields: ['name', 'sha1'] } });
      pages++;
      for (const it of page.entries) seen.push(it.name);
      marker = page.nextMarker || undefined;
    } while (marker && pages < 10);
    check(pages === 3 && seen.join() === Object.keys(files).sort().join(), 'marker pages', { pages, seen });
    const off = await client.folders.getFolderItems(docs.id, { queryParams: { offset: 5, limit: 3 } });
    check(off.totalCount === 7 && off.entries.length === 2 && off.entries[0].name === 'f5.bin', 'offset page', off.rawData);

    // An upload session through the client's own loop.
    const big = bytes(PART * 3 + 1234, 9);
    const bf = await client.chunkedUploads.uploadBigFile(Readable.from([big]), 'big.bin', big.length, docs.id);
    check(bf.sha1 === sha1(big) && bf.size === big.length, 'upload session', { sha1: bf.sha1, size: bf.size });

    // A part whose connection drops: the client sends it again.
    await raw(port, 'POST', '/_control/faults', { rules: [{ method: 'PUT', path: '/api/2.0/files/upload_sessions/', skip: 1, count: 1, fault: 'drop' }] });
    const big2 = bytes(PART * 2 + 77, 11);
    const bf2 = await client.chunkedUploads.uploadBigFile(Readable.from([big2]), 'big2.bin', big2.length, docs.id);
    check(bf2.sha1 === sha1(big2), 'upload session with a dropped part', bf2.sha1);
    const dropLog = (await raw(port, 'GET', '/_control/requests')).json.lines;
    check(dropLog.filter((l) => /^PUT \/api\/2.0\/files\/upload_sessions\/\w+ drop$/.test(l)).length === 1, 'the part was dropped once', dropLog.slice(-8));
    await raw(port, 'DELETE', '/_control/faults');

    // A session broken half way: two parts sent, then the uploader is gone;
    // a new one asks the server which parts it holds and sends the rest.
    const big3 = bytes(PART * 4 + 5, 13);
    const us = await client.chunkedUploads.createFileUploadSession({ folderId: docs.id, fileSize: big3.length, fileName: 'big3.bin' });
    check(us.totalParts === 5 && us.partSize === PART, 'session part size and count', us.rawData);
    const sendPart = async (k) => {
      const a = k * PART;
      const chunk = big3.subarray(a, Math.min(a + PART, big3.length));
      return client.chunkedUploads.uploadFilePart(us.id, Readable.from([chunk]), {
        digest: 'sha=' + crypto.createHash('sha1').update(chunk).digest('base64'),
        contentRange: 'bytes ' + a + '-' + (a + chunk.length - 1) + '/' + big3.length,
      });
    };
    await sendPart(0);
    await sendPart(1);
    const held = await client.chunkedUploads.getFileUploadSessionParts(us.id);
    check(held.totalCount === 2, 'the server lists the parts it holds', held.rawData);
    const have = new Set(held.entries.map((p) => p.offset));
    for (let k = 0; k < 5; k++) if (!have.has(k * PART)) await sendPart(k);
    const all = await client.chunkedUploads.getFileUploadSessionParts(us.id);
    const commit = await client.chunkedUploads.createFileUploadSessionCommit(us.id, { parts: all.entries },
      { digest: 'sha=' + crypto.createHash('sha1').update(big3).digest('base64') });
    const f3 = commit.entries[0];
    check(f3.sha1 === sha1(big3) && f3.size === big3.length, 'resumed session committed', commit.rawData);

    // Downloads.
    const dl = await readAll(await client.downloads.downloadFile(f3.id));
    check(dl.equals(big3), 'download of the session file');
    const part = await readAll(await client.downloads.downloadFile(files['f2.bin'].id, { headers: { range: 'bytes=10-19' } }));
    check(part.equals(files['f2.bin'].data.subarray(10, 20)), 'ranged download', part.length);
    const dlLog = (await raw(port, 'GET', '/_control/requests')).json.lines.slice(-4);
    check(dlLog.join() === ['GET /2.0/files/' + f3.id + '/content 302', 'GET /d/1/content 200',
      'GET /2.0/files/' + files['f2.bin'].id + '/content 302', 'GET /d/1/content 206'].join(), 'downloads by the redirect', dlLog);

    // Rename, a refused rename onto another file's name in other case, delete.
    const ren = await client.files.updateFileById(files['f1.bin'].id, { requestBody: { name: 'renamed.bin' } });
    check(ren.name === 'renamed.bin' && ren.sha1 === sha1(files['f1.bin'].data), 'rename', ren.rawData);
    await expectError(client.files.updateFileById(files['f3.bin'].id, { requestBody: { name: 'RENAMED.bin' } }), 409,
      'item_name_in_use', 'a rename onto a name taken in another case');
    await client.files.deleteFileById(files['f4.bin'].id);
    await expectError(client.files.getFileById(files['f4.bin'].id), 404, 'not_found', 'a deleted file');
    const sub = await client.folders.createFolder({ name: 'Sub', parent: { id: docs.id } });
    const mv = await client.files.updateFileById(files['f5.bin'].id, { requestBody: { parent: { id: sub.id } } });
    check(mv.parent.id === sub.id, 'move', mv.rawData);

    // The event stream since the start position.
    let pos = startPos;
    const evs = [];
    for (let n = 0; n < 20; n++) {
      const page = await client.events.getEvents({ streamPosition: String(pos), limit: 800 });
      evs.push(...page.entries);
      pos = page.nextStreamPosition;
      if (page.chunkSize < 800) break;
    }
    const types = evs.map((e) => e.eventType);
    check(types.filter((t) => t === 'ITEM_UPLOAD').length === 10, 'uploads in the event stream', types);
    for (const t of ['ITEM_RENAME', 'ITEM_TRASH', 'ITEM_MOVE', 'ITEM_CREATE'])
      check(types.includes(t), t + ' in the event stream', types);
    const trashEv = evs.find((e) => e.eventType === 'ITEM_TRASH');
    check(trashEv && trashEv.source.pathCollection.entries[0].name === 'Trash', 'a trashed item lies in Trash', trashEv && trashEv.source);
    const mvEv = evs.find((e) => e.eventType === 'ITEM_MOVE');
    check(mvEv && mvEv.source.pathCollection.entries.map((x) => x.name).join('/') === 'All Files/Docs/Sub',
      'a moved item has its new path', mvEv && mvEv.source.pathCollection);
    const again = await client.events.getEvents({ streamPosition: String(pos), limit: 800 });
    check(again.chunkSize === 0 && again.nextStreamPosition === pos, 'nothing after the end', again.rawData);

    // An expired token: the client refreshes on the 401 and goes on.
    await raw(port, 'DELETE', '/_control/requests');
    await raw(port, 'POST', '/_control/expire-tokens');
    const afterExpiry = await client.folders.getFolderById(docs.id);
    check(afterExpiry.id === docs.id, 'a request after the token expired');
    const log = (await raw(port, 'GET', '/_control/requests')).json.lines;
    check(log[0] === 'GET /2.0/folders/' + docs.id + ' 401' && log[1] === 'POST /oauth2/token 200' &&
      log[2] === 'GET /2.0/folders/' + docs.id + ' 200', 'refresh on 401, then the same request', log);

    // A 429: the client waits and asks again.
    await raw(port, 'POST', '/_control/faults', { rules: [{ path: '/2.0/users/me', fault: '429', retryAfter: 1 }] });
    const me2 = await client.users.getUserMe();
    check(me2.id === me.id, 'a request answered 429 first');
    const rl = (await raw(port, 'GET', '/_control/requests')).json.lines.slice(-2);
    check(rl[0] === 'GET /2.0/users/me 429' && rl[1] === 'GET /2.0/users/me 200', 'the 429, then the same request', rl);
  } catch (e) {
    check(false, 'unexpected exception', String(e && e.stack ? e.stack : e).slice(0, 2000));
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
