#!/usr/bin/env node
'use strict';
// The B2 test server against the Node library backblaze-b2 (from build/npm):
//   node b2-client.js <scratch folder> <node_modules folder>
// Starts the server itself (--port 0); the library's authorisation URL is
// pointed at it, and the API and download URLs come from its reply.
// Authorises, makes and lists buckets, uploads small files (SHA-1 checked,
// a wrong one refused), lists names and versions in pages with prefix and
// delimiter, downloads by ID and by name, whole and in a range, uploads a
// large file in parts and finishes it, cancels another, hides and deletes
// versions, and meets an expired token (401 expired_auth_token) and a 503.
// Prints "all ok" at the end; a failed check ends it with status 1.

const path = require('path');
const crypto = require('crypto');
const http = require('http');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch, modules] = process.argv.slice(2);
if (!scratch || !modules) {
  console.error('usage: b2-client.js <scratch folder> <node_modules folder>');
  process.exit(2);
}
let B2;
try {
  B2 = require(path.join(path.resolve(modules), 'backblaze-b2'));
} catch (e) {
  console.log('FAIL: the npm package backblaze-b2 is not installed in ' + modules +
    ' (' + e.message.split('\n')[0] + '): run scripts/install-deps.sh (npm ci of package-lock.json into build/npm)');
  process.exit(1);
}

const { check, failures } = makeCheck();
const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');
const bytes = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7 + seed * 3 + (i >> 11)) & 0xff;
  return b;
};
async function expectError(p, status, code, what) {
  try {
    await p;
    check(false, what + ': no error');
  } catch (e) {
    const d = e.response && e.response.data;
    check(e.response && e.response.status === status && d && d.code === code && d.status === status, what, { status: e.response && e.response.status, data: d });
  }
}

(async () => {
  const srv = await start('b2', path.join(scratch, 'b2-client'), ['--min-part-size', '100000']);
  const port = srv.port;
  const origin = 'http://127.0.0.1:' + port;
  const control = (m, p, b) => raw(port, m, '/_control/' + p, b);
  try {
    // No retries of the library's own: each fault is seen once.
    const b2 = new B2({ applicationKeyId: 'qv-b2-account', applicationKey: 'qv-b2-key', retry: { retries: 0 } });
    const authUrl = origin + '/b2api/v2/b2_authorize_account';
    const authorize = () => b2.authorize({ axiosOverride: { url: authUrl } });

    const wrong = new B2({ applicationKeyId: 'qv-b2-account', applicationKey: 'nope', retry: { retries: 0 } });
    await expectError(wrong.authorize({ axiosOverride: { url: authUrl } }), 401, 'unauthorized', 'a wrong key is refused');

    const a = (await authorize()).data;
    check(a.accountId === 'qv-b2-account' && a.apiUrl === origin && a.downloadUrl === origin && a.absoluteMinimumPartSize === 100000, 'authorisation reply', a);
    check(b2.authorizationToken === a.authorizationToken && b2.apiUrl === origin, 'the library keeps the context');

    const made = (await b2.createBucket({ bucketName: 'qv-client-bucket', bucketType: 'allPrivate' })).data;
    check(/^[0-9a-f]{24}$/.test(made.bucketId) && made.bucketType === 'allPrivate', 'bucket made', made);
    await expectError(b2.createBucket({ bucketName: 'qv-client-bucket', bucketType: 'allPrivate' }), 400, 'duplicate_bucket_name', 'a second bucket of the name is refused');
    await expectError(b2.createBucket({ bucketName: 'no_underscore', bucketType: 'allPrivate' }), 400, 'bad_request', 'a bad bucket name is refused');
    const bl = (await b2.listBuckets()).data;
    check(bl.buckets.length === 1 && bl.buckets[0].bucketName === 'qv-client-bucket', 'buckets listed', bl);
    const bucketId = made.bucketId;

    // Small uploads: names below folders, a name with a blank and UTF-8.
    const up = (await b2.getUploadUrl({ bucketId })).data;
    check(up.uploadUrl.startsWith(origin + '/') && up.authorizationToken, 'upload URL', up);
    const names = ['a.txt', 'docs/b.txt', 'docs/c d.txt', 'docs/sub/e.txt', 'f\u00fc\u00dfe.txt', 'z.txt'];
    const stored = {};
    for (let i = 0; i < names.length; i++) {
      const data = bytes(1000 + i * 37, i);
      const r = (await b2.uploadFile({ uploadUrl: up.uploadUrl, uploadAuthToken: up.authorizationToken, fileName: names[i], data, info: { src_last_modified_millis: String(1700000000000 + i) } })).data;
      check(r.fileName === names[i] && r.contentLength === data.length && r.contentSha1 === sha1(data) && r.action === 'upload', 'uploaded ' + names[i], r);
      check(r.fileInfo.src_last_modified_millis === String(1700000000000 + i), 'file info kept for ' + names[i], r.fileInfo);
      stored[names[i]] = { id: r.fileId, data };
    }
    await expectError(b2.uploadFile({ uploadUrl: up.uploadUrl, uploadAuthToken: up.authorizationToken, fileName: 'bad.txt', data: Buffer.from('abc'), hash: sha1(Buffer.from('abd')) }), 400, 'bad_request', 'a wrong SHA-1 is refused');
    await expectError(b2.uploadFile({ uploadUrl: up.uploadUrl, uploadAuthToken: 'up-nothing', fileName: 'bad.txt', data: Buffer.from('abc') }), 401, 'bad_auth_token', 'an upload with another token is refused');

    // Listing in pages of 2; with the delimiter the folders come as names ending in "/".
    let all = [];
    let next = null;
    let pages = 0;
    do {
      const r = (await b2.listFileNames({ bucketId, startFileName: next || '', maxFileCount: 2, prefix: '', delimiter: '' })).data;
      all = all.concat(r.files.map((f) => f.fileName));
      next = r.nextFileName;
      pages++;
    } while (next && pages < 20);
    check(JSON.stringify(all) === JSON.stringify(names.slice().sort((x, y) => Buffer.compare(Buffer.from(x), Buffer.from(y)))), 'all names in byte order over pages', all);
    check(pages === 3, 'three pages of two', pages);
    const top = (await b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 100, prefix: '', delimiter: '/' })).data;
    check(JSON.stringify(top.files.map((f) => f.fileName)) === JSON.stringify(['a.txt', 'docs/', 'f\u00fc\u00dfe.txt', 'z.txt']), 'one level with the delimiter', top.files.map((f) => f.fileName));
    const folder = top.files.find((f) => f.fileName === 'docs/');
    check(folder && folder.action === 'folder' && folder.fileId === null, 'a folder entry has no ID', folder);
    const docs = (await b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 100, prefix: 'docs/', delimiter: '/' })).data;
    check(JSON.stringify(docs.files.map((f) => f.fileName)) === JSON.stringify(['docs/b.txt', 'docs/c d.txt', 'docs/sub/']), 'a folder listed by its prefix', docs.files.map((f) => f.fileName));

    // Downloads: by ID whole, by name in a range.
    const whole = await b2.downloadFileById({ fileId: stored['docs/c d.txt'].id, responseType: 'arraybuffer' });
    check(Buffer.from(whole.data).equals(stored['docs/c d.txt'].data), 'downloaded by ID');
    check(whole.headers['x-bz-content-sha1'] === sha1(stored['docs/c d.txt'].data), 'the download names its SHA-1', whole.headers);
    const part = await b2.downloadFileByName({ bucketName: 'qv-client-bucket', fileName: 'f\u00fc\u00dfe.txt', responseType: 'arraybuffer', axios: { headers: { Range: 'bytes=10-19' } } });
    check(part.status === 206 && Buffer.from(part.data).equals(stored['f\u00fc\u00dfe.txt'].data.subarray(10, 20)), 'a range by name', part.status);

    // A large file in three parts, the last one short.
    const big = bytes(250000, 9);
    const st = (await b2.startLargeFile({ bucketId, fileName: 'big/large.bin', contentType: 'application/octet-stream' })).data;
    check(st.action === 'start' && st.fileId, 'large file started', st);
    const pu = (await b2.getUploadPartUrl({ fileId: st.fileId })).data;
    const shas = [];
    for (let i = 0; i < 3; i++) {
      const chunk = big.subarray(i * 100000, Math.min(big.length, (i + 1) * 100000));
      const r = (await b2.uploadPart({ partNumber: i + 1, uploadUrl: pu.uploadUrl, uploadAuthToken: pu.authorizationToken, data: chunk })).data;
      check(r.partNumber === i + 1 && r.contentSha1 === sha1(chunk) && r.contentLength === chunk.length, 'part ' + (i + 1), r);
      shas.push(r.contentSha1);
    }
    const names1 = (await b2.listFileNames({ bucketId, startFileName: 'big/', maxFileCount: 10, prefix: 'big/', delimiter: '' })).data;
    check(names1.files.length === 0, 'an unfinished large file is not listed by name', names1);
    await expectError(b2.finishLargeFile({ fileId: st.fileId, partSha1Array: [shas[0], shas[2], shas[1]] }), 400, 'bad_request', 'a wrong part order is refused');
    const fin = (await b2.finishLargeFile({ fileId: st.fileId, partSha1Array: shas })).data;
    check(fin.fileId === st.fileId && fin.contentLength === big.length && fin.action === 'upload', 'large file finished', fin);
    const bigBack = await b2.downloadFileById({ fileId: fin.fileId, responseType: 'arraybuffer' });
    check(Buffer.from(bigBack.data).equals(big), 'large file downloads whole');

    const st2 = (await b2.startLargeFile({ bucketId, fileName: 'big/cancelled.bin' })).data;
    const pu2 = (await b2.getUploadPartUrl({ fileId: st2.fileId })).data;
    await b2.uploadPart({ partNumber: 1, uploadUrl: pu2.uploadUrl, uploadAuthToken: pu2.authorizationToken, data: big.subarray(0, 100000) });
    const unf = (await b2.listFileVersions({ bucketId, startFileName: 'big/cancelled.bin', maxFileCount: 10 })).data;
    check(unf.files.some((f) => f.fileId === st2.fileId && f.action === 'start'), 'an unfinished large file shows as "start" among the versions', unf);
    const can = (await b2.cancelLargeFile({ fileId: st2.fileId })).data;
    check(can.fileId === st2.fileId && can.fileName === 'big/cancelled.bin', 'large file cancelled', can);
    await expectError(b2.getUploadPartUrl({ fileId: st2.fileId }), 400, 'bad_request', 'a cancelled large file takes no parts');
    // A client that goes away in the middle of a part leaves the server answering.
    const st3 = (await b2.startLargeFile({ bucketId, fileName: 'big/abandoned.bin' })).data;
    const pu3 = (await b2.getUploadPartUrl({ fileId: st3.fileId })).data;
    for (let round = 0; round < 5; round++)
      await new Promise((resolve) => {
        const u = new URL(pu3.uploadUrl);
        const r = http.request({ host: '127.0.0.1', port, method: 'POST', path: u.pathname, headers: { Authorization: pu3.authorizationToken, 'X-Bz-Part-Number': 2, 'Content-Length': 4000040, 'X-Bz-Content-Sha1': 'hex_digits_at_end' } });
        r.on('error', () => resolve());
        r.on('response', (res) => {
          res.resume();
          resolve();
        });
        r.write(Buffer.alloc(1000000, round), () => setTimeout(() => r.destroy(), round));
      });
    check((await control('GET', 'b2/state')).status === 200, 'the server answers after clients went away mid-part');
    await b2.cancelLargeFile({ fileId: st3.fileId });
    const state = (await control('GET', 'b2/state')).json;
    check(state.buckets[0].unfinished.length === 0, 'nothing pending', state.buckets[0].unfinished);

    // Versions: a second upload, a hide marker, deletion of every version.
    const again = bytes(500, 42);
    const r2 = (await b2.uploadFile({ uploadUrl: up.uploadUrl, uploadAuthToken: up.authorizationToken, fileName: 'a.txt', data: again })).data;
    const vers = (await b2.listFileVersions({ bucketId, startFileName: 'a.txt', maxFileCount: 2 })).data;
    check(vers.files.length === 2 && vers.files[0].fileId === r2.fileId && vers.files[1].fileId === stored['a.txt'].id, 'versions newest first', vers.files.map((f) => f.fileId));
    const newest = await b2.downloadFileByName({ bucketName: 'qv-client-bucket', fileName: 'a.txt', responseType: 'arraybuffer' });
    check(Buffer.from(newest.data).equals(again), 'the name gives the newest version');
    const hid = (await b2.hideFile({ bucketId, fileName: 'z.txt' })).data;
    check(hid.action === 'hide', 'hidden', hid);
    const afterHide = (await b2.listFileNames({ bucketId, startFileName: 'z', maxFileCount: 10, prefix: '', delimiter: '' })).data;
    check(afterHide.files.length === 0, 'a hidden name is not listed', afterHide);
    for (const f of vers.files) await b2.deleteFileVersion({ fileId: f.fileId, fileName: f.fileName });
    const gone = (await b2.listFileVersions({ bucketId, startFileName: 'a.txt', maxFileCount: 10 })).data;
    check(!gone.files.some((f) => f.fileName === 'a.txt'), 'every version deleted', gone);
    await expectError(b2.deleteFileVersion({ fileId: r2.fileId, fileName: 'a.txt' }), 400, 'file_not_present', 'a deleted version is not there');

    // An expired token: 401 expired_auth_token until the library authorises again.
    await control('POST', 'faults', { rules: [{ fault: 'expire', path: '/b2api/v2/b2_list_buckets' }] });
    await expectError(b2.listBuckets(), 401, 'expired_auth_token', 'an expired token');
    await authorize();
    check((await b2.listBuckets()).data.buckets.length === 1, 'a new token works');
    // A 503 once, then the same request answers.
    await control('POST', 'faults', { rules: [{ fault: '503', path: '/b2api/v2/b2_list_file_names' }] });
    await expectError(b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 1, prefix: '', delimiter: '' }), 503, 'service_unavailable', 'a 503');
    check((await b2.listFileNames({ bucketId, startFileName: '', maxFileCount: 1, prefix: '', delimiter: '' })).data.files.length === 1, 'the request answers after the 503');
    // The daily cap, as the service names it.
    await control('POST', 'faults', { rules: [{ fault: '403', reason: 'transaction_cap_exceeded', path: '/b2api/v2/b2_get_upload_url' }] });
    await expectError(b2.getUploadUrl({ bucketId }), 403, 'transaction_cap_exceeded', 'the transaction cap');
  } catch (e) {
    check(false, 'unexpected failure', String(e && e.stack) + ' ' + JSON.stringify(e && e.response && e.response.data));
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
