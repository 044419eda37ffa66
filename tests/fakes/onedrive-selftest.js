#!/usr/bin/env node
'use strict';
// The OneDrive test server with plain requests, for what the Graph client
// does not reach: quickXorHash against values computed elsewhere
// (data/quickxorhash.py), the sign-in endpoints (Live, v1 with resource,
// v2.0 with scope) and the business endpoint discovery, the program's
// driver's own request forms (multipart/related uploads, :/upload.createSession,
// fragments resent from their start, parentReference by path), names the
// service refuses, error bodies and faults, the Live API v5 (token in the
// query, folder./file. IDs, limit/offset pages, bodies without quoted member
// names, MOVE, COPY) and its BITS upload sessions, and a restart.
//   node onedrive-selftest.js <scratch folder>

const fs = require('fs');
const http = require('http');
const path = require('path');
const crypto = require('crypto');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: onedrive-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
const UNIT = 327680;
const pattern = (n) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + 3) & 255;
  return b;
};
const form = (o) => Buffer.from(typeof o === 'string' ? o : new URLSearchParams(o).toString());
const FT = { 'Content-Type': 'application/x-www-form-urlencoded' };

(async () => {
  const data = path.join(scratch, 'onedrive-selftest');
  fs.rmSync(data, { recursive: true, force: true });
  let srv = await start('onedrive', data, ['--token', 'tk', '--page-size', '2', '--max-page-size', '5', '--live-max-page', '3', '--live-max-put', '1000']);
  const A = { Authorization: 'Bearer tk' };
  const req = (method, p, body, h = {}) => raw(srv.port, method, p, body, Object.assign({}, A, h));
  const G = '/v1.0/me/drive';
  let biz;
  try {
    // quickXorHash and sha1Hash: values of data/quickxorhash.py and sha1sum.
    const known = [
      ['empty', Buffer.alloc(0), 'AAAAAAAAAAAAAAAAAAAAAAAAAAA=', 'DA39A3EE5E6B4B0D3255BFEF95601890AFD80709'],
      ['hello', Buffer.from('hello'), 'aCgDG9jwBgAAAAAABQAAAAAAAAA=', 'AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D'],
      ['pattern160', pattern(160), '7gi7SoTZMRx5gfdODLshn/kHw6o=', null],
      ['pattern1000', pattern(1000), 'dgD8j0n8sM0aPE5CUJ8tqmilX/E=', null],
      ['pattern327681', pattern(327681), 'AwAAAAAAAAAAAAAAAQAFAAAAAAA=', null],
    ];
    for (const [name, buf, qx, sha] of known) {
      const r = await req('PUT', G + '/root:/kat/' + name + '.bin:/content', buf);
      check((r.status === 201 || r.status === 200) && r.json.file.hashes.quickXorHash === qx && (sha === null || r.json.file.hashes.sha1Hash === sha),
        'hashes of ' + name, r.json && r.json.file);
    }

    // ---- Sign-in ----
    const code = async (p) => {
      const r = await raw(srv.port, 'GET', p + '?' + new URLSearchParams({ client_id: 'qv-onedrive', response_type: 'code', redirect_uri: 'http://127.0.0.1:9/cb' }));
      return new URL(r.headers.location).searchParams.get('code');
    };
    // Live: the driver's refresh repeats code and redirect_uri, and keeps
    // its refresh token: the old one must stay good.
    let r = await raw(srv.port, 'POST', '/oauth20_token.srf', form({ client_id: 'qv-onedrive', client_secret: 'qv-onedrive-secret',
      code: await code('/oauth20_authorize.srf'), redirect_uri: 'http://127.0.0.1:9/cb', grant_type: 'authorization_code' }), FT);
    check(r.status === 200 && /"access_token":"at-[^"]+","refresh_token":"rt-/.test(r.text) && r.json.user_id, 'Live code exchange, tokens findable in the text', r.text);
    const liveRt = r.json.refresh_token;
    for (let i = 0; i < 3; i++) {
      r = await raw(srv.port, 'POST', '/oauth20_token.srf', form({ client_id: 'qv-onedrive', client_secret: 'qv-onedrive-secret', code: '',
        redirect_uri: 'http://127.0.0.1:9', grant_type: 'refresh_token', refresh_token: liveRt }), FT);
      check(r.status === 200 && r.json.access_token, 'Live refresh with the same refresh token, time ' + (i + 1), r.text);
    }
    // Business v1: resource, times as strings; v2.0: scope, an empty pair of "&&".
    r = await raw(srv.port, 'POST', '/common/oauth2/token', form({ client_id: 'qv-onedrive', client_secret: 'qv-onedrive-secret',
      code: await code('/common/oauth2/authorize'), redirect_uri: 'http://127.0.0.1:9/cb', grant_type: 'authorization_code', resource: 'https://api.office.test/discovery/' }), FT);
    check(r.status === 200 && r.json.resource === 'https://api.office.test/discovery/' && typeof r.json.expires_in === 'string' &&
      /"access_token":"[^"]+",/.test(r.text) && /,"refresh_token":"/.test(r.text), 'business code exchange', r.text);
    const bizToken = r.json.access_token;
    r = await raw(srv.port, 'POST', '/common/oauth2/v2.0/token', form('client_id=qv-onedrive&client_secret=qv-onedrive-secret&refresh_token=' +
      encodeURIComponent(r.json.refresh_token) + '&&grant_type=refresh_token'), FT);
    check(r.status === 200 && r.json.access_token && r.json.token_type === 'Bearer', 'v2.0 refresh with an empty parameter', r.text);
    r = await raw(srv.port, 'POST', '/common/oauth2/token', form({ client_id: 'qv-onedrive', client_secret: 'wrong', grant_type: 'refresh_token', refresh_token: liveRt }), FT);
    check(r.status === 401 && r.json.error === 'invalid_client', 'a wrong secret', r.json);
    r = await raw(srv.port, 'POST', '/common/oauth2/v2.0/token', form({ client_id: 'qv-onedrive', client_secret: 'qv-onedrive-secret', grant_type: 'authorization_code', code: 'nope' }), FT);
    check(r.status === 400 && r.json.error === 'invalid_grant' && r.text.includes('Authorization Code'), 'an unknown code', r.json);
    // Discovery of a business account's endpoint; the endpoint answers.
    r = await raw(srv.port, 'GET', '/discovery/v2.0/me/services', undefined, { Authorization: 'Bearer ' + bizToken });
    const mine = r.json && r.json.value.find((v) => v.capability === 'MyFiles' && v.serviceApiVersion === 'v2.0');
    check(r.status === 200 && mine && mine.serviceResourceId, 'discovery names MyFiles v2.0', r.json);
    const ep = mine ? new URL(mine.serviceEndpointUri).pathname : '/x';
    r = await raw(srv.port, 'GET', ep + '/drive/root', undefined, { Authorization: 'Bearer ' + bizToken });
    check(r.status === 200 && r.json.root, 'the discovered endpoint answers', r.json);
    r = await raw(srv.port, 'GET', '/sites/team/_api/v2.0/drives/a1b2c3d4e5f60718/root');
    check(r.status === 401 && r.json.error.code === 'unauthenticated', 'a site base without a token: 401 unauthenticated', r.json);
    r = await raw(srv.port, 'GET', '/v1.0/drives/ffff/root', undefined, A);
    check(r.status === 404 && r.json.error.code === 'itemNotFound', 'an unknown drive', r.json);
    r = await req('GET', '/v1.0/sites/127.0.0.1:/sites/team');
    const site = r.json;
    check(r.status === 200 && site.id, 'a site by host and path', r.json);
    r = await req('GET', '/v1.0/sites/' + encodeURIComponent(site.id) + '/drives');
    check(r.status === 200 && r.json.value[0].id === 'a1b2c3d4e5f60718', 'the drives of a site', r.json);
    r = await req('GET', '/v1.0/groups?$filter=' + encodeURIComponent("groupTypes/any(c:c+eq+'Unified')"));
    check(r.status === 200 && Array.isArray(r.json.value), 'the groups', r.json);
    r = await req('GET', '/v1.0/drives');
    check(r.status === 200 && r.json.value.length === 1 && r.json.value[0].id === 'a1b2c3d4e5f60718', 'the drives', r.json);

    // ---- The driver's forms on the API v1.0 ----
    const root = (await req('GET', '/v1.0/drive/root')).json;
    const mk = (parent, name, extra = {}) => req('POST', '/v1.0/drive/items/' + parent + '/children',
      Buffer.from(JSON.stringify(Object.assign({ name, folder: {}, '@name.conflictBehavior': 'fail' }, extra))));
    r = await mk(root.id, 'Base');
    check(r.status === 201 && r.json.folder && r.json.name === 'Base', 'a folder as the driver makes it', r.json);
    const base = r.json;
    r = await mk(root.id, 'base');
    check(r.status === 409 && r.json.error.code === 'nameAlreadyExists' && r.json.id === undefined, 'the same folder again: 409 without an id', r.json);
    // Names the service refuses, and some it takes.
    const refused = ['a:b', 'trailing.', ' lead', 'trail ', 'CON', 'lpt1', 'desktop.ini', '~$lock', 'a|b', 'q?', 'a"b', 'a*b', 'a<b', 'a>b', 'a\\b', '.lock'];
    for (const n of refused) {
      r = await req('PUT', '/v1.0/drive/items/' + base.id + ':/' + encodeURIComponent(n) + ':/content', Buffer.from('x'));
      check(r.status === 400 && r.json.error.code === 'invalidRequest', 'refused name "' + n + '"', r.json);
    }
    r = await mk(base.id, 'a:b');
    check(r.status === 400, 'a folder name with a colon', r.status);
    const nfc = 'caf\u00e9.txt';
    const nfd = 'cafe\u0301.txt';
    for (const n of ['a.b', 'con.txt', nfc, nfd]) {
      r = await req('PUT', '/v1.0/drive/items/' + base.id + ':/' + encodeURIComponent(n) + ':/content', Buffer.from(n));
      check(r.status === 201 && r.json.name === n, 'taken name "' + n + '"', r.json);
    }
    r = await req('GET', '/v1.0/drive/items/' + base.id + ':/' + encodeURIComponent(nfd) + ':/content');
    const dl = await raw(srv.port, 'GET', new URL(r.headers.location).pathname + new URL(r.headers.location).search);
    check(dl.text === nfd, 'NFC and NFD are two files', dl.text);

    // A deletion with If-Match goes only while the item is the version named.
    r = await req('PUT', '/v1.0/drive/items/' + base.id + ':/held.txt:/content', Buffer.from('first'));
    const heldTag = r.json.eTag;
    r = await req('PUT', '/v1.0/drive/items/' + base.id + ':/held.txt:/content', Buffer.from('second'));
    check(r.status === 200 && r.json.eTag !== heldTag, 'a replaced file has a new eTag', r.json);
    r = await req('DELETE', '/v1.0/drive/items/' + r.json.id, undefined, { 'If-Match': heldTag });
    check(r.status === 412 && r.json.error.code === 'preconditionFailed', 'a deletion with an old eTag: 412', r.json);
    r = await req('GET', '/v1.0/drive/items/' + base.id + ':/held.txt');
    check(r.status === 200, 'the file stays after the refused deletion', r.status);
    r = await req('DELETE', '/v1.0/drive/items/' + r.json.id, undefined, { 'If-Match': r.json.eTag });
    check(r.status === 204, 'a deletion with the current eTag', r.status);

    // multipart/related as the driver frames it: metadata with the times.
    const boundary = 'QvBoundary1234';
    const meta = JSON.stringify({ name: 'multi.txt', fileSystemInfo: { createdDateTime: '2019-05-06T07:08:09Z', lastModifiedDateTime: '2020-05-06T07:08:09Z' }, '@content.sourceUrl': 'cid:content' });
    const mp = Buffer.concat([Buffer.from('--' + boundary + '\r\nContent-ID: <metadata>\r\nContent-Type: application/json\r\n\r\n' + meta + '\r\n\r\n--' + boundary +
      '\r\nContent-ID: <content>\r\nContent-Type: text/plain\r\n\r\n'), Buffer.from('multipart body'), Buffer.from('\r\n--' + boundary + '--\r\n')]);
    r = await req('POST', '/v1.0/drive/items/' + base.id + '/children', mp, { 'Content-Type': 'multipart/related; boundary="' + boundary + '"' });
    check(r.status === 201 && r.json.size === 14 && r.json.fileSystemInfo.lastModifiedDateTime === '2020-05-06T07:08:09Z' &&
      r.json.fileSystemInfo.createdDateTime === '2019-05-06T07:08:09Z', 'a multipart/related upload with times', r.json);
    const multi = r.json;
    // Held to "Multipart upload to OneDrive using POST" (OneDrive REST
    // reference, driveitem_post_content): exactly two named parts, the
    // metadata one application/json.
    const frame = (partsText) => Buffer.from(partsText.map((t) => '--' + boundary + '\r\n' + t + '\r\n').join('') + '--' + boundary + '--\r\n');
    const metaPart = 'Content-ID: <metadata>\r\nContent-Type: application/json\r\n\r\n' + JSON.stringify({ name: 'strict.txt', '@content.sourceUrl': 'cid:content' });
    const contentPart = 'Content-ID: <content>\r\nContent-Type: text/plain\r\n\r\nbytes';
    for (const [what, partsText] of [
      ['a third part', [metaPart, contentPart, 'Content-ID: <extra>\r\nContent-Type: text/plain\r\n\r\nmore']],
      ['one part alone', [metaPart]],
      ['a part without a name', [metaPart, 'Content-Type: text/plain\r\n\r\nbytes']],
      ['metadata that is not application/json', [metaPart.replace('application/json', 'text/plain'), contentPart]],
    ]) {
      r = await req('POST', '/v1.0/drive/items/' + base.id + '/children', frame(partsText), { 'Content-Type': 'multipart/related; boundary="' + boundary + '"' });
      check(r.status === 400, 'a multipart upload with ' + what + ' is refused', [r.status, r.text]);
    }
    r = await req('POST', '/v1.0/drive/items/' + base.id + '/children',
      frame([metaPart.replace('Content-ID: <metadata>', 'Content-Disposition: form-data; name="metadata"'), contentPart.replace('Content-ID: <content>', 'Content-Disposition: form-data; name="content"')]),
      { 'Content-Type': 'multipart/related; boundary="' + boundary + '"' });
    check(r.status === 201 && r.json.size === 5, 'parts named by Content-Disposition', [r.status, r.text]);
    if (r.json && r.json.id) await req('DELETE', '/v1.0/drive/items/' + r.json.id);

    // Upload sessions: the driver's :/upload.createSession, fragments sent
    // from their start again after a failure.
    r = await req('POST', '/v1.0/drive/items/' + base.id + ':/sess.bin:/upload.createSession', Buffer.alloc(0));
    check(r.status === 200 && /"uploadUrl":"[^"]+"/.test(r.text) && r.json.nextExpectedRanges[0] === '0-', 'a session made', r.json);
    const up = new URL(r.json.uploadUrl);
    const upPath = up.pathname + up.search;
    const body = pattern(UNIT * 2 + 7);
    const frag = (a, z, total = body.length, h = {}) => raw(srv.port, 'PUT', upPath, body.subarray(a, z + 1),
      Object.assign({ 'Content-Range': 'bytes ' + a + '-' + z + '/' + total, 'Content-Type': 'application/octet-stream' }, h));
    r = await raw(srv.port, 'GET', up.pathname + '?sig=forged');
    check(r.status === 401, 'an upload URL with another signature', r.status);
    r = await frag(0, 1000);
    check(r.status === 400 && r.json.error.code === 'invalidRange', 'a fragment not of whole 320 KiB units', r.json);
    r = await frag(UNIT, UNIT * 2 - 1);
    check(r.status === 416, 'a fragment past the next expected byte', r.status);
    r = await frag(0, UNIT - 1);
    check(r.status === 202 && r.json.nextExpectedRanges[0] === UNIT + '-' + (body.length - 1), 'the first fragment', r.json);
    r = await frag(0, UNIT * 2 - 1);
    check(r.status === 202 && r.json.nextExpectedRanges[0] === UNIT * 2 + '-' + (body.length - 1), 'a fragment sent from an earlier start', r.json);
    r = await frag(UNIT * 2, body.length - 1, body.length + 1);
    check(r.status === 400, 'another total', r.status);
    r = await raw(srv.port, 'GET', upPath);
    check(r.status === 200 && r.json.nextExpectedRanges[0] === UNIT * 2 + '-' + (body.length - 1), 'the session status', r.json);
    r = await frag(UNIT * 2, body.length - 1);
    check(r.status === 201 && r.json.size === body.length && r.json.name === 'sess.bin', 'the last fragment makes the file', r.json);
    r = await raw(srv.port, 'GET', upPath);
    check(r.status === 404 && r.json.error.code === 'itemNotFound', 'the session is gone after the file', r.json);
    r = await req('POST', '/v1.0/drive/items/' + base.id + ':/gone.bin:/createUploadSession', { item: { '@microsoft.graph.conflictBehavior': 'fail' } });
    const gone = new URL(r.json.uploadUrl);
    r = await raw(srv.port, 'DELETE', gone.pathname + gone.search);
    check(r.status === 204, 'a session cancelled', r.status);
    r = await req('POST', '/v1.0/drive/items/' + base.id + ':/sess.bin:/createUploadSession', { item: { '@microsoft.graph.conflictBehavior': 'fail' } });
    check(r.status === 409 && r.json.error.code === 'nameAlreadyExists', 'a session with fail onto a name taken', r.json);

    // A session that ends after its first fragment, on request.
    await req('POST', '/_control/expire-sessions', { afterFragments: 1 });
    r = await req('POST', '/v1.0/drive/items/' + base.id + ':/ends.bin:/createUploadSession', {});
    const ends = new URL(r.json.uploadUrl);
    await req('POST', '/_control/expire-sessions', { afterFragments: 0 });
    const endBody = pattern(UNIT * 2 + 5);
    const endFrag = (a, z) => raw(srv.port, 'PUT', ends.pathname + ends.search, endBody.subarray(a, z + 1),
      { 'Content-Range': 'bytes ' + a + '-' + z + '/' + endBody.length });
    r = await endFrag(0, UNIT - 1);
    check(r.status === 202, 'the first fragment of a session that ends', r.json);
    r = await endFrag(UNIT, endBody.length - 1);
    check(r.status === 404 && r.json.error.code === 'itemNotFound', 'the session ended after one fragment', r.json);
    r = await req('GET', '/v1.0/drive/items/' + base.id + ':/ends.bin');
    check(r.status === 404, 'nothing of an ended session is a file', r.json);
    // The business interface refuses an account served only through Graph.
    await req('POST', '/_control/refuse', { api: 'odb', status: 403 });
    r = await req('GET', '/sites/team/_api/v2.0/drive/root');
    check(r.status === 403 && r.json.error.code === 'accessDenied', 'the business interface refuses', r.json);
    r = await req('GET', '/v1.0/drive/root');
    check(r.status === 200, 'Graph still serves the refused account', r.json);
    await req('POST', '/_control/refuse', { api: 'odb', status: 0 });
    r = await req('GET', '/sites/team/_api/v2.0/drive/root');
    check(r.status === 200, 'the business interface serves again', r.json);

    // Replies that lie about what was stored, on request.
    await req('POST', '/_control/lie', { what: 'size' });
    r = await req('PUT', '/v1.0/drive/items/' + base.id + ':/lie.txt:/content', Buffer.from('four'));
    const lied = r.json.size;
    r = await req('POST', '/_control/lie', { what: 'hash' });
    r = await req('PUT', '/v1.0/drive/items/' + base.id + ':/lie.txt:/content', Buffer.from('four'));
    const liedHash = r.json.file.hashes.quickXorHash;
    r = await req('GET', '/v1.0/drive/items/' + base.id + ':/lie.txt');
    check(lied === 5 && liedHash !== r.json.file.hashes.quickXorHash && r.json.size === 4, 'a lying size, then a lying hash, once each', [lied, liedHash, r.json]);
    await req('DELETE', '/v1.0/drive/items/' + r.json.id);

    // PATCH as the driver sends it.
    r = await req('PATCH', '/v1.0/drive/items/' + multi.id, { fileSystemInfo: { createdDateTime: '2021-01-01T00:00:00Z', lastModifiedDateTime: '2021-01-01T00:00:00Z' } });
    check(r.status === 200 && r.json.name === 'multi.txt' && r.json.fileSystemInfo.lastModifiedDateTime === '2021-01-01T00:00:00Z', 'times alone', r.json);
    r = await req('PATCH', '/v1.0/drive/items/' + multi.id, { fileSystemInfo: { lastModifiedDateTime: '2021-01-01T00:00:00.750Z' } });
    check(r.status === 200 && r.json.fileSystemInfo.lastModifiedDateTime === '2021-01-01T00:00:00Z', 'times kept to whole seconds', r.json);
    r = await req('PATCH', '/v1.0/drive/items/' + multi.id, { name: 'Moved.txt', parentReference: { path: '/drive/root:/' } });
    check(r.status === 200 && r.json.name === 'Moved.txt' && r.json.parentReference.id === root.id, 'rename and move to the root by path', r.json);
    r = await req('PATCH', '/v1.0/drive/items/' + multi.id, { name: 'bad:name' });
    check(r.status === 400, 'a rename to a refused name', r.status);
    // A PATCH whose body comes slowly, its item deleted meanwhile: the item
    // stays gone.
    const doomed = (await req('PUT', '/v1.0/drive/items/' + base.id + ':/doomed.txt:/content', Buffer.from('d'))).json;
    const slow = await new Promise((resolve, reject) => {
      const pb = Buffer.from(JSON.stringify({ name: 'revived.txt' }));
      const h = http.request({ host: '127.0.0.1', port: srv.port, method: 'PATCH', path: '/v1.0/drive/items/' + doomed.id, agent: false,
        headers: Object.assign({ 'Content-Type': 'application/json', 'Content-Length': pb.length }, A) }, (res) => {
        let t = '';
        res.on('data', (c) => (t += c));
        res.on('end', () => resolve({ status: res.statusCode, text: t }));
      });
      h.on('error', reject);
      h.write(pb.subarray(0, 3));
      setTimeout(async () => {
        await req('DELETE', '/v1.0/drive/items/' + doomed.id);
        h.end(pb.subarray(3));
      }, 50);
    });
    r = await req('GET', '/v1.0/drive/items/' + base.id + ':/revived.txt');
    check(slow.status === 404 && r.status === 404, 'a PATCH does not bring back an item deleted while its body came', slow);

    r = await req('DELETE', '/v1.0/drive/items/' + multi.id);
    check(r.status === 204, 'delete', r.status);
    r = await req('DELETE', '/v1.0/drive/items/' + multi.id);
    check(r.status === 404 && r.json.error.code === 'itemNotFound', 'delete again', r.json);

    // Pages: $top bounds, nextLink keeps $select and $top.
    r = await req('GET', '/v1.0/drive/items/' + base.id + '/children?$top=6');
    check(r.status === 400, '$top past the largest page', r.status);
    r = await req('GET', '/v1.0/drive/items/' + base.id + '/children?$select=name&$top=4');
    const next = new URL(r.json['@odata.nextLink']);
    check(r.json.value.length === 4 && next.searchParams.get('$select') === 'name' && next.searchParams.get('$top') === '4', 'nextLink keeps the query', r.json['@odata.nextLink']);
    r = await req('GET', next.pathname + next.search);
    check(r.status === 200 && r.json.value.length === 1 && r.json.value[0].name === 'sess.bin' && Object.keys(r.json.value[0]).length === 1 &&
      r.json['@odata.nextLink'] === undefined, 'the last page, with the members selected alone', r.json);

    // Ranges on the download URL, which takes no token.
    const f = (await req('GET', G + '/root:/kat/pattern1000.bin')).json;
    const du = new URL(f['@microsoft.graph.downloadUrl']);
    const dp = du.pathname + du.search;
    const kat = pattern(1000);
    r = await raw(srv.port, 'GET', dp, undefined, { Range: 'bytes=100-199' });
    check(r.status === 206 && r.body.equals(kat.subarray(100, 200)) && r.headers['content-range'] === 'bytes 100-199/1000', 'a range', r.headers);
    r = await raw(srv.port, 'GET', dp, undefined, { Range: 'bytes=-10' });
    check(r.status === 206 && r.body.equals(kat.subarray(990)), 'a suffix range', r.status);
    r = await raw(srv.port, 'GET', dp, undefined, { Range: 'bytes=1000-' });
    check(r.status === 416 && r.headers['content-range'] === 'bytes */1000', 'a range past the end', r.headers);
    r = await raw(srv.port, 'GET', dp.replace(/s=[^&]+/, 's=forged'));
    check(r.status === 401, 'a forged download URL', r.status);

    // Faults and error bodies.
    await req('POST', '/_control/faults', { rules: [
      { path: '/v1.0/me/drive', fault: '503', retryAfter: 7, count: 1 },
      { path: '/v1.0/me/drive', fault: '429', retryAfter: 12, count: 1, reason: 'request_throttled' },
      { path: '/v5.0/', fault: '420', count: 1, reason: 'request_throttled', message: 'Too many requests. Wait 30 seconds.' },
      { path: '/v5.0/', fault: '420', count: 1, reason: 'request_throttled' },
    ] });
    r = await req('GET', G);
    check(r.status === 503 && r.headers['retry-after'] === '7' && r.json.error.code === 'serviceNotAvailable', '503 with Retry-After', r.json);
    r = await req('GET', G);
    check(r.status === 429 && r.headers['retry-after'] === '12' && r.json.error.code === 'request_throttled' && /Wait 12 /.test(r.json.error.message),
      '429 with its reason and wait', r.json);
    r = await req('GET', '/v5.0/me?access_token=tk');
    check(r.status === 420 && r.json.error.code === 'request_throttled' && r.json.error.message === 'Too many requests. Wait 30 seconds.', 'a Live 420', r.json);
    r = await req('GET', '/v5.0/me?access_token=tk');
    check(r.status === 420 && /Wait 1 seconds/.test(r.json.error.message), 'a Live 420 without a message names a wait', r.json);
    r = await req('GET', G);
    check(r.status === 200, 'on after the faults', r.status);

    // ---- Live API v5 ----
    const L = '/v5.0/';
    const T = 'access_token=tk';
    r = await raw(srv.port, 'GET', L + 'me?' + T);
    check(r.status === 200 && r.json.id === 'a1b2c3d4e5f60718', 'Live me', r.json);
    r = await raw(srv.port, 'GET', L + 'me/skydrive?' + T);
    check(r.status === 200 && r.json.id === 'folder.a1b2c3d4e5f60718' && r.json.type === 'folder', 'Live root', r.json);
    const lroot = r.json.id;
    r = await raw(srv.port, 'POST', L + lroot, Buffer.from('{\r\nname: "LiveDir"\r\n}'), { Authorization: 'Bearer tk\r\n'.trim(), 'Content-Type': 'application/json;charset=UTF-8' });
    check(r.status === 201 && r.json.name === 'LiveDir' && /^folder\.a1b2c3d4e5f60718\.A1B2C3D4E5F60718!\d+$/.test(r.json.id), 'Live folder from a body without quoted names', r.json);
    const ldir = r.json.id;
    r = await raw(srv.port, 'POST', L + lroot, Buffer.from('{\r\nname: "livedir"\r\n}'), A);
    check(r.status === 400 && r.json.error.code === 'resource_already_exists', 'Live folder taken', r.json);
    const lfiles = [];
    for (let i = 0; i < 5; i++) {
      r = await raw(srv.port, 'PUT', L + ldir + '/files/' + encodeURIComponent('n ' + i + '.txt') + '?' + T + '&downsize_photo_uploads=false', Buffer.from('live ' + i));
      check(r.status === 201 && /^file\.a1b2c3d4e5f60718\.A1B2C3D4E5F60718!\d+$/.test(r.json.id), 'Live upload ' + i, r.json);
      lfiles.push(r.json.id);
    }
    r = await raw(srv.port, 'GET', L + ldir + '/files?limit=1000&' + T);
    check(r.status === 200 && r.json.data.length === 3 && r.json.paging && r.json.paging.next, 'Live page capped by the largest page', r.json.paging);
    r = await raw(srv.port, 'GET', L + ldir + '/files?limit=1000&offset=2&' + T);
    check(r.status === 200 && r.json.data.length === 3 && r.json.data[0].name === 'n 2.txt' && !(r.json.paging && r.json.paging.next), 'Live page at an offset, the last', r.json);
    r = await raw(srv.port, 'PUT', L + lfiles[0] + '?' + T, Buffer.from('{ "name": "renamed.txt", "description": "id=x,size=6,modified=2020-01-01T00:00:00Z" }'), { 'Content-Type': 'application/json' });
    check(r.status === 200 && r.json.name === 'renamed.txt' && r.json.description.startsWith('id=x'), 'Live rename with a description', r.json);
    r = await raw(srv.port, 'PUT', L + lfiles[1] + '?' + T, Buffer.from('{ "name": "RENAMED.txt" }'));
    check(r.status === 400 && r.json.error.code === 'resource_already_exists', 'Live rename onto a name taken', r.json);
    r = await raw(srv.port, 'PUT', L + lfiles[1] + '?' + T, Buffer.from('{ "size": 1 }'));
    check(r.status === 400 && r.json.error.code === 'request_parameter_invalid', 'Live update of a member that is not writable', r.json);
    r = await raw(srv.port, 'POST', L + lroot, Buffer.from('{ "name": "Other", "type": "album" }'), A);
    check(r.status === 400 && r.json.error.code === 'request_parameter_invalid', 'Live folder with a member that is not writable', r.json);
    for (const [q, what] of [['overwrite=yes', 'overwrite'], ['overwrite=false&downsize_photo_uploads=maybe', 'downsize_photo_uploads']]) {
      r = await raw(srv.port, 'PUT', L + ldir + '/files/n%202.txt?' + T + '&' + q, Buffer.from('refused'));
      check(r.status === 400 && r.json.error.code === 'request_parameter_invalid' && r.json.error.message.includes(what), 'Live upload with a ' + what + ' it does not know', r.json);
    }
    r = await raw(srv.port, 'PUT', L + ldir + '/files/big.bin?' + T, pattern(1001));
    check(r.status === 413 && r.json.error.code === 'request_entity_too_large', 'Live upload larger than a PUT takes', r.json);
    r = await raw(srv.port, 'PUT', L + ldir + '/files/big.bin?' + T, pattern(1000));
    check(r.status === 201, 'Live upload of as many bytes as a PUT takes', r.json);
    r = await raw(srv.port, 'DELETE', L + r.json.id + '?' + T);
    check(r.status === 204, 'Live delete of the largest', r.status);
    r = await raw(srv.port, 'PUT', L + ldir + '/files/n%202.txt?' + T + '&overwrite=False', Buffer.from('kept?'));
    check(r.status === 400 && r.json.error.code === 'resource_already_exists', 'Live upload that may not overwrite', r.json);
    r = await raw(srv.port, 'PUT', L + ldir + '/files/n%202.txt?' + T + '&overwrite=ChooseNewName', Buffer.from('beside'));
    check(r.status === 201 && r.json.name === 'n 2 1.txt', 'Live upload beside under a new name', r.json);
    r = await raw(srv.port, 'DELETE', L + r.json.id + '?' + T);
    check(r.status === 204, 'Live delete of the one beside', r.status);
    r = await raw(srv.port, 'GET', L + lfiles[3] + '/content?suppress_redirects=1&' + T);
    check(r.status === 400 && r.json.error.code === 'request_parameter_invalid', 'Live suppress_redirects that is no truth value', r.json);
    r = await raw(srv.port, 'MOVE', L + lfiles[1] + '?' + T, Buffer.from('{ "destination": "' + lroot + '", "name": "x" }'));
    check(r.status === 400 && r.json.error.code === 'request_parameter_invalid', 'Live MOVE with a member it does not take', r.json);
    r = await raw(srv.port, 'MOVE', L + lfiles[1] + '?' + T, Buffer.from('{ "destination": "' + lroot + '" }'));
    check(r.status === 201 && r.json.parent_id === lroot, 'Live MOVE', r.json);
    r = await raw(srv.port, 'COPY', L + lfiles[2] + '?' + T, Buffer.from('{ "destination": "' + lroot + '" }'));
    check(r.status === 201 && r.json.id !== lfiles[2] && r.json.size === 6, 'Live COPY', r.json);
    r = await raw(srv.port, 'GET', L + lfiles[3] + '/content?suppress_redirects=true&' + T);
    check(r.status === 200 && typeof r.json.location === 'string', 'Live content location', r.json);
    const lu = new URL(r.json.location);
    r = await raw(srv.port, 'GET', lu.pathname + lu.search);
    check(r.text === 'live 3', 'Live content', r.text);
    r = await raw(srv.port, 'DELETE', L + lfiles[4] + '?' + T);
    check(r.status === 204, 'Live delete', r.status);
    r = await raw(srv.port, 'GET', L + lfiles[4] + '?' + T);
    check(r.status === 404 && r.json.error.code === 'resource_not_found', 'Live deleted item', r.json);
    r = await raw(srv.port, 'GET', L + 'me/skydrive?access_token=nope');
    check(r.status === 401 && r.json.error.code === 'request_token_invalid', 'Live unknown token', r.json);

    // ---- BITS ----
    const bitsBase = '/users/0xa1b2c3d4e5f60718/LiveFolders/';
    const bh = (type, h = {}) => Object.assign({ Authorization: 'Bearer tk', 'X-Http-Method-Override': 'BITS_POST', 'BITS-Packet-Type': type }, h);
    await req('PUT', G + '/root:/LiveDir/Deep/keep.txt:/content', Buffer.from('k'));
    r = await raw(srv.port, 'POST', bitsBase + 'LiveDir/Deep/' + encodeURIComponent('big file.bin'), Buffer.alloc(0), bh('Create-Session'));
    check(r.status === 400, 'Create-Session without the protocol', r.status);
    r = await raw(srv.port, 'POST', bitsBase + 'LiveDir/Deep/' + encodeURIComponent('big file.bin'), Buffer.alloc(0),
      bh('Create-Session', { 'BITS-Supported-Protocols': '{7df0354d-249b-430f-820d-3d2a9bef4931}' }));
    const sid = r.headers['bits-session-id'];
    check(r.status === 201 && sid && r.headers['bits-packet-type'] === 'Ack', 'Create-Session with the folder path as it stands', r.headers);
    const enc = bitsBase + encodeURIComponent('LiveDir/Deep/') + encodeURIComponent('big file.bin');
    const bb = pattern(3000);
    const bfrag = (a, z) => raw(srv.port, 'POST', enc, bb.subarray(a, z + 1), bh('Fragment', { 'BITS-Session-Id': sid, 'Content-Range': 'bytes ' + a + '-' + z + '/' + bb.length }));
    r = await bfrag(0, 1999);
    check(r.status === 200 && r.headers['bits-session-id'] === sid && r.headers['bits-received-content-range'] === '2000', 'a Fragment with the path encoded whole', r.headers);
    r = await bfrag(0, 1999);
    check(r.status === 416, 'the same Fragment again: 416', r.status);
    r = await raw(srv.port, 'POST', enc, Buffer.alloc(0), bh('Close-Session', { 'BITS-Session-Id': sid, 'Content-Length': '0' }));
    check(r.status === 400, 'Close-Session before all bytes', r.status);
    r = await bfrag(2000, 2999);
    check(r.status === 200, 'the last Fragment', r.status);
    r = await raw(srv.port, 'POST', bitsBase + 'Other/' + encodeURIComponent('big file.bin'), Buffer.alloc(0), bh('Close-Session', { 'BITS-Session-Id': sid }));
    check(r.status === 400, 'Close-Session on another path', r.status);
    r = await raw(srv.port, 'POST', enc, Buffer.alloc(0), bh('Close-Session', { 'BITS-Session-Id': sid }));
    const res = r.headers['x-resource-id'];
    check(r.status === 200 && /^A1B2C3D4E5F60718!\d+$/.test(res || '') && r.headers['bits-session-id'] === sid, 'Close-Session names the resource', r.headers);
    r = await raw(srv.port, 'GET', L + 'file.a1b2c3d4e5f60718.' + res + '?' + T);
    check(r.status === 200 && r.json.name === 'big file.bin' && r.json.size === 3000, 'the BITS file by its Live ID', r.json);
    r = await req('GET', '/v1.0/drive/items/' + encodeURIComponent(res));
    check(r.status === 200 && r.json.file.hashes.quickXorHash === (await req('PUT', G + '/root:/kat/p3000.bin:/content', pattern(3000))).json.file.hashes.quickXorHash,
      'the BITS file through the API v1.0, its bytes whole', r.json);
    r = await raw(srv.port, 'POST', bitsBase + 'LiveDir/empty.bin', Buffer.alloc(0), bh('Create-Session', { 'BITS-Supported-Protocols': '{7df0354d-249b-430f-820d-3d2a9bef4931}' }));
    const sid2 = r.headers['bits-session-id'];
    r = await raw(srv.port, 'POST', bitsBase + 'LiveDir/empty.bin', Buffer.alloc(0), bh('Close-Session', { 'BITS-Session-Id': sid2 }));
    check(r.status === 200 && r.headers['x-resource-id'], 'an empty file: Create-Session then Close-Session', r.headers);
    r = await raw(srv.port, 'POST', bitsBase + 'Nowhere/x.bin', Buffer.alloc(0), bh('Create-Session', { 'BITS-Supported-Protocols': '{7df0354d-249b-430f-820d-3d2a9bef4931}' }));
    check(r.status === 404, 'Create-Session in a folder that is not there', r.status);

    // A business drive: quickXorHash only; the download URL refuses a token
    // when started so.
    biz = await start('onedrive', path.join(data, 'biz'), ['--token', 'tk', '--drive-type', 'business', '--strict-download', 'true']);
    r = await raw(biz.port, 'PUT', '/personal/u/_api/v2.0/drive/root:/h.txt:/content', Buffer.from('hello'), A);
    check(r.status === 201 && r.json.file.hashes.quickXorHash === 'aCgDG9jwBgAAAAAABQAAAAAAAAA=' && r.json.file.hashes.sha1Hash === undefined &&
      r.json.parentReference.driveType === 'business', 'a business drive gives quickXorHash alone', r.json);
    r = await raw(biz.port, 'GET', '/personal/u/_api/v2.0/drive/items/' + encodeURIComponent(r.json.id) + '/content', undefined, A);
    const bu = new URL(r.headers.location);
    check((await raw(biz.port, 'GET', bu.pathname + bu.search, undefined, A)).status === 401, 'a strict download URL refuses the token');
    check((await raw(biz.port, 'GET', bu.pathname + bu.search)).text === 'hello', 'a strict download URL without the token');

    // A restart keeps the drive.
    srv.proc.kill('SIGTERM');
    await new Promise((res2) => srv.proc.once('exit', res2));
    srv = await start('onedrive', data, ['--token', 'tk']);
    r = await req('GET', G + '/root:/Base/sess.bin');
    check(r.status === 200 && r.json.size === body.length, 'the drive after a restart', r.json);
    r = await req('GET', '/_control/dump');
    check(r.status === 200 && r.json.items.some((i) => i.path === '/LiveDir/Deep/big file.bin' && i.size === 3000), 'the dump', r.json.items.length);
  } catch (e) {
    check(false, 'unexpected: ' + (e && e.stack ? e.stack : e));
  } finally {
    srv.proc.kill('SIGTERM');
    if (biz) biz.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
