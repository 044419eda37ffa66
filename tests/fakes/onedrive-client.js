#!/usr/bin/env node
'use strict';
// The OneDrive test server against the official Graph client
// (@microsoft/microsoft-graph-client from build/npm):
//   node onedrive-client.js <scratch folder> <node_modules folder>
// Starts the server itself (--port 0) with a public origin of
// https://graph.test; the client's fetch (the global one, which the library
// calls) is pointed at the server for that host. Signs in with a code,
// lists with @odata.nextLink pages and $select, uploads in one request and
// through an upload session whose connection breaks half way and which is
// resumed from the server's nextExpectedRanges, downloads whole and in a
// range (through the 302 to the download URL), renames, moves, sets
// fileSystemInfo, deletes, refreshes after an expired token and waits out
// a 429.
// Prints "all ok" at the end; a failed check ends it with status 1.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch, modules] = process.argv.slice(2);
if (!scratch || !modules) {
  console.error('usage: onedrive-client.js <scratch folder> <node_modules folder>');
  process.exit(2);
}
let Graph;
try {
  Graph = require(path.join(path.resolve(modules), '@microsoft', 'microsoft-graph-client'));
} catch (e) {
  console.log('FAIL: the npm package @microsoft/microsoft-graph-client is not installed in ' + modules +
    ' (' + e.message.split('\n')[0] + '): run scripts/install-deps.sh (npm ci of package-lock.json into build/npm)');
  process.exit(1);
}
if (typeof fetch !== 'function') {
  console.log('FAIL: this Node (' + process.version + ') has no global fetch, which the Graph client needs: Node 18 or later');
  process.exit(1);
}

const { check, failures } = makeCheck();
const PUBLIC = 'https://graph.test';
const UNIT = 327680;

// quickXorHash of the script's own: a 160-bit ring as one BigInt, each byte
// rotated in 11 bits further than the one before it, then the length.
function ownQuickXor(b) {
  const ring = (1n << 160n) - 1n;
  let s = 0n;
  const fold = new Uint8Array(160);
  for (let i = 0; i < b.length; i++) fold[i % 160] ^= b[i];
  for (let r = 0; r < 160; r++) {
    const v = BigInt(fold[r]) << BigInt((r * 11) % 160);
    s ^= (v & ring) | (v >> 160n);
  }
  const out = Buffer.alloc(20);
  for (let i = 0; i < 20; i++) out[i] = Number((s >> BigInt(8 * i)) & 0xffn);
  out.writeBigUInt64LE(out.readBigUInt64LE(12) ^ BigInt(b.length), 12);
  return out.toString('base64');
}
const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex').toUpperCase();
const bytes = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 13 + seed * 5 + (i >> 9)) & 0xff;
  return b;
};
async function expectGraphError(p, status, code, what) {
  try {
    await p;
    check(false, what + ': no error');
  } catch (e) {
    check(e.statusCode === status && e.code === code, what, { statusCode: e.statusCode, code: e.code, message: e.message });
  }
}

(async () => {
  const data = path.join(scratch, 'onedrive-client');
  fs.rmSync(data, { recursive: true, force: true });
  const srv = await start('onedrive', data, ['--page-size', '3', '--public-origin', PUBLIC]);
  const port = srv.port;
  const origin = 'http://127.0.0.1:' + port;
  const realFetch = globalThis.fetch;
  // The public origin stands for this server.
  globalThis.fetch = (url, opts) => realFetch(String(url).startsWith(PUBLIC) ? origin + String(url).slice(PUBLIC.length) : url, opts);
  try {
    // Sign-in: the authorisation code, then the token endpoint (v2.0).
    const redirect = 'http://127.0.0.1:9/cb';
    const q = new URLSearchParams({ client_id: 'qv-onedrive', response_type: 'code', redirect_uri: redirect, scope: 'offline_access Files.ReadWrite.All', state: 's1' });
    let r = await raw(port, 'GET', '/common/oauth2/v2.0/authorize?' + q);
    check(r.status === 302, 'authorize redirects', r.status);
    const loc = new URL(r.headers.location);
    check(loc.searchParams.get('state') === 's1', 'authorize keeps the state');
    const form = (o) => Buffer.from(new URLSearchParams(o).toString());
    const tokenAt = '/common/oauth2/v2.0/token';
    const ft = { 'Content-Type': 'application/x-www-form-urlencoded' };
    r = await raw(port, 'POST', tokenAt, form({ client_id: 'qv-onedrive', client_secret: 'qv-onedrive-secret', grant_type: 'authorization_code',
      code: loc.searchParams.get('code'), redirect_uri: redirect }), ft);
    check(r.status === 200 && r.json.access_token && r.json.refresh_token && r.json.token_type === 'Bearer', 'code exchange', r.json);
    const tokens = { access: r.json.access_token, refresh: r.json.refresh_token, refreshes: 0 };
    const refresh = async () => {
      const x = await raw(port, 'POST', tokenAt, form({ client_id: 'qv-onedrive', client_secret: 'qv-onedrive-secret', grant_type: 'refresh_token', refresh_token: tokens.refresh }), ft);
      if (x.status !== 200) throw new Error('refresh failed: ' + x.text);
      tokens.access = x.json.access_token;
      tokens.refresh = x.json.refresh_token;
      tokens.refreshes++;
    };
    const client = Graph.Client.initWithMiddleware({
      authProvider: { getAccessToken: async () => tokens.access },
      baseUrl: PUBLIC + '/',
      customHosts: new Set(['graph.test']),
    });

    const drive = await client.api('/me/drive').get();
    check(drive.driveType === 'personal' && drive.quota && drive.quota.total > 0, 'the drive', drive);

    const docs = await client.api('/me/drive/root/children').post({ name: 'Docs', folder: {}, '@microsoft.graph.conflictBehavior': 'fail' });
    check(docs.id && docs.folder && docs.name === 'Docs' && docs.parentReference.path === '/drive/root:', 'folder made', docs);
    await expectGraphError(client.api('/me/drive/root/children').post({ name: 'DOCS', folder: {}, '@microsoft.graph.conflictBehavior': 'fail' }),
      409, 'nameAlreadyExists', 'a folder name taken in another case');
    const sub = await client.api('/me/drive/items/' + docs.id + '/children').post({ name: 'Sub', folder: {} });

    // Simple uploads; the hashes as computed here.
    const files = {};
    for (let i = 0; i < 7; i++) {
      const data = bytes(300 + i * 97, i);
      const name = 'f' + i + '.bin';
      const it = await client.api('/me/drive/root:/Docs/' + name + ':/content').put(data);
      check(it.size === data.length && it.file.hashes.quickXorHash === ownQuickXor(data) && it.file.hashes.sha1Hash === sha1(data) &&
        it.parentReference.id === docs.id, 'upload ' + name, it);
      files[name] = { data, item: it };
    }
    const again = await client.api('/me/drive/items/' + docs.id + ':/F0.BIN:/content').put(Buffer.from('v2'));
    check(again.id === files['f0.bin'].item.id && again.name === 'f0.bin' && again.size === 2, 'a PUT under another case replaces the file, keeping name and ID', again);
    files['f0.bin'].data = Buffer.from('v2');
    await expectGraphError(client.api('/me/drive/root:/Docs/a:b.txt:/content').put(Buffer.from('x')), 400, 'invalidRequest', 'a name with a colon');

    // Pages of 3 through @odata.nextLink, and $select.
    const first = await client.api('/me/drive/items/' + docs.id + '/children').select('name,size,file').get();
    check(first.value.length === 3 && typeof first['@odata.nextLink'] === 'string' && first['@odata.nextLink'].startsWith(PUBLIC + '/v1.0/'),
      'a first page of 3 with a nextLink', first);
    check(first.value.every((v) => v.id === undefined && v.name && v.size !== undefined && v.file), '$select keeps only the members named', first.value[0]);
    const seen = [];
    const it = new Graph.PageIterator(client, first, (v) => {
      seen.push(v.name);
      return true;
    });
    await it.iterate();
    const want = ['Sub', ...Object.keys(files)].sort();
    check(JSON.stringify(seen.slice().sort()) === JSON.stringify(want) && new Set(seen).size === seen.length, 'all children once over the pages', seen);

    // Downloads: the 302 to the download URL, whole and in a range.
    const f3 = files['f3.bin'];
    const whole = Buffer.from(await client.api('/me/drive/items/' + f3.item.id + '/content').responseType(Graph.ResponseType.ARRAYBUFFER).get());
    check(whole.equals(f3.data), 'download whole', whole.length);
    const part = Buffer.from(await client.api('/me/drive/items/' + f3.item.id + '/content').header('Range', 'bytes=10-29').responseType(Graph.ResponseType.ARRAYBUFFER).get());
    check(part.equals(f3.data.subarray(10, 30)), 'download a range', part.length);
    const byPath = Buffer.from(await client.api('/me/drive/root:/docs/F3.bin:/content').responseType(Graph.ResponseType.ARRAYBUFFER).get());
    check(byPath.equals(f3.data), 'download by path, names without regard to case');

    // An upload session broken half way, resumed from nextExpectedRanges.
    const big = bytes(UNIT * 3 + 1234, 9);
    const task = await Graph.OneDriveLargeFileUploadTask.create(client, new Uint8Array(big), {
      path: '/Docs/', fileName: 'big.bin', rangeSize: UNIT * 2, conflictBehavior: 'replace' });
    r = await raw(port, 'POST', '/_control/cut-upload', { bytes: UNIT + 5000 });
    let broke = false;
    try {
      await task.upload();
    } catch (e) {
      broke = true;
    }
    check(broke, 'the first fragment breaks off');
    const status = await task.getStatus();
    check(JSON.stringify(status.nextExpectedRanges) === JSON.stringify([UNIT + '-' + (big.length - 1)]),
      'the session keeps the whole 320 KiB units it got', status);
    const done = await task.resume();
    const bigItem = done && done.responseBody;
    check(bigItem && bigItem.size === big.length && bigItem.file.hashes.quickXorHash === ownQuickXor(big) && bigItem.name === 'big.bin',
      'the resumed session makes the file', bigItem);
    const bigBack = Buffer.from(await client.api('/me/drive/items/' + bigItem.id + '/content').responseType(Graph.ResponseType.ARRAYBUFFER).get());
    check(bigBack.equals(big), 'the resumed file reads back byte for byte', bigBack.length);
    r = await raw(port, 'GET', '/_control/requests');
    check(r.json.lines.some((l) => / cut-upload$/.test(l)), 'the broken fragment is in the request log', r.json.lines.slice(-8));

    // Rename, move, fileSystemInfo.
    const f1 = files['f1.bin'];
    let p = await client.api('/me/drive/items/' + f1.item.id).patch({ name: 'Renamed.bin' });
    check(p.name === 'Renamed.bin' && p.id === f1.item.id, 'rename', p);
    await expectGraphError(client.api('/me/drive/items/' + f1.item.id).patch({ name: 'F2.BIN' }), 409, 'nameAlreadyExists', 'rename onto a name taken in another case');
    p = await client.api('/me/drive/items/' + f1.item.id).patch({ parentReference: { id: sub.id }, fileSystemInfo: { lastModifiedDateTime: '2020-01-02T03:04:05Z' } });
    check(p.parentReference.id === sub.id && p.parentReference.path === '/drive/root:/Docs/Sub' && p.fileSystemInfo.lastModifiedDateTime === '2020-01-02T03:04:05Z',
      'move with a time', p);
    const moved = await client.api('/me/drive/root:/Docs/Sub/Renamed.bin').get();
    check(moved.id === f1.item.id && moved.size === f1.data.length, 'the moved file by its new path', moved);
    await expectGraphError(client.api('/me/drive/items/' + docs.id).patch({ parentReference: { id: sub.id } }), 400, 'invalidRequest', 'a folder into its own subfolder');

    // Delete.
    const f4 = files['f4.bin'];
    await client.api('/me/drive/items/' + f4.item.id).delete();
    await expectGraphError(client.api('/me/drive/items/' + f4.item.id).get(), 404, 'itemNotFound', 'the deleted file is gone');

    // An expired token: 401, a refresh, and on.
    await raw(port, 'POST', '/_control/expire-tokens');
    await expectGraphError(client.api('/me/drive').get(), 401, 'InvalidAuthenticationToken', 'an expired token');
    await refresh();
    const after = await client.api('/me/drive/root').get();
    check(after.root && tokens.refreshes === 1, 'on after the refresh', after);

    // A 429 with Retry-After: the client's retry handler waits and repeats.
    r = await raw(port, 'POST', '/_control/faults', { rules: [{ method: 'GET', path: '/v1.0/me/drive/root', fault: '429', retryAfter: 1, count: 1 }] });
    await raw(port, 'DELETE', '/_control/requests');
    const t0 = Date.now();
    const throttled = await client.api('/me/drive/root').get();
    r = await raw(port, 'GET', '/_control/requests');
    check(throttled.root && Date.now() - t0 >= 900 && r.json.lines[0] === 'GET /v1.0/me/drive/root 429' && r.json.lines[1] === 'GET /v1.0/me/drive/root 200',
      'a 429 waited out', r.json.lines);
  } catch (e) {
    check(false, 'unexpected: ' + (e && e.stack ? e.stack : e) + (e && e.body ? ' body ' + JSON.stringify(e.body) : ''));
  } finally {
    globalThis.fetch = realFetch;
    srv.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
