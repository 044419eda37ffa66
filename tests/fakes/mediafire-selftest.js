#!/usr/bin/env node
'use strict';
// The MediaFire test server with plain requests: the log-in signature, the
// call signatures over the renewed secret key, a wrong signature refused,
// listing chunks, folder creation with a refused name, the simple upload
// with its upload key and the poll, the direct link, replacement in place,
// deletion, expired sessions and a damaged download.
//   node mediafire-selftest.js <scratch folder>

const path = require('path');
const crypto = require('crypto');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch] = process.argv.slice(2);
if (!scratch) {
  console.error('usage: mediafire-selftest.js <scratch folder>');
  process.exit(2);
}
const { check, failures } = makeCheck();
const md5u = (s) => crypto.createHash('md5').update(Buffer.from(s, 'latin1')).digest('hex').toUpperCase();
const sha1 = (s) => crypto.createHash('sha1').update(s).digest('hex');
const tag = (text, name) => {
  const m = new RegExp('<' + name + '>([^<]*)</' + name + '>').exec(text);
  return m ? m[1] : null;
};
const E = 'user@example.com';
const P = 'pass word&=';
const APP = '42511';
const KEY = 'the-api-key';

(async () => {
  const data = path.join(scratch, 'mediafire-selftest');
  const srv = await start('mediafire', data, ['--email', E, '--password', P, '--app-id', APP, '--api-key', KEY,
    '--max-chunk', '2', '--new-key-every', '2', '--poll-pending', '1']);
  const get = (p) => raw(srv.port, 'GET', p);
  try {
    const login = (sig) => get('/api/1.4/user/get_session_token.php?email=' + encodeURIComponent(E) + '&password=' +
      encodeURIComponent(P) + '&application_id=' + APP + '&token_version=2&signature=' + sig);
    let r = await login(sha1(E + P + APP + 'wrong'));
    check(r.status === 403 && tag(r.text, 'error') === '127' && tag(r.text, 'result') === 'Error', 'a wrong log-in signature', r.text);
    r = await login(sha1(E + P + APP + KEY));
    check(r.status === 200 && tag(r.text, 'result') === 'Success', 'a log-in', r.text);
    const session = { token: tag(r.text, 'session_token'), key: Number(tag(r.text, 'secret_key')), time: tag(r.text, 'time') };
    check(session.key >= 1 && session.key < 2147483647 && /^\d+\.\d{4}$/.test(session.time), 'key and time', session);

    // Signed calls; the key moves on when a reply says so.
    const signed = async (pq, wrong) => {
      const text = pq + '&session_token=' + session.token;
      const sig = md5u(String(session.key % 256) + session.time + text);
      const res = await get(text + '&signature=' + (wrong ? sig.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')) : sig));
      if (tag(res.text, 'new_key') === 'yes') session.key = (session.key * 16807) % 2147483647;
      return res;
    };
    r = await signed('/api/1.4/user/get_info.php?x=1', true);
    check(r.status === 403 && tag(r.text, 'error') === '127', 'a wrong call signature', r.text);
    r = await signed('/api/1.4/user/get_info.php?x=1');
    check(r.status === 200 && tag(r.text, 'new_key') === 'no', 'the first call keeps the key', r.text);
    r = await signed('/api/1.4/user/get_info.php?x=1');
    check(r.status === 200 && tag(r.text, 'new_key') === 'yes', 'the second renews it', r.text);
    r = await signed('/api/1.4/user/get_info.php?x=1');
    check(r.status === 200, 'a call signed with the renewed key', r.text);

    // Folders, chunks and a refused name.
    const mk = async (name, parent) =>
      signed('/api/1.4/folder/create.php?' + (parent ? 'parent_key=' + parent + '&' : '') + 'foldername=' + encodeURIComponent(name));
    r = await mk('Base');
    const base = tag(r.text, 'folderkey');
    check(r.status === 200 && base, 'a folder made', r.text);
    for (const n of ['a', 'b', 'c']) await mk(n, base);
    r = await mk('bad:name', base);
    check(tag(r.text, 'result') === 'Error' && tag(r.text, 'error') === '114', 'a refused folder name', r.text);
    const list = (type, chunk) =>
      signed('/api/1.4/folder/get_content.php?folder_key=' + base + '&chunk_size=1000&chunk=' + chunk + '&content_type=' + type);
    r = await list('folders', 1);
    check((r.text.match(/<folder>/g) || []).length === 2 && tag(r.text, 'more_chunks') === 'yes', 'chunk 1 of 2', r.text);
    r = await list('folders', 2);
    check((r.text.match(/<folder>/g) || []).length === 1 && tag(r.text, 'more_chunks') === 'no', 'chunk 2 of 2', r.text);

    // The simple upload, its key and the poll.
    const upload = async (name, body, action) => {
      const boundary = 'b' + crypto.randomBytes(6).toString('hex');
      const form = Buffer.concat([Buffer.from('--' + boundary + '\r\nContent-Disposition: form-data; name="Filedata"; filename="' +
        encodeURIComponent(name) + '"\r\nContent-Type: multipart/form-data\r\n\r\n'), body, Buffer.from('\r\n--' + boundary + '--\r\n')]);
      const pq = '/api/1.4/upload/simple.php?session_token=' + session.token + '&folder_key=' + base +
        (action ? '&action_on_duplicate=' + action : '');
      const res = await raw(srv.port, 'POST', pq + '&signature=' + md5u(String(session.key % 256) + session.time + pq), form, {
        'Content-Type': 'multipart/form-data; boundary=' + boundary, 'x-filename': encodeURIComponent(name), 'x-filesize': String(body.length) });
      if (tag(res.text, 'new_key') === 'yes') session.key = (session.key * 16807) % 2147483647;
      return res;
    };
    const content = Buffer.from('content of ä file\n');
    r = await upload('größe 1.txt', content);
    const ukey = tag(r.text, 'key');
    check(r.status === 200 && ukey && r.text.includes('<result>Success</result>'), 'an upload answers its upload key', r.text);
    r = await get('/api/1.4/upload/poll_upload.php?key=' + ukey);
    check(tag(r.text, 'status') === '5' && !tag(r.text, 'quickkey'), 'the first poll: in progress', r.text);
    r = await get('/api/1.4/upload/poll_upload.php?key=' + ukey);
    const qk = tag(r.text, 'quickkey');
    check(tag(r.text, 'status') === '99' && qk, 'the second poll: done with its quickkey', r.text);
    r = await list('files', 1);
    const link = tag(r.text, 'direct_download');
    check(tag(r.text, 'filename') === 'größe 1.txt' && tag(r.text, 'size') === String(content.length) &&
      tag(r.text, 'hash') === crypto.createHash('sha256').update(content).digest('hex') && /Z$/.test(tag(r.text, 'created_utc')),
      'the file listed', r.text);
    r = await raw(srv.port, 'GET', new URL(link).pathname);
    check(r.status === 200 && r.body.equals(content), 'the direct link', r.status);
    r = await upload('x?.txt', content);
    check(tag(r.text, 'error') === '114', 'a refused file name', r.text);

    // Replacement in place keeps the quickkey.
    r = await upload('GRÖßE 1.txt', Buffer.from('new'), 'replace');
    r = await get('/api/1.4/upload/poll_upload.php?key=' + tag(r.text, 'key'));
    r = await get('/api/1.4/upload/poll_upload.php?key=' + tag(r.text, 'key'));
    r = await list('files', 1);
    check(tag(r.text, 'quickkey') === qk && tag(r.text, 'size') === '3', 'replaced in place', r.text);

    // A new name, and the content of another file of the same extension.
    r = await upload('work.txt', Buffer.from('abc'));
    const wkey = tag(r.text, 'key');
    r = await get('/api/1.4/upload/poll_upload.php?key=' + wkey);
    r = await get('/api/1.4/upload/poll_upload.php?key=' + wkey);
    const work = tag(r.text, 'quickkey');
    r = await signed('/api/1.4/file/update.php?quick_key=' + work + '&filename=a%3F.txt');
    check(tag(r.text, 'error') === '114', 'a refused new name', r.text);
    r = await signed('/api/1.4/file/update.php?quick_key=' + work + '&filename=renamed.bin');
    check(tag(r.text, 'result') === 'Success', 'a file renamed', r.text);
    r = await signed('/api/1.4/file/update_file.php?from_quickkey=' + work + '&to_quickkey=' + qk);
    check(tag(r.text, 'result') === 'Error', 'another extension is refused', r.text);
    r = await signed('/api/1.4/file/update.php?quick_key=' + work + '&filename=renamed.TXT');
    r = await signed('/api/1.4/file/update_file.php?from_quickkey=' + work + '&to_quickkey=' + qk);
    check(tag(r.text, 'result') === 'Success', 'the content of another file taken', r.text);
    r = await list('files', 1);
    check(tag(r.text, 'quickkey') === qk && tag(r.text, 'hash') === crypto.createHash('sha256').update('abc').digest('hex') &&
      (r.text.match(/<file>/g) || []).length === 1,
      'under the old quickkey, and the other file gone', r.text);

    // A damaged download, deletion, expiry.
    await raw(srv.port, 'POST', '/_control/damage-download', { path: 'Base/größe 1.txt', mode: 'short' });
    r = await list('files', 1);
    r = await raw(srv.port, 'GET', new URL(tag(r.text, 'direct_download')).pathname);
    check(r.body.length === 1, 'a short download on request', r.body.length);
    r = await signed('/api/1.4/file/delete.php?quick_key=' + qk);
    check(r.status === 200 && tag(r.text, 'result') === 'Success', 'a file deleted', r.text);
    r = await signed('/api/1.4/file/delete.php?quick_key=' + qk);
    check(tag(r.text, 'error') === '110', 'gone', r.text);
    await raw(srv.port, 'POST', '/_control/expire-sessions');
    r = await signed('/api/1.4/user/get_info.php?x=1');
    check(r.status === 403 && tag(r.text, 'error') === '105', 'an expired session', r.text);
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures() > 0) {
    console.log(failures() + ' check(s) failed');
    process.exit(1);
  }
  console.log('all ok');
})().catch((e) => {
  console.log('FAIL: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
