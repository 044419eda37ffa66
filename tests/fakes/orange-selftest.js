#!/usr/bin/env node
'use strict';
// The Orange cloud test server with plain requests (the service has no
// official Node client to hold it to): the OpenID sign-in and the token
// endpoint with Basic client authentication, refreshes, the free space,
// folder pages by limit and offset, folder creation, uploads on the content
// path, file records and their download URL, renames, moves, copies,
// deletion of files and folders, refused names and conflicts, expired
// tokens and injected server errors.
//   node orange-selftest.js <scratch folder>

const fs = require('fs');
const path = require('path');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: orange-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
const FT = { 'Content-Type': 'application/x-www-form-urlencoded' };
const basic = (id, secret) => ({ Authorization: 'Basic ' + Buffer.from(id + ':' + secret).toString('base64') });

(async () => {
  const data = path.join(scratch, 'orange-selftest');
  fs.rmSync(data, { recursive: true, force: true });
  const srv = await start('orange', data, ['--default-limit', '3']);
  try {
    // ---- Sign-in ----
    const cb = 'http://127.0.0.1:9/callback';
    let r = await raw(srv.port, 'GET', '/oidc/authorize?scope=openid%20cloudfullread%20cloudfullwrite&response_type=code&client_id=qv-orange&state=77&redirect_uri=' +
      encodeURIComponent(cb));
    check(r.status === 302, 'authorize redirects', r.status);
    const loc = new URL(r.headers.location);
    const code = loc.searchParams.get('code');
    check(loc.searchParams.get('state') === '77' && code, 'authorize gives code and state', r.headers.location);
    r = await raw(srv.port, 'GET', '/oidc/authorize?scope=openid&response_type=code&client_id=qv-orange&redirect_uri=' + encodeURIComponent('https://elsewhere.example/cb'));
    check(r.status === 400, 'authorize refuses a redirect that is not a loopback', r.status);
    const exchange = 'grant_type=authorization_code&code=' + encodeURIComponent(code) + '&redirect_uri=' + encodeURIComponent(cb);
    r = await raw(srv.port, 'POST', '/oauth/v2/token', Buffer.from(exchange), Object.assign({}, FT, basic('qv-orange', 'wrong')));
    check(r.status === 401 && r.json.error === 'invalid_client', 'a wrong secret is refused', r.json);
    r = await raw(srv.port, 'POST', '/oauth/v2/token', Buffer.from(exchange), Object.assign({}, FT, basic('qv-orange', 'qv-orange-secret')));
    check(r.status === 200 && r.json.access_token && r.json.refresh_token && r.json.id_token, 'code exchange gives three tokens', r.json);
    const rt = r.json.refresh_token;
    let A = { Authorization: 'Bearer ' + r.json.access_token };
    r = await raw(srv.port, 'POST', '/oauth/v2/token', Buffer.from(exchange), Object.assign({}, FT, basic('qv-orange', 'qv-orange-secret')));
    check(r.status === 400 && r.json.error === 'invalid_grant', 'a code is good once', r.json);
    for (let i = 0; i < 2; i++) {
      r = await raw(srv.port, 'POST', '/oauth/v2/token', Buffer.from('grant_type=refresh_token&refresh_token=' + rt), Object.assign({}, FT, basic('qv-orange', 'qv-orange-secret')));
      check(r.status === 200 && r.json.access_token && !r.json.refresh_token, 'refresh keeps the refresh token, time ' + (i + 1), r.json);
    }
    A = { Authorization: 'Bearer ' + r.json.access_token };
    const req = (method, p, body, h = {}) => raw(srv.port, method, p, body, Object.assign({}, A, h));

    // ---- Free space, folders ----
    r = await req('GET', '/cloud/v1/freespace');
    check(r.status === 200 && r.json.freespace > 0, 'free space', r.json);
    r = await raw(srv.port, 'GET', '/cloud/v1/freespace');
    // The 401 codes of the Cloud France API reference's error list: 40
    // missing, 41 invalid, 42 expired credentials.
    check(r.status === 401 && r.json.error.status === 401 && r.json.error.code === 40 &&
      r.json.error.message === 'Missing credentials', 'no token: 401 with the service error body', r.json);
    r = await raw(srv.port, 'GET', '/cloud/v1/freespace', undefined, { Authorization: 'Bearer not-a-token' });
    check(r.status === 401 && r.json.error.code === 41 && r.json.error.message === 'Invalid credentials', 'an unknown token: 41', r.json);
    r = await req('POST', '/cloud/v1/folders/', { name: 'Dossier é', parentFolderId: 'Lw' });
    check(r.status === 201 && r.json.id && r.json.name === 'Dossier é', 'create folder', r.json);
    const dir = r.json.id;
    r = await req('POST', '/cloud/v1/folders/', { name: 'Dossier é', parentFolderId: 'Lw' });
    check(r.status === 409, 'a second folder of one name is a conflict', r.status);
    r = await req('POST', '/cloud/v1/folders/', { name: ' blank', parentFolderId: 'Lw' });
    check(r.status === 400, 'a leading blank is refused', r.status);

    // ---- Uploads, records, downloads ----
    const ids = [];
    for (const n of ['a', 'b', 'c', 'd']) {
      r = await req('POST', '/cloud/v1/files/content?name=' + encodeURIComponent(n + ' ü.txt') + '&folder=' + dir, Buffer.from('data ' + n),
        { 'Content-Type': 'application/octet-stream' });
      check(r.status === 201 && r.json.fileId && r.json.fileName === n + ' ü.txt', 'upload ' + n, r.json);
      ids.push(r.json.fileId);
    }
    r = await req('POST', '/cloud/v1/files/content?name=' + encodeURIComponent('a ü.txt') + '&folder=' + dir, Buffer.from('x'), { 'Content-Type': 'application/octet-stream' });
    check(r.status === 409, 'an upload over an existing name is a conflict', r.status);
    r = await req('POST', '/cloud/v1/folders/', { name: 'sub', parentFolderId: dir });
    const sub = r.json.id;
    r = await req('GET', '/cloud/v1/folders/' + dir);
    check(r.status === 200 && r.json.subfolders.length === 1 && r.json.files.length === 2, 'a record without limit holds the default count', r.json);
    let seen = [];
    for (let off = 0; ; off += 2) {
      r = await req('GET', '/cloud/v1/folders/' + dir + '?limit=2' + (off ? '&offset=' + off : ''));
      seen = seen.concat(r.json.subfolders.map((x) => 'd:' + x.name), r.json.files.map((x) => x.name + ':' + x.size));
      if (r.json.subfolders.length + r.json.files.length < 2) break;
    }
    check(JSON.stringify(seen) === JSON.stringify(['d:sub', 'a ü.txt:6', 'b ü.txt:6', 'c ü.txt:6', 'd ü.txt:6']), 'pages of two cover the folder once', seen);
    r = await req('GET', '/cloud/v1/folders/' + dir + '?limit=1001');
    check(r.status === 400, 'limit above 1000 is refused', r.status);
    r = await req('GET', '/cloud/v1/files/' + ids[0]);
    check(r.status === 200 && r.json.downloadUrl && r.json.lastUpdateDate && r.json.size === 6, 'file record', r.json);
    const dl = new URL(r.json.downloadUrl);
    r = await req('GET', dl.pathname);
    check(r.status === 200 && r.text === 'data a', 'download', r.text);

    // ---- Renames, moves, copies, deletions ----
    r = await req('POST', '/cloud/v1/files/' + ids[0], { name: 'renamed.txt' });
    check(r.status === 200 && r.json.id === ids[0] && r.json.name === 'renamed.txt', 'rename', r.json);
    r = await req('POST', '/cloud/v1/files/' + ids[1], { name: 'renamed.txt' });
    check(r.status === 409, 'a rename onto a taken name is a conflict', r.status);
    r = await req('POST', '/cloud/v1/files/' + ids[0], { parentFolderId: sub, clone: 'false' });
    check(r.status === 200 && r.json.id === ids[0] && r.json.parentId === sub, 'move', r.json);
    r = await req('POST', '/cloud/v1/files/' + ids[0], { parentFolderId: dir, clone: 'true' });
    check(r.status === 200 && r.json.id !== ids[0], 'copy', r.json);
    r = await req('DELETE', '/cloud/v1/files/' + ids[1]);
    check(r.status === 204, 'delete a file', r.status);
    r = await req('GET', '/cloud/v1/files/' + ids[1]);
    check(r.status === 404 && r.json.error.code === '40', 'a deleted file is gone', r.json);
    r = await req('DELETE', '/cloud/v1/files/' + dir);
    check(r.status === 404, 'a folder is not deleted as a file', r.status);
    r = await req('DELETE', '/cloud/v1/folders/' + sub);
    check(r.status === 204, 'delete a folder', r.status);
    r = await req('GET', '/cloud/v1/files/' + ids[0]);
    check(r.status === 404, 'a deleted folder takes its files', r.status);

    // ---- Faults ----
    await raw(srv.port, 'POST', '/_control/faults', { rules: [{ path: '/cloud/v1/folders/', fault: '503' }, { path: '/cloud/v1/freespace', fault: 'expire' }] });
    r = await req('GET', '/cloud/v1/folders/' + dir);
    check(r.status === 503 && r.json.error.status === 503, 'an injected 503', r.json);
    r = await req('GET', '/cloud/v1/freespace');
    check(r.status === 401 && r.json.error.code === 42 && r.json.error.message === 'Expired credentials', 'an expired token: 42', r.json);
    r = await raw(srv.port, 'GET', '/_control/dump');
    check(r.json.items.some((x) => x.path === '/Dossier é/c ü.txt' && x.size === '6'), 'the dump shows the tree', r.json);
  } catch (e) {
    check(false, 'the script ran through', String(e && e.stack));
  } finally {
    srv.proc.kill('SIGTERM');
  }
  console.log(failures() === 0 ? 'orange-selftest: all ok' : 'orange-selftest: ' + failures() + ' failed');
  process.exit(failures() === 0 ? 0 : 1);
})();
