#!/usr/bin/env node
'use strict';
// The test cloud service on its own, through a client of this script's own
// (Node's http, not the program's): node selftest.js <scratch folder>.
// Starts the service itself (--port 0), checks what README.md promises and
// prints "all ok" at the end; the first failed check ends it with status 1.

const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { spawn } = require('child_process');

const scratch = process.argv[2];
if (!scratch) {
  console.error('usage: selftest.js <scratch folder>');
  process.exit(2);
}

let failures = 0;
function check(cond, what, detail) {
  if (!cond) {
    failures++;
    console.log('FAIL: ' + what + (detail === undefined ? '' : ' -- ' + JSON.stringify(detail)));
  }
}

function start(name, args) {
  const data = path.join(scratch, name);
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [path.join(__dirname, 'serve.js'), 'testcloud', '--port', '0',
      '--data', data, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no port in 10 s: ' + err)), 10000);
    p.stderr.on('data', (d) => (err += d));
    p.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        const first = out.slice(0, nl);
        check(/^\d+$/.test(first), 'the first line is the port alone', first);
        resolve({ proc: p, port: Number(first), data });
      }
    });
    p.on('exit', (code) => reject(new Error('server ended (' + code + '): ' + err)));
  });
}

function stop(s) {
  return new Promise((resolve) => {
    s.proc.removeAllListeners('exit');
    s.proc.on('exit', () => resolve());
    s.proc.kill('SIGTERM');
  });
}

// One request; resolves {status, headers, body (Buffer), json, error}.
function req(s, method, p, opts = {}) {
  return new Promise((resolve) => {
    const headers = Object.assign({}, opts.headers || {});
    let body = opts.body;
    if (opts.json !== undefined) {
      body = Buffer.from(JSON.stringify(opts.json));
      headers['Content-Type'] = 'application/json';
    }
    if (body !== undefined) headers['Content-Length'] = Buffer.byteLength(body);
    if (opts.token) headers.Authorization = 'Bearer ' + opts.token;
    const r = http.request({ host: '127.0.0.1', port: s.port, method, path: p, headers,
      agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => done(res, false));
      res.on('aborted', () => done(res, true));
      res.on('error', () => done(res, true));
      let finished = false;
      function done(res, cut) {
        if (finished) return;
        finished = true;
        const b = Buffer.concat(parts);
        let json;
        try {
          json = JSON.parse(b.toString('utf8'));
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, body: b, json, cut });
      }
    });
    r.setTimeout(opts.timeout || 10000, () => r.destroy(new Error('timeout')));
    r.on('error', (e) => resolve({ status: 0, error: String(e.message || e), body: Buffer.alloc(0) }));
    if (body !== undefined) r.write(body);
    r.end();
  });
}

const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

async function main() {
  const s = await start('main', ['--max-page-size', '3', '--min-chunk', '4', '--token-lifetime', '60']);
  const T = (await req(s, 'POST', '/_control/token', { json: {} })).json.access_token;
  const api = (m, p, o = {}) => req(s, m, p, Object.assign({ token: T }, o));

  // ---- Tokens ----
  let r = await req(s, 'GET', '/v1/drive');
  check(r.status === 401 && r.json.error.code === 'invalid_token', 'no token: 401', r.json);
  check(/Bearer/.test(r.headers['www-authenticate'] || ''), 'WWW-Authenticate names Bearer');
  r = await api('GET', '/v1/drive');
  check(r.status === 200 && r.json.rootId === 'root' && r.json.maxPageSize === 3, 'drive', r.json);

  // ---- OAuth 2 ----
  const cb = 'http://127.0.0.1:9/cb';
  r = await req(s, 'GET', '/oauth2/authorize?response_type=code&client_id=qv-test&state=S1&redirect_uri=' +
    encodeURIComponent(cb));
  const loc = new URL(r.headers.location || 'http://x/');
  check(r.status === 302 && loc.searchParams.get('state') === 'S1' && loc.searchParams.get('code'),
    'authorize redirects with code and state', r.headers.location);
  r = await req(s, 'GET', '/oauth2/authorize?response_type=code&client_id=qv-test&redirect_uri=' +
    encodeURIComponent('http://example.com/cb'));
  check(r.status === 400, 'a redirect off the loopback is refused', r.status);
  const form = (o) => ({ body: new URLSearchParams(o).toString(),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
  const grant = { grant_type: 'authorization_code', code: loc.searchParams.get('code'),
    redirect_uri: cb, client_id: 'qv-test', client_secret: 'qv-test-secret' };
  r = await req(s, 'POST', '/oauth2/token', form(grant));
  check(r.status === 200 && r.json.token_type === 'Bearer' && r.json.refresh_token, 'code exchange', r.json);
  const rt1 = r.json.refresh_token;
  r = await req(s, 'POST', '/oauth2/token', form(grant));
  check(r.status === 400 && r.json.error === 'invalid_grant', 'a code is good once', r.json);
  r = await req(s, 'POST', '/oauth2/token', form(Object.assign({}, grant, { client_secret: 'x' })));
  check(r.status === 401 && r.json.error === 'invalid_client', 'wrong secret', r.json);
  const refresh = { grant_type: 'refresh_token', refresh_token: rt1, client_id: 'qv-test',
    client_secret: 'qv-test-secret' };
  r = await req(s, 'POST', '/oauth2/token', form(refresh));
  check(r.status === 200 && r.json.refresh_token !== rt1, 'refresh gives a new pair', r.json);
  const at2 = r.json.access_token;
  check((await req(s, 'GET', '/v1/drive', { token: at2 })).status === 200, 'refreshed token works');
  r = await req(s, 'POST', '/oauth2/token', form(refresh));
  check(r.status === 200, 'the old refresh token once more (a lost reply)', r.json);
  r = await req(s, 'POST', '/oauth2/token', form(refresh));
  check(r.status === 400 && r.json.error === 'invalid_grant', 'then it is dead', r.json);
  await req(s, 'POST', '/_control/expire-tokens');
  r = await req(s, 'GET', '/v1/drive', { token: at2 });
  check(r.status === 401 && r.json.error.code === 'token_expired', 'expired token', r.json);
  const T2 = (await req(s, 'POST', '/_control/token', { json: {} })).json.access_token;
  const a2 = (m, p, o = {}) => req(s, m, p, Object.assign({ token: T2 }, o));

  // ---- Names ----
  const up = (parent, name, data, extra = '') =>
    a2('POST', '/v1/upload?parentId=' + parent + '&name=' + name + extra, { body: Buffer.from(data) });
  for (const n of ['a', 'A', '%C3%A9', 'e%CC%81']) {
    r = await up('root', n, 'x' + n);
    check(r.status === 201, 'upload ' + n, r.json);
  }
  r = await up('root', 'a', 'again');
  check(r.status === 409 && r.json.error.code === 'name_conflict' && r.json.error.existingId,
    'a taken name is a conflict', r.json);
  for (const bad of ['a%2Fb', '..', '%FF', '%ED%A0%80', '']) {
    r = await up('root', bad, 'x');
    check(r.status === 400, 'bad name "' + bad + '" refused', r.json);
  }

  // ---- Pages ----
  r = await a2('GET', '/v1/items/root/children?pageSize=3');
  check(r.status === 200 && r.json.items.length === 3 && r.json.nextPageToken, 'page 1', r.json);
  const firstNames = r.json.items.map((i) => i.name);
  check(JSON.stringify(firstNames) === JSON.stringify(['A', 'a', 'e\u0301']), 'byte order', firstNames);
  // An item that sorts before the cursor comes between the pages: the rest
  // is neither skipped nor given twice.
  await up('root', '0first', '0');
  r = await a2('GET', '/v1/items/root/children?pageSize=3&pageToken=' + r.json.nextPageToken);
  check(r.status === 200 && r.json.items.length === 1 && r.json.items[0].name === '\u00e9' &&
    !r.json.nextPageToken, 'page 2 after an insert', r.json);
  r = await a2('GET', '/v1/items/root/children?pageSize=4');
  check(r.status === 400 && r.json.error.code === 'invalid_page_size', 'page too large', r.json);
  r = await a2('GET', '/v1/items/root/children?pageToken=garbage');
  check(r.status === 400 && r.json.error.code === 'invalid_page_token', 'bad page token', r.json);

  // ---- Uploads ----
  r = await up('root', 'm', 'data', '');
  const mId = r.json.id;
  check(r.json.md5 === md5(Buffer.from('data')) && r.json.size === 4, 'md5 and size', r.json);
  r = await a2('POST', '/v1/upload?parentId=root&name=bad-md5', { body: Buffer.from('data'),
    headers: { 'Content-MD5': md5(Buffer.from('other')) } });
  check(r.status === 400 && r.json.error.code === 'md5_mismatch', 'md5 mismatch', r.json);
  r = await a2('GET', '/v1/lookup?path=/bad-md5');
  check(r.status === 404, 'nothing stored after an md5 mismatch', r.status);
  r = await up('root', 'm', 'new data', '&overwrite=true&modified=2020-01-02T03:04:05.678912Z');
  check(r.status === 200 && r.json.id === mId && r.json.version === 2 &&
    r.json.modified === '2020-01-02T03:04:05.678Z', 'overwrite keeps the ID; time cut to ms', r.json);
  // A session.
  const big = crypto.randomBytes(10);
  r = await a2('POST', '/v1/uploads', { json: { parentId: 'root', name: 'big', size: 10 } });
  check(r.status === 201 && r.json.uploadId, 'session', r.json);
  const u = r.json.uploadUrl;
  const chunk = (a, z, extra = {}) => a2('PUT', u, Object.assign({ body: big.subarray(a, z + 1),
    headers: { 'Content-Range': 'bytes ' + a + '-' + z + '/10' } }, extra));
  r = await chunk(0, 3);
  check(r.status === 202 && r.json.received === 4, 'chunk 1', r.json);
  r = await chunk(0, 3);
  check(r.status === 416 && r.json.received === 4, 'a repeated chunk says how far', r.json);
  r = await chunk(4, 6);
  check(r.status === 400, 'a chunk not a multiple of the unit', r.json);
  r = await a2('GET', u);
  check(r.json.received === 4 && r.json.size === 10, 'session state', r.json);
  r = await chunk(4, 9);
  check(r.status === 201 && r.json.md5 === md5(big) && r.json.size === 10, 'session done', r.json);
  r = await a2('GET', '/v1/items/' + r.json.id + '/content', { headers: { Range: 'bytes=2-4' } });
  check(r.status === 206 && r.body.equals(big.subarray(2, 5)) &&
    r.headers['content-range'] === 'bytes 2-4/10', 'range', r.headers);
  const bigId = (await a2('GET', '/v1/lookup?path=/big')).json.id;
  r = await a2('GET', '/v1/items/' + bigId + '/content', { headers: { Range: 'bytes=-3' } });
  check(r.status === 206 && r.body.equals(big.subarray(7)), 'suffix range');
  r = await a2('GET', '/v1/items/' + bigId + '/content', { headers: { Range: 'bytes=10-' } });
  check(r.status === 416 && r.headers['content-range'] === 'bytes */10', 'range beyond the end');

  // ---- Folders, moves, copies, trash ----
  const d1 = (await a2('POST', '/v1/items/root/children', { json: { name: 'd1', kind: 'folder' } })).json.id;
  const d2 = (await a2('POST', '/v1/items/' + d1 + '/children', { json: { name: 'd2', kind: 'folder' } })).json.id;
  await up(d2, 'inner', 'in');
  r = await a2('PATCH', '/v1/items/' + d1, { json: { parentId: d2 } });
  check(r.status === 409 && r.json.error.code === 'cycle', 'no folder below itself', r.json);
  r = await a2('PATCH', '/v1/items/' + mId, { json: { name: 'a' } });
  check(r.status === 409 && r.json.error.code === 'name_conflict', 'rename onto a name', r.json);
  r = await a2('PATCH', '/v1/items/' + mId, { json: { name: 'm2' }, headers: { 'If-Match': '1' } });
  check(r.status === 412, 'If-Match of an older version', r.json);
  r = await a2('POST', '/v1/items/' + d1 + '/copy', { json: { parentId: 'root', name: 'd1copy' } });
  check(r.status === 201, 'copy a folder', r.json);
  r = await a2('GET', '/v1/lookup?path=/d1copy/d2/inner');
  check(r.status === 200 && r.json.md5 === md5(Buffer.from('in')), 'the copy has the subtree', r.json);
  const cp = (await a2('GET', '/v1/changes/latest')).json.checkpoint;
  r = await a2('DELETE', '/v1/items/' + d1);
  check(r.status === 204, 'trash a folder');
  r = await a2('GET', '/v1/lookup?path=/d1/d2');
  check(r.status === 404, 'a trashed subtree is not reachable');
  r = await a2('GET', '/v1/trash');
  check(r.json.items.length === 1 && r.json.items[0].id === d1 && r.json.items[0].trashed, 'trash', r.json);
  await up('root', 'd1', 'taking the name');
  r = await a2('POST', '/v1/items/' + d1 + '/restore');
  check(r.status === 409, 'restore onto a taken name', r.json);
  await a2('DELETE', '/v1/items/' + (await a2('GET', '/v1/lookup?path=/d1')).json.id + '?permanent=true');
  r = await a2('POST', '/v1/items/' + d1 + '/restore');
  check(r.status === 200 && !r.json.trashed, 'restore', r.json);
  r = await a2('DELETE', '/v1/items/' + d1 + '?permanent=true');
  check(r.status === 204, 'delete for good');

  // ---- Changes ----
  r = await a2('GET', '/v1/changes?checkpoint=' + cp + '&pageSize=3');
  let all = [];
  let c = cp;
  for (let i = 0; i < 20; i++) {
    r = await a2('GET', '/v1/changes?checkpoint=' + c + '&pageSize=3');
    check(r.status === 200 && r.json.changes.length <= 3, 'change page', r.json);
    all = all.concat(r.json.changes);
    c = r.json.checkpoint;
    if (!r.json.hasMore) break;
  }
  const byId = new Map(all.map((x) => [x.id, x]));
  check(all.length === byId.size, 'each item once', all.map((x) => x.id));
  check(byId.get(d1) && byId.get(d1).deleted === true, 'a folder deleted for good', byId.get(d1));
  check(byId.get(d2) && byId.get(d2).deleted === true, 'its subfolder too', byId.get(d2));
  r = await a2('GET', '/v1/changes?checkpoint=' + c);
  check(r.status === 200 && r.json.changes.length === 0 && r.json.checkpoint === c, 'no more', r.json);
  await req(s, 'POST', '/_control/reset-changes');
  r = await a2('GET', '/v1/changes?checkpoint=' + c);
  check(r.status === 410 && r.json.error.code === 'checkpoint_expired', 'reset', r.json);
  r = await a2('GET', '/v1/changes?checkpoint=junk');
  check(r.status === 410, 'a malformed checkpoint', r.json);

  // ---- Faults ----
  const fault = (rule) => req(s, 'POST', '/_control/faults', { json: { rules: [rule] } });
  await fault({ fault: '429', retryAfter: 7, path: '/v1/drive', skip: 1 });
  check((await a2('GET', '/v1/drive')).status === 200, 'skip lets one pass');
  r = await a2('GET', '/v1/drive');
  check(r.status === 429 && r.headers['retry-after'] === '7', '429 with Retry-After', r.headers);
  check((await a2('GET', '/v1/drive')).status === 200, 'count 1 is spent');
  await fault({ fault: 'drop', path: '/v1/drive' });
  r = await a2('GET', '/v1/drive');
  check(r.status === 0, 'drop gives no reply', r);
  await fault({ fault: 'cut', path: '/v1/items/', bytes: 3 });
  r = await a2('GET', '/v1/items/' + bigId + '/content');
  check(r.cut === true || r.body.length === 3, 'cut body', r.body.length);
  await fault({ fault: 'expire', path: '/v1/drive' });
  r = await a2('GET', '/v1/drive');
  check(r.status === 401 && r.json.error.code === 'token_expired', 'expire', r.json);
  const T4 = (await req(s, 'POST', '/_control/token', { json: {} })).json.access_token;
  const a4 = (m, p, o = {}) => req(s, m, p, Object.assign({ token: T4 }, o));
  await fault({ fault: 'hang', path: '/v1/trash' });
  r = await req(s, 'GET', '/v1/trash', { token: T, timeout: 500 });
  check(r.status === 0 && /timeout/.test(r.error), 'hang', r);
  await fault({ fault: '404', path: '/v1/lookup', count: -1 });
  for (let i = 0; i < 3; i++) check((await a4('GET', '/v1/lookup?path=/a')).status === 404, 'count -1 stays');
  await req(s, 'DELETE', '/_control/faults');
  await fault({ fault: 'lost', method: 'POST', path: '/v1/items/root/children' });
  r = await a4('POST', '/v1/items/root/children', { json: { name: 'lostdir', kind: 'folder' } });
  check(r.status === 0, 'lost: no reply', r);
  check((await a4('GET', '/v1/lookup?path=/lostdir')).status === 200, 'lost: the effect stays');
  await req(s, 'DELETE', '/_control/faults');
  r = await req(s, 'GET', '/_control/requests');
  check(r.json.lines.some((l) => l === 'GET /v1/drive drop') && r.json.lines.some((l) => l === 'GET /v1/trash hang') &&
    r.json.lines.every((l) => /^[A-Z]+ \/\S* (\d{3}|drop|lost|cut|hang)$/.test(l)), 'the request log', r.json.lines.slice(-8));
  const logged = fs.readFileSync(path.join(s.data, 'requests.log'), 'utf8').trim().split('\n');
  check(logged.length === r.json.total && !logged.some((l) => l.includes('_control')), 'log file', logged.length);

  // ---- A restart keeps the drive ----
  await stop(s);
  const s2 = await start('main', ['--max-page-size', '3']);
  const T3 = (await req(s2, 'POST', '/_control/token', { json: {} })).json.access_token;
  r = await req(s2, 'GET', '/v1/lookup?path=/big', { token: T3 });
  check(r.status === 200 && r.json.id === bigId, 'the drive survives a restart', r.json);
  r = await req(s2, 'GET', '/v1/items/' + bigId + '/content', { token: T3 });
  check(r.body.equals(big), 'and its contents');
  await stop(s2);

  // ---- Quota ----
  const s3 = await start('quota', ['--quota', '10', '--token', 'fixed']);
  r = await req(s3, 'POST', '/v1/upload?parentId=root&name=x', { token: 'fixed', body: Buffer.alloc(11) });
  check(r.status === 507 && r.json.error.code === 'quota_exceeded', 'quota', r.json);
  // Raised and lowered while the service runs.
  r = await req(s3, 'POST', '/_control/quota', { json: { total: 20 } });
  check(r.status === 200 && r.json.total === 20, 'quota raised', r.json);
  r = await req(s3, 'POST', '/v1/upload?parentId=root&name=x', { token: 'fixed', body: Buffer.alloc(11) });
  check(r.status === 201, 'an upload that fits now', r.json);
  r = await req(s3, 'POST', '/_control/quota', { json: { total: 11 } });
  r = await req(s3, 'POST', '/v1/upload?parentId=root&name=y', { token: 'fixed', body: Buffer.alloc(1) });
  check(r.status === 507, 'quota lowered', r.json);
  r = await req(s3, 'POST', '/_control/quota', { json: { total: -1 } });
  check(r.status === 400, 'a quota that is no byte count', r.json);
  await stop(s3);

  if (failures) {
    console.log(failures + ' check(s) failed');
    process.exit(1);
  }
  console.log('all ok');
}

main().catch((e) => {
  console.log('FAIL: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
