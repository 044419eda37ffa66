#!/usr/bin/env node
'use strict';
// The Box test server with plain requests, for what the official client
// does not reach: error bodies, faults, digests of parts and of the whole
// file, commits still processing, the program's driver's own request forms
// (marker pages with an empty first marker, folder creation without a
// Content-Type, the refresh at /api/oauth2/token, the content times of a
// rename), names without regard to case but with their Unicode forms apart,
// and a restart over the same data.
//   node box-selftest.js <scratch folder>

const path = require('path');
const crypto = require('crypto');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: box-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
const sha1 = (b) => crypto.createHash('sha1').update(b).digest();
const PART = 65536;

function form(attrs, data, attrsFirst = true) {
  const boundary = 'qvb' + crypto.randomBytes(6).toString('hex');
  const a = Buffer.from('--' + boundary + '\r\nContent-Disposition: form-data; name="attributes"\r\n\r\n' + JSON.stringify(attrs) + '\r\n');
  const f = Buffer.concat([Buffer.from('--' + boundary + '\r\nContent-Disposition: form-data; name="file"; filename="' +
    attrs.name + '"\r\nContent-Type: application/octet-stream\r\n\r\n'), data, Buffer.from('\r\n')]);
  const body = Buffer.concat([attrsFirst ? a : f, attrsFirst ? f : a, Buffer.from('--' + boundary + '--\r\n')]);
  return { body, type: 'multipart/form-data; boundary=' + boundary };
}

(async () => {
  const data = path.join(scratch, 'box-selftest');
  let srv = await start('box', data, ['--token', 'tk', '--part-size', String(PART), '--min-session-size', String(PART + 1),
    '--commit-processing', '2']);
  const A = { Authorization: 'Bearer tk' };
  const req = (m, p, b, h = {}) => raw(srv.port, m, p, b, Object.assign({}, A, h));
  try {
    // Error bodies and 401.
    let r = await raw(srv.port, 'GET', '/2.0/folders/0');
    check(r.status === 401 && r.body.length === 0 && /error="invalid_token"/.test(r.headers['www-authenticate']),
      '401 without a body, with WWW-Authenticate', [r.status, r.headers]);
    r = await req('GET', '/2.0/files/999999');
    check(r.status === 404 && r.json && r.json.type === 'error' && r.json.status === 404 && r.json.code === 'not_found' &&
      typeof r.json.message === 'string' && r.json.request_id, 'a Box error body', r.json);
    r = await req('GET', '/2.0/folders/0/items?limit=1001');
    check(r.status === 400 && r.json.code === 'bad_request', 'limit above 1000', r.json);

    // The driver's folder creation: JSON without a Content-Type.
    const mk = (name, parent = '0') => raw(srv.port, 'POST', '/2.0/folders', Buffer.from(JSON.stringify({ name, parent: { id: parent } })),
      Object.assign({}, A, { 'Content-Type': '' }));
    r = await mk('Base');
    check(r.status === 201 && r.json.type === 'folder', 'folder made', r.json);
    const base = r.json.id;
    r = await mk('BASE');
    check(r.status === 409 && r.text.includes('"folder","id":"' + base + '"'), 'a folder conflict names the folder as the driver reads it', r.text);
    r = await mk('trailing ');
    check(r.status === 400 && r.text.includes('name_invalid'), 'a name with a trailing blank', r.json);
    // NFC and NFD are two names; case is not.
    const nfc = 'caf\u00e9';
    const nfd = 'cafe\u0301';
    check((await mk(nfc, base)).status === 201 && (await mk(nfd, base)).status === 201, 'NFC and NFD forms are two folders');

    // One-request uploads; a conflict names the file and its SHA-1 first.
    const content = Buffer.from('hello box\n');
    let f = form({ name: 'a.txt', parent: { id: base }, content_modified_at: '2018-03-04T05:06:07Z',
      content_created_at: '2017-01-01T00:00:00-08:00' }, content);
    r = await req('POST', '/api/2.0/files/content', f.body, { 'Content-Type': f.type });
    check(r.status === 201 && r.json.total_count === 1 && r.json.entries[0].sha1 === sha1(content).toString('hex') &&
      r.json.entries[0].content_modified_at === '2018-03-03T21:06:07-08:00' &&
      r.json.entries[0].content_created_at === '2017-01-01T00:00:00-08:00', 'one-request upload with content times', r.json);
    const fileA = r.json.entries[0];
    f = form({ name: 'A.TXT', parent: { id: base } }, Buffer.from('other'));
    r = await req('POST', '/api/2.0/files/content', f.body, { 'Content-Type': f.type });
    const t = r.text;
    const idAt = t.indexOf('"id":"');
    check(r.status === 409 && t.includes('"status":409') && r.json.code === 'item_name_in_use' &&
      t.substr(t.indexOf('"sha1":"') + 8, 40) === fileA.sha1 && t.slice(idAt + 6, t.indexOf('"', idAt + 6)) === fileA.id,
      'a file conflict as the driver reads it', t);
    f = form({ name: 'late.txt', parent: { id: base } }, content, false);
    r = await req('POST', '/api/2.0/files/content', f.body, { 'Content-Type': f.type });
    check(r.status === 400, 'attributes after the file part are refused', r.json);
    f = form({ name: 'md.txt', parent: { id: base } }, content);
    r = await req('POST', '/api/2.0/files/content', f.body, { 'Content-Type': f.type, 'Content-MD5': '0'.repeat(40) });
    check(r.status === 400 && r.json.code === 'sha1_mismatch', 'Content-MD5 (a SHA-1) that does not fit', r.json);
    r = await req('GET', '/2.0/folders/' + base + '/items');
    check(!r.json.entries.some((e) => e.name === 'md.txt' || e.name === 'late.txt'), 'refused uploads store nothing', r.json.entries);
    f = form({}, Buffer.from('v2 content'));
    r = await req('POST', '/api/2.0/files/' + fileA.id + '/content', f.body, { 'Content-Type': f.type });
    check(r.status === 201 && r.json.entries[0].id === fileA.id && r.json.entries[0].size === 10 &&
      Number(r.json.entries[0].etag) > Number(fileA.etag), 'a new version keeps the ID', r.json);

    // The driver's properties request and rename/move; a folder delete.
    r = await req('PUT', '/2.0/files/' + fileA.id, { name: 'b.txt', content_modified_at: '2019-05-06T07:08:09Z',
      content_created_at: '2019-01-01T00:00:00Z', description: '', parent: { id: base } });
    check(r.status === 200 && r.json.name === 'b.txt' && r.json.content_modified_at === '2019-05-05T23:08:09-08:00' &&
      r.json.content_created_at === '2018-12-31T16:00:00-08:00', 'PUT of name and content times', r.json);
    r = await req('PUT', '/2.0/files/' + fileA.id, { name: 'c.txt' }, { 'If-Match': '0' });
    check(r.status === 412 && r.json.code === 'precondition_failed', 'If-Match with an old etag', r.json);
    r = await req('GET', '/2.0/files/' + fileA.id + '/content', undefined, { Range: 'bytes=100-200' });
    check(r.status === 416 && r.headers['content-range'] === 'bytes */10', 'a range past the end', r.status);
    r = await req('DELETE', '/2.0/folders/' + base);
    check(r.status === 400 && r.json.code === 'folder_not_empty', 'a folder with items needs recursive=true', r.json);

    // Marker pages as the driver asks them: an empty first marker.
    for (let i = 0; i < 5; i++) await mk('m' + i, base);
    const names = [];
    let marker = '';
    let pages = 0;
    do {
      r = await req('GET', '/2.0/folders/' + base + '/items?fields=name,type&limit=3&usemarker=true&marker=' + encodeURIComponent(marker));
      check(r.status === 200 && Array.isArray(r.json.entries), 'a marker page', r.json);
      for (const e of r.json.entries) names.push(e.type + ':' + e.name);
      marker = r.json.next_marker || '';
      pages++;
    } while (marker && pages < 10);
    check(names.length === 8 && new Set(names).size === 8 && names.indexOf('file:b.txt') === 7, 'folders first, each item once', names);

    // Events as the driver reads them: digits right after the key.
    r = await req('GET', '/2.0/events?stream_position=now&limit=800');
    const now = Number(/"next_stream_position":(\d+)/.exec(r.text)[1]);
    check(r.status === 200 && r.json.chunk_size === 0, 'events now', r.text);
    r = await req('GET', '/2.0/events?stream_position=0&limit=800');
    check(r.text.includes('"type":"event"') && r.json.next_stream_position === now && r.json.chunk_size === r.json.entries.length,
      'events from the start reach now', r.json.next_stream_position);
    r = await req('GET', '/2.0/events?stream_position=0&limit=4');
    check(r.json.chunk_size === 4 && r.json.next_stream_position === 4, 'a full page of events', r.json.chunk_size);
    r = await req('GET', '/2.0/events?stream_position=' + (now + 5) + '&limit=800');
    check(r.status === 400, 'a stream position past the end', r.json);

    // Upload sessions: part digests, ranges, the commit's digest and 202s.
    const big1 = crypto.randomBytes(PART * 2 + 100);
    r = await req('POST', '/api/2.0/files/upload_sessions', { file_name: 'small.bin', file_size: 10, folder_id: base });
    check(r.status === 400 && r.json.code === 'file_size_too_small', 'a session below the smallest size', r.json);
    r = await req('POST', '/api/2.0/files/upload_sessions', { file_name: 'B.TXT', file_size: big1.length, folder_id: base });
    check(r.status === 409 && r.json.code === 'item_name_in_use', 'a session for a taken name', r.json);
    r = await req('POST', '/api/2.0/files/upload_sessions', { file_name: 'big1.bin', file_size: big1.length, folder_id: base });
    check(r.status === 201 && r.json.part_size === PART && r.json.total_parts === 3, 'a session', r.json);
    const up = new URL(r.json.session_endpoints.upload_part).pathname;
    const put = (a, z, body, digest) => req('PUT', up, body, { 'Content-Type': 'application/octet-stream',
      'Content-Range': 'bytes ' + a + '-' + z + '/' + big1.length, Digest: 'sha=' + (digest || sha1(body).toString('base64')) });
    r = await put(0, PART - 1, big1.subarray(0, PART), sha1(Buffer.from('x')).toString('base64'));
    check(r.status === 412 && r.json.code === 'sha1_mismatch', 'a part whose digest does not fit', r.json);
    r = await put(1, PART, big1.subarray(1, PART + 1));
    check(r.status === 416, 'a part off the part grid', r.json);
    const parts = [];
    for (let k = 0; k < 3; k++) {
      const a = k * PART;
      const z = Math.min(a + PART, big1.length) - 1;
      r = await put(a, z, big1.subarray(a, z + 1));
      check(r.status === 200 && r.json.part.offset === a && r.json.part.size === z - a + 1, 'part ' + k, r.json);
      parts.push({ part_id: r.json.part.part_id, offset: a, size: z - a + 1 });
    }
    r = await put(0, PART - 1, big1.subarray(0, PART));
    check(r.status === 200 && r.json.part.part_id === parts[0].part_id, 'a part sent again is the same part', r.json);
    const commitPath = up + '/commit';
    r = await req('POST', commitPath, { parts, attributes: { content_modified_at: '2020-02-02T02:02:02Z' } },
      { Digest: 'sha=' + sha1(Buffer.from('no')).toString('base64') });
    check(r.status === 202 && r.headers['retry-after'] === '1', 'a commit still processing', r.status);
    r = await req('POST', commitPath, { parts: parts.slice(0, 2) }, { Digest: 'sha=' + sha1(big1).toString('base64') });
    check(r.status === 400 && r.text.includes('bytes'), 'a commit that leaves out a part', r.json);
    await req('POST', commitPath, { parts }, { Digest: 'sha=' + sha1(big1).toString('base64') });
    r = await req('POST', commitPath, { parts }, { Digest: 'sha=' + sha1(Buffer.from('no')).toString('base64') });
    check(r.status === 422 && r.json.code === 'sha1_mismatch', 'a whole-file digest that does not fit', r.json);
    r = await req('GET', '/2.0/folders/' + base + '/items?limit=1000');
    check(!r.json.entries.some((e) => e.name === 'big1.bin'), 'nothing stored after a digest mismatch', r.json.entries.map((e) => e.name));
    r = await req('POST', commitPath, { parts: parts.map((p, k) => k === 1 ? Object.assign({}, p, { part_id: 'DEADBEEF' }) : p) },
      { Digest: 'sha=' + sha1(big1).toString('base64') });
    check(r.status === 400 && r.text.includes('No matching part found on server for'), 'a commit naming a part the server lacks', r.json);
    r = await req('POST', commitPath, { parts, attributes: { content_modified_at: '2020-02-02T02:02:02Z' } },
      { Digest: 'sha=' + sha1(big1).toString('base64') });
    check(r.status === 201 && r.json.entries[0].sha1 === sha1(big1).toString('hex') &&
      r.json.entries[0].content_modified_at === '2020-02-01T18:02:02-08:00', 'the commit', r.json);
    const bigId = r.json.entries[0].id;
    r = await req('POST', commitPath, { parts }, { Digest: 'sha=' + sha1(big1).toString('base64') });
    check(r.status === 201 && r.json.entries[0].id === bigId, 'a commit asked again answers the same file', r.json);

    // A new version through a session, as the driver opens it: no folder_id.
    const v2 = crypto.randomBytes(PART + 9);
    r = await req('POST', '/api/2.0/files/' + bigId + '/upload_sessions', { file_name: 'big.bin', file_size: v2.length });
    check(r.status === 201 && r.json.total_parts === 2, 'a session for a new version', r.json);
    const vup = new URL(r.json.session_endpoints.upload_part).pathname;
    const vparts = [];
    for (const [a, z] of [[0, PART - 1], [PART, v2.length - 1]]) {
      const body = v2.subarray(a, z + 1);
      r = await req('PUT', vup, body, { 'Content-Type': 'application/octet-stream', 'Content-Range': 'bytes ' + a + '-' + z + '/' + v2.length,
        Digest: 'sha=' + sha1(body).toString('base64') });
      vparts.push({ part_id: r.json.part.part_id, offset: a, size: z - a + 1 });
    }
    r = await req('POST', vup + '/commit', { parts: vparts, attributes: {} }, { Digest: 'sha=' + sha1(v2).toString('base64') });
    check(r.status === 202, 'a version commit still processing', r.status);
    await req('POST', vup + '/commit', { parts: vparts, attributes: {} }, { Digest: 'sha=' + sha1(v2).toString('base64') });
    r = await req('POST', vup + '/commit', { parts: vparts, attributes: {} }, { Digest: 'sha=' + sha1(v2).toString('base64') });
    check(r.status === 201 && r.json.entries[0].id === bigId && r.json.entries[0].sha1 === sha1(v2).toString('hex'),
      'the new version keeps the ID', r.json);
    r = await req('GET', '/2.0/files/' + bigId + '/content');
    check(r.body.equals(v2), 'the new version\'s content', r.body.length);
    const big = v2;

    // Faults in Box's bodies.
    await raw(srv.port, 'POST', '/_control/faults', { rules: [{ path: '/2.0/users/me', fault: '429', retryAfter: 3 },
      { path: '/2.0/users/me', fault: '503' }, { path: '/2.0/users/me', fault: 'expire' }] });
    r = await req('GET', '/2.0/users/me');
    check(r.status === 429 && r.headers['retry-after'] === '3' && r.json.code === 'rate_limit_exceeded' && r.json.status === 429,
      '429 with Retry-After', [r.headers, r.json]);
    r = await req('GET', '/2.0/users/me');
    check(r.status === 503 && r.json.type === 'error' && r.json.code === 'unavailable', '503', r.json);
    r = await req('GET', '/2.0/users/me');
    check(r.status === 401 && /expired/.test(r.headers['www-authenticate']), 'an expired token', r.headers);
    A.Authorization = 'Bearer ' + (await raw(srv.port, 'POST', '/_control/token', {})).json.access_token;

    // OAuth in the driver's forms: the code at /oauth2/token, the refresh
    // at /api/oauth2/token; used and expired refresh tokens.
    const form2 = (o) => Buffer.from(Object.entries(o).map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&'));
    const tokenReq = (p, o) => raw(srv.port, 'POST', p, form2(o), { 'Content-Type': 'application/x-www-form-urlencoded' });
    r = await raw(srv.port, 'GET', '/api/oauth2/authorize?state=profile&redirect_uri=' + encodeURIComponent('http://127.0.0.1:9/cb') +
      '&response_type=code&client_id=qv-box');
    const code = new URL(r.headers.location).searchParams.get('code');
    r = await tokenReq('/oauth2/token', { code, client_id: 'qv-box', client_secret: 'qv-box-secret', redirect_uri: 'http://127.0.0.1:9/cb',
      grant_type: 'authorization_code' });
    check(r.status === 200 && r.json.access_token && r.json.refresh_token && r.json.token_type === 'bearer', 'code exchange', r.json);
    const rt = r.json.refresh_token;
    r = await tokenReq('/oauth2/token', { code, client_id: 'qv-box', client_secret: 'qv-box-secret', grant_type: 'authorization_code' });
    check(r.status === 400 && r.json.error === 'invalid_grant', 'a code is good once', r.json);
    r = await tokenReq('/api/oauth2/token', { grant_type: 'refresh_token', refresh_token: rt, client_id: 'qv-box', client_secret: 'qv-box-secret' });
    check(r.status === 200 && r.json.access_token && r.json.refresh_token !== rt, 'refresh at the web host path', r.json);
    const rt2 = r.json.refresh_token;
    r = await tokenReq('/api/oauth2/token', { grant_type: 'refresh_token', refresh_token: 'rt-unknown', client_id: 'qv-box', client_secret: 'qv-box-secret' });
    check(r.status === 400 && r.json.error === 'invalid_grant', 'an unknown refresh token', r.json);
    await raw(srv.port, 'POST', '/_control/expire-refresh', { refresh_token: rt2 });
    r = await tokenReq('/api/oauth2/token', { grant_type: 'refresh_token', refresh_token: rt2, client_id: 'qv-box', client_secret: 'qv-box-secret' });
    check(r.status === 400 && r.text.includes('token has expired'), 'an expired refresh token', r.text);
    r = await tokenReq('/oauth2/token', { grant_type: 'refresh_token', refresh_token: rt2, client_id: 'qv-box', client_secret: 'wrong' });
    check(r.status === 400 && r.json.error === 'invalid_client', 'a wrong client secret', r.json);

    // A restart over the same data keeps items, content and positions.
    r = await req('GET', '/2.0/events?stream_position=now');
    const endPos = r.json && r.json.next_stream_position;
    check(r.status === 200, 'events now', [r.status, r.text]);
    srv.proc.kill('SIGTERM');
    await new Promise((res) => srv.proc.once('exit', res));
    srv = await start('box', data, ['--token', 'tk', '--max-events-limit', '3']);
    A.Authorization = 'Bearer tk';
    r = await req('GET', '/2.0/files/' + bigId + '/content', undefined, { Range: 'bytes=0-9' });
    check(r.status === 206 && r.body.equals(big.subarray(0, 10)), 'a ranged download without the redirect', r.status);
    r = await req('GET', '/2.0/events?stream_position=0&limit=800');
    check(r.status === 200 && r.json.chunk_size === 3 && r.json.next_stream_position === 3, 'a limit above the cap is served as the cap', r.json.chunk_size);
    r = await req('GET', '/2.0/files/' + bigId + '/content');
    check(r.status === 200 && r.body.equals(big), 'content after a restart', r.status);
    r = await req('GET', '/2.0/events?stream_position=now');
    check(r.json && r.json.next_stream_position === endPos, 'the stream position after a restart', [r.json.next_stream_position, endPos]);
    r = await req('DELETE', '/2.0/folders/' + base + '?recursive=true');
    check(r.status === 204, 'recursive folder delete', r.status);
    r = await req('GET', '/2.0/events?stream_position=' + endPos);
    const ev = r.json.entries[0];
    check(r.json.chunk_size === 1 && ev.event_type === 'ITEM_TRASH' && ev.source.path_collection.total_count === 1 &&
      ev.source.path_collection.entries[0].name === 'Trash', 'a trashed folder in the event stream', r.json);
    r = await req('GET', '/2.0/files/' + bigId);
    check(r.status === 404, 'a file below a trashed folder is gone', r.status);
    // Downloads by a redirect to a one-time URL, as Box gives them.
    srv.proc.kill('SIGTERM');
    await new Promise((res) => srv.proc.once('exit', res));
    srv = await start('box', data, ['--token', 'tk', '--download-redirect', '1']);
    const f2 = form({ name: 'r.txt', parent: { id: '0' } }, Buffer.from('redirected'));
    r = await req('POST', '/api/2.0/files/content', f2.body, { 'Content-Type': f2.type });
    r = await req('GET', '/2.0/files/' + r.json.entries[0].id + '/content');
    const to = r.headers.location && new URL(r.headers.location);
    check(r.status === 302 && to && to.port !== String(srv.port), 'a download redirects to another origin', [r.status, r.headers.location]);
    if (to) {
      const other = Number(to.port);
      r = await raw(other, 'GET', to.pathname + to.search, undefined, { Authorization: 'Bearer tk' });
      check(r.status === 403, 'the content host refuses the account token', r.status);
      r = await raw(other, 'GET', to.pathname + to.search, undefined, { Range: 'bytes=2-' });
      check(r.status === 206 && r.body.toString() === 'directed', 'the one-time URL needs no token and takes a range', [r.status, r.text]);
      r = await raw(other, 'GET', to.pathname + to.search);
      check(r.status === 404, 'the one-time URL is good once', r.status);
      r = await raw(other, 'GET', '/2.0/users/me');
      check(r.status === 404, 'the content host serves nothing but content', r.status);
      const host = (await raw(srv.port, 'GET', '/_control/content-host')).json;
      check(host.refused.length === 1 && host.refused[0].why === 'Authorization header', 'the content host keeps what it refused', host);
      const lines = (await raw(srv.port, 'GET', '/_control/requests')).json.lines;
      check(!lines.some((l) => l.includes(to.searchParams.get('key'))), 'the key stays out of the request log', lines);
    }
  } catch (e) {
    check(false, 'unexpected exception', String(e && e.stack ? e.stack : e).slice(0, 2000));
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
