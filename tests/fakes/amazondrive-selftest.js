#!/usr/bin/env node
'use strict';
// The Amazon Cloud Drive test server with plain requests (the service has
// no official client left to hold it to): the token endpoint with the
// bodies the program's driver sends, the endpoint lookup, nodes, filters
// and nextToken pages, folders made with the driver's body, uploads framed
// as the driver frames them (MD5 and size in the reply), overwrites,
// ranged downloads, renames with properties, moves by parents, the trash,
// the change feed (objects one a line, gzip, checkpoints, resets, purged
// nodes, pages), error bodies, faults and a restart.
//   node amazondrive-selftest.js <scratch folder>

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const zlib = require('zlib');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: amazondrive-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');
const FT = { 'Content-Type': 'application/x-www-form-urlencoded' };
const BOUNDARY = 'b7463f78-28ee-4120-a94d-838c79635e9f';
// The upload body as the driver frames it.
function driverUpload(name, parent, content, mime = 'text/plain') {
  const ext = path.extname(name);
  const meta = '{"name":' + JSON.stringify(name) + ',"kind":"FILE","contentProperties":{"name":' + JSON.stringify(name) + ',"contentType":"' + mime +
    '","extension":' + JSON.stringify(ext) + '},"parents":["' + parent + '"]}';
  return Buffer.concat([Buffer.from('--' + BOUNDARY + '\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: form-data; name=metadata\r\n\r\n' + meta +
    '\r\n--' + BOUNDARY + '\r\nContent-Disposition: form-data; name="content";filename="' + name + '"\r\nContent-Type: ' + mime + '\r\n\r\n'), content,
  Buffer.from('\r\n--' + BOUNDARY + '--')]);
}
const MP = { 'Content-Type': 'multipart/form-data; boundary="' + BOUNDARY + '"' };

(async () => {
  const data = path.join(scratch, 'amazondrive-selftest');
  fs.rmSync(data, { recursive: true, force: true });
  let srv = await start('amazondrive', data, ['--token', 'tk', '--changes-page', '4', '--changes-chunk', '3']);
  const A = { Authorization: 'Bearer tk' };
  const req = (method, p, body, h = {}) => raw(srv.port, method, p, body, Object.assign({}, A, h));
  let other;
  try {
    // ---- Sign-in ----
    let r = await raw(srv.port, 'GET', '/ap/oa?client_id=qv-amazon&scope=clouddrive%3Aread%20clouddrive%3Awrite&response_type=code&state=42&redirect_uri=' +
      encodeURIComponent('http://127.0.0.1:9/oauthresult.php'));
    check(r.status === 302, 'authorize redirects', r.status);
    const loc = new URL(r.headers.location);
    check(loc.searchParams.get('state') === '42' && loc.searchParams.get('code'), 'authorize gives code and state', r.headers.location);
    r = await raw(srv.port, 'POST', '/auth/o2/token', Buffer.from('grant_type=authorization_code&code=' + encodeURIComponent(loc.searchParams.get('code')) +
      '&client_id=qv-amazon&client_secret=qv-amazon-secret&redirect_uri=' + encodeURIComponent('http://127.0.0.1:9/oauthresult.php')), FT);
    check(r.status === 200 && r.json.access_token && r.json.refresh_token && r.json.token_type === 'bearer', 'code exchange', r.json);
    const rt = r.json.refresh_token;
    for (let i = 0; i < 2; i++) {
      r = await raw(srv.port, 'POST', '/auth/o2/token', Buffer.from('grant_type=refresh_token&client_id=qv-amazon&refresh_token=' + rt +
        '&client_secret=qv-amazon-secret&redirect_uri=' + encodeURIComponent('http://127.0.0.1:9/oauthresult.php')), FT);
      check(r.status === 200 && r.json.access_token, 'refresh with the same refresh token, time ' + (i + 1), r.json);
    }
    const fresh = r.json.access_token;
    r = await raw(srv.port, 'POST', '/auth/o2/token', Buffer.from('grant_type=refresh_token&client_id=qv-amazon&refresh_token=' + rt + '&client_secret=no'), FT);
    check(r.status === 401 && r.json.error === 'invalid_client', 'a wrong secret', r.json);
    r = await raw(srv.port, 'POST', '/auth/o2/token', Buffer.from('grant_type=refresh_token&client_id=qv-amazon&refresh_token=nope&client_secret=qv-amazon-secret'), FT);
    check(r.status === 400 && r.json.error === 'invalid_grant', 'an unknown refresh token', r.json);

    // ---- Endpoints ----
    r = await raw(srv.port, 'GET', '/drive/v1/account/endpoint', undefined, { Authorization: 'Bearer ' + fresh });
    check(r.status === 200 && r.json.customerExists === true && /\/cdproxy\/$/.test(r.json.contentUrl) && /\/drive\/v1\/$/.test(r.json.metadataUrl), 'endpoint lookup', r.json);
    const M = new URL(r.json.metadataUrl).pathname; // "/drive/v1/"
    const C = new URL(r.json.contentUrl).pathname; // "/cdproxy/"
    r = await raw(srv.port, 'GET', M + 'nodes/x');
    check(r.status === 401 && r.json.code === 'UNAUTHORIZED' && r.json.logref, 'no token: 401', r.json);
    r = await req('GET', M + 'nodes?filters=isRoot:true');
    check(r.status === 200 && r.json.data.length === 1 && r.json.data[0].isRoot === true && r.json.data[0].kind === 'FOLDER', 'the root by filter', r.json);
    const root = r.json.data[0].id;

    // ---- Folders ----
    const folderBody = (name, parent) => Buffer.from('{ "name" : "' + name + '", "labels" : ["' + new Date().toString() + '"], "parents" : ["' + parent + '"]  , "kind" : "FOLDER" }');
    r = await req('POST', M + 'nodes', folderBody('Base', root), FT);
    check(r.status === 201 && r.json.kind === 'FOLDER' && r.json.parents[0] === root && r.json.status === 'AVAILABLE', 'a folder from the driver\'s body', r.json);
    const base = r.json.id;
    r = await req('POST', M + 'nodes', folderBody('BASE', root), FT);
    check(r.status === 409 && r.json.code === 'NAME_ALREADY_EXISTS' && r.text.includes('"nodeId":"' + base + '"') && r.text.includes('"info":{"nodeId":"' + base + '"'),
      'a folder name taken in another case, the existing node named', r.text);
    r = await req('POST', M + 'nodes', Buffer.from('{ "name" : "Sub", "labels" : ["x"],  "kind" : "FOLDER" }'), FT);
    check(r.status === 201 && r.json.parents[0] === root, 'a folder without parents goes below the root', r.json);
    r = await req('POST', M + 'nodes', folderBody('Sub', base), FT);
    const sub = r.json.id;
    r = await req('POST', M + 'nodes', folderBody('a/b', base), FT);
    check(r.status === 400 && r.json.code === 'INVALID_PARAMETER', 'a name with a slash', r.json);

    // ---- Uploads ----
    const files = {};
    for (let i = 0; i < 5; i++) {
      const name = 'file ' + i + '.txt';
      const content = Buffer.from('content of ' + i + ' '.repeat(i * 50));
      r = await req('POST', C + 'cdproxy/nodes?suppress=deduplication', driverUpload(name, base, content), MP);
      check(r.status === 201 && r.json.contentProperties.size === content.length && r.json.contentProperties.md5 === md5(content) && r.json.name === name,
        'upload ' + name + ' through the content endpoint with cdproxy/ appended', r.json);
      files[name] = { id: r.json.id, content };
    }
    // Each endpoint its own kind (Amazon Drive RESTful API, "Nodes"; Glossary,
    // "Endpoint"): no upload at the metadata endpoint, no metadata at the
    // content one.
    r = await req('POST', M + 'nodes?suppress=deduplication', driverUpload('wrong place.txt', base, Buffer.from('x')), MP);
    check(r.status === 404, 'an upload to the metadata endpoint is refused', [r.status, r.json]);
    r = await req('GET', C + 'nodes/' + files['file 0.txt'].id);
    check(r.status === 404, 'metadata asked of the content endpoint is refused', [r.status, r.json]);
    r = await req('GET', M + 'nodes/' + files['file 0.txt'].id + '/content');
    check(r.status === 404, 'a download from the metadata endpoint is refused', [r.status, r.json]);
    r = await req('POST', C + 'nodes?suppress=deduplication', driverUpload('FILE 0.TXT', base, Buffer.from('x')), MP);
    check(r.status === 409 && r.json.code === 'NAME_ALREADY_EXISTS' && r.json.info.nodeId === files['file 0.txt'].id, 'an upload onto a name taken', r.json);
    r = await req('POST', C + 'nodes', driverUpload('copy.txt', sub, files['file 1.txt'].content), MP);
    check(r.status === 409 && r.json.code === 'DUPLICATE', 'the same content without suppress=deduplication', r.json);
    r = await req('POST', C + 'nodes?suppress=deduplication', driverUpload('copy.txt', 'nope', Buffer.from('x')), MP);
    check(r.status === 400, 'an upload below a parent that is not there', r.status);

    // Pages with nextToken; filters.
    const seen = [];
    let token = '';
    let pages = 0;
    do {
      r = await req('GET', M + 'nodes/' + base + '/children?limit=2' + (token ? '&startToken=' + token : ''));
      check(r.status === 200 && r.json.data.length <= 2, 'a children page', r.json);
      for (const d of r.json.data) seen.push(d.name);
      token = r.json.nextToken || '';
      pages++;
    } while (token && pages < 10);
    check(pages === 3 && JSON.stringify(seen) === JSON.stringify(['file 0.txt', 'file 1.txt', 'file 2.txt', 'file 3.txt', 'file 4.txt', 'Sub']), 'every child once over the pages', seen);
    r = await req('GET', M + 'nodes/' + base + '/children?filters=kind:FOLDER');
    check(r.status === 200 && r.json.data.length === 1 && r.json.data[0].id === sub, 'children filtered to folders', r.json);
    r = await req('GET', M + 'nodes?filters=' + encodeURIComponent('kind:FILE AND name:file\\ 3.txt'));
    check(r.status === 200 && r.json.data.length === 1 && r.json.data[0].id === files['file 3.txt'].id, 'nodes filtered by kind and an escaped name', r.json);
    r = await req('GET', M + 'nodes?limit=500');
    check(r.status === 400, 'a limit past 200', r.status);

    // Downloads.
    const f2 = files['file 2.txt'];
    r = await req('GET', C + '/nodes/' + f2.id + '/content');
    check(r.status === 200 && r.body.equals(f2.content), 'download through "//nodes"', r.status);
    r = await req('GET', C + 'nodes/' + f2.id + '/content', undefined, { Range: 'bytes=3-7' });
    check(r.status === 206 && r.body.equals(f2.content.subarray(3, 8)) && r.headers['content-range'] === 'bytes 3-7/' + f2.content.length, 'a range', r.headers);
    r = await req('GET', C + 'nodes/' + f2.id + '/content', undefined, { Range: 'bytes=900-' });
    check(r.status === 416, 'a range past the end', r.status);
    r = await req('GET', M + 'nodes/nothere');
    check(r.status === 404 && r.json.code === 'NODE_NOT_FOUND', 'an unknown node', r.json);

    // Replies that lie about what was stored, on request.
    await req('POST', '/_control/lie', { what: 'md5' });
    r = await req('POST', C + 'cdproxy/nodes?suppress=deduplication', driverUpload('lie.txt', sub, Buffer.from('lie')), MP);
    const liedMd5 = r.json.contentProperties.md5;
    r = await req('GET', M + 'nodes/' + r.json.id);
    check(liedMd5 !== md5(Buffer.from('lie')) && r.json.contentProperties.md5 === md5(Buffer.from('lie')), 'a lying MD5, once', [liedMd5, r.json.contentProperties]);
    await req('PUT', M + 'trash/' + r.json.id, Buffer.alloc(0));

    // Overwrite keeps the node.
    const over = Buffer.from('new content');
    r = await req('PUT', C + 'nodes/' + f2.id + '/content', Buffer.from('--' + BOUNDARY + '\r\nContent-Disposition: form-data; name="content";filename="x"\r\nContent-Type: text/plain\r\n\r\n' +
      over.toString() + '\r\n--' + BOUNDARY + '--'), MP);
    check(r.status === 200 && r.json.id === f2.id && r.json.contentProperties.md5 === md5(over) && r.json.contentProperties.version === 2, 'an overwrite', r.json);

    // Rename with the driver's properties body.
    const f1 = files['file 1.txt'];
    const stamp = 'id=' + f1.id + ',size=' + f1.content.length + ',uploaded=2024-01-01T00:00:00Z,modified=2020-02-03T04:05:06Z';
    r = await req('PATCH', M + 'nodes/' + f1.id, Buffer.from('{ "name" : "renamed.txt" , "properties": {"Quorvanta": {"stampdata":"' + stamp + '"} }}'), { 'Content-Type': 'application/json' });
    check(r.status === 200 && r.json.name === 'renamed.txt' && r.json.properties.Quorvanta.stampdata === stamp, 'rename with the stamp property', r.json);
    r = await req('PATCH', M + 'nodes/' + f1.id, Buffer.from('{ "name" : "File 3.txt" }'));
    check(r.status === 409 && r.json.code === 'NAME_ALREADY_EXISTS' && r.text.includes('"info":{"nodeId":"' + files['file 3.txt'].id + '"'), 'a rename onto a name taken', r.text);

    // Moves: the new parent first, the old one taken away second.
    r = await req('PUT', M + 'nodes/' + sub + '/children/' + f1.id, Buffer.alloc(0), { 'Content-Type': 'application/octet-stream' });
    check(r.status === 200 && r.json.parents.length === 2, 'a parent added', r.json);
    r = await req('DELETE', M + 'nodes/' + base + '/children/' + f1.id);
    check(r.status === 200 && JSON.stringify(r.json.parents) === JSON.stringify([sub]), 'the old parent taken away', r.json);
    r = await req('DELETE', M + 'nodes/' + sub + '/children/' + f1.id);
    check(r.status === 400, 'the last parent stays', r.status);
    r = await req('PUT', M + 'nodes/' + sub + '/children/' + base, Buffer.alloc(0));
    check(r.status === 400, 'a folder into its own subfolder', r.status);
    r = await req('POST', M + 'nodes/' + base + '/children', { fromParent: sub, childId: f1.id });
    check(r.status === 200 && JSON.stringify(r.json.parents) === JSON.stringify([base]), 'a move in one request', r.json);

    // ---- The change feed ----
    const feed = async (body, gz = true) => {
      const x = await req('POST', M + 'changes', Buffer.from(body), Object.assign({ 'Content-Type': 'application/octet-stream' }, gz ? { 'Accept-Encoding': 'gzip' } : {}));
      const text = x.headers['content-encoding'] === 'gzip' ? zlib.gunzipSync(x.body).toString('utf8') : x.text;
      return { status: x.status, gz: x.headers['content-encoding'] === 'gzip', starts: x.body.subarray(0, 2).toString('latin1'), text,
        objs: text.split('\n').filter((l) => l).map((l) => JSON.parse(l)) };
    };
    // Pages of 4 nodes, objects of 3: follow the last checkpoint to the end.
    let f = await feed('{"maxNodes": 75000}');
    check(f.status === 200 && f.gz && f.starts !== '{"', 'the feed gzip-compressed when asked', f.starts);
    check(f.objs.length === 2 && f.objs[0].reset === true && f.objs[0].nodes.length === 3 && f.objs[1].nodes.length === 1 && !f.objs.some((o) => o.end),
      'a page in two objects, not the end', f.objs.map((o) => Object.keys(o)));
    check(/"checkpoint":"[^"]+"/.test(f.text) && /"modifiedDate":"\d{4}-/.test(f.text) && /"status":"AVAILABLE"/.test(f.text) && /"parents":\[/.test(f.text),
      'members written without blanks', f.text.slice(0, 200));
    const ids = new Set();
    let cp = f.objs[f.objs.length - 1].checkpoint;
    for (const o of f.objs) for (const n of o.nodes) ids.add(n.id);
    for (let i = 0; i < 20; i++) {
      f = await feed('{"checkpoint":"' + cp + '", "maxNodes": 75000, "includePurged": "true"}', false);
      check(!f.gz && f.starts === '{"', 'plain without Accept-Encoding', f.starts);
      for (const o of f.objs) for (const n of o.nodes || []) ids.add(n.id);
      const last = f.objs.filter((o) => o.checkpoint).pop();
      if (last) cp = last.checkpoint;
      if (f.objs.some((o) => o.end)) break;
    }
    check(f.objs[f.objs.length - 1].end === true && Object.keys(f.objs[f.objs.length - 1]).length === 1, 'the feed ends with {"end":true}', f.objs);
    r = await req('GET', '/_control/dump');
    check(ids.size === r.json.nodes.length + 1 && ids.has(root), 'every node once in the whole feed, the root too', { feed: ids.size, nodes: r.json.nodes.length });
    f = await feed('{"checkpoint":"' + cp + '", "maxNodes": 75000, "includePurged": "true"}');
    check(f.objs.length === 2 && f.objs[0].nodes.length === 0 && f.text.includes('"nodes":[]') && f.objs[1].end === true, 'nothing new: an empty page and the end', f.objs);
    // Trash and purge in the feed.
    r = await req('PUT', M + 'trash/' + files['file 4.txt'].id, Buffer.from('{"status" : "TRASH"}'));
    check(r.status === 200 && r.json.status === 'TRASH', 'to the trash', r.json);
    r = await req('PUT', M + 'trash/' + files['file 4.txt'].id, Buffer.from('{"status" : "TRASH"}'));
    check(r.status !== 200 && r.text.includes('is in TRASH'), 'to the trash again: "is in TRASH"', r.text);
    r = await req('GET', M + 'nodes/' + base + '/children');
    check(!r.json.data.some((d) => d.id === files['file 4.txt'].id), 'a trashed node is not listed', r.json.data.map((d) => d.name));
    await req('POST', '/_control/purge/' + files['file 0.txt'].id);
    f = await feed('{"checkpoint":"' + cp + '", "maxNodes": 75000, "includePurged": "true"}');
    const st = {};
    for (const o of f.objs) for (const n of o.nodes || []) st[n.id] = n.status;
    check(st[files['file 4.txt'].id] === 'TRASH' && st[files['file 0.txt'].id] === 'PURGED' && f.objs[0].reset === false, 'trashed and purged nodes in the feed', st);
    f = await feed('{"checkpoint":"' + cp + '", "maxNodes": 75000}');
    check(!f.objs.some((o) => (o.nodes || []).some((n) => n.status === 'PURGED')), 'no purged nodes without includePurged', f.objs);
    // A folder in the trash takes no new nodes.
    await req('PUT', M + 'trash/' + sub, Buffer.from('{"status" : "TRASH"}'));
    r = await req('POST', C + 'cdproxy/nodes?suppress=deduplication', driverUpload('late.txt', sub, Buffer.from('late')), MP);
    check(r.status === 400 && r.text.includes('trashed parent'), 'an upload below a trashed folder', r.text);
    r = await req('POST', M + 'nodes', folderBody('Late', sub), FT);
    check(r.status === 400 && r.text.includes('trashed parent'), 'a folder below a trashed folder', r.text);
    r = await req('GET', M + 'nodes/' + f1.id);
    check(r.status === 200 && r.json.status === 'AVAILABLE', 'moved out before, untouched by the trash', r.json.status);
    // A reset: an old checkpoint gives the whole feed again.
    await req('POST', '/_control/reset-changes');
    f = await feed('{"checkpoint":"' + cp + '", "maxNodes": 75000}');
    check(f.objs[0].reset === true, 'a checkpoint from before a reset', f.objs[0].reset);

    // Control: a file at a path with a time, a seeded tree.
    r = await req('PUT', '/_control/file?path=/Made/Deep/c.txt&modified=2019-01-02T03:04:05Z', Buffer.from('control'));
    const made = r.json.id;
    r = await req('GET', M + 'nodes/' + made);
    check(r.status === 200 && r.json.modifiedDate === '2019-01-02T03:04:05.000Z' && r.json.contentProperties.md5 === md5(Buffer.from('control')), 'a file put by control', r.json);
    r = await req('POST', '/_control/seed', { path: '/Seeded', folders: 2, filesPerFolder: 3, size: 10 });
    r = await req('GET', M + 'nodes?filters=' + encodeURIComponent('kind:FILE AND name:f2.bin'));
    check(r.json.data.length === 2 && r.json.data.every((d) => d.contentProperties.size === 10), 'a seeded tree', r.json);

    // Faults and errors.
    await req('POST', '/_control/faults', { rules: [{ path: '/drive/v1/nodes', fault: '429', retryAfter: 3, count: 1 }] });
    r = await req('GET', M + 'nodes/' + base);
    check(r.status === 429 && r.headers['retry-after'] === '3' && r.json.message === 'Rate exceeded', 'a 429', r.json);
    await req('POST', '/_control/expire-tokens');
    r = await req('GET', M + 'nodes/' + base);
    check(r.status === 401 && r.json.message === 'Token has expired', 'an expired token', r.json);

    // An account that never signed up.
    other = await start('amazondrive', path.join(data, 'other'), ['--token', 'tk', '--account-missing', 'true']);
    r = await raw(other.port, 'GET', '/drive/v1/account/endpoint', undefined, A);
    check(r.status === 404 && r.json.code === 'ACCOUNT_NOT_FOUND', 'an account not signed up', r.json);

    // A restart keeps nodes and checkpoints.
    srv.proc.kill('SIGTERM');
    await new Promise((res) => srv.proc.once('exit', res));
    srv = await start('amazondrive', data, ['--token', 'tk2']);
    const B = { Authorization: 'Bearer tk2' };
    r = await raw(srv.port, 'GET', M + 'nodes/' + f1.id, undefined, B);
    check(r.status === 200 && r.json.name === 'renamed.txt' && r.json.properties.Quorvanta.stampdata === stamp, 'a node after a restart', r.json);
    r = await raw(srv.port, 'POST', M + 'changes', Buffer.from('{"checkpoint":"' + f.objs[f.objs.length - 2].checkpoint + '", "maxNodes": 75000}'), B);
    check(r.status === 200 && JSON.parse(r.text.split('\n')[0]).reset === false, 'a checkpoint after a restart', r.text.slice(0, 200));
  } catch (e) {
    check(false, 'unexpected: ' + (e && e.stack ? e.stack : e));
  } finally {
    srv.proc.kill('SIGTERM');
    if (other) other.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
