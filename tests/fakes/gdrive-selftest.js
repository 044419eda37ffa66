#!/usr/bin/env node
'use strict';
// The Google Drive test server through plain requests (Node's http), for
// what the official client does not reach: node gdrive-selftest.js <scratch>.
// Error bodies, faults, token faults, shared drives, the exact request
// forms of the program's driver, query and paging edge cases, resumable
// sessions, a restart over the same data. Prints "all ok" at the end.

const http = require('http');
const path = require('path');
const crypto = require('crypto');
const { spawn } = require('child_process');

const scratch = process.argv[2];
if (!scratch) {
  console.error('usage: gdrive-selftest.js <scratch folder>');
  process.exit(2);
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

function start(name, args) {
  const data = path.join(scratch, name);
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [path.join(__dirname, 'serve.js'), 'gdrive', '--port', '0', '--data', data, ...args],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no port in 10 s: ' + err)), 10000);
    p.stderr.on('data', (d) => (err += d));
    p.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc: p, port: Number(out.split('\n')[0]), data });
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
// One request: {status, headers, text, json, error}.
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
    const r = http.request({ host: '127.0.0.1', port: s.port, method, path: p, headers, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const b = Buffer.concat(parts);
        let json;
        try {
          json = JSON.parse(b.toString('utf8'));
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, body: b, text: b.toString('utf8'), json });
      });
    });
    r.setTimeout(10000, () => r.destroy(new Error('timeout')));
    r.on('error', (e) => resolve({ status: 0, error: String(e.message || e), text: '' }));
    if (body !== undefined) r.write(body);
    r.end();
  });
}
const form = (o) => ({ body: new URLSearchParams(o).toString(), headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
const reason = (r) => r.json && r.json.error && r.json.error.errors && r.json.error.errors[0].reason;

async function main() {
  const s = await start('main', ['--token', 'T1', '--max-page-size', '1000', '--min-chunk', '8']);
  let T = 'T1';
  const api = (m, p, o = {}) => req(s, m, p, Object.assign({ token: T }, o));
  const root = (await req(s, 'GET', '/_control/root')).json.id;
  const folderType = 'application/vnd.google-apps.folder';
  const mk = async (name, parent, mimeType) =>
    (await api('POST', '/drive/v3/files?fields=id', { json: { name, parents: [parent || root], mimeType } })).json.id;

  // ---- Error bodies and tokens ----
  let r = await req(s, 'GET', '/drive/v3/files');
  check(r.status === 401 && reason(r) === 'authError' && r.json.error.code === 401 && r.json.error.errors[0].domain === 'global',
    'no token: 401 authError in the service\'s error layout', r.json);
  check(/error="invalid_token"/.test(r.headers['www-authenticate'] || ''), 'the 401 names invalid_token');
  r = await api('GET', '/drive/v3/files/nosuchid?fields=id');
  check(r.status === 404 && reason(r) === 'notFound' && /nosuchid/.test(r.json.error.message), '404 notFound names the ID', r.json);
  // The program's driver sends its token in the query and asks with a trailing slash.
  r = await req(s, 'GET', '/drive/v3/about/?fields=maxUploadSize&access_token=' + T);
  check(r.status === 200 && r.json.maxUploadSize && !r.json.user, 'about with the token in the query and only the fields asked', r.json);
  r = await api('GET', '/drive/v3/about');
  check(r.status === 400 && reason(r) === 'required', 'about needs fields', r.json);
  r = await req(s, 'GET', '/drive/v3/files/root?fields=id&access_token=' + T);
  check(r.status === 200 && r.json.id === root && Object.keys(r.json).length === 1, 'files/root gives the root ID', r.json);
  check(/^\{\n {2}"id": "/.test(r.text), 'replies are laid out as the service does ("name": value, two blanks)', r.text);

  // ---- Faults in the service's error layout ----
  await req(s, 'POST', '/_control/faults', { json: { rules: [
    { path: '/drive/v3/files', fault: '403', reason: 'userRateLimitExceeded', count: 1 },
    { path: '/drive/v3/files', fault: '403', reason: 'rateLimitExceeded', count: 1 },
    { path: '/drive/v3/files', fault: '429', retryAfter: 2, count: 1 },
    { path: '/drive/v3/files', fault: '503', count: 1 },
    { path: '/drive/v3/files', fault: '400', reason: 'badContent', message: 'Metadata part is too large.', count: 1 },
  ] } });
  r = await api('GET', '/drive/v3/files');
  check(r.status === 403 && reason(r) === 'userRateLimitExceeded' && r.json.error.errors[0].domain === 'usageLimits',
    '403 userRateLimitExceeded', r.json);
  r = await api('GET', '/drive/v3/files');
  check(r.status === 403 && reason(r) === 'rateLimitExceeded', '403 rateLimitExceeded', r.json);
  r = await api('GET', '/drive/v3/files');
  check(r.status === 429 && r.headers['retry-after'] === '2' && reason(r) === 'rateLimitExceeded', '429 with Retry-After', [r.headers, r.json]);
  r = await api('GET', '/drive/v3/files');
  check(r.status === 503 && reason(r) === 'backendError', '503 backendError', r.json);
  r = await api('GET', '/drive/v3/files');
  check(r.status === 400 && reason(r) === 'badContent' && r.json.error.message === 'Metadata part is too large.' &&
    r.json.error.errors[0].message === 'Metadata part is too large.', 'a status fault with its reason and message', r.json);
  await req(s, 'POST', '/_control/faults', { json: { rules: [{ path: '/drive/v3/files', fault: 'drop', count: 1 }] } });
  r = await api('GET', '/drive/v3/files');
  check(r.status === 0, 'a dropped connection gives no reply', r);
  // The expire fault acts on a token given in the query too.
  const pair = (await req(s, 'POST', '/_control/token', { json: {} })).json;
  await req(s, 'POST', '/_control/faults', { json: { rules: [{ path: '/drive/v3/about', fault: 'expire', count: 1 }] } });
  r = await req(s, 'GET', '/drive/v3/about?fields=user&access_token=' + pair.access_token);
  check(r.status === 401, 'expire: the query token is expired', r.status);

  // ---- OAuth endpoints as the driver calls them ----
  const cb = 'http://localhost:8889/';
  r = await req(s, 'GET', '/o/oauth2/auth?scope=' + encodeURIComponent('https://www.googleapis.com/auth/drive') +
    '&state=profile&redirect_uri=' + encodeURIComponent(cb) + '&response_type=code&client_id=qv-test.apps.googleusercontent.com&approval_prompt=force&hl=en');
  const loc = new URL(r.headers.location || 'http://x/');
  check(r.status === 302 && loc.origin === 'http://localhost:8889' && loc.searchParams.get('state') === 'profile' && loc.searchParams.get('code'),
    'authorisation redirects to the loopback with code and state', r.headers.location);
  r = await req(s, 'GET', '/o/oauth2/auth?response_type=code&client_id=qv-test.apps.googleusercontent.com&redirect_uri=' +
    encodeURIComponent('http://example.com/cb'));
  check(r.status === 400 && !r.headers.location, 'a redirect off the loopback is refused', r.status);
  const grant = { code: loc.searchParams.get('code'), client_id: 'qv-test.apps.googleusercontent.com', client_secret: 'qv-test-secret',
    redirect_uri: cb, grant_type: 'authorization_code' };
  r = await req(s, 'POST', '/o/oauth2/token', form(Object.assign({}, grant, { redirect_uri: 'http://localhost:8890/' })));
  check(r.status === 400, 'a code with another redirect_uri is refused', r.json);
  // (that spent the code: codes are good once)
  r = await req(s, 'POST', '/o/oauth2/token', form(grant));
  check(r.status === 400 && r.json.error === 'invalid_grant', 'a code is good once', r.json);
  r = await req(s, 'GET', '/o/oauth2/auth?state=profile&response_type=code&client_id=qv-test.apps.googleusercontent.com&redirect_uri=' + encodeURIComponent(cb));
  grant.code = new URL(r.headers.location).searchParams.get('code');
  r = await req(s, 'POST', '/o/oauth2/token', form(Object.assign({}, grant, { client_secret: 'wrong' })));
  check(r.status === 401 && r.json.error === 'invalid_client', 'a wrong secret is invalid_client', r.json);
  r = await req(s, 'GET', '/o/oauth2/auth?state=profile&response_type=code&client_id=qv-test.apps.googleusercontent.com&redirect_uri=' + encodeURIComponent(cb));
  grant.code = new URL(r.headers.location).searchParams.get('code');
  r = await req(s, 'POST', '/o/oauth2/token', form(grant));
  check(r.status === 200 && r.json.access_token && r.json.refresh_token && r.json.token_type === 'Bearer', 'the code exchange', r.json);
  const rt = r.json.refresh_token;
  const refresh = { client_id: grant.client_id, client_secret: grant.client_secret, refresh_token: rt, grant_type: 'refresh_token' };
  r = await req(s, 'POST', '/o/oauth2/token', form(refresh));
  check(r.status === 200 && r.json.access_token && r.json.refresh_token === undefined, 'a refresh gives an access token only', r.json);
  const at = r.json.access_token;
  r = await req(s, 'POST', '/o/oauth2/token', form(refresh));
  check(r.status === 200, 'the refresh token stays good', r.json);
  r = await req(s, 'GET', '/oauth2/v1/tokeninfo?access_token=' + at);
  check(r.status === 200 && r.json.expires_in > 3500 && r.json.expires_in <= 3600, 'token information gives the seconds left', r.json);
  await req(s, 'POST', '/_control/expire-tokens');
  r = await req(s, 'GET', '/oauth2/v1/tokeninfo?access_token=' + at);
  check(r.status === 400 && r.json.error === 'invalid_token', 'an expired token has no information', r.json);
  r = await req(s, 'GET', '/drive/v3/about?fields=user&access_token=' + at);
  check(r.status === 401, 'an expired token is 401', r.status);
  await req(s, 'POST', '/_control/revoke-refresh', { json: { refresh_token: rt } });
  r = await req(s, 'POST', '/o/oauth2/token', form(refresh));
  check(r.status === 400 && r.json.error === 'invalid_grant', 'a revoked refresh token is invalid_grant', r.json);
  // --token T1 stays good for the rest (expire-tokens also ended it)
  const t2 = (await req(s, 'POST', '/_control/token', { json: {} })).json.access_token;
  const api2 = (m, p, o = {}) => req(s, m, p, Object.assign({ token: t2 }, o));
  T = t2;

  // ---- Names: repeated, with "/", case variants; the query language ----
  const f = (await api2('POST', '/drive/v3/files/?supportsTeamDrives=true', {
    body: '{"name": "q\'s","mimeType": "' + folderType + '","parents": ["' + root + '"]}',
    headers: { 'Content-Type': 'application/json' } })).json.id;
  check(!!f, 'a folder made as the driver makes it');
  const ids = {};
  for (const n of ['same', 'same', 'Same', 'a/b', 'caf\u00e9', 'cafe\u0301']) {
    const x = await mediaAs(api2, n, f, 'bytes of ' + n);
    ids[n] = (ids[n] || []).concat([x.json.id]);
  }
  async function mediaAs(call, name, parent, bytes) {
    const b = Buffer.from(bytes);
    const meta = JSON.stringify({ name, parents: [parent] });
    const body = Buffer.concat([Buffer.from('--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n' + meta + '\r\n--B\r\n\r\n'), b, Buffer.from('\r\n--B--')]);
    return call('POST', '/upload/drive/v3/files?uploadType=multipart&fields=id', { body, headers: { 'Content-Type': 'multipart/related; boundary=B' } });
  }
  r = await api2('POST', '/drive/v3/files', { body: Buffer.concat([Buffer.from('{"name":"bad'), Buffer.from([0xff, 0xfe]),
    Buffer.from('","parents":["' + f + '"]}')]), headers: { 'Content-Type': 'application/json' } });
  check(r.status === 400 && reason(r) === 'parseError', 'a body that is not UTF-8 is refused, not read with replacements', r.json);
  const list = async (q, extra = '') => (await api2('GET', '/drive/v3/files?pageSize=1000&q=' + encodeURIComponent(q) +
    '&fields=files(id%2Cname)%2CnextPageToken' + extra)).json;
  let l = await list("'" + f + "' in parents and trashed = false");
  check(l.files.length === 6 && !l.nextPageToken, 'six items, repeated names and all', l);
  l = await list("'" + f + "' in parents and name = 'same'");
  check(l.files.length === 3, 'name = compares without case (so a client must check the names it gets)', l.files.map((x) => x.name));
  l = await list("'" + f + "' in parents and name = 'a/b'");
  check(l.files.length === 1 && l.files[0].name === 'a/b', 'a name with "/"', l);
  l = await list("'" + f + "' in parents and name = 'caf\u00e9'");
  check(l.files.length === 1 && l.files[0].id === ids['caf\u00e9'][0], 'composed and decomposed names are two names', l);
  l = await list("'" + f + "' in parents and name = 'a/b' or name = 'q\\'s'");
  check(l.files.length === 2 && l.files.some((x) => x.id === f), 'an "or" reaches past the folder of its other side', l.files);
  // The driver's folder query: quotes escaped, spaces as "+".
  r = await api2('GET', '/drive/v3/files?q=%27' + root + "%27+in+parents+and+name%3D%27q%5C%27s%27+and+trashed%3Dfalse+and+mimeType%3D%27application%2Fvnd.google-apps.folder%27&fields=files(id%2Ctrashed%2CmimeType%2Cparents%2Cname)");
  check(r.status === 200 && r.json.files.length === 1 && r.json.files[0].id === f && r.json.files[0].parents[0] === root,
    'the driver\'s folder query with an escaped quote', r.json);
  r = await api2('GET', '/drive/v3/files?q=' + encodeURIComponent("name = 'x' and"));
  check(r.status === 400 && reason(r) === 'invalid' && r.json.error.errors[0].location === 'q', 'a broken query is 400 invalid q', r.json);
  r = await api2('GET', '/drive/v3/files?pageSize=1001');
  check(r.status === 400 && r.json.error.errors[0].location === 'pageSize', 'pageSize above 1000 is refused', r.json);
  r = await api2('GET', '/drive/v3/files?pageToken=bogus');
  check(r.status === 400 && r.json.error.errors[0].location === 'pageToken', 'an unknown page token is refused', r.json);
  // Trashed items are listed unless the query says otherwise.
  await api2('PATCH', '/drive/v3/files/' + ids.same[0], { json: { trashed: true } });
  l = await list("'" + f + "' in parents");
  check(l.files.length === 6, 'trashed items are listed without trashed = false');
  l = await list("'" + f + "' in parents and trashed = false");
  check(l.files.length === 5, 'trashed = false leaves them out');
  // A page token still gives the rest when items go between pages.
  r = await api2('GET', '/drive/v3/files?pageSize=2&q=' + encodeURIComponent("'" + f + "' in parents") + '&fields=nextPageToken,files(id)');
  await api2('DELETE', '/drive/v3/files/' + ids['a/b'][0]);
  const r2 = await api2('GET', '/drive/v3/files?pageSize=10&pageToken=' + r.json.nextPageToken + '&q=' + encodeURIComponent("'" + f + "' in parents") + '&fields=nextPageToken,files(id)');
  const r3 = await api2('GET', '/drive/v3/files?pageSize=10&pageToken=' + r.json.nextPageToken + '&q=' + encodeURIComponent("'" + f + "' in parents") + '&fields=nextPageToken,files(id)');
  check(r3.status === 200 && JSON.stringify(r3.json) === JSON.stringify(r2.json), 'a page token asked again gives the same page', r3.json);
  const got = r.json.files.concat(r2.json.files).map((x) => x.id);
  check(new Set(got).size === got.length && got.length === 5 && !got.includes(ids['a/b'][0]),
    'pages after a deletion: no repeats, the deleted item left out', got);
  // Moves: one parent only, no cycle.
  const sub = await mk('sub', f, folderType);
  r = await api2('PATCH', '/drive/v3/files/' + ids.Same[0] + '?addParents=' + sub);
  check(r.status === 403 && reason(r) === 'cannotAddParent', 'a second parent is refused', r.json);
  r = await api2('PATCH', '/drive/v3/files/' + ids.Same[0] + '?addParents=' + sub + '&removeParents=' + f + '&fields=parents', { json: {} });
  check(r.status === 200 && r.json.parents[0] === sub, 'a move', r.json);
  r = await api2('PATCH', '/drive/v3/files/' + f + '?addParents=' + sub + '&removeParents=' + root, { json: {} });
  check(r.status === 400, 'a folder into its own subfolder is refused', r.json);
  r = await api2('PATCH', '/drive/v3/files/' + ids.Same[0] + '?fields=modifiedTime', { json: { modifiedTime: '2020-01-02T03:04:05.678901+01:00' } });
  check(r.json.modifiedTime === '2020-01-02T02:04:05.678Z', 'a set time is kept to the millisecond, in UTC', r.json);

  // ---- Downloads and the media update the driver sends ----
  const fid = ids.same[1];
  r = await req(s, 'PUT', '/upload/drive/v3/files/' + fid + '/?supportsTeamDrives=true&uploadType=media&access_token=' + t2,
    { body: '0123456789', headers: { 'Content-Type': 'application/octet-stream' } });
  check(r.status === 200 && r.json.id === fid, 'a media PUT with a trailing slash replaces the content', r.json);
  r = await api2('GET', '/drive/v3/files/' + fid + '?alt=media', { headers: { Range: 'bytes=-3' } });
  check(r.status === 206 && r.text === '789' && r.headers['content-range'] === 'bytes 7-9/10', 'a suffix range', [r.status, r.text]);
  r = await api2('GET', '/drive/v3/files/' + fid + '?alt=media', { headers: { Range: 'bytes=10-' } });
  check(r.status === 416 && r.headers['content-range'] === 'bytes */10', 'a range past the end is 416', r.status);
  r = await api2('GET', '/drive/v3/files/' + fid + '?fields=md5Checksum,size,version');
  check(r.json.md5Checksum === md5(Buffer.from('0123456789')) && r.json.size === '10', 'facts after a media update', r.json);
  r = await api2('GET', '/drive/v3/files/' + f + '?alt=media');
  check(r.status === 403 && reason(r) === 'fileNotDownloadable', 'a folder has no content', r.json);

  // ---- Exports ----
  const sheet = (await req(s, 'POST', '/_control/native', { json: { parentId: f, name: 'tab', mimeType: 'application/vnd.google-apps.spreadsheet', text: 'a,b\n1,2\n' } })).json.id;
  r = await api2('GET', '/drive/v3/files/' + sheet + '?fields=size,md5Checksum,mimeType,exportLinks');
  check(r.json.size === undefined && r.json.md5Checksum === undefined && r.json.exportLinks['text/csv'], 'a native document has no size or MD5', r.json);
  r = await api2('GET', '/drive/v3/files/' + sheet + '/export?supportsTeamDrives=true&mimeType=text%2Fcsv');
  check(r.status === 200 && r.text === 'a,b\n1,2\n' && r.headers['content-type'] === 'text/csv', 'a sheet exports as CSV', r.text);
  r = await api2('GET', '/drive/v3/files/' + sheet + '/export?mimeType=' + encodeURIComponent('application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'));
  check(r.status === 200 && r.text === 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\na,b\n1,2\n', 'other exports: the type, then the text', r.text);
  r = await api2('GET', '/drive/v3/files/' + sheet + '/export?mimeType=text%2Fplain');
  check(r.status === 400, 'a conversion the type lacks is refused', r.json);
  r = await api2('GET', '/drive/v3/files/' + fid + '/export?mimeType=text%2Fplain');
  check(r.status === 403 && reason(r) === 'fileNotExportable', 'a binary file does not export', r.json);

  // ---- Resumable sessions ----
  const data = Buffer.from('abcdefghijklmnopqrstuvwxyz0123');
  r = await api2('POST', '/upload/drive/v3/files?uploadType=resumable', { json: { name: 'res', parents: [f] },
    headers: { 'X-Upload-Content-Length': String(data.length) } });
  const sess = new URL(r.headers.location);
  const sp = sess.pathname + sess.search;
  r = await req(s, 'PUT', sp, { body: '', headers: { 'Content-Range': 'bytes */' + data.length } });
  check(r.status === 308 && r.headers.range === undefined, 'an untouched session: 308 without Range', [r.status, r.headers.range]);
  r = await req(s, 'PUT', sp, { body: data.subarray(0, 11), headers: { 'Content-Range': 'bytes 0-10/' + data.length } });
  check(r.status === 308 && r.headers.range === 'bytes=0-7', 'a chunk off the unit keeps whole units only', r.headers.range);
  r = await req(s, 'PUT', sp, { body: data.subarray(12, 20), headers: { 'Content-Range': 'bytes 12-19/' + data.length } });
  check(r.status === 400, 'a chunk that leaves a gap is refused', r.status);
  r = await req(s, 'PUT', sp, { body: data.subarray(4, 16), headers: { 'Content-Range': 'bytes 4-15/' + data.length } });
  check(r.status === 308 && r.headers.range === 'bytes=0-15', 'a chunk that repeats kept bytes goes on after them', r.headers.range);
  r = await req(s, 'PUT', sp, { body: data.subarray(16), headers: { 'Content-Range': 'bytes 16-' + (data.length - 1) + '/' + data.length } });
  check(r.status === 200 && r.json.id, 'the last chunk ends the upload', r.json);
  r = await api2('GET', '/drive/v3/files/' + r.json.id + '?alt=media');
  check(r.text === data.toString(), 'the session\'s file is whole', r.text);
  r = await req(s, 'PUT', sp, { body: '', headers: { 'Content-Range': 'bytes */' + data.length } });
  check(r.status === 200, 'asking a finished session gives the file', r.status);
  r = await api2('POST', '/upload/drive/v3/files?uploadType=resumable', { json: { name: 'zero', parents: [f] },
    headers: { 'X-Upload-Content-Length': '0' } });
  const z = new URL(r.headers.location);
  r = await req(s, 'PUT', z.pathname + z.search, { body: '', headers: { 'Content-Range': 'bytes */0' } });
  check(r.status === 200 && r.json.id, 'a session of no bytes ends with bytes */0', [r.status, r.json]);
  r = await api2('GET', '/drive/v3/files/' + (r.json && r.json.id) + '?fields=size,md5Checksum');
  check(r.json.size === '0' && r.json.md5Checksum === md5(Buffer.alloc(0)), 'an empty file', r.json);
  r = await req(s, 'PUT', '/upload/drive/v3/files?uploadType=resumable&upload_id=nosuch', { body: 'x', headers: { 'Content-Range': 'bytes 0-0/1' } });
  check(r.status === 404, 'an unknown session is 404', r.status);
  r = await api2('POST', '/upload/drive/v3/files?uploadType=resumable', { json: { name: 'x', parents: ['nosuchparent'] } });
  check(r.status === 404 && reason(r) === 'notFound', 'a session into a missing folder fails at once', r.json);
  r = await api2('POST', '/upload/drive/v3/files?uploadType=multipart', { body: 'no parts', headers: { 'Content-Type': 'multipart/related; boundary=Q' } });
  check(r.status === 400, 'a multipart body without its boundary is refused', r.status);

  // The program's driver: multipart/form-data with a blank line after the
  // metadata, a time with two fraction digits; a session whose first PUT
  // carries the whole file without Content-Range and drops half way.
  {
    const meta = '{"name": "drv.txt","mimeType": "text/plain","parents": ["' + f + '"],"modifiedTime": "2021-03-04T05:06:07.00Z"}';
    const body = '--QVB\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n' + meta + '\r\n\r\n--QVB\r\nContent-Type: application/octet-stream\r\n\r\nDRIVER\r\n--QVB--\r\n';
    r = await req(s, 'POST', '/upload/drive/v3/files?supportsTeamDrives=true&uploadType=multipart&access_token=' + t2,
      { body, headers: { 'Content-Type': 'multipart/form-data; boundary=QVB' } });
    check(r.status === 200 && r.json.id, 'the driver\'s multipart upload', r.json);
    r = await api2('GET', '/drive/v3/files/' + r.json.id + '?fields=size,md5Checksum,modifiedTime,mimeType');
    check(r.json.size === '6' && r.json.md5Checksum === md5(Buffer.from('DRIVER')) && r.json.modifiedTime === '2021-03-04T05:06:07.000Z',
      'its content and time', r.json);
    const whole = crypto.randomBytes(100);
    r = await api2('POST', '/upload/drive/v3/files/?supportsTeamDrives=true&uploadType=resumable', {
      body: JSON.stringify({ name: 'drv.bin', parents: [f] }),
      headers: { 'Content-Type': 'application/json', 'X-Upload-Content-Type': 'application/octet-stream', 'X-Upload-Content-Length': '100' } });
    const loc2 = new URL(r.headers.location);
    const p2 = loc2.pathname + loc2.search;
    await req(s, 'POST', '/_control/faults', { json: { rules: [{ method: 'PUT', path: '/upload/drive/v3/files', fault: 'abort', bytes: 61, count: 1 }] } });
    r = await req(s, 'PUT', p2, { body: whole, headers: { 'Content-Type': 'application/octet-stream' } });
    check(r.status === 0, 'the whole-file PUT drops', r.status);
    r = await req(s, 'PUT', p2, { body: '', headers: { 'Content-Range': 'bytes */100' } });
    check(r.status === 308 && r.headers.range === 'bytes=0-55', 'the status query gives the kept whole units (8 bytes each)', [r.status, r.headers.range]);
    r = await req(s, 'PUT', p2, { body: whole.subarray(56), headers: { 'Content-Range': 'bytes 56-99/100' } });
    check(r.status === 200 && r.json.id, 'the rest ends the upload', r.json);
    r = await api2('GET', '/drive/v3/files/' + r.json.id + '?alt=media');
    check(r.body.equals(whole), 'the resumed file is whole');
  }

  // ---- Changes: the driver's request, the whole history from "1" ----
  const chFields = '&fields=kind%2CnewStartPageToken%2CnextPageToken%2Cchanges(removed%2CfileId%2Cfile(createdTime%2CmodifiedTime%2Csize%2Ctrashed%2Cmd5Checksum%2CmimeType%2CoriginalFilename%2Cparents%2Cname))';
  r = await req(s, 'GET', '/drive/v3/changes?includeRemoved=true&restrictToMyDrive=false&pageSize=1000' + chFields + '&access_token=' + t2 + '&pageToken=1');
  check(r.status === 200 && r.text.includes('"kind": "drive#changeList"') && r.text.includes('"changes": [') && r.json.newStartPageToken,
    'the whole change history in the layout the driver searches', r.text.slice(0, 200));
  const removed = r.json.changes.filter((c) => c.removed);
  check(removed.length === 1 && removed[0].fileId === ids['a/b'][0] && !removed[0].file, 'a deleted item is removed, without file', removed);
  check(r.json.changes.some((c) => c.fileId === ids.same[0] && c.file.trashed === true), 'a trashed item is a change with trashed');
  const ids1 = r.json.changes.map((c) => c.fileId);
  check(new Set(ids1).size === ids1.length, 'an item once in the feed', ids1);
  const next = r.json.newStartPageToken;
  r = await req(s, 'GET', '/drive/v3/changes?pageSize=1000' + chFields + '&access_token=' + t2 + '&pageToken=' + next);
  check(r.json.changes.length === 0 && r.text.includes('"changes": []') && r.json.newStartPageToken === next, 'no changes: an empty page', r.text);
  r = await api2('GET', '/drive/v3/changes?pageToken=99999');
  check(r.status === 400, 'a page token from the future is refused', r.status);
  // Trashing a folder changes its subtree too.
  r = await api2('PATCH', '/drive/v3/files/' + sub, { json: { trashed: true } });
  r = await api2('GET', '/drive/v3/changes?fields=changes(fileId,file(trashed))&pageToken=' + next);
  check(r.json.changes.length === 2 && r.json.changes.every((c) => c.file.trashed === true), 'a trashed folder and its file are changes', r.json);

  // ---- Shared drives ----
  const sd = (await req(s, 'POST', '/_control/drives', { json: { name: 'Team A' } })).json.id;
  r = await req(s, 'GET', '/drive/v3/teamdrives?pageSize=100&access_token=' + t2);
  check(r.status === 200 && r.json.teamDrives.length === 1 && r.json.teamDrives[0].kind === 'drive#teamDrive' && r.json.teamDrives[0].id === sd,
    'teamdrives lists the shared drive', r.json);
  r = await req(s, 'GET', '/drive/v3/teamdrives/' + sd + '?fields=kind%2Cid%2Cname%2Cid%2Ccapabilities&access_token=' + t2);
  check(r.status === 200 && r.json.name === 'Team A' && r.json.capabilities, 'a shared drive by ID', r.json);
  r = await api2('GET', '/drive/v3/drives?fields=drives(id,name)');
  check(r.json.drives.length === 1 && r.json.drives[0].name === 'Team A', 'drives lists it too', r.json);
  r = await api2('POST', '/drive/v3/files?fields=id', { json: { name: 'in team', parents: [sd], mimeType: folderType } });
  check(r.status === 404, 'a shared drive is not reached without supportsAllDrives', r.status);
  r = await api2('POST', '/drive/v3/files?supportsTeamDrives=true&fields=id,driveId,teamDriveId', { json: { name: 'in team', parents: [sd], mimeType: folderType } });
  check(r.status === 200 && r.json.driveId === sd && r.json.teamDriveId === sd, 'an item of the shared drive', r.json);
  const inTeam = r.json.id;
  const teamQ = '&supportsTeamDrives=true&includeTeamDriveItems=true&corpora=teamDrive&teamDriveId=' + sd;
  r = await api2('GET', "/drive/v3/files?pageSize=1000&q='" + sd + "'+in+parents+and+trashed%3Dfalse" + teamQ + '&fields=files(id%2Cname)%2CnextPageToken');
  check(r.status === 200 && r.json.files.length === 1 && r.json.files[0].id === inTeam, 'the shared drive\'s folder listing', r.json);
  r = await api2('GET', "/drive/v3/files?q='" + sd + "'+in+parents&corpora=teamDrive&teamDriveId=" + sd);
  check(r.status === 403, 'the drive corpus without the include switches is refused', r.status);
  r = await api2('GET', "/drive/v3/files?q=name%3D'in+team'&fields=files(id)");
  check(r.status === 200 && r.json.files.length === 0, 'the user corpus leaves the shared drive out', r.json);
  r = await api2('GET', '/drive/v3/files/' + inTeam + '?fields=id');
  check(r.status === 404, 'a shared-drive item needs supportsAllDrives for files.get', r.status);
  r = await api2('GET', '/drive/v3/changes?pageToken=1&supportsTeamDrives=true&includeTeamDriveItems=true&teamDriveId=' + sd + '&fields=changes(fileId)');
  check(r.status === 200 && r.json.changes.length === 1 && r.json.changes[0].fileId === inTeam, 'the shared drive\'s change feed', r.json);
  r = await api2('GET', '/drive/v3/changes?pageToken=1&fields=changes(fileId)');
  check(!r.json.changes.some((c) => c.fileId === inTeam), 'the user\'s feed leaves the shared drive out');

  const empty = await mk('empty.txt', f, 'text/plain');
  r = await api2('GET', '/drive/v3/files/' + empty + '?fields=size,md5Checksum');
  check(r.json.size === '0' && r.json.md5Checksum === md5(Buffer.alloc(0)), 'a file made without content is empty', r.json);
  r = await api2('GET', '/drive/v3/files/' + empty + '?alt=media');
  check(r.status === 200 && r.body.length === 0, 'and downloads as such', r.status);

  // ---- Seeded files: content made when read, copies of them ----
  r = await req(s, 'POST', '/_control/seed', { json: { parentId: f, folders: 2, filesPerFolder: 3, size: 30 } });
  check(r.status === 200 && r.json.files === 6, 'seed', r.json);
  const d1 = (await list("'" + f + "' in parents and name = 'd0001'")).files[0].id;
  const seeded = (await list("'" + d1 + "' in parents and name = 'f00002'")).files[0].id;
  const want = Buffer.from('d0001/f00002\nd0001/f00002\nd0001').subarray(0, 30);
  r = await api2('GET', '/drive/v3/files/' + seeded + '?alt=media');
  check(r.body.equals(want), 'a seeded file\'s content', r.text);
  r = await api2('POST', '/drive/v3/files/' + seeded + '/copy?fields=id,md5Checksum,size', { json: { name: 'seed copy' } });
  check(r.json.md5Checksum === md5(want) && r.json.size === '30', 'a copy of a seeded file', r.json);
  r = await api2('GET', '/drive/v3/files/' + r.json.id + '?alt=media');
  check(r.body.equals(want), 'the copy\'s content', r.text);

  // ---- Quota ----
  await stop(s);
  const q = await start('quota', ['--token', 'T', '--quota', '10']);
  const qroot = (await req(q, 'GET', '/_control/root')).json.id;
  const meta = JSON.stringify({ name: 'big', parents: [qroot] });
  r = await req(q, 'POST', '/upload/drive/v3/files?uploadType=multipart', { token: 'T',
    body: '--B\r\nContent-Type: application/json\r\n\r\n' + meta + '\r\n--B\r\n\r\n0123456789A\r\n--B--', headers: { 'Content-Type': 'multipart/related; boundary=B' } });
  check(r.status === 403 && reason(r) === 'storageQuotaExceeded', 'an upload past the quota', r.json);
  await stop(q);

  // ---- Conversions: an upload into a native type, its size limit ----
  const cv = await start('convert', ['--token', 'T', '--import-limit', '8']);
  const croot = (await req(cv, 'GET', '/_control/root')).json.id;
  const conv = (text) => req(cv, 'POST', '/upload/drive/v3/files?uploadType=multipart&fields=id,mimeType,size', { token: 'T',
    body: '--B\r\nContent-Type: application/json\r\n\r\n' + JSON.stringify({ name: 'doc', parents: [croot], mimeType: 'application/vnd.google-apps.document' }) +
      '\r\n--B\r\nContent-Type: text/plain\r\n\r\n' + text + '\r\n--B--', headers: { 'Content-Type': 'multipart/related; boundary=B' } });
  r = await conv('short');
  check(r.status === 200 && r.json.mimeType === 'application/vnd.google-apps.document' && r.json.size === undefined, 'a converted upload is a document', r.json);
  r = await req(cv, 'GET', '/drive/v3/files/' + r.json.id + '/export?mimeType=text%2Fplain', { token: 'T' });
  check(r.text === 'short', 'its text is the upload', r.text);
  r = await conv('too long for it');
  check(r.status === 413 && reason(r) === 'uploadTooLarge', 'a conversion past the limit is 413', r.json);
  await stop(cv);

  // ---- A restart over the same data keeps the drive ----
  const s2 = await start('main', ['--token', 'T9']);
  r = await req(s2, 'GET', '/_control/root');
  check(r.json.id === root, 'the root ID stays', r.json);
  r = await req(s2, 'GET', '/drive/v3/files/' + fid + '?alt=media', { token: 'T9' });
  check(r.status === 200 && r.text === '0123456789', 'content after a restart', r.text);
  r = await req(s2, 'GET', '/drive/v3/files/' + seeded + '?alt=media', { token: 'T9' });
  check(r.status === 200 && r.body.equals(want), 'a seeded file after a restart', r.text);
  r = await req(s2, 'GET', '/drive/v3/changes?pageToken=' + next + '&fields=changes(fileId)', { token: 'T9' });
  check(r.status === 200 && r.json.changes.length >= 2, 'a page token from before the restart', r.json);
  await stop(s2);
}

const timer = setTimeout(() => {
  console.log('FAIL: the self-test took more than 60 s');
  process.exit(1);
}, 60000);
main().then(() => {
  clearTimeout(timer);
  if (failures) {
    console.log(failures + ' check(s) failed');
    process.exit(1);
  }
  console.log('all ok');
  process.exit(0);
}, (e) => {
  clearTimeout(timer);
  console.log('FAIL: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
