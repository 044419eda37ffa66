#!/usr/bin/env node
'use strict';
// The Dropbox test server with plain requests, for what the official client
// does not reach: content_hash against values computed elsewhere, error
// bodies and faults, the program's driver's own request forms (the "arg"
// query parameter, the first-generation append, move, delete and
// create_folder routes, the token endpoint below /1/ with a body that is not
// percent-encoded, the texts it searches replies for), cursors after a reset
// and after a restart, and Unicode forms kept apart.
//   node dropbox-selftest.js <scratch folder>

const path = require('path');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: dropbox-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
// JSON for a header: non-ASCII as \u escapes, as clients send it.
const hj = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));

(async () => {
  const data = path.join(scratch, 'dropbox-selftest');
  let srv = await start('dropbox', data, ['--token', 'tk', '--page-size', '3']);
  const A = { Authorization: 'Bearer tk' };
  const rpc = (route, body, h = {}) => raw(srv.port, 'POST', '/2/' + route, body === undefined ? undefined : Buffer.from(JSON.stringify(body)),
    Object.assign({ 'Content-Type': 'application/json' }, A, h));
  const content = (route, arg, body, viaQuery, h = {}) => raw(srv.port, 'POST', '/2/' + route + (viaQuery ? '?arg=' + encodeURIComponent(JSON.stringify(arg)) : ''),
    body || Buffer.alloc(0), Object.assign({ 'Content-Type': 'application/octet-stream' }, A, viaQuery ? {} : { 'Dropbox-API-Arg': hj(arg) }, h));
  try {
    // content_hash: values computed with Python's hashlib (blocks of 4 MiB).
    const B = 4 * 1024 * 1024;
    const pattern = Buffer.alloc(2 * B + 5);
    for (let i = 0; i < pattern.length; i++) pattern[i] = (i * 7 + 3) & 255;
    const known = [
      ['', Buffer.alloc(0), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
      ['hello', Buffer.from('hello'), '9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50'],
      ['one whole block', pattern.subarray(0, B), 'ed1a0dd53370ba832a2e98484b981bae55f9ad17cd0d1f88662e287d860f4855'],
      ['two blocks and 5 bytes', pattern, '12523f65d127987080ff13723904102f60110a8b2c0b63a0932f4d7023691509'],
    ];
    for (const [what, buf, want] of known) {
      const r = await content('files/upload', { path: '/kat/' + what.replace(/ /g, '_') + '.bin', mode: 'overwrite' }, buf, true);
      check(r.status === 200 && r.json.content_hash === want, 'content_hash of ' + (what || 'nothing'), r.json);
    }

    // The driver's simple upload: "arg" in the query, mode overwrite, a time.
    let r = await content('files/upload', { path: '/Base/Sub/a.txt', mode: 'overwrite', client_modified: '2018-03-04T05:06:07Z' },
      Buffer.from('one'), true);
    check(r.status === 200 && r.json.path_display === '/Base/Sub/a.txt' && r.json.client_modified === '2018-03-04T05:06:07Z' &&
      r.json['.tag'] === undefined, 'upload with arg in the query, parents made', r.json);
    r = await content('files/upload', { path: '/base/sub/A.TXT', mode: 'overwrite' }, Buffer.from('two'), true);
    check(r.status === 200 && r.json.path_display === '/Base/Sub/a.txt' && r.json.size === 3, 'overwrite under another case keeps the name', r.json);
    r = await content('files/upload', { path: '/Base/x.txt', client_modified: '2018-03-04T05:06:07.250Z' }, Buffer.from('x'));
    check(r.status === 400 && /client_modified/.test(r.text), 'a time with fractions is refused', r.text);
    r = await content('files/upload', { path: '/Base/x.txt', content_hash: '0'.repeat(64) }, Buffer.from('x'));
    check(r.status === 409 && r.json.error['.tag'] === 'content_hash_mismatch', 'a content_hash that does not fit', r.json);
    r = await rpc('files/get_metadata', { path: '/Base/x.txt' });
    check(r.status === 409 && r.json.error_summary.startsWith('path/not_found/') && r.json.error.path['.tag'] === 'not_found',
      'nothing stored after a mismatch', r.json);
    const nfc = '/Base/caf\u00e9.txt';
    const nfd = '/Base/cafe\u0301.txt';
    r = await content('files/upload', { path: nfc }, Buffer.from('nfc'));
    const r2 = await content('files/upload', { path: nfd }, Buffer.from('nfd'));
    check(r.status === 200 && r2.status === 200 && r.json.id !== r2.json.id, 'NFC and NFD names are two files', [r.json, r2.json]);

    // The driver's session: start without a body, the first-generation
    // append, finish with the file size; all arguments in the query.
    r = await content('files/upload_session/start', {}, undefined, true);
    check(r.status === 200 && typeof r.json.session_id === 'string', 'session start', r.json);
    const sid = r.json.session_id;
    const chunks = [Buffer.alloc(1000, 1), Buffer.alloc(1000, 2), Buffer.alloc(7, 3)];
    let off = 0;
    for (const c of chunks) {
      r = await content('files/upload_session/append', { session_id: sid, offset: off }, c, true);
      check(r.status === 200 && r.text === 'null', 'append at ' + off, r.text);
      off += c.length;
    }
    r = await content('files/upload_session/append', { session_id: sid, offset: 5 }, Buffer.from('x'), true);
    check(r.status === 409 && r.json.error['.tag'] === 'incorrect_offset' && r.json.error.correct_offset === off &&
      r.json.error_summary.startsWith('incorrect_offset/'), 'append at a wrong offset names the right one', r.json);
    r = await content('files/upload_session/finish', { cursor: { session_id: sid, offset: off },
      commit: { path: '/Base/s.bin', mode: 'overwrite', client_modified: '2019-01-01T00:00:00Z' } }, undefined, true);
    check(r.status === 200 && r.json.size === off && r.json.client_modified === '2019-01-01T00:00:00Z', 'finish', r.json);
    r = await content('files/upload_session/finish', { cursor: { session_id: sid, offset: off }, commit: { path: '/Base/s2.bin' } }, undefined, true);
    check(r.status === 409 && r.json.error_summary.startsWith('lookup_failed/not_found/'), 'a finished session is gone', r.json);
    r = await content('files/upload_session/start', { close: true }, Buffer.from('abc'));
    const closed = r.json.session_id;
    r = await content('files/upload_session/append_v2', { cursor: { session_id: closed, offset: 3 } }, Buffer.from('d'));
    check(r.status === 409 && r.json.error['.tag'] === 'closed', 'append to a closed session', r.json);

    // The driver's download: POST, arg in the query, empty body; ranges.
    r = await raw(srv.port, 'POST', '/2/files/download?arg=' + encodeURIComponent(JSON.stringify({ path: '/base/S.BIN' })), Buffer.alloc(0), A);
    const res = r.headers['dropbox-api-result'] && JSON.parse(r.headers['dropbox-api-result']);
    check(r.status === 200 && r.body.length === off && res && res.path_display === '/Base/s.bin', 'download as the driver asks', [r.status, res]);
    r = await raw(srv.port, 'GET', '/2/files/download', undefined, Object.assign({ 'Dropbox-API-Arg': hj({ path: nfc }), Range: 'bytes=-2' }, A));
    check(r.status === 206 && r.body.toString() === 'fc' && r.headers['content-range'] === 'bytes 1-2/3', 'a suffix range', r.status);
    r = await raw(srv.port, 'POST', '/2/files/download', undefined, Object.assign({ 'Dropbox-API-Arg': hj({ path: nfc }), Range: 'bytes=9-' }, A));
    check(r.status === 416 && r.headers['content-range'] === 'bytes */3', 'a range past the end', r.status);
    r = await raw(srv.port, 'POST', '/2/files/download', undefined, Object.assign({ 'Dropbox-API-Arg': hj({ path: nfc }) }, A));
    check(/^[\x20-\x7e]*$/.test(r.headers['dropbox-api-result']) && JSON.parse(r.headers['dropbox-api-result']).name === 'caf\u00e9.txt',
      'the result header is ASCII and decodes to the name', r.headers['dropbox-api-result']);

    // First-generation move, delete and create_folder; the texts the
    // driver searches for.
    r = await rpc('files/create_folder', { path: '/Base/Sub' });
    check(r.status === 409 && r.json.error_summary.startsWith('path/conflict/folder/'), 'create_folder of an existing folder', r.json);
    r = await rpc('files/get_metadata', { path: '/Base/Sub' });
    check(r.status === 200 && r.text.includes('".tag": "folder"'), 'get_metadata writes ".tag": "folder"', r.text);
    r = await rpc('files/create_folder', { path: '/Base/bad\u0001name' });
    check(r.status === 409 && r.text.includes('malformed'), 'a malformed path', r.text);
    r = await rpc('files/create_folder', { path: '/Base/New' });
    check(r.status === 200 && r.json.path_display === '/Base/New' && r.json.metadata === undefined, 'create_folder answers the folder itself', r.json);
    r = await rpc('files/move', { from_path: '/Base/Sub/a.txt', to_path: '/Base/New/b.txt' });
    check(r.status === 200 && r.json.path_display === '/Base/New/b.txt' && r.json['.tag'] === 'file', 'move', r.json);
    r = await rpc('files/move', { from_path: '/Base', to_path: '/Base/New/Inner' });
    check(r.status === 409 && r.json.error['.tag'] === 'cant_move_folder_into_itself', 'a folder into itself', r.json);
    r = await rpc('files/delete', { path: '/Base/New/b.txt' });
    check(r.status === 200 && r.json.path_lower === '/base/new/b.txt', 'delete', r.json);
    r = await rpc('files/delete', { path: '/Base/New/b.txt' });
    check(r.status === 409 && r.json.error_summary.startsWith('path_lookup/not_found/'), 'delete of a missing file', r.json);

    // The change feed as the driver reads it: recursive, include_deleted,
    // pages of 3, "has_more": true and "cursor": " in the text.
    r = await rpc('files/list_folder', { path: '/Base', recursive: true, include_deleted: true });
    check(r.status === 200 && r.text.includes('"has_more": true') && r.text.includes('"cursor": "') && r.text.includes('"path_lower"'),
      'a listing page in the service\'s layout', r.text);
    const seen = [];
    let cursor;
    for (let n = 0; n < 10; n++) {
      for (const e of r.json.entries) seen.push(e.path_lower);
      cursor = r.json.cursor;
      if (!r.json.has_more) break;
      r = await rpc('files/list_folder/continue', { cursor });
    }
    check(seen.join() === ['/base/caf\u00e9.txt', '/base/cafe\u0301.txt', '/base/new', '/base/s.bin', '/base/sub'].sort().join(),
      'the recursive listing, parents first', seen);
    await content('files/upload', { path: '/Base/New/late.txt' }, Buffer.from('late'));
    await rpc('files/delete_v2', { path: '/Base/s.bin' });
    r = await rpc('files/list_folder/continue', { cursor });
    const tags = r.json.entries.map((e) => e['.tag'] + ':' + e.path_lower);
    check(tags.join() === 'file:/base/new/late.txt,deleted:/base/s.bin', 'changes after the cursor', tags);
    const after = r.json.cursor;
    r = await rpc('files/list_folder/continue', { cursor: after });
    check(r.json.entries.length === 0 && r.text.includes('"has_more": false'), 'no changes', r.text);
    r = await rpc('files/list_folder/continue', { cursor: 'garbage' });
    check(r.status === 400, 'a malformed cursor', r.status);
    r = await rpc('files/list_folder', { path: '/Base', limit: 2001 });
    check(r.status === 400, 'a limit above 2000', r.status);

    // Errors, faults and tokens.
    r = await raw(srv.port, 'POST', '/2/users/get_current_account', Buffer.alloc(0), { Authorization: 'Bearer nope' });
    check(r.status === 401 && r.json.error['.tag'] === 'invalid_access_token', 'an unknown token', r.json);
    r = await rpc('users/get_current_account', undefined);
    check(r.status === 200 && r.json.account_id, 'the driver\'s token test with an empty body', r.json);
    r = await raw(srv.port, 'POST', '/2/files/get_metadata', Buffer.from('{bad'), Object.assign({ 'Content-Type': 'application/json' }, A));
    check(r.status === 400 && r.text.startsWith('Error in call to API function "files/get_metadata"'), 'bad JSON is a 400 in text', r.text);
    await raw(srv.port, 'POST', '/_control/faults', { rules: [{ path: '/2/users/', fault: '429', retryAfter: 4 },
      { path: '/2/users/', fault: '500' }, { path: '/2/users/', fault: 'expire' }] });
    r = await rpc('users/get_space_usage', undefined);
    check(r.status === 429 && r.headers['retry-after'] === '4' && r.json.error.retry_after === 4 &&
      r.json.error.reason['.tag'] === 'too_many_requests' && r.json.error_summary.startsWith('too_many_requests/'), '429', r.json);
    r = await rpc('users/get_space_usage', undefined);
    check(r.status === 500 && /text\/plain/.test(r.headers['content-type']), '500 in text', r.headers);
    r = await rpc('users/get_space_usage', undefined);
    check(r.status === 401 && r.json.error['.tag'] === 'expired_access_token', 'an expired token', r.json);

    // The driver's code exchange below /1/, values as they are.
    r = await raw(srv.port, 'GET', '/1/oauth2/authorize?response_type=code&client_id=qv-dropbox&state=77&redirect_uri=' +
      encodeURIComponent('http://127.0.0.1:9/oauthresult.php'));
    const code = new URL(r.headers.location).searchParams.get('code');
    r = await raw(srv.port, 'POST', '/1/oauth2/token', Buffer.from('code=' + code +
      '&grant_type=authorization_code&client_id=qv-dropbox&client_secret=qv-dropbox-secret&redirect_uri=http://127.0.0.1:9/oauthresult.php'),
    { 'Content-Type': 'application/x-www-form-urlencoded' });
    check(r.status === 200 && r.text.includes('"access_token": "') && r.json.refresh_token, 'code exchange in the driver\'s form', r.text);
    const rt = r.json.refresh_token;
    for (let k = 0; k < 2; k++) {
      r = await raw(srv.port, 'POST', '/oauth2/token', Buffer.from('grant_type=refresh_token&refresh_token=' + rt),
        { 'Content-Type': 'application/x-www-form-urlencoded', Authorization: 'Basic ' + Buffer.from('qv-dropbox:qv-dropbox-secret').toString('base64') });
      check(r.status === 200 && r.json.access_token && r.json.refresh_token === undefined, 'refresh ' + (k + 1) + ' keeps the refresh token', r.json);
    }
    r = await raw(srv.port, 'POST', '/oauth2/token?grant_type=refresh_token&refresh_token=nope&client_id=qv-dropbox&client_secret=qv-dropbox-secret');
    check(r.status === 400 && r.json.error === 'invalid_grant', 'an unknown refresh token', r.json);
    A.Authorization = 'Bearer ' + (await raw(srv.port, 'POST', '/_control/token', {})).json.access_token;

    // A restart keeps items and cursors; a reset makes cursors 409 reset.
    srv.proc.kill('SIGTERM');
    await new Promise((res) => srv.proc.once('exit', res));
    srv = await start('dropbox', data, ['--token', 'tk']);
    A.Authorization = 'Bearer tk';
    r = await rpc('files/list_folder/continue', { cursor: after });
    check(r.status === 200 && r.json.entries.length === 0, 'a cursor after a restart', r.json);
    await content('files/upload', { path: '/Base/post.txt' }, Buffer.from('p'));
    r = await rpc('files/list_folder/continue', { cursor: after });
    check(r.json.entries.length === 1 && r.json.entries[0].path_display === '/Base/post.txt', 'changes after a restart', r.json);
    await raw(srv.port, 'POST', '/_control/reset-cursors');
    r = await rpc('files/list_folder/continue', { cursor: after });
    check(r.status === 409 && r.json.error['.tag'] === 'reset', 'a cursor from before a reset', r.json);
  } catch (e) {
    check(false, 'unexpected exception', String(e && e.stack ? e.stack : e).slice(0, 2000));
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
