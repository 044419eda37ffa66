#!/usr/bin/env node
'use strict';
// The SugarSync test server with plain requests: the two authorisation
// steps, the user resource and sync folders, folder information, pages
// of folder contents, folders and file entries, data up and down, file
// information updates (rename and move), deletion, refused names,
// expired access tokens and the control endpoint's misstatements.
//   node sugarsync-selftest.js <scratch folder>

const path = require('path');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: sugarsync-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const el = (xml, tag) => {
  const m = new RegExp('<' + tag + '>([\\s\\S]*?)</' + tag + '>').exec(xml);
  return m ? m[1] : null;
};
const all = (xml, tag) => [...xml.matchAll(new RegExp('<' + tag + '>([\\s\\S]*?)</' + tag + '>', 'g'))].map((m) => m[1]);
const xml = (s) => Buffer.from('<?xml version="1.0" encoding="UTF-8" ?>' + s);
const XH = { 'Content-Type': 'application/xml; charset=UTF-8' };

(async () => {
  const srv = await start('sugarsync', path.join(scratch, 'sugarsync-selftest'), ['--max-page-size', '3']);
  const o = 'http://127.0.0.1:' + srv.port;
  const local = (u) => u.slice(o.length);
  try {
    const appAuth = (user, pass, key = 'qv-sugar-key') =>
      raw(srv.port, 'POST', '/app-authorization', xml('<appAuthorization><username>' + user + '</username><password>' + pass +
        '</password><application>/sc/1000001/1_2000002</application><accessKeyId>' + key +
        '</accessKeyId><privateAccessKey>qv-sugar-private</privateAccessKey></appAuthorization>'), XH);
    let r = await appAuth('qv-user@example.com', 'wrong');
    check(r.status === 401, 'a wrong password is refused', r.status);
    r = await appAuth('qv-user@example.com', 'qv-password', 'other');
    check(r.status === 401, 'an unknown key is refused', r.status);
    r = await appAuth('qv-user@example.com', 'qv-password');
    check(r.status === 201 && r.headers.location.startsWith(o + '/app-authorization/'), 'a refresh token in Location', [r.status, r.headers]);
    const refresh = r.headers.location;
    r = await raw(srv.port, 'POST', '/authorization', xml('<tokenAuthRequest><accessKeyId>qv-sugar-key</accessKeyId>' +
      '<privateAccessKey>qv-sugar-private</privateAccessKey><refreshToken>' + refresh + '</refreshToken></tokenAuthRequest>'), XH);
    check(r.status === 201 && r.text.startsWith(DECL) && /-08:00$/.test(el(r.text, 'expiration')), 'an access token reply', r.text);
    const A = { Authorization: r.headers.location };
    const user = el(r.text, 'user');
    const get = (u) => raw(srv.port, 'GET', local(u), undefined, A);

    r = await raw(srv.port, 'GET', local(user));
    check(r.status === 401, 'no token, no user', r.status);
    r = await get(user);
    check(r.status === 200 && el(r.text, 'username') === 'qv-user@example.com' && el(r.text, 'limit') === '5368709120',
      'the user resource', r.text);
    const briefcase = el(r.text, 'magicBriefcase');
    r = await get(el(r.text, 'syncfolders'));
    const names = all(r.text, 'displayName');
    check(names.includes('My SugarSync') && names.includes('Magic Briefcase') && /type="syncFolder"/.test(r.text), 'the sync folders', r.text);
    const my = /<collection type="syncFolder"><displayName>My SugarSync<\/displayName><ref>([^<]+)<\/ref>/.exec(r.text)[1];

    const post = (u, body) => raw(srv.port, 'POST', local(u), xml(body), Object.assign({}, XH, A));
    r = await post(my, '<folder><displayName>Base &amp; more</displayName></folder>');
    check(r.status === 201 && r.headers.location.startsWith(o + '/folder/'), 'a folder made', [r.status, r.headers]);
    const base = r.headers.location;
    r = await post(base, '<folder><displayName>a:b</displayName></folder>');
    check(r.status === 400, 'a name with ":" is refused', r.status);
    // Held to the SugarSync API reference ("Creating a File", "Creating a
    // Folder": Request Header and Body): an XML body is application/xml in
    // UTF-8, and a file is made with its mediaType.
    r = await raw(srv.port, 'POST', local(base), xml('<folder><displayName>untyped</displayName></folder>'), Object.assign({ 'Content-Type': 'text/xml' }, A));
    check(r.status === 400, 'an XML body not named application/xml; charset=UTF-8 is refused', r.status);
    r = await post(base, '<file><displayName>no type.txt</displayName></file>');
    check(r.status === 400, 'a file without its mediaType is refused', r.status);
    r = await get(base);
    check(el(r.text, 'displayName') === 'Base &amp; more' && el(r.text, 'files') === base + '/contents?type=file' &&
      el(r.text, 'collections') === base + '/contents?type=folder', 'folder information', r.text);

    const files = [];
    for (const n of ['one', 'two', 'three', 'four']) {
      r = await post(base, '<file><displayName>' + n + '.txt</displayName><mediaType>text/plain</mediaType></file>');
      check(r.status === 201 && r.headers.location.startsWith(o + '/file/'), 'a file entry made', [r.status, r.headers]);
      files.push(r.headers.location);
    }
    r = await get(files[0]);
    check(r.status === 200 && el(r.text, 'size') === '0' && el(r.text, 'fileData') === null, 'an entry without data has no fileData', r.text);
    r = await raw(srv.port, 'PUT', local(files[0]) + '/data', Buffer.from('hello'), A);
    check(r.status === 204, 'data up', r.status);
    r = await get(files[0]);
    check(el(r.text, 'size') === '5' && el(r.text, 'fileData') === files[0] + '/data' && el(r.text, 'parent') === base, 'file information', r.text);
    r = await get(files[0] + '/data');
    check(r.status === 200 && r.text === 'hello', 'data down', r.text);

    await post(base, '<folder><displayName>sub</displayName></folder>');
    r = await get(base + '/contents?start=0&max=1000000');
    check(/hasMore="true"/.test(r.text) && all(r.text, 'displayName').join() === 'sub,one.txt,two.txt', 'the first page, folders first', r.text);
    r = await get(base + '/contents?start=3&max=3');
    check(/hasMore="false"/.test(r.text) && all(r.text, 'displayName').join() === 'three.txt,four.txt', 'the last page', r.text);
    r = await get(base + '/contents?type=folder');
    check(all(r.text, 'displayName').join() === 'sub', 'folders only', r.text);

    r = await raw(srv.port, 'PUT', local(files[0]), xml('<file><displayName>Grüße.txt</displayName><parent>' + briefcase + '</parent></file>'),
      Object.assign({}, XH, A));
    check(r.status === 200 && el(r.text, 'parent') === briefcase, 'a rename and move', r.text);
    r = await raw(srv.port, 'DELETE', local(files[1]), undefined, A);
    check(r.status === 204, 'a file deleted', r.status);
    r = await get(files[1]);
    check(r.status === 404, 'a deleted file is gone', r.status);

    await raw(srv.port, 'POST', '/_control/lie', { what: 'shortData' });
    r = await get(files[0] + '/data');
    check(r.text === 'hell', 'a short download when asked', r.text);
    await raw(srv.port, 'POST', '/_control/expire-access', {});
    r = await get(user);
    check(r.status === 401, 'an expired access token', r.status);
    r = await raw(srv.port, 'GET', '/_control/dump');
    check(r.json.items.some((x) => x.path === '/Base & more/sub' && x.folder), 'the dump by path', r.json);
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures()) {
    console.log(failures() + ' check(s) failed');
    process.exit(1);
  }
  console.log('all ok');
})().catch((e) => {
  console.log('FAIL: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
