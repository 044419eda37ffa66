#!/usr/bin/env node
'use strict';
// The Google Drive test server against the official Node client
// (@googleapis/drive and its OAuth client, from build/npm):
//   node gdrive-client.js <scratch folder> <node_modules folder>
// Starts the server itself (--port 0), runs the loopback authorisation with
// PKCE, paged listings, multipart and resumable uploads (one whose
// connection drops half way, resumed from the server's offset), ranged
// downloads, an export, the change feed and a refresh of an expired token.
// Prints "all ok" at the end; a failed check ends it with status 1.

const http = require('http');
const path = require('path');
const crypto = require('crypto');
const { spawn } = require('child_process');

const [scratch, modules] = process.argv.slice(2);
if (!scratch || !modules) {
  console.error('usage: gdrive-client.js <scratch folder> <node_modules folder>');
  process.exit(2);
}
let drivePkg;
try {
  drivePkg = require(path.join(path.resolve(modules), '@googleapis', 'drive'));
} catch (e) {
  console.log('FAIL: the npm package @googleapis/drive is not installed in ' + modules +
    ' (' + e.message.split('\n')[0] + '): run scripts/install-deps.sh (npm ci of package-lock.json into build/npm)');
  process.exit(1);
}

let failures = 0;
function check(cond, what, detail) {
  if (!cond) {
    failures++;
    console.log('FAIL: ' + what + (detail === undefined ? '' : ' -- ' + JSON.stringify(detail)));
  }
  return cond;
}
const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

function start() {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [path.join(__dirname, 'serve.js'), 'gdrive', '--port', '0', '--data',
      path.join(scratch, 'gdrive-client')], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no port in 10 s: ' + err)), 10000);
    p.stderr.on('data', (d) => (err += d));
    p.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc: p, port: Number(out.split('\n')[0]), err: () => err });
      }
    });
    p.on('exit', (code) => reject(new Error('server ended (' + code + '): ' + err)));
  });
}

// A plain request of this script's own (the control endpoint, the "browser").
function raw(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const r = http.request({ host: '127.0.0.1', port, method, path: p, agent: false,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {} }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    r.on('error', reject);
    r.setTimeout(10000, () => r.destroy(new Error('timeout')));
    r.end(data);
  });
}
function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString() }));
    }).on('error', reject);
  });
}

async function main() {
  const srv = await start();
  const B = 'http://127.0.0.1:' + srv.port;
  const clientId = 'qv-test.apps.googleusercontent.com';
  try {
    // ---- Loopback authorisation with PKCE, curl-like "browser" ----
    const received = [];
    const loop = http.createServer((req, res) => {
      received.push(new URL(req.url, 'http://127.0.0.1'));
      res.end('ok');
    });
    await new Promise((r) => loop.listen(0, '127.0.0.1', r));
    const redirect = 'http://127.0.0.1:' + loop.address().port + '/callback';
    const auth = new drivePkg.auth.OAuth2({
      clientId, clientSecret: 'qv-test-secret', redirectUri: redirect,
      endpoints: { oauth2AuthBaseUrl: B + '/o/oauth2/v2/auth', oauth2TokenUrl: B + '/token',
        tokenInfoUrl: B + '/tokeninfo', oauth2RevokeUrl: B + '/revoke' },
    });
    const pkce = await auth.generateCodeVerifierAsync();
    const authUrl = auth.generateAuthUrl({ access_type: 'offline', scope: ['https://www.googleapis.com/auth/drive'],
      state: 'st-42', code_challenge_method: 'S256', code_challenge: pkce.codeChallenge });
    const consent = await get(authUrl);
    check(consent.status === 302, 'the authorisation page redirects', consent.status);
    await get(consent.headers.location);
    const cb = received[0];
    check(cb && cb.pathname === '/callback' && cb.searchParams.get('state') === 'st-42' && cb.searchParams.get('code'),
      'the loopback callback gets code and state', cb && cb.href);
    // A code is good once, and only with its verifier.
    let wrong = null;
    try {
      await auth.getToken({ code: cb.searchParams.get('code'), codeVerifier: pkce.codeVerifier + 'x' });
    } catch (e) {
      wrong = e;
    }
    check(wrong && wrong.response && wrong.response.data.error === 'invalid_grant',
      'a wrong code verifier is invalid_grant', wrong && wrong.message);
    const again = await get(authUrl);
    await get(again.headers.location);
    loop.close();
    const code2 = received[received.length - 1].searchParams.get('code');
    const { tokens } = await auth.getToken({ code: code2, codeVerifier: pkce.codeVerifier });
    check(tokens.access_token && tokens.refresh_token, 'the code gives access and refresh tokens', tokens);
    auth.setCredentials(tokens);
    const info = await auth.getTokenInfo(tokens.access_token);
    check(info.aud === clientId && info.expiry_date > Date.now(), 'token information names the client and a lifetime', info);

    const drive = drivePkg.drive({ version: 'v3', auth, rootUrl: B + '/' });
    // The client's upload address follows only a rootUrl given with the call.
    const media = { rootUrl: B + '/' };

    // ---- Paged listing: repeated names, "/" in a name ----
    const folder = (await drive.files.create({ requestBody: { name: 'list', mimeType: 'application/vnd.google-apps.folder' },
      fields: 'id' })).data.id;
    const names = ['a.txt', 'dup', 'dup', 'x/y.txt', 'B.txt', 'b.txt', 'long name é.txt'];
    const made = {};
    for (const [i, n] of names.entries()) {
      const body = 'content ' + i + ' of ' + n + '\n';
      const r = await drive.files.create({ requestBody: { name: n, parents: [folder] },
        media: { mimeType: 'text/plain', body }, fields: 'id,name,size,md5Checksum,parents' }, media);
      check(r.status === 200 && r.data.md5Checksum === md5(Buffer.from(body)) && r.data.size === String(Buffer.byteLength(body)) &&
        r.data.parents[0] === folder, 'a multipart upload stores name, size, MD5 and parent', r.data);
      made[r.data.id] = { name: n, body };
    }
    const seen = [];
    let pages = 0;
    let pageToken;
    do {
      const r = await drive.files.list({ q: "'" + folder + "' in parents and trashed = false", pageSize: 3, pageToken,
        fields: 'nextPageToken,files(id,name,size,md5Checksum,mimeType,modifiedTime,parents)' });
      pages++;
      for (const f of r.data.files) seen.push(f);
      pageToken = r.data.nextPageToken;
      check(pages < 10, 'the listing ends');
    } while (pageToken && pages < 10);
    check(pages === 3, 'seven items in pages of three are three pages', pages);
    check(seen.length === 7 && seen.every((f) => made[f.id] && made[f.id].name === f.name),
      'every item is listed once with its own name', seen.map((f) => f.name));
    check(seen.every((f) => /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(f.modifiedTime)),
      'times are RFC 3339 with milliseconds', seen[0] && seen[0].modifiedTime);
    const byName = await drive.files.list({ q: "'" + folder + "' in parents and name = 'dup'", fields: 'files(id,name)' });
    check(byName.data.files.length === 2, 'two items of one name are both found', byName.data.files);

    // ---- Resumable upload, dropped half way, resumed from the server's offset ----
    const big = crypto.randomBytes(1024 * 1024 + 1000);
    const open = await auth.request({ url: B + '/upload/drive/v3/files?uploadType=resumable', method: 'POST',
      headers: { 'X-Upload-Content-Length': String(big.length), 'X-Upload-Content-Type': 'application/octet-stream' },
      data: { name: 'big.bin', parents: [folder] } });
    const session = open.headers.get ? open.headers.get('location') : open.headers.location;
    check(open.status === 200 && /upload_id=/.test(session || ''), 'a resumable upload opens a session URI', open.status);
    const put = (start, end, cut) => {
      const ok = (s) => s === 200 || s === 201 || s === 308;
      const headers = { 'Content-Range': start === null ? 'bytes */' + big.length : 'bytes ' + start + '-' + (end - 1) + '/' + big.length };
      return auth.request({ url: session, method: 'PUT', headers, data: start === null ? '' : big.subarray(start, end),
        validateStatus: ok, maxRedirects: 0, redirect: 'manual', retry: false, cut });
    };
    const rangeOf = (r) => (r.headers.get ? r.headers.get('range') : r.headers.range);
    const c1 = await put(0, 512 * 1024);
    check(c1.status === 308 && rangeOf(c1) === 'bytes=0-524287', 'a chunk is answered 308 with the Range kept', [c1.status, rangeOf(c1)]);
    await raw(srv.port, 'POST', '/_control/faults',
      { rules: [{ method: 'PUT', path: '/upload/drive/v3/files', fault: 'abort', bytes: 300000, count: 1 }] });
    let dropped = null;
    try {
      await put(512 * 1024, big.length);
    } catch (e) {
      dropped = e;
    }
    check(dropped !== null, 'the connection of the second chunk drops');
    const q = await put(null);
    const kept = rangeOf(q);
    check(q.status === 308 && kept === 'bytes=0-786431', 'the server says how much it kept (a multiple of 256 KiB)', [q.status, kept]);
    const from = Number(/-(\d+)$/.exec(kept || '-0')[1]) + 1;
    const done = await put(from, big.length);
    check(done.status === 200 && done.data.id, 'the resumed upload ends with the file', done.status);
    const meta = await drive.files.get({ fileId: done.data.id, fields: 'size,md5Checksum,name' });
    check(meta.data.size === String(big.length) && meta.data.md5Checksum === md5(big), 'the resumed file is whole', meta.data);

    // ---- Ranged download ----
    const part = await drive.files.get({ fileId: done.data.id, alt: 'media' },
      { responseType: 'arraybuffer', headers: { Range: 'bytes=786400-786499' } });
    const got = Buffer.from(part.data);
    check(part.status === 206 && got.equals(big.subarray(786400, 786500)), 'a ranged download gives those bytes', part.status);
    const whole = await drive.files.get({ fileId: done.data.id, alt: 'media' }, { responseType: 'arraybuffer' });
    check(Buffer.from(whole.data).equals(big), 'a whole download gives the file');

    // ---- Export of a native document ----
    const doc = (await raw(srv.port, 'POST', '/_control/native',
      { parentId: folder, name: 'notes', mimeType: 'application/vnd.google-apps.document', text: 'Hello export' })).json.id;
    const ex = await drive.files.export({ fileId: doc, mimeType: 'text/plain' }, { responseType: 'text' });
    check(ex.status === 200 && ex.data === 'Hello export', 'a document exports as text', ex.data);
    let notBinary = null;
    try {
      await drive.files.get({ fileId: doc, alt: 'media' });
    } catch (e) {
      notBinary = e;
    }
    const nb = notBinary && notBinary.response;
    check(nb && nb.status === 403 && nb.data.error.errors[0].reason === 'fileNotDownloadable',
      'a document is not downloadable as bytes', nb && nb.data);

    // ---- Changes after a change ----
    const startToken = (await drive.changes.getStartPageToken({})).data.startPageToken;
    const ids = Object.keys(made);
    await drive.files.update({ fileId: ids[0], requestBody: { name: 'renamed.txt' } });
    await drive.files.update({ fileId: ids[1], requestBody: { trashed: true } });
    await drive.files.delete({ fileId: ids[2] });
    const copy = (await drive.files.copy({ fileId: ids[3], requestBody: { name: 'copied', parents: [folder] }, fields: 'id,md5Checksum' })).data;
    check(copy.md5Checksum === md5(Buffer.from(made[ids[3]].body)), 'a copy has the content', copy);
    const changes = [];
    let token = startToken;
    let newStart = null;
    for (let n = 0; n < 10 && !newStart; n++) {
      const r = await drive.changes.list({ pageToken: token, pageSize: 2, includeRemoved: true,
        fields: 'nextPageToken,newStartPageToken,changes(removed,fileId,file(name,trashed,parents,md5Checksum))' });
      changes.push(...r.data.changes);
      token = r.data.nextPageToken;
      newStart = r.data.newStartPageToken || null;
    }
    const ch = (id) => changes.find((c) => c.fileId === id);
    check(changes.length === 4, 'four changed items, in pages of two', changes.map((c) => c.fileId));
    check(ch(ids[0]) && ch(ids[0]).file.name === 'renamed.txt', 'the rename is reported', ch(ids[0]));
    check(ch(ids[1]) && ch(ids[1]).file.trashed === true && !ch(ids[1]).removed, 'the trashed file is reported trashed', ch(ids[1]));
    check(ch(ids[2]) && ch(ids[2]).removed === true && !ch(ids[2]).file, 'the deleted file is reported removed', ch(ids[2]));
    check(ch(copy.id) && ch(copy.id).file.parents[0] === folder, 'the copy is reported', ch(copy.id));
    const quiet = await drive.changes.list({ pageToken: newStart });
    check(quiet.data.changes.length === 0 && quiet.data.newStartPageToken === newStart, 'no change after the new start token', quiet.data);

    // ---- An expired access token is refreshed ----
    await raw(srv.port, 'DELETE', '/_control/requests');
    await raw(srv.port, 'POST', '/_control/expire-tokens');
    const old = auth.credentials.access_token;
    auth.setCredentials({ access_token: old, refresh_token: tokens.refresh_token });
    const after = await drive.files.get({ fileId: done.data.id, fields: 'id' });
    check(after.status === 200 && auth.credentials.access_token !== old, 'a request after expiry refreshes and goes on');
    const log = (await raw(srv.port, 'GET', '/_control/requests')).json.lines;
    check(log.includes('GET /drive/v3/files/' + done.data.id + ' 401') && log.includes('POST /token 200'),
      'the refresh followed a 401', log);
  } finally {
    srv.proc.removeAllListeners('exit');
    srv.proc.kill('SIGTERM');
  }
}

const timer = setTimeout(() => {
  console.log('FAIL: the test took more than 60 s');
  process.exit(1);
}, 60000);
main().then(() => {
  clearTimeout(timer);
  if (failures) {
    console.log(failures + ' check(s) failed');
    process.exit(1);
  }
  console.log('all ok');
}, (e) => {
  clearTimeout(timer);
  console.log('FAIL: ' + (e && e.stack ? e.stack : e) + (e && e.response ? ' -- ' + JSON.stringify(e.response.data) : ''));
  process.exit(1);
});
